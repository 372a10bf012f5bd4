/*
 * Tests the staged boot IDT and the assembly exception entry. idt_load_early installs the VMM
 * communication gate and loads the table; idt_load_main adds the page-fault gate and, depending on
 * sev_status, clears or repoints that gate; idt_teardown loads an empty IDT, with the fake
 * hardware recording each lidt. The entry tests drive a stub through run_exception_stub with a
 * chosen frame and stack skew: test_exception_handler records what it saw and changes ax, while
 * the page-fault test runs the real handler over a small page-table pool.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "confidential/sev/sev.h"
#include "pagetables/boot_idt.h"
#include "pagetables/ident_maps.h"
#include "pagetables/pt_regs.h"
#include "tests/unit/page_table_fixture.h"

extern "C" void run_exception_stub(void (*stub)(), u64 error_code, const pt_regs* in, pt_regs* out, u64 misalign);
extern "C" void test_exception_entry();

namespace {

// The handler address is split over the gate's three offset fields, bits 0-15, 16-31 and 32-63.
u64 handler_of(const gate_struct& g)
{
    return g.offset_low | (u64)g.offset_middle << 16 | (u64)g.offset_high << 32;
}

class BootIdt : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_hw_reset();
        std::memset(boot_idt_table, 0, sizeof boot_idt_table);
        // A limit of 0x1ff spans 512 bytes, that is 32 gates of 16 bytes; the test then expects
        // the loaded IDT to report this same size.
        boot_idt_pointer = {0x1ff, 0};
        // sev_status is global, so it is cleared both here and in TearDown, keeping the SEV-ES
        // test from affecting the others.
        sev_status = 0;
    }
    void TearDown() override { sev_status = 0; }
};

TEST_F(BootIdt, EachStageInstallsItsGatesAndLoadsTheRunningTable)
{
    idt_load_early();
    EXPECT_EQ(fake_hw_state().idt.size, 0x1ff);
    EXPECT_EQ(fake_hw_state().idt.address, (u64)(uintptr_t)boot_idt_table);
    const gate_struct& vc = boot_idt_table[VECTOR_VMM_COMMUNICATION];
    EXPECT_EQ(handler_of(vc), (u64)(uintptr_t)vc_entry_early);
    EXPECT_EQ(vc.segment, 0x10);
    // 0x8f00 marks the gate present with privilege level 0 and type 0xf, a 64-bit trap gate.
    EXPECT_EQ(vc.bits, 0x8f00);
    EXPECT_EQ(vc.reserved, 0u);
    // No page-fault gate before relocation.
    EXPECT_EQ(boot_idt_table[VECTOR_PAGE_FAULT].bits, 0);

    idt_load_main();
    // A count of two means each stage loaded the table once.
    EXPECT_EQ(fake_hw_state().lidt_count, 2u);
    EXPECT_EQ(handler_of(boot_idt_table[VECTOR_PAGE_FAULT]), (u64)(uintptr_t)page_fault_entry);
    EXPECT_EQ(boot_idt_table[VECTOR_PAGE_FAULT].bits, 0x8f00);
    // Without SEV-ES the early gate, which points into the image before
    // the copy, is overwritten.
    EXPECT_EQ(handler_of(boot_idt_table[VECTOR_VMM_COMMUNICATION]), 0u);

    idt_teardown();
    EXPECT_EQ(fake_hw_state().idt.size, 0);
    EXPECT_EQ(fake_hw_state().idt.address, 0u);
}

TEST_F(BootIdt, UnderSevEsTheMainStageRoutesVcToItsMainStub)
{
    sev_status = SEV_STATUS_SEV_ES;
    idt_load_early();
    idt_load_main();
    EXPECT_EQ(handler_of(boot_idt_table[VECTOR_VMM_COMMUNICATION]), (u64)(uintptr_t)vc_entry_main);
}

// What the test handler saw.
struct seen_t {
    pt_regs frame;
    const pt_regs* frame_at;
    u64 error_code;
    u64 frame_pointer_alignment;
    u64 flags;
    unsigned calls;
} seen;

pt_regs sample_regs()
{
    pt_regs r{};
    u64* slot = reinterpret_cast<u64*>(&r);
    // Every one of the first 15 slots gets a distinct value, for example slot 0 gets
    // 0x1111111111111111 and slot 1 gets 0x2222222222222223, so a swapped or dropped register
    // shows up in the comparison.
    for (unsigned i = 0; i < 15; i++)
        slot[i] = 0x1111111111111111ull * (i + 1) + i;
    return r;
}

}  // namespace

extern "C" void test_exception_handler(pt_regs* regs, u64 error_code)
{
    seen.frame = *regs;
    seen.frame_at = regs;
    seen.error_code = error_code;
    // With frame pointers the handler's rbp is its entry rsp - 8: 16-byte
    // aligned exactly when the call kept the ABI's alignment.
    seen.frame_pointer_alignment = (u64)(uintptr_t)__builtin_frame_address(0) & 15;
    asm volatile("pushfq; popq %0" : "=r"(seen.flags));
    seen.calls++;
    // The change to ax is made through the frame, so the test can check that the stub restores
    // registers from the frame rather than from its own copy.
    regs->ax = 0xabcdef0123456789ull;
}

namespace {

TEST(ExceptionEntry, TheFrameHoldsEveryRegisterAndTheHandlersChangesComeBack)
{
    // Skewing the stack by 0 and by 8 bytes means the entry must realign it in both cases before
    // calling the handler.
    for (u64 misalign : {0ull, 8ull}) {
        SCOPED_TRACE(misalign);
        seen = {};
        pt_regs in = sample_regs(), out{};
        run_exception_stub(test_exception_entry, 0x72, &in, &out, misalign);

        ASSERT_EQ(seen.calls, 1u);
        EXPECT_EQ(seen.error_code, 0x72u);
        EXPECT_EQ(seen.frame.orig_ax, 0x72u);
        EXPECT_EQ(std::memcmp(&seen.frame, &in, 15 * sizeof(u64)), 0);
        EXPECT_EQ(seen.frame.sp & 15, 0u);  // the stack the exception interrupted
        EXPECT_EQ(seen.frame_pointer_alignment, 0u);
        // Bit 10 of RFLAGS is the direction flag.
        EXPECT_EQ(seen.flags & (1u << 10), 0u);  // direction flag clear

        pt_regs expected = in;
        expected.ax = 0xabcdef0123456789ull;
        EXPECT_EQ(std::memcmp(&out, &expected, 15 * sizeof(u64)), 0);
    }
}

TEST(ExceptionEntry, APageFaultThroughTheRealStubMapsThePageAndResumes)
{
    reset_page_table_globals();
    host_pages pool{4};
    ident_map_info = request_over(&pgt_buffer);
    // The four-page pool is split so that page 0 is the top-level table and the remaining 0x3000
    // bytes are the buffer that new tables are taken from.
    pgt_buffer = {pool.addr(0x1000), 0x3000, 0};
    top_level_table = pool.addr();
    fake_hw_reset();
    fake_hw_state().cr3 = top_level_table;
    // CR2 holds the faulting address, and error code 0x2 reads as a write to a page that is not
    // present.
    fake_hw_state().cr2 = 0x12345678;

    pt_regs in = sample_regs(), out{};
    run_exception_stub(page_fault_entry, 0x2, &in, &out, 0);

    EXPECT_TRUE(walk(top_level_table, 0x12345678, false).mapped);
    EXPECT_EQ(std::memcmp(&out, &in, 15 * sizeof(u64)), 0);
    reset_page_table_globals();
}

}  // namespace
