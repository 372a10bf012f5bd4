// Page ownership under SEV-SNP against the fake RMP and hypervisor, and the
// C-bit check of new page tables.
#include "tests/unit/sev_guest.h"

#include <string>

namespace {

// 0x7654000 is 4 KiB aligned and lies 0x54000 into the 2 MiB region at 0x7600000. PAGE & ~0x1fffff
// therefore gives REGION, and PAGE fails any 2 MiB alignment check.
constexpr u64 PAGE = 0x7654000;

// The tests below overwrite sev_status after SetUp when they want the guest to see fewer levels.
// fake_hw_state().sev.snp stays true, so in those tests only the guest's own status decides.
class SnpPages : public SevGuest {
protected:
    void SetUp() override
    {
        SevGuest::SetUp();
        sev_status = SEV_STATUS_ALL_LEVELS;
        fake_hw_state().sev.snp = true;
    }
};

TEST_F(SnpPages, SharingRescindsFirstAndPrivatisingValidatesLast)
{
    snp_page_make_shared(PAGE);
    snp_page_make_private(PAGE);
    const auto& hv = fake_hw_state().sev;
    // The PVALIDATE log holds one rescind (last operand 0) and then one validate (1) of the same 4
    // KiB page.
    EXPECT_EQ(hv.pvalidates, (std::vector<fake_rmp_insn>{{PAGE, RMP_PAGE_4K, 0}, {PAGE, RMP_PAGE_4K, 1}}));
    // Both requests carry the page address with 0x014 in the low bits. The share request has 2 in
    // bits 52 and up; the private one has 1.
    EXPECT_EQ(hv.msr_requests, (std::vector<u64>{(2ull << 52) | PAGE | 0x014, (1ull << 52) | PAGE | 0x014}));
    EXPECT_TRUE(hv.violations.empty());
    // Entries in the fake RMP start validated, so a full share-then-private round trip must leave
    // this entry validated again.
    EXPECT_TRUE(fake_rmp_entry(PAGE).validated);
}

TEST_F(SnpPages, NotSnpChangesNothing)
{
    // The fake still reports SNP, but the guest's status lacks the SNP level, so neither routine
    // may exit to the hypervisor or touch the RMP.
    sev_status = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
    snp_page_make_shared(PAGE);
    snp_page_make_private(PAGE);
    EXPECT_EQ(fake_hw_state().sev.vmgexits, 0u);
    EXPECT_TRUE(fake_hw_state().sev.pvalidates.empty());
}

TEST_F(SnpPages, RefusedChangesAndFailedValidationsTerminate)
{
    struct refusal {
        const char* name;
        u64 psc_answer;  // 0: the model's own
        bool already_shared;
        bool in_2m_entry;  // the RMP keeps the page's 2 MiB as one entry
        bool make_private;
        termination expected;
    };
    // The hypervisor's refusals, a nonzero value above bit 31 or an echo of the request code, end
    // with terminated(1, 1). Failures at the RMP instruction end with terminated(1, 2).
    const refusal cases[] = {
        {"psc_error_code", (1ull << 32) | 0x015, false, false, false, terminated(1, 1)},
        {"psc_wrong_code", 0x014, false, false, false, terminated(1, 1)},
        {"share_an_already_rescinded_page", 0, true, false, false, terminated(1, 2)},
        // The hypervisor claims the change but leaves the page private and
        // validated: validating again changes nothing and is refused.
        {"private_page_validated_twice", 0x015, false, false, true, terminated(1, 2)},
        // A 4 KiB request inside a 2 MiB entry: the processor refuses the
        // size mismatch and the guest must take that as a failure.
        {"share_a_page_of_a_2m_entry", 0, false, true, false, terminated(1, 2)},
        {"privatise_a_page_of_a_2m_entry", 0, false, true, true, terminated(1, 2)},
    };
    for (const auto& c : cases) {
        // Assigning {} resets every member of the SEV model, including the last case's answer
        // hook, its logs and snp. That is why snp is set again on the next line.
        fake_hw_state().sev = {};
        fake_hw_state().sev.snp = true;
        // An entry that is already unvalidated makes the rescind a no-change, which the model
        // refuses.
        if (c.already_shared)
            fake_rmp_entry(PAGE).validated = false;
        if (c.in_2m_entry)
            fake_rmp_entry(PAGE & ~0x1fffffull).large = true;
        u64 answer = c.psc_answer;
        // The hook returns false to let the model answer. It does so for any request whose low 12
        // bits are not 0x014, and for any case with answer 0. answer is copied in so the hook
        // holds no reference to the loop variable.
        fake_hw_state().sev.msr_answer = [answer](u64 request, u64* r) {
            if ((request & 0xfff) != 0x014 || !answer)
                return false;
            *r = answer;
            return true;
        };
        // Every case expects a termination, so neither routine may return normally.
        EXPECT_TRUE(fake_hw_runs_to_halt([&] {
            if (c.make_private)
                snp_page_make_private(PAGE);
            else
                snp_page_make_shared(PAGE);
        })) << c.name;
        EXPECT_EQ(last_termination(), c.expected) << c.name;
    }
}

// The fake processor's PVALIDATE and RMPADJUST take their operands as the
// instructions do, so that a guest passing the wrong size or attributes is
// refused there rather than served.
struct rmp_insn_case {
    const char* name;
    bool rmpadjust;
    // For RMPADJUST the table puts the target VMPL in the low byte and rights in bits 8 to 11. The
    // case names mark bit 12 as a reserved right, bit 16 as the VMSA flag and bit 20 as reserved.
    u64 vaddr, page_size, rdx;
    bool large_entry;  // the RMP keeps the 2 MiB at 0x7600000 as one entry
    // vmpl is the level the fake guest runs at. A guest at VMPL1 may not adjust VMPL1 itself.
    unsigned vmpl;
    u32 eax;
};

constexpr u64 REGION = 0x7600000;
// These are the EAX values the fake processor returns for each kind of refusal. 0 means success.
constexpr u64 FAIL_INPUT = 1, FAIL_PERMISSION = 2, FAIL_SIZEMISMATCH = 6;

// Example: pvalidate_2m_misaligned passes PAGE, which is 0x54000 past REGION, with a 2 MiB size.
// Alignment is checked even over a large entry, so the case expects FAIL_INPUT. rmpadjust_own_vmpl
// targets VMPL0 from VMPL0, so it expects FAIL_PERMISSION.
const rmp_insn_case rmp_insn_cases[] = {
    {"pvalidate_4k", false, PAGE, RMP_PAGE_4K, 0, false, 0, 0},
    {"pvalidate_4k_misaligned", false, PAGE + 0x800, RMP_PAGE_4K, 0, false, 0, FAIL_INPUT},
    {"pvalidate_2m_over_4k_entries", false, REGION, RMP_PAGE_2M, 0, false, 0, FAIL_SIZEMISMATCH},
    {"pvalidate_2m", false, REGION, RMP_PAGE_2M, 0, true, 0, 0},
    {"pvalidate_2m_misaligned", false, PAGE, RMP_PAGE_2M, 0, true, 0, FAIL_INPUT},
    {"pvalidate_4k_inside_a_2m_entry", false, PAGE, RMP_PAGE_4K, 0, true, 0, FAIL_SIZEMISMATCH},
    {"pvalidate_unknown_size", false, PAGE, 2, 0, false, 0, FAIL_INPUT},
    {"rmpadjust_vmpl1_no_rights", true, PAGE, RMP_PAGE_4K, 1, false, 0, 0},
    {"rmpadjust_vmpl3_every_right", true, PAGE, RMP_PAGE_4K, 0xf03, false, 0, 0},
    {"rmpadjust_own_vmpl", true, PAGE, RMP_PAGE_4K, 0, false, 0, FAIL_PERMISSION},
    {"rmpadjust_from_vmpl1", true, PAGE, RMP_PAGE_4K, 1, false, 1, FAIL_PERMISSION},
    {"rmpadjust_vmpl4", true, PAGE, RMP_PAGE_4K, 4, false, 0, FAIL_INPUT},
    {"rmpadjust_reserved_bit", true, PAGE, RMP_PAGE_4K, 1 | (1ull << 20), false, 0, FAIL_INPUT},
    {"rmpadjust_reserved_right", true, PAGE, RMP_PAGE_4K, 1 | 0x1000, false, 0, FAIL_INPUT},
    {"rmpadjust_misaligned", true, PAGE + 8, RMP_PAGE_4K, 1, false, 0, FAIL_INPUT},
    {"rmpadjust_2m_over_4k_entries", true, REGION, RMP_PAGE_2M, 1, false, 0, FAIL_SIZEMISMATCH},
    {"rmpadjust_2m", true, REGION, RMP_PAGE_2M, 1, true, 0, 0},
    {"rmpadjust_vmsa_2m", true, REGION, RMP_PAGE_2M, 1 | (1ull << 16), true, 0, FAIL_INPUT},
};

class RmpInstructions : public SnpPages, public ::testing::WithParamInterface<rmp_insn_case> {};

TEST_P(RmpInstructions, RefuseWhatTheProcessorRefuses)
{
    const rmp_insn_case& c = GetParam();
    auto& hv = fake_hw_state().sev;
    hv.vmpl = c.vmpl;
    if (c.large_entry)
        fake_rmp_entry(REGION).large = true;
    u32 eax;
    if (c.rmpadjust) {
        eax = hw_rmpadjust(c.vaddr, c.page_size, c.rdx);
        // The log records the operands exactly as passed, whether the instruction succeeds or is
        // refused.
        EXPECT_EQ(hv.rmpadjusts, (std::vector<fake_rmp_insn>{{c.vaddr, c.page_size, c.rdx}}));
    } else {
        pvalidate_result r = hw_pvalidate(c.vaddr, c.page_size, c.rdx);
        eax = r.eax;
        // Each case starts from a fresh entry, so none meets the no-change outcome.
        EXPECT_FALSE(r.unchanged);
        EXPECT_EQ(hv.pvalidates, (std::vector<fake_rmp_insn>{{c.vaddr, c.page_size, c.rdx}}));
    }
    EXPECT_EQ(eax, c.eax);
    // A refused PVALIDATE changes no entry.
    if (!c.rmpadjust) {
        // Every PVALIDATE here passes 0, which rescinds. A success leaves the entry unvalidated,
        // and a refusal leaves it validated as it started.
        EXPECT_EQ(fake_rmp_entry(c.large_entry ? REGION : PAGE).validated, c.eax != 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RmpInstructions, ::testing::ValuesIn(rmp_insn_cases),
                         [](const auto& info) { return std::string(info.param.name); });

class CbitCheck : public SevGuest {};

TEST_F(CbitCheck, WithoutEncryptionNothingIsAsked)
{
    sev_status = SEV_STATUS_SEV;
    EXPECT_EQ(cbit_mapping_check(0x1000), 0x1000u);
    encryption_mask = 1ull << 51;
    sev_status = 0;
    // With SEV status but no mask, or with a mask but a status of 0, the address comes back
    // unchanged. No tables are walked and RDRAND is never executed.
    EXPECT_EQ(cbit_mapping_check(0x1000), 0x1000u);
    EXPECT_TRUE(fake_hw_state().tables_read_through.empty());
    EXPECT_EQ(fake_hw_state().rdrand_next, 0u) << "RDRAND never executed";
}

TEST_F(CbitCheck, TablesThatShowTheWordDifferentlyStopTheMachineWithoutAStack)
{
    encryption_mask = 1ull << 51;
    sev_status = SEV_STATUS_SEV;
    // 0xb0 has bit 7 (PGE) set. The check must clear it while reading through the new tables,
    // giving 0x30, and then restore it.
    fake_hw_state().cr4 = 0xb0;  // PGE among others
    fake_hw_state().rdrand_values = {0x0123456789abcdefull};
    u64 cr4_during = 0;
    // The hook sees the random word as read through the new tables. Returning it unchanged makes
    // both views agree.
    fake_hw_state().read_through_tables = [&](u64, u64, u64 current) {
        cr4_during = fake_hw_state().cr4;
        return current;
    };
    EXPECT_EQ(cbit_mapping_check(0x5000), 0x5000u);
    EXPECT_EQ(cr4_during, 0x30u) << "global pages off while the other tables are in";
    EXPECT_EQ(fake_hw_state().cr4, 0xb0u);
    EXPECT_EQ(fake_hw_state().tables_read_through, (std::vector<u64>{0x5000}));

    // Tables mapping the data without the encryption bit read ciphertext.
    fake_hw_state().rdrand_values = {42};
    // The RDRAND queue restarts so the check draws 42.
    fake_hw_state().rdrand_next = 0;
    // Inverting the word makes the views differ for any value.
    fake_hw_state().read_through_tables = [](u64, u64, u64 current) { return ~current; };
    EXPECT_TRUE(fake_hw_runs_to_halt([] { cbit_mapping_check(0x5000); }));
    EXPECT_TRUE(fake_hw_state().halted_without_stack);
    EXPECT_EQ(fake_hw_state().sev.vmgexits, 0u) << "no termination request, no message";
    EXPECT_EQ(console.text(), "");
}

}  // namespace
