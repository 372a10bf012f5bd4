// The #VC handlers against the fake hypervisor.  The early handler reads
// real instruction bytes; the emulation of the main handler gets the
// decoded form of each intercepted instruction, and the hypervisor model
// performs the request on the fake machine's devices.
#include "tests/unit/sev_guest.h"

#include <vector>

#include "confidential/sev/vc_emulate.h"
#include "pagetables/pt_regs.h"

namespace {

// ---- early handler ----------------------------------------------------------

struct early_case {
    // Becomes the suffix of each generated test's name (see the name generator at 62), so it must
    // be a valid identifier.
    const char* name;
    u64 exit_code;
    std::vector<u8> bytes;
    u32 fn;
    cpuid_regs answer;  // the hypervisor's (through the MSR protocol)
    // True when the early handler should return with the answer in the registers; false when it
    // should halt after asking the hypervisor to terminate the guest with reason (0, 0).
    bool completes;
};

// Only the CPUID exit (0x72) with the bytes 0F A2 completes. For leaf 0x8000001f, EAX 0x2
// completes and 0x1 alone halts. For leaf 0x80000000, the reported maximum must reach 0x8000001f.
// Wrong bytes, a wrong exit code and RDTSC all halt.
const early_case early_cases[] = {
    {"cpuid", 0x72, {0x0f, 0xa2}, 0x1, {0x800f12, 0x11, 0x22, 0x33}, true},
    {"sev_leaf_with_sev", 0x72, {0x0f, 0xa2}, 0x8000001f, {0x2, 51, 0, 0}, true},
    {"sev_leaf_without_sev", 0x72, {0x0f, 0xa2}, 0x8000001f, {0x1, 51, 0, 0}, false},
    {"ext_max_too_low", 0x72, {0x0f, 0xa2}, 0x80000000, {0x8000001e, 0, 0, 0}, false},
    {"ext_max_enough", 0x72, {0x0f, 0xa2}, 0x80000000, {0x8000001f, 0, 0, 0}, true},
    {"wrong_bytes", 0x72, {0x0f, 0x31}, 0x1, {}, false},
    {"wrong_exit_code", 0x7b, {0x0f, 0xa2}, 0x1, {}, false},
    {"rdtsc", 0x6e, {0x0f, 0x31}, 0x1, {}, false},
};

class EarlyVc : public SevGuest, public ::testing::WithParamInterface<early_case> {};

TEST_P(EarlyVc, ServesCpuidOnlyAndGuardsTheSevProbe)
{
    const early_case& c = GetParam();
    // The fake hypervisor answers leaf fn, subleaf 0, with c.answer when the handler asks through
    // the MSR protocol.
    fake_hw_state().cpuid.push_back({c.fn, 0, true, c.answer});
    std::vector<u8> code = c.bytes;
    pt_regs regs{};
    // The handler reads the instruction bytes through ip, so ip points at a live copy of the
    // case's bytes.
    regs.ip = (u64)(uintptr_t)code.data();
    // The upper half of RAX is set so the test shows that only EAX selects the leaf and that the
    // answer replaces all 64 bits.
    regs.ax = 0xffffffff00000000ull | c.fn;
    // These registers are filled with a pattern so that any register the handler fails to write is
    // caught by the checks below.
    regs.bx = regs.cx = regs.dx = 0xaaaaaaaaaaaaaaaaull;
    // Returns true when the handler halts the fake machine instead of returning.
    bool halted = fake_hw_runs_to_halt([&] { do_vc_no_ghcb(&regs, c.exit_code); });
    EXPECT_EQ(halted, !c.completes);
    if (c.completes) {
        // A completed CPUID moves ip past the two bytes 0F A2.
        EXPECT_EQ(regs.ip, (u64)(uintptr_t)code.data() + 2);
        // Zero-extended: CPUID writes 32-bit registers.
        EXPECT_EQ(regs.ax, c.answer.eax);
        EXPECT_EQ(regs.bx, c.answer.ebx);
        EXPECT_EQ(regs.cx, c.answer.ecx);
        EXPECT_EQ(regs.dx, c.answer.edx);
    } else {
        // Every refusal in the table ends in the same termination request with reason (0, 0).
        EXPECT_EQ(last_termination(), terminated(0, 0));
    }
}

// Names each instance after its case, for example EarlyVc/Table.ext_max_too_low.
INSTANTIATE_TEST_SUITE_P(Table, EarlyVc, ::testing::ValuesIn(early_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SevGuest, EarlyHandlerAnswersFromTheTableOnceInstalled)
{
    // Installs two table entries: leaf 0 with EAX 0x10, and leaf 7 subleaf 0 with EAX..EDX = 1, 2,
    // 3, 4. Leaf 7 lies within the maximum of 0x10 set on the next line.
    firmware_cpuid_table.count = 2;
    firmware_cpuid_table.fn[0] = {0x0, 0, 0, 0, 0x10, 0, 0, 0, 0};
    firmware_cpuid_table.fn[1] = {0x7, 0, 0, 0, 0x1, 0x2, 0x3, 0x4, 0};
    table_std_leaf_max = 0x10;
    u8 code[2] = {0x0f, 0xa2};
    pt_regs regs{};
    regs.ip = (u64)(uintptr_t)code;
    regs.ax = 0x7;
    regs.cx = 0;
    do_vc_no_ghcb(&regs, 0x72);
    EXPECT_EQ(regs.ax, 0x1u);
    EXPECT_EQ(regs.dx, 0x4u);
    EXPECT_TRUE(fake_hw_state().sev.msr_requests.empty()) << "the hypervisor is not asked";
}

TEST_F(SevGuest, EarlyHandlerRefusesALeafTheMsrCannotCarry)
{
    u8 code[2] = {0x0f, 0xa2};
    pt_regs regs{};
    regs.ip = (u64)(uintptr_t)code;
    regs.ax = 0xd;
    regs.cx = 1;
    // There is no table entry here, and with subleaf 1 the handler terminates rather than asking
    // the hypervisor.
    EXPECT_TRUE(fake_hw_runs_to_halt([&] { do_vc_no_ghcb(&regs, 0x72); }));
    EXPECT_EQ(last_termination(), terminated(0, 0));
}

// ---- emulation through the GHCB -----------------------------------------------

struct alignas(4096) ghcb_page {
    // The struct forces the GHCB onto its own 4096-byte-aligned page.
    ghcb g;
};

class VcEmulation : public SevGuest {
protected:
    void SetUp() override
    {
        SevGuest::SetUp();
        // The tests run under protocol version 2 of the GHCB.
        ghcb_protocol_version = 2;
        std::memset(&page, 0, sizeof page);
        // A known starting ip makes each instruction's advance visible, for example 0x1000 + 1
        // after a one-byte OUT.
        regs.ip = 0x1000;
    }
    // Builds a fresh emulation context around the fixture's registers. Returns whether the handler
    // accepted the hypervisor's answer and wrote it back.
    bool emulate(const vc_insn& insn, u64 exit_code)
    {
        // Clearing the page's valid bits before each call keeps answers from an earlier call in
        // the same test from counting.
        ghcb_invalidate(&page.g);
        es_em_ctxt ctxt{};
        ctxt.regs = &regs;
        return vc_emulate(&page.g, &ctxt, &insn, exit_code);
    }
    ghcb_page page;
    pt_regs regs{};
    // The console's fake PC devices, which perform the port accesses the hypervisor forwards.
    fake_pc& devices() { return console.pc; }
};

// Builds the decoded form of a one-opcode instruction. opnd and addr are the operand and address
// sizes in bytes, and length is the whole instruction's length.
vc_insn one_byte(u8 op, u8 length = 1, u8 opnd = 4, u8 addr = 8, bool rep = false, u8 imm = 0)
{
    // Opcodes E4 to E7 take the port from an immediate byte rather than from DX.
    bool imm_port = (op & 0xfc) == 0xe4;
    // The final field is the length less the opcode and, for the immediate-port forms, less the
    // immediate. For example, one_byte(0xe4, 2) gives 0 and one_byte(0x6e, 3, 4, 4, true) gives 2.
    return vc_insn{{op, 0, 0}, 1, 0, imm, rep, opnd, addr, length, (u8)(length - 1 - imm_port)};
}

TEST_F(VcEmulation, OutDxAlSendsThePortSizeAndValue)
{
    regs.ax = 0x1111111111111141ull;
    // Only DX's low 16 bits name the port, so the 0xffff above them must be ignored. AL 0x41 is
    // written out as "A".
    regs.dx = 0xffff03f8;
    ASSERT_TRUE(emulate(one_byte(0xee), 0x7b));
    EXPECT_EQ(fake_hw_state().sev.ghcb_exit_codes, (std::vector<u64>{0x7b}));
    EXPECT_EQ(page.g.save.sw_exit_info_1, 0u) << "the hypervisor's result";
    EXPECT_EQ(console.text(), "A");
    EXPECT_EQ(regs.ip, 0x1001u);
    EXPECT_EQ(regs.ax, 0x1111111111111141ull);
}

TEST_F(VcEmulation, ExitInformationOfEachForm)
{
    struct info_case {
        const char* name;
        vc_insn insn;
        u64 dx;
        u64 info;
    };
    // The expected values are the IOIO exit information: the port in bits 31..16, then flags for
    // direction, rep, width and address size. For out_dx_al, 0x03f80210 = port 0x3f8 << 16 | 0x200
    // (64-bit addressing) | 0x10 (byte).
    const info_case cases[] = {
        {"out_dx_al", one_byte(0xee), 0x3f8, 0x03f80210},
        {"out_dx_ax", one_byte(0xef, 2, 2), 0x3f8, 0x03f80220},
        {"out_dx_eax_addr32", one_byte(0xef, 2, 4, 4), 0x3f8, 0x03f80140},
        {"in_al_imm", one_byte(0xe4, 2, 4, 8, false, 0x71), 0, 0x00710211},
        {"in_al_imm_high_port", one_byte(0xe4, 2, 4, 8, false, 0xf0), 0, 0x00f00211},
        {"out_imm_eax", one_byte(0xe7, 2, 4, 8, false, 0x80), 0, 0x00800240},
        {"rep_on_out_dx", one_byte(0xee, 2, 4, 8, true), 0x80, 0x00800218},
        {"in_eax_dx_addr16", one_byte(0xed, 2, 4, 2), 0x1234, 0x123400c1},
    };
    for (const auto& c : cases) {
        regs.dx = c.dx;
        u64 info = 0;
        // Capture what the guest sent before the hypervisor overwrites it.
        fake_hw_state().msr_written = [&](u32 msr, u64) {
            // Each request reaches the hypervisor through a write of the GHCB MSR, so the hook
            // sees the request exactly as the guest built it.
            if (msr == GHCB_MSR)
                info = page.g.save.sw_exit_info_1;
        };
        ASSERT_TRUE(emulate(c.insn, 0x7b)) << c.name;
        EXPECT_EQ(info, c.info) << c.name;
    }
}

TEST_F(VcEmulation, InputKeepsOrClearsTheUpperBitsAsTheInstructionDoes)
{
    console.pc.extra = nullptr;
    // Every port read answers 0x99, whatever the port or width.
    fake_hw_state().port_in = [](u16, unsigned) { return 0x99u; };
    regs.ax = 0x1122334455667788ull;
    // IN AL keeps bits 63..8: 0x...7788 becomes 0x...7799.
    ASSERT_TRUE(emulate(one_byte(0xe4, 2, 4, 8, false, 0x71), 0x7b));
    EXPECT_EQ(regs.ax, 0x1122334455667799ull);
    regs.ax = 0x1122334455667788ull;
    // IN AX (E5, 16-bit operand) replaces only bits 15..0, so 0x7788 becomes 0x0099.
    ASSERT_TRUE(emulate(one_byte(0xe5, 3, 2, 8, false, 0x71), 0x7b));
    EXPECT_EQ(regs.ax, 0x1122334455660099ull);
    regs.ax = 0x1122334455667788ull;
    // IN EAX writes EAX and clears the upper half, leaving exactly 0x99.
    ASSERT_TRUE(emulate(one_byte(0xed), 0x7b));
    EXPECT_EQ(regs.ax, 0x99u);
}

TEST_F(VcEmulation, InputAnswersAreTakenAtTheInstructionsWidth)
{
    // A hypervisor answering more bits than the port has.
    fake_hw_state().sev.ghcb_answer = [](u8* p) {
        // The handler reads RAX's answer back from offset 0x1f8. For a byte IN, only the low byte
        // 0x99 may be used. For a dword IN, only 0xcafe1299 may be used, with the upper half
        // cleared.
        u64 v = 0xdeadbeefcafe1299ull;
        std::memcpy(p + 0x1f8, &v, 8);
    };
    regs.ax = 0x1122334455667788ull;
    ASSERT_TRUE(emulate(one_byte(0xec), 0x7b));
    EXPECT_EQ(regs.ax, 0x1122334455667799ull);
    ASSERT_TRUE(emulate(one_byte(0xed), 0x7b));
    EXPECT_EQ(regs.ax, 0xcafe1299ull);
}

TEST_F(VcEmulation, RepOutsbGoesOneBufferAtATime)
{
    std::vector<u8> data(5000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (u8)('a' + i % 26);
    regs.si = (u64)(uintptr_t)data.data();
    regs.cx = 5000;
    regs.dx = 0x3f8;
    vc_insn insn = one_byte(0x6e, 2, 4, 8, true);
    // Each round moves 2032 bytes (5000 → 2968 → 936 → 0). ip stays put so the REP instruction
    // runs again until RCX reaches zero, then moves past its two bytes.
    const u64 rcx_after[] = {2968, 936, 0};
    const u64 ip_after[] = {0x1000, 0x1000, 0x1002};
    for (int round = 0; round < 3; round++) {
        ASSERT_TRUE(emulate(insn, 0x7b));
        EXPECT_EQ(regs.cx, rcx_after[round]);
        EXPECT_EQ(regs.ip, ip_after[round]);
    }
    EXPECT_EQ(regs.si, (u64)(uintptr_t)data.data() + 5000);
    EXPECT_EQ(console.text(), std::string(data.begin(), data.end()));
}

TEST_F(VcEmulation, OutsdWithoutRepSendsOneElement)
{
    u32 words[2] = {0x44434241, 0x48474645};
    regs.si = (u64)(uintptr_t)words;
    regs.cx = 7;
    regs.dx = 0x80;
    ASSERT_TRUE(emulate(one_byte(0x6f), 0x7b));
    // Without REP, RCX is neither a count nor changed, and exactly one dword goes out.
    EXPECT_EQ(regs.cx, 7u);
    EXPECT_EQ(regs.si, (u64)(uintptr_t)words + 4);
    EXPECT_EQ(regs.ip, 0x1001u);
    ASSERT_EQ(fake_hw_state().port_log.size(), 1u);
    EXPECT_EQ(fake_hw_state().port_log[0], (fake_port_access{fake_port_op::out, 4, 0x80, 0x44434241}));
}

TEST_F(VcEmulation, RepInswDownwardLandsBelowDi)
{
    u16 next = 0x100;
    fake_hw_state().port_in = [&](u16, unsigned) { return (u32)next++; };
    u16 mem[4] = {};
    regs.di = (u64)(uintptr_t)&mem[3];
    regs.cx = 3;
    // Bit 10 of RFLAGS is the direction flag, so each element is stored at DI and DI then drops by
    // 2.
    regs.flags = 1u << 10;
    ASSERT_TRUE(emulate(one_byte(0x6d, 2, 2, 8, true), 0x7b));
    EXPECT_EQ(mem[3], 0x100);
    EXPECT_EQ(mem[2], 0x101);
    EXPECT_EQ(mem[1], 0x102);
    // Three elements land at mem[3], mem[2] and mem[1]. mem[0] stays untouched, and DI ends
    // pointing at it.
    EXPECT_EQ(mem[0], 0);
    EXPECT_EQ(regs.di, (u64)(uintptr_t)&mem[0]);
    EXPECT_EQ(regs.cx, 0u);
    EXPECT_EQ(regs.ip, 0x1002u);
}

TEST_F(VcEmulation, RepWithZeroCountStillCompletes)
{
    u8 mem[4] = {1, 2, 3, 4};
    regs.di = (u64)(uintptr_t)mem;
    regs.cx = 0;
    // With RCX zero, nothing is read or stored, yet the instruction still counts as done and ip
    // moves past it.
    ASSERT_TRUE(emulate(one_byte(0x6c, 2, 4, 8, true), 0x7b));
    EXPECT_EQ(regs.di, (u64)(uintptr_t)mem);
    EXPECT_EQ(regs.ip, 0x1002u);
    EXPECT_EQ(mem[0], 1);
    EXPECT_TRUE(fake_hw_state().port_log.empty());
}

TEST_F(VcEmulation, ThirtyTwoBitAddressingUsesEcxEsiAndEdi)
{
    low_page low;
    ASSERT_NE(low.bytes, MAP_FAILED);
    // The page must lie below 4 GiB so that a 32-bit ESI or EDI can reach it.
    ASSERT_LT(low.address() + 4096, 1ull << 32);
    std::memcpy(low.bytes, "xyz", 3);
    constexpr u64 HIGH = 0xdead00000000ull;

    // 67 F3 6E: REP OUTSB through ESI, ECX elements.
    regs.si = HIGH | low.address();
    // Under 32-bit addressing, the HIGH bits of RSI and RCX must be ignored. The count and pointer
    // are written back zero-extended.
    regs.cx = HIGH | 3;
    regs.dx = 0x3f8;
    ASSERT_TRUE(emulate(one_byte(0x6e, 3, 4, 4, true), 0x7b));
    EXPECT_EQ(console.text(), "xyz");
    EXPECT_EQ(regs.si, low.address() + 3) << "written back as ESI";
    EXPECT_EQ(regs.cx, 0u);
    EXPECT_EQ(regs.ip, 0x1003u);

    // 67 6C: INSB through EDI, downward.
    fake_hw_state().port_in = [](u16, unsigned) { return 0x5au; };
    regs.di = HIGH | (low.address() + 100);
    regs.flags = 1u << 10;
    // This is a non-REP INSB, so one byte is stored and EDI drops by one. ip advances by 2 to
    // 0x1005.
    ASSERT_TRUE(emulate(one_byte(0x6c, 2, 4, 4), 0x7b));
    EXPECT_EQ(low.bytes[100], 0x5a);
    EXPECT_EQ(regs.di, low.address() + 99);

    // ECX = 0 moves nothing and completes, whatever the upper half holds.
    regs.cx = HIGH;
    regs.di = HIGH | low.address();
    ASSERT_TRUE(emulate(one_byte(0x6c, 3, 4, 4, true), 0x7b));
    // With ECX zero, neither RCX nor RDI is rewritten, so their HIGH halves survive. ip advances
    // by 3, from 0x1005 to 0x1008.
    EXPECT_EQ(regs.cx, HIGH);
    EXPECT_EQ(regs.di, HIGH | low.address());
    EXPECT_EQ(regs.ip, 0x1003u + 2 + 3);
}

vc_insn two_byte(u8 b1, u8 modrm = 0)
{
    // Builds a two-byte 0F opcode. A nonzero modrm makes it three bytes long, as for 0F 01 F9.
    return vc_insn{{0x0f, b1, 0}, 2, modrm, 0, false, 4, 8, (u8)(modrm ? 3 : 2), 0};
}

TEST_F(VcEmulation, CpuidAndTimeStampAnswersAreThirtyTwoBitsWide)
{
    fake_hw_state().cpuid.push_back({0x8000001f, 0, true, {0x1, 0x2, 0x3, 0x4}});
    // The hypervisor fills the upper halves with garbage.
    fake_hw_state().sev.ghcb_answer = [](u8* p) {
        // The hypervisor's four answer slots are read here, and their top 16 bits are set, for the
        // handler to discard.
        for (size_t off : {0x1f8, 0x308, 0x310, 0x318}) {
            u64 v;
            std::memcpy(&v, p + off, 8);
            v |= 0xabcd000000000000ull;
            std::memcpy(p + off, &v, 8);
        }
    };
    // The upper halves of RAX and RCX must not reach the request: the leaf is 0x8000001f and the
    // subleaf is 0.
    regs.ax = 0xffffffff8000001full;
    regs.cx = 0xffffffff00000000ull;
    ASSERT_TRUE(emulate(two_byte(0xa2), 0x72));
    EXPECT_EQ(regs.ax, 0x1u) << "the main handler stores a leaf without SEV unchanged";
    EXPECT_EQ(regs.bx, 0x2u);
    EXPECT_EQ(regs.cx, 0x3u);
    EXPECT_EQ(regs.dx, 0x4u);
    EXPECT_EQ(regs.ip, 0x1002u);

    fake_hw_state().tsc = 0x123456789abcull;
    fake_hw_state().sev.tsc_aux = 7;
    // 0F 01 F9 is RDTSCP, exit code 0x87. ip moves by 3, from 0x1002 to 0x1005.
    ASSERT_TRUE(emulate(two_byte(0x01, 0xf9), 0x87));
    // TSC 0x123456789abc splits into EDX 0x1234 and EAX 0x56789abc, and ECX takes TSC_AUX 7.
    EXPECT_EQ(regs.ax, 0x56789abcu);
    EXPECT_EQ(regs.dx, 0x1234u);
    EXPECT_EQ(regs.cx, 7u);
    EXPECT_EQ(regs.ip, 0x1005u);
}

// Each exit whose answer comes back in registers, through a hypervisor that
// returns as done without answering: the guest's own request bits are all
// the bitmap holds, and no register may be written from them.
TEST_F(VcEmulation, NothingAnsweredIsRefused)
{
    struct silent_case {
        const char* name;
        vc_insn insn;
        u64 exit_code;
    };
    const silent_case cases[] = {
        {"cpuid", two_byte(0xa2), 0x72},
        {"rdtsc", two_byte(0x31), 0x6e},
        {"rdtscp", two_byte(0x01, 0xf9), 0x87},
    };
    fake_hw_state().sev.ghcb_answers_nothing = true;
    for (const auto& c : cases) {
        regs.ax = 0x1234;
        pt_regs before = regs;
        EXPECT_FALSE(emulate(c.insn, c.exit_code)) << c.name;
        EXPECT_EQ(regs.ax, before.ax) << c.name;
        EXPECT_EQ(regs.ip, before.ip) << c.name;
    }
    // All three requests did reach the hypervisor, so each refusal comes after the round trip.
    EXPECT_EQ(fake_hw_state().sev.ghcb_exit_codes, (std::vector<u64>{0x72, 0x6e, 0x87}));
}

TEST_F(VcEmulation, RefusesMismatchedInstructionsAndIncompleteAnswers)
{
    struct refusal {
        const char* name;
        vc_insn insn;
        u64 exit_code;
        std::function<void(u8*)> tamper;
    };
    // Clears one bit of the valid bitmap at offset 0x3f0, so the answer for that register counts
    // as missing. The bits used below are the ones the case names tie to RCX, RDX, RBX and RAX.
    auto drop_valid = [](unsigned bit) {
        return [bit](u8* p) { p[0x3f0 + bit / 8] &= (u8)~(1u << (bit % 8)); };
    };
    // Overwrites the two exit-information words the hypervisor returns. An info1 of 2 is the error
    // case, and 1 with info2 set is the case named reported_gp.
    auto set_info = [](u64 info1, u64 info2) {
        return [=](u8* p) {
            std::memcpy(p + 0x398, &info1, 8);
            std::memcpy(p + 0x3a0, &info2, 8);
        };
    };
    // The first five cases pair instruction bytes with an exit code they do not match. The rest
    // tamper with an otherwise normal answer.
    const refusal cases[] = {
        {"cpuid_bytes_on_rdtsc_exit", two_byte(0xa2), 0x6e, nullptr},
        {"rdtsc_bytes_on_cpuid_exit", two_byte(0x31), 0x72, nullptr},
        {"rdtscp_wrong_modrm", two_byte(0x01, 0xf8), 0x87, nullptr},
        {"msr_exit", two_byte(0x32), 0x7c, nullptr},
        {"not_port_io", one_byte(0x90), 0x7b, nullptr},
        {"rdtscp_without_rcx", two_byte(0x01, 0xf9), 0x87, drop_valid(97)},
        {"rdtsc_without_rdx", two_byte(0x31), 0x6e, drop_valid(98)},
        {"cpuid_without_rbx", two_byte(0xa2), 0x72, drop_valid(99)},
        {"in_without_rax", one_byte(0xec), 0x7b, drop_valid(63)},
        {"hypervisor_error", one_byte(0xee), 0x7b, set_info(2, 0)},
        {"reported_gp", one_byte(0xee), 0x7b, set_info(1, 0x80000b0d)},
    };
    for (const auto& c : cases) {
        // A null tamper leaves the hypervisor answering normally, so the refusal must come from
        // the mismatch alone.
        fake_hw_state().sev.ghcb_answer = c.tamper;
        pt_regs before = regs;
        EXPECT_FALSE(emulate(c.insn, c.exit_code)) << c.name;
        // A refused emulation leaves RAX and ip exactly as they were, so the caller sees no
        // partial result.
        EXPECT_EQ(regs.ax, before.ax) << c.name << ": no register written";
        EXPECT_EQ(regs.ip, before.ip) << c.name;
    }
}

}  // namespace
