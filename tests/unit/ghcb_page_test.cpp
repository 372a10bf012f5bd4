// The GHCB page against the fake hypervisor: set-up and registration on top
// of the real page-table code, the exchange's result classification,
// CPUID through the page, the teardown, and the GHCB page test.
#include "tests/unit/sev_guest.h"
#include "tests/unit/vc_processor.h"

#include <vector>

#include "decompressor/cpu_features.h"
#include "pagetables/pt_regs.h"
#include "pagetables/ident_maps.h"

namespace {

constexpr u64 MiB = 1ull << 20;

// Identity tables over the 2 MiB around the image's GHCB page, built by the
// real builder in host memory, so that the page's mapping can change.
class GhcbPage : public SevGuest {
protected:
    // Page 0 of tables is the top-level table and the remaining seven pages (tables.size - 0x1000
    // bytes) feed the builder, which then maps the 2 MiB window holding the GHCB page.
    void SetUp() override
    {
        SevGuest::SetUp();
        reset_page_table_globals();
        ident_map_info = request_over(&pgt_buffer);
        top_level_table = tables.addr();
        pgt_buffer = {tables.addr(0x1000), tables.size - 0x1000, 0};
        // Rounding down to a 2 MiB boundary, e.g. a page at 0x7f5a3000 gives the window 0x7f400000
        // to 0x7f600000.
        u64 around = (u64)(uintptr_t)stage2_ghcb_page & ~(2 * MiB - 1);
        ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, tables.page(0), around, around + 2 * MiB), 0);
    }
    void TearDown() override
    {
        // Resetting the page-table globals again keeps the next test from seeing this test's
        // tables.
        reset_page_table_globals();
        SevGuest::TearDown();
    }
    u64 ghcb_address() const { return (u64)(uintptr_t)stage2_ghcb_page; }
    walk_result mapping() const { return walk(top_level_table, ghcb_address(), false); }
    // Sets the fake processor and the image's sev_status together, puts the encryption bit at 51
    // into every new mapping's flags and selects protocol version 2.
    void become_guest(u64 status)
    {
        set_sev_processor(status);
        sev_status = status;
        encryption_mask = 1ull << 51;
        ident_map_info.page_flag |= encryption_mask;
        ghcb_protocol_version = 2;
    }
    host_pages tables{8};
};

TEST_F(GhcbPage, SetUpUnderSnpSharesRegistersAndNeverLeavesAValidatedPageShared)
{
    become_guest(SEV_STATUS_ALL_LEVELS);
    // Filling the page with 0x5a lets the byte loop below prove that set-up cleared it.
    std::memset(stage2_ghcb_page, 0x5a, sizeof stage2_ghcb_page);
    ASSERT_TRUE(ghcb_setup());

    EXPECT_EQ(stage2_ghcb, (ghcb*)stage2_ghcb_page);
    // An entry without the encryption bit means the hypervisor can read the page.
    EXPECT_EQ(mapping().entry & encryption_mask, 0u) << "mapped without the encryption bit";
    for (u8 b : stage2_ghcb_page)
        ASSERT_EQ(b, 0);
    const auto& hv = fake_hw_state().sev;
    EXPECT_TRUE(hv.ghcb_registered);
    EXPECT_EQ(hv.ghcb_gfn, ghcb_address() >> 12);
    EXPECT_TRUE(fake_rmp_entry(ghcb_address()).shared);
    EXPECT_FALSE(fake_rmp_entry(ghcb_address()).validated);
    // Rescinded first, then made shared, then registered.
    EXPECT_EQ(hv.pvalidates, (std::vector<fake_rmp_insn>{{ghcb_address(), RMP_PAGE_4K, 0}}));
    // Two MSR requests: the first has code 0x014 in its low 12 bits, the second is the page
    // address with code 0x012, the registration.
    EXPECT_EQ(hv.msr_requests.size(), 2u);
    EXPECT_EQ(hv.msr_requests[0] & 0xfff, 0x014u);
    EXPECT_EQ(hv.msr_requests[1], ghcb_address() | 0x012);
    // hv.violations[0] is only read when the expectation fails, that is, when the vector is not
    // empty.
    EXPECT_TRUE(hv.violations.empty()) << hv.violations[0];

    // Teardown: private and validated again, then unmapped.
    fake_hw_state().cpuid.push_back({0x0, 0, true, {1, 0, 0, 0}});
    // Leaf 0 reports leaf 1 as the highest, and leaf 1 sets ECX bit 30 (RDRAND), which teardown
    // requires; clearing cpu_feature_record_filled makes the feature record be read again.
    fake_hw_state().cpuid.push_back({0x1, 0, true, {0, 0, 1u << 30, 0}});
    cpu_feature_record_filled = 0;
    ghcb_teardown();
    EXPECT_FALSE(mapping().mapped);
    EXPECT_FALSE(fake_rmp_entry(ghcb_address()).shared);
    EXPECT_TRUE(fake_rmp_entry(ghcb_address()).validated);
    EXPECT_TRUE(hv.violations.empty()) << hv.violations[0];
    // is_ghcb_page accepts exactly the 4096 bytes starting at the page address, so both
    // neighbouring bytes are refused.
    EXPECT_TRUE(is_ghcb_page(ghcb_address() + 4095));
    EXPECT_FALSE(is_ghcb_page(ghcb_address() + 4096));
    EXPECT_FALSE(is_ghcb_page(ghcb_address() - 1));
}

TEST_F(GhcbPage, ARegistrationAnsweredForAnotherPageTerminates)
{
    become_guest(SEV_STATUS_ALL_LEVELS);
    // Each answer is wrong in a different way: it names the next page, or it repeats the request
    // code 0x012, or it is zero.
    const u64 answers[] = {(ghcb_address() + 0x1000) | 0x013, ghcb_address() | 0x012, 0};
    for (u64 a : answers) {
        // Each round starts with no GHCB and a blank RMP entry, so the rounds do not depend on one
        // another.
        stage2_ghcb = nullptr;
        fake_rmp_entry(ghcb_address()) = {};
        // Only the registration request (code 0x012) gets the bad answer; every other request
        // falls through to the fake's normal reply.
        fake_hw_state().sev.msr_answer = [a](u64 request, u64* response) {
            if ((request & 0xfff) != 0x012)
                return false;
            *response = a;
            return true;
        };
        EXPECT_TRUE(fake_hw_runs_to_halt([] { ghcb_setup(); })) << std::hex << a;
        EXPECT_EQ(last_termination(), terminated(1, 0));
        // Put the page back as it was for the next round.
        ASSERT_EQ(page_set_encryption(ghcb_address()), 0);
    }
}

TEST_F(GhcbPage, TeardownWithoutAGhcbNeedsNothing)
{
    // Without become_guest no GHCB exists, so teardown leaves the mapping as it is and asks for no
    // CPUID leaf.
    ghcb_teardown();
    EXPECT_TRUE(mapping().mapped);
    EXPECT_TRUE(fake_hw_state().cpuid_log.empty()) << "RDRAND is not even asked for";
}

TEST_F(GhcbPage, TeardownRefusesAMachineWithoutRdrand)
{
    become_guest(SEV_STATUS_SEV | SEV_STATUS_SEV_ES);
    ASSERT_TRUE(ghcb_setup());
    // With the record emptied and marked unfilled, and no leaf registered with the RDRAND bit,
    // teardown must print the message and halt.
    cpu_feature_record = {};
    cpu_feature_record_filled = 0;
    EXPECT_TRUE(fake_hw_runs_to_halt([] { ghcb_teardown(); }));
    EXPECT_NE(console.text().find("RDRAND instruction not supported - no trusted source of randomness available\r\n"),
              std::string::npos)
        << console.text() << last_termination();
}

struct result_case {
    const char* name;
    u64 info1, info2;
    es_result result;
    u64 vector, error_code;
};

TEST_F(GhcbPage, ExchangeResultsAreClassifiedFromTheLow32BitsAndAKnownEvent)
{
    become_guest(SEV_STATUS_SEV | SEV_STATUS_SEV_ES);
    ASSERT_TRUE(ghcb_setup());
    // Exit info 1 is judged on its low 32 bits: 0 is success and 1 needs a valid exception event
    // in exit info 2 (vector in bits 7:0, type 3 in bits 10:8, error-code bit 11, valid bit 31,
    // error code in bits 63:32); 0x0000000580000b0d gives vector 13 with error code 5.
    const result_case cases[] = {
        {"ok_upper_half_ignored", 0x100000000ull, 0, ES_OK, 0, 0},
        {"gp_without_error_code", 1, 0x80000b0d & ~0x800ull, ES_EXCEPTION, 13, 0},
        {"gp_with_error_code", 1, 0x0000000580000b0dull, ES_EXCEPTION, 13, 5},
        {"ud", 1, 0x80000306, ES_EXCEPTION, 6, 0},
        {"event_not_valid", 1, 0x0000000500000b0dull, ES_VMM_ERROR, 0, 0},
        {"page_fault_event", 1, 0x80000b0e, ES_VMM_ERROR, 0, 0},
        {"gp_as_interrupt", 1, 0x8000000d, ES_VMM_ERROR, 0, 0},
        {"two", 2, 0, ES_VMM_ERROR, 0, 0},
        {"all_ones", 0xffffffffull, 0, ES_VMM_ERROR, 0, 0},
    };
    for (const auto& c : cases) {
        // Offsets 0x398 and 0x3a0 of the page are where the hypervisor's exit info 1 and 2 are
        // written back.
        fake_hw_state().sev.ghcb_answer = [&](u8* p) {
            std::memcpy(p + 0x398, &c.info1, 8);
            std::memcpy(p + 0x3a0, &c.info2, 8);
        };
        es_em_ctxt ctxt{};
        // Invalidating before each call keeps one case's valid bits from carrying over to the
        // next.
        ghcb_invalidate(stage2_ghcb);
        EXPECT_EQ(sev_es_ghcb_hv_call(stage2_ghcb, &ctxt, 0x6e, 0, 0), c.result) << c.name;
        EXPECT_EQ(ctxt.fi.vector, c.vector) << c.name;
        EXPECT_EQ(ctxt.fi.error_code, c.error_code) << c.name;
    }
    EXPECT_EQ(stage2_ghcb->protocol_version, 2);
}

TEST_F(GhcbPage, CpuidThroughThePageSendsXcr0AndNeedsEveryRegisterAnswered)
{
    become_guest(SEV_STATUS_SEV | SEV_STATUS_SEV_ES);
    ASSERT_TRUE(ghcb_setup());
    fake_hw_state().cpuid.push_back({0x7, 0, false, {1, 2, 3, 4}});
    u64 sent_xcr0 = 0;
    // The hook runs on the MSR write that starts the exchange, so it catches the XCR0 value the
    // guest placed in the page.
    fake_hw_state().msr_written = [&](u32, u64) { sent_xcr0 = stage2_ghcb->save.xcr0; };

    cpuid_leaf leaf = {0x7, 0, 0, 0, 0, 0};
    ASSERT_EQ(sev_cpuid_hv(stage2_ghcb, nullptr, &leaf), 0);
    EXPECT_EQ(leaf.ebx, 2u);
    EXPECT_EQ(sent_xcr0, 1u) << "CR4.OSXSAVE clear";
    // The hypervisor added the four answers to what the guest had marked.
    ghcb_valid_snapshot expected{};
    // Each bit lands in word bit / 64 at position bit % 64, e.g. bit 99 goes to word 1, bit 35.
    for (unsigned bit : {GHCB_BIT(rax), GHCB_BIT(rbx), GHCB_BIT(rcx), GHCB_BIT(rdx), GHCB_BIT(xcr0),
                         GHCB_BIT(sw_exit_code), GHCB_BIT(sw_exit_info_1), GHCB_BIT(sw_exit_info_2)})
        expected.words[bit / 64] |= 1ull << (bit % 64);
    ghcb_valid_snapshot valid = ghcb_valid_read(stage2_ghcb);
    EXPECT_EQ(valid.words[0], expected.words[0]);
    EXPECT_EQ(valid.words[1], expected.words[1]);

    // CR4 bit 18 is OSXSAVE; with it set, the live XCR0 (0xe7) is sent instead of 1.
    fake_hw_state().cr4 = 1ull << 18;
    fake_hw_state().xcr0 = 0xe7;
    ghcb_invalidate(stage2_ghcb);
    ASSERT_EQ(sev_cpuid_hv(stage2_ghcb, nullptr, &leaf), 0);
    EXPECT_EQ(sent_xcr0, 0xe7u);

    // Clearing bit 99 of the valid bitmap at 0x3f0 (byte 12, bit 3) drops one of the bits the call
    // needs, so it fails with ES_VMM_ERROR and the leaf keeps its 9s.
    fake_hw_state().sev.ghcb_answer = [](u8* p) { p[0x3f0 + 99 / 8] &= (u8)~(1u << (99 % 8)); };
    cpuid_leaf untouched = {0x7, 0, 9, 9, 9, 9};
    ghcb_invalidate(stage2_ghcb);
    EXPECT_EQ(sev_cpuid_hv(stage2_ghcb, nullptr, &untouched), ES_VMM_ERROR);
    EXPECT_EQ(untouched.eax, 9u);
    EXPECT_EQ(untouched.ebx, 9u);
}

// A hypervisor that returns from the exchange as done but answers nothing
// leaves only the guest's own request bits: CPUID must not take them for an
// answer.
TEST_F(GhcbPage, CpuidFromAHypervisorThatAnswersNothingIsRefused)
{
    become_guest(SEV_STATUS_SEV | SEV_STATUS_SEV_ES);
    ASSERT_TRUE(ghcb_setup());
    fake_hw_state().cpuid.push_back({0x7, 0, false, {1, 2, 3, 4}});
    fake_hw_state().sev.ghcb_answers_nothing = true;
    cpuid_leaf leaf = {0x7, 0, 9, 9, 9, 9};
    ghcb_invalidate(stage2_ghcb);
    EXPECT_EQ(sev_cpuid_hv(stage2_ghcb, nullptr, &leaf), ES_VMM_ERROR);
    EXPECT_EQ(leaf.eax, 9u);
    EXPECT_EQ(leaf.ecx, 9u);
    // One exchange with exit code 0x72: the refusal comes without a retry.
    EXPECT_EQ(fake_hw_state().sev.ghcb_exit_codes, (std::vector<u64>{0x72}));
}

TEST_F(GhcbPage, UnsupportedSnpFeaturesAreReportedThroughThePage)
{
    // Status bits 3 and 40 are the unsupported features here; term_details must carry exactly
    // those bits back.
    become_guest(SEV_STATUS_ALL_LEVELS | 0x8 | (1ull << 40));
    EXPECT_TRUE(fake_hw_runs_to_halt([] { snp_refuse_unsupported(); }));
    const auto& hv = fake_hw_state().sev;
    EXPECT_TRUE(hv.terminated_through_ghcb);
    EXPECT_EQ(last_termination(), terminated(0, 2));
    EXPECT_EQ(hv.term_details, 0x8u | (1ull << 40));
    EXPECT_TRUE(hv.violations.empty());
}

TEST_F(GhcbPage, UnsupportedSnpFeaturesWithoutAPageGoOverTheMsr)
{
    become_guest(SEV_STATUS_ALL_LEVELS | 0x8);
    // Version 1 gives no page to report through, so termination falls back to the MSR.
    ghcb_protocol_version = 1;
    EXPECT_TRUE(fake_hw_runs_to_halt([] { snp_refuse_unsupported(); }));
    EXPECT_FALSE(fake_hw_state().sev.terminated_through_ghcb);
    EXPECT_EQ(last_termination(), terminated(0, 2));

    // Nothing unsupported: nothing happens.
    fake_hw_state().sev = {};
    // With only bit 17 beyond the levels, nothing counts as unsupported and no VMGEXIT is made.
    sev_status = SEV_STATUS_ALL_LEVELS | (1 << 17);
    snp_refuse_unsupported();
    EXPECT_EQ(fake_hw_state().sev.vmgexits, 0u);
}

struct bytes_case {
    const char* name;
    std::vector<u8> bytes;
    u64 exit_code;
    u64 ax, cx, dx;
    // The expected exit info 1 for port forms, e.g. 0x03f80210 for out dx,al: port 0x3f8 in bits
    // 31:16, bit 4 for one byte, bit 9 for 64-bit addressing.
    u64 info1;         // what the handler sent (0: not checked)
    u64 ax_after;
    u8 length;         // 0: the handler terminates
};

// The main handler on the bytes the processor would present, decoded by
// the image's decoder; the fake hypervisor holds each request against the
// instruction and performs it.  String forms move through a low page, so
// that 32-bit addresses reach it.
TEST_F(GhcbPage, MainHandlerEmulatesEachFormFromItsBytes)
{
    become_guest(SEV_STATUS_SEV | SEV_STATUS_SEV_ES);
    // A byte read gives 0x99 and wider reads 0x8899aabb, so in al turns RAX ...7788 into ...7799
    // while in eax zero-extends to 0x8899aabb.
    fake_hw_state().port_in = [](u16, unsigned width) { return width == 1 ? 0x99u : 0x8899aabbu; };
    fake_hw_state().cpuid.push_back({0x1, 0, true, {0x11, 0x22, 0x33, 0x44}});
    // A mapping below 4 GiB lets the 32-bit address forms (0x67 prefix) reach the string buffer.
    low_page low;
    ASSERT_NE(low.bytes, MAP_FAILED);
    const u64 RAX = 0x1122334455667788ull;
    const bytes_case cases[] = {
        {"out_dx_al", {0xee}, 0x7b, 0x41, 0, 0x3f8, 0x03f80210, 0x41, 1},
        {"out_dx_ax", {0x66, 0xef}, 0x7b, RAX, 0, 0x3f8, 0x03f80220, RAX, 2},
        {"out_dx_eax_rex_w_ignored", {0x48, 0xef}, 0x7b, RAX, 0, 0x80, 0x00800240, RAX, 2},
        {"in_al_imm", {0xe4, 0x71}, 0x7b, RAX, 0, 0, 0x00710211, 0x1122334455667799ull, 2},
        {"in_ax_imm_high_port", {0x66, 0xe5, 0xf0}, 0x7b, RAX, 0, 0, 0x00f00221, 0x112233445566aabbull, 3},
        {"in_eax_dx", {0xed}, 0x7b, RAX, 0, 0xffff0070, 0x00700241, 0x8899aabbull, 1},
        {"in_al_dx_addr32", {0x67, 0xec}, 0x7b, RAX, 0, 0x71, 0x00710111, 0x1122334455667799ull, 2},
        {"rep_in_al_dx", {0xf3, 0xec}, 0x7b, RAX, 0, 0x71, 0x00710219, 0x1122334455667799ull, 2},
        {"outsb", {0x6e}, 0x7b, RAX, 0, 0x3f8, 0x03f80e14, RAX, 1},
        {"rep_outsb_f2", {0xf2, 0x6e}, 0x7b, RAX, 3, 0x3f8, 0x03f80e1c, RAX, 2},
        {"rep_outsd_addr32", {0x67, 0xf3, 0x6f}, 0x7b, RAX, 2, 0x80, 0x00800d4c, RAX, 3},
        {"outsw_rex_w", {0x66, 0x48, 0x6f}, 0x7b, RAX, 0, 0x80, 0x00800e44, RAX, 3},
        {"insb", {0x6c}, 0x7b, RAX, 0, 0x71, 0x00710215, RAX, 1},
        {"rep_insw", {0x66, 0xf3, 0x6d}, 0x7b, RAX, 2, 0x70, 0x0070022d, RAX, 3},
        {"rep_insd_addr32", {0x67, 0xf3, 0x6d}, 0x7b, RAX, 1, 0x71, 0x0071014d, RAX, 3},
        {"cpuid", {0x0f, 0xa2}, 0x72, 0xffffffff00000001ull, 0, 0, 0, 0x11, 2},
        {"rdtsc", {0x0f, 0x31}, 0x6e, RAX, 0, 0, 0, 0x5000, 2},
        {"rdtscp", {0x0f, 0x01, 0xf9}, 0x87, RAX, 0, 0, 0, 0x5000, 3},
        {"nop_on_ioio", {0x90}, 0x7b, RAX, 0, 0, 0, RAX, 0},
        {"cpuid_on_ioio", {0x0f, 0xa2}, 0x7b, RAX, 0, 0, 0, RAX, 0},
        {"rdtscp_on_rdtsc", {0x0f, 0x01, 0xf9}, 0x6e, RAX, 0, 0, 0, RAX, 0},
        {"msr_exit", {0x0f, 0x32}, 0x7c, RAX, 0, 0, 0, RAX, 0},
        {"exception_exit", {0xee}, 0x41, RAX, 0, 0, 0, RAX, 0},
        // Port opcode bytes behind a VEX or EVEX prefix or an emulation
        // marker: other instructions, which never raise a port exit.
        {"vex_vpaddsb_on_ioio", {0xc5, 0xf9, 0xec, 0xc0}, 0x7b, RAX, 0, 0x71, 0, RAX, 0},
        {"vex_vpmulhuw_on_ioio", {0xc5, 0xf9, 0xe4, 0xc0}, 0x7b, RAX, 0, 0x71, 0, RAX, 0},
        {"vex3_vpxor_on_ioio", {0xc4, 0xe1, 0x79, 0xef, 0xc0}, 0x7b, RAX, 0, 0x71, 0, RAX, 0},
        {"vex_vmovd_on_ioio", {0xc5, 0xf9, 0x6e, 0xc0}, 0x7b, RAX, 1, 0x71, 0, RAX, 0},
        {"evex_vpaddsb_on_ioio", {0x62, 0xf1, 0x7d, 0x08, 0xec, 0xc0}, 0x7b, RAX, 0, 0x71, 0, RAX, 0},
        {"evex_vpunpcklqdq_on_ioio", {0x62, 0xf1, 0xfd, 0x08, 0x6c, 0xc0}, 0x7b, RAX, 1, 0x71, 0, RAX, 0},
        {"marker_before_in_al_dx", {0x0f, 0x0b, 0x6b, 0x76, 0x6d, 0xec}, 0x7b, RAX, 0, 0x71, 0, RAX, 0},
        {"marker_before_cpuid", {0x0f, 0x0b, 0x78, 0x65, 0x6e, 0x0f, 0xa2}, 0x72, 0x1, 0, 0, 0, 0x1, 0},
        {"marker_before_rdtscp", {0x0f, 0x0b, 0x78, 0x65, 0x6e, 0x0f, 0x01, 0xf9}, 0x87, RAX, 0, 0, 0, RAX, 0},
    };
    for (const auto& c : cases) {
        fake_hw_state().sev.terminated = false;
        fake_hw_state().tsc = 0x5000;
        std::vector<u8> code(c.bytes);
        // Padding with NOPs to 16 bytes gives the decoder a full instruction's worth of bytes past
        // the case's own.
        code.resize(16, 0x90);
        pt_regs regs{};
        regs.ip = (u64)(uintptr_t)code.data();
        regs.ax = c.ax, regs.cx = c.cx, regs.dx = c.dx;
        // SI and DI point 64 bytes into the low page, where the string forms read and write.
        regs.si = regs.di = low.address() + 64;
        u64 sent = 0;
        // A write of the GHCB MSR with zero low 12 bits is the page address starting an exchange,
        // so the exit info 1 is taken at that moment.
        fake_hw_state().msr_written = [&](u32 msr, u64 v) {
            if (msr == GHCB_MSR && !(v & 0xfff))
                sent = stage2_ghcb->save.sw_exit_info_1;
        };
        vc_raised_for raised(regs.ip, regs.dx, c.exit_code);
        bool halted = fake_hw_runs_to_halt([&] { vc_main_handler(&regs, c.exit_code); });
        // Cases with length 0 are mismatches between bytes and exit code, and the handler must
        // halt on them rather than emulate.
        EXPECT_EQ(halted, c.length == 0) << c.name;
        EXPECT_TRUE(fake_hw_state().sev.violations.empty()) << c.name << ": " << fake_hw_state().sev.violations[0];
        fake_hw_state().sev.violations.clear();
        if (c.length == 0) {
            EXPECT_EQ(last_termination(), terminated(0, 0)) << c.name;
            continue;
        }
        // On success IP moves past exactly the decoded bytes, e.g. 3 for 67 f3 6f.
        EXPECT_EQ(regs.ip, (u64)(uintptr_t)code.data() + c.length) << c.name;
        EXPECT_EQ(regs.ax, c.ax_after) << c.name;
        // info1 of 0 marks the exchanges not checked, such as CPUID and RDTSC.
        if (c.info1) {
            EXPECT_EQ(sent, c.info1) << c.name;
        }
    }
    // Removing the hook keeps its references to this test's locals from outliving the test.
    fake_hw_state().msr_written = nullptr;
}

TEST_F(GhcbPage, MainHandlerRepOutsbSpreadsOverSeveralExceptions)
{
    become_guest(SEV_STATUS_SEV | SEV_STATUS_SEV_ES);
    std::vector<u8> data(5000, 'x');
    u8 code[16] = {0xf3, 0x6e};
    pt_regs regs{};
    regs.ip = (u64)(uintptr_t)code;
    regs.si = (u64)(uintptr_t)data.data();
    // 5000 bytes cannot go out in one exception, so the handler leaves IP on the instruction with
    // CX reduced and the processor raises again.
    regs.cx = 5000;
    regs.dx = 0x3f8;
    vc_raised_for raised(regs.ip, regs.dx, 0x7b);
    int exceptions = 0;
    // The loop re-enters the handler while IP stays put; the cap of 10 ends a handler that never
    // advances.
    while (regs.ip == (u64)(uintptr_t)code && exceptions < 10) {
        vc_main_handler(&regs, 0x7b);
        exceptions++;
    }
    EXPECT_TRUE(fake_hw_state().sev.violations.empty()) << fake_hw_state().sev.violations[0];
    // Three exceptions bring CX to 0, and the console receives all 5000 bytes in order.
    EXPECT_EQ(exceptions, 3);
    EXPECT_EQ(regs.cx, 0u);
    EXPECT_EQ(console.text(), std::string(5000, 'x'));
}

}  // namespace
