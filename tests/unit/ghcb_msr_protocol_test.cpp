// The GHCB MSR protocol against the fake hypervisor: termination values and
// CPUID over the MSR, with the requests the hypervisor saw.
#include "tests/unit/sev_guest.h"

namespace {

// Each case gives the termination set and reason and the exact MSR value expected; every value
// follows 0x100 | set << 12 | reason << 16, e.g. set 1, reason 2 gives 0x100 + 0x1000 + 0x20000 =
// 0x21100.
struct term_case {
    u32 set, reason;
    u64 value;
};

TEST_F(SevGuest, TerminationWritesItsReasonAndHaltsEvenWhenTheHypervisorReturns)
{
    const term_case cases[] = {
        {0, 0, 0x100}, {0, 1, 0x10100}, {0, 2, 0x20100}, {1, 0, 0x1100}, {1, 1, 0x11100},
        {1, 2, 0x21100}, {1, 3, 0x31100}, {1, 4, 0x41100}, {1, 5, 0x51100},
    };
    for (const auto& c : cases) {
        // Clearing the fake hypervisor's state before each case means the request log holds only
        // this case's write.
        fake_hw_state().sev = {};
        EXPECT_TRUE(fake_hw_runs_to_halt([&] { sev_es_terminate(c.set, c.reason); }));
        // One termination is a single MSR write with nothing before it, so the log must hold
        // exactly one value.
        ASSERT_EQ(fake_hw_state().sev.msr_requests.size(), 1u);
        EXPECT_EQ(fake_hw_state().sev.msr_requests[0], c.value);
        EXPECT_EQ(last_termination(), terminated(c.set, c.reason));
    }
}

// exchanges is the number of MSR requests expected; 0 means the leaf was refused before anything
// was asked.
struct msr_cpuid_case {
    u32 fn, subfn;
    int result;
    size_t exchanges;
};

TEST_F(SevGuest, CpuidOverTheMsrAsksOnlyWhatTheProtocolCanCarry)
{
    fake_hw_state().cpuid.push_back({0xd, 0, false, {0x11, 0x22, 0x33, 0x44}});
    fake_hw_state().cpuid.push_back({0x80000001, 0, true, {0x55, 0x66, 0x77, 0x88}});
    // A nonzero subleaf is refused with no exchange for leaves 0xd, 0x8000001d and 0x4, because
    // the request carries only the leaf and a register index; 0x80000001 and 0x7 at subleaf 0 cost
    // one exchange per register.
    const msr_cpuid_case cases[] = {
        {0xd, 1, CPUID_EINVAL, 0},
        {0xd, 0, 0, 4},
        {0x8000001d, 2, CPUID_EINVAL, 0},
        {0x80000001, 7, 0, 4},  // not indexed: the subleaf is ignored
        {0x7, 0, 0, 4},
        {0x4, 3, CPUID_EINVAL, 0},
    };
    for (const auto& c : cases) {
        fake_hw_state().sev.msr_requests.clear();
        // The output registers start at 1 to 4, so a refused call can be seen to write nothing.
        cpuid_leaf leaf = {c.fn, c.subfn, 1, 2, 3, 4};
        EXPECT_EQ(__sev_cpuid_hv_msr(&leaf), c.result) << std::hex << c.fn;
        EXPECT_EQ(fake_hw_state().sev.msr_requests.size(), c.exchanges) << std::hex << c.fn;
    }
    // Zeroed registers prove that the four answers written below come from the fake's leaf 0xd.
    cpuid_leaf leaf = {0xd, 0, 0, 0, 0, 0};
    fake_hw_state().sev.msr_requests.clear();
    ASSERT_EQ(__sev_cpuid_hv_msr(&leaf), 0);
    EXPECT_EQ(leaf.eax, 0x11u);
    EXPECT_EQ(leaf.ebx, 0x22u);
    EXPECT_EQ(leaf.ecx, 0x33u);
    EXPECT_EQ(leaf.edx, 0x44u);
    // EAX, EBX, ECX, EDX in this order, leaf in bits 63:32.
    EXPECT_EQ(fake_hw_state().sev.msr_requests,
              (std::vector<u64>{0xd00000004, 0xd40000004, 0xd80000004, 0xdc0000004}));
}

TEST_F(SevGuest, CpuidOverTheMsrStopsAtTheFirstWrongCode)
{
    fake_hw_state().cpuid.push_back({0x1, 0, true, {0x11, 0x22, 0x33, 0x44}});
    int exchange = 0;
    // Returning false leaves the first two exchanges to the fake's normal answers, so EAX and EBX
    // get 0x11 and 0x22; the third gets an answer with code 0x006 instead.
    fake_hw_state().sev.msr_answer = [&](u64, u64* response) {
        if (++exchange != 3)
            return false;
        *response = (0x99ull << 32) | 0x006;
        return true;
    };
    cpuid_leaf leaf = {0x1, 0, 0xa, 0xb, 0xc, 0xd};
    EXPECT_EQ(__sev_cpuid_hv_msr(&leaf), CPUID_EIO);
    EXPECT_EQ(leaf.eax, 0x11u);
    EXPECT_EQ(leaf.ebx, 0x22u);
    EXPECT_EQ(leaf.ecx, 0xcu);
    EXPECT_EQ(leaf.edx, 0xdu);
    // The count stays at 3, so no fourth request follows the wrong code; ECX and EDX keep their
    // 0xc and 0xd.
    EXPECT_EQ(exchange, 3);
}

}  // namespace
