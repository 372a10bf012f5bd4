// The real-mode setup's BIOS register record, its character output and its
// small pure rules, against the scripted BIOS and the fake port bus.
#include <gtest/gtest.h>

#include <string>

#include "decompressor/console.h"
#include "decompressor/port_io.h"
#include "hw/fake/fake_hw.h"
#include "image/setup/bios.h"
#include "image/setup/heap.h"
#include "image/setup/hex_digit.h"
#include "image/setup/host/fake_bios.h"
#include "image/setup/old_cmdline.h"
#include "image/setup/tty.h"
#include "tests/unit/fake_pc_devices.h"

namespace {

class SetupTty : public ::testing::Test {
protected:
    fake_pc pc;
    std::string screen;  // what the teletype showed

    void SetUp() override
    {
        fake_hw_reset();
        fake_bios_reset();
        pc.attach();
        port_io_use_defaults();
        serial_console_base = 0;
        fake_bios_state().handler = [this](u8 n, const bios_regs& in, bios_regs&) {
            if (n == 0x10 && in.ah == 0x0e)
                screen += (char)in.al;
        };
    }
    void TearDown() override
    {
        serial_console_base = 0;
        fake_bios_reset();
        fake_hw_reset();
    }
};

TEST(SetupBiosRegs, InitSetsCarryAndNothingElse)
{
    bios_regs r;
    memset(&r, 0xa5, sizeof r);
    bios_regs_init(&r);
    EXPECT_EQ(r.eflags, BIOS_EFLAGS_CF);  // interrupt flag clear during the INT
    bios_regs zero{};
    zero.eflags = BIOS_EFLAGS_CF;
    EXPECT_EQ(0, memcmp(&r, &zero, sizeof r));  // the host's segments are all 0
}

TEST(SetupBiosRegs, ByteAndWordViewsShareTheirRegister)
{
    bios_regs r{};
    r.eax = 0x12345678;
    r.ebx = 0x0000beef;
    EXPECT_EQ(r.ax, 0x5678);
    EXPECT_EQ(r.ah, 0x56);
    EXPECT_EQ(r.al, 0x78);
    EXPECT_EQ(r.bh, 0xbe);
    r.ah = 0x0e;
    EXPECT_EQ(r.eax, 0x12340e78u);
}

TEST_F(SetupTty, LineFeedBecomesCarriageReturnAndLineFeedOnBothOutputs)
{
    serial_console_base = 0x3f8;
    puts("a\nb");
    EXPECT_EQ(screen, "a\r\nb");
    EXPECT_EQ(pc.com1.sent, "a\r\nb");
    for (const fake_bios_call& c : fake_bios_state().calls) {
        EXPECT_EQ(c.number, 0x10);
        EXPECT_EQ(c.in.bx, 0x0007);
        EXPECT_EQ(c.in.cx, 1);
    }
}

TEST_F(SetupTty, WithoutSerialConsoleNoPortIsTouched)
{
    putchar('x');
    EXPECT_EQ(screen, "x");
    EXPECT_TRUE(fake_hw_state().port_log.empty());
}

TEST_F(SetupTty, StuckUartCostsBoundedPollsAndTheByteGoesOutAnyway)
{
    serial_console_base = 0x3f8;
    pc.com1.ready = false;
    putchar('z');
    unsigned status_reads = 0;
    for (const fake_port_access& a : fake_hw_state().port_log)
        status_reads += a.op == fake_port_op::in && a.port == 0x3fd;
    EXPECT_EQ(status_reads, 0xffffu);
    EXPECT_EQ(pc.com1.sent, "z");
}

TEST(SetupHexDigit, BothCasesOfTheLetters)
{
    for (char c : std::string("0123456789abcdefABCDEF"))
        EXPECT_EQ(is_hex_digit(c), 1) << c;
    for (char c : std::string("gG/:@`\x80 "))
        EXPECT_EQ(is_hex_digit(c), 0) << c;
}

TEST(SetupOldCommandLine, LoaderPointerWinsThenMagicPicksTheSegment)
{
    struct {
        u32 ptr;
        u16 magic, offset, move_size;
        u32 expected;
    } cases[] = {
        {0x20000, OLD_CMDLINE_MAGIC, 0x100, 0x8000, 0x20000},  // the loader's pointer wins
        {0, 0x1234, 0x100, 0x8000, 0},                         // no magic: no command line
        {0, OLD_CMDLINE_MAGIC, 0x7fff, 0x8000, 0x10000 + 0x7fff},
        {0, OLD_CMDLINE_MAGIC, 0x8000, 0x8000, 0x90000 + 0x8000},  // equal: segment 0x9000
        {0, OLD_CMDLINE_MAGIC, 0xffff, 0x8000, 0x90000 + 0xffff},
    };
    for (const auto& c : cases)
        EXPECT_EQ(old_cmdline_address(c.ptr, c.magic, c.offset, c.move_size, 0x1000), c.expected)
            << std::hex << c.ptr << " " << c.offset;
}

// The heap stops 1 KiB below the stack, never wraps below the setup, and
// takes the loader's limit on a tie.
TEST(SetupHeapLimit, LowerOfLoaderLimitAndStackReserve)
{
    constexpr u16 end = 0x5d20;
    struct {
        u16 heap_end_ptr;
        u32 sp;
        u16 expected;
    } cases[] = {
        {0x5f20, 0xfffc, 0x6120},  // the loader's limit
        {0xde00, 0xe400, 0xe000},  // limit + 0x200 = sp - 0x400: the limit
        {0xfe00, 0xfffc, 0xfbfc},  // the stack reserve is lower
        {0xfff0, 0x9000, 0x8c00},  // limit + 0x200 past 64 KiB: the stack still bounds it
        {0x5f20, 0x0200, end},     // a stack pointer below the reserve: empty heap, no wrap
        {0x5f20, 0x0400, end},
        {0x0000, 0xfffc, end},     // a limit below the setup's end: empty heap
    };
    for (const auto& c : cases)
        EXPECT_EQ(setup_heap_limit(c.heap_end_ptr, c.sp, end), c.expected)
            << std::hex << c.heap_end_ptr << " " << c.sp;
}

}  // namespace
