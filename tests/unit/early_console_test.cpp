/*
 * Checks early_console_init and serial_port_init against a fake PC whose UARTs at 0x3f8, 0x2f8 and
 * 0x2e8 sit on the fake port bus. Each test stores a kernel command line in boot_params through
 * command_line, runs the init, then compares the logged port accesses, the UART registers and
 * serial_console_base. SetUp resets the fake hardware, attaches the devices and points
 * active_boot_params at the fixture's bp before any test body runs. TearDown clears both globals
 * again so that a later test does not inherit a chosen console.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decompressor/active_boot_params.h"
#include "decompressor/console.h"
#include "decompressor/early_console.h"
#include "decompressor/port_io.h"
#include "hw/fake/fake_hw.h"
#include "tests/cases/case_sink.h"
#include "tests/unit/fake_pc_devices.h"

namespace {

using log_t = std::vector<fake_port_access>;
// Builds one-byte port accesses, so expected logs read as plain register sequences.
fake_port_access out(u16 port, u32 v) { return {fake_port_op::out, 1, port, v}; }
fake_port_access in(u16 port, u32 v) { return {fake_port_op::in, 1, port, v}; }

class EarlyConsole : public ::testing::Test {
protected:
    fake_pc pc;
    // A third UART away from the two standard bases, so the hex-port and console cases have a
    // device at 0x2e8 to program.
    fake_uart com4{0x2e8};
    boot_params bp{};
    std::string line;

    void SetUp() override
    {
        fake_hw_reset();
        pc.extra = &com4;
        pc.attach();
        port_io_use_defaults();
        active_boot_params = &bp;
        serial_console_base = 0;
    }

    void TearDown() override
    {
        serial_console_base = 0;
        active_boot_params = nullptr;
        fake_hw_reset();
    }

    // Only the string's address is stored, split into the low 32 bits in cmd_line_ptr and the high
    // 32 in ext_cmd_line_ptr. The member line keeps the text alive while init reads it.
    void command_line(const char* text)
    {
        line = text;
        u64 a = (u64)(uintptr_t)line.c_str();
        bp.hdr.cmd_line_ptr = (u32)a;
        bp.ext_cmd_line_ptr = (u32)(a >> 32);
    }

    const log_t& log() { return fake_hw_state().port_log; }
};

// The whole register sequence of programming 0x3f8 for 9600 baud.
const log_t kCom1At9600{out(0x3fb, 0x03), out(0x3f9, 0x00), out(0x3fa, 0x00), out(0x3fc, 0x03),
                        in(0x3fb, 0x03),  out(0x3fb, 0x83), out(0x3f8, 12),   out(0x3f9, 0x00),
                        out(0x3fb, 0x03)};

TEST_F(EarlyConsole, SerialProgramsTtyS0At9600)
{
    command_line("earlyprintk=serial");
    early_console_init();
    // For 9600 baud on the 115200 clock, 115200 / 9600 gives divisor 12. It is written as low byte
    // 12 to 0x3f8 and high byte 0 to 0x3f9 while LCR holds the latch bit (0x03 | 0x80 = 0x83).
    EXPECT_EQ(log(), kCom1At9600);
    EXPECT_EQ(serial_console_base, 0x3f8u);
}

TEST_F(EarlyConsole, ConsoleWithoutRateKeepsTheRateTheUartRuns)
{
    pc.com1.lcr = 0x1b;  // 8 bits, even parity, as some earlier stage left it
    pc.com1.dll = 6;     // 19200 baud
    command_line("console=uart8250,io,0x3f8");
    early_console_init();
    // The first five accesses read the running divisor: LCR 0x1b is read, the latch is opened with
    // 0x1b | 0x80 = 0x9b, DLL 6 and DLM 0 are read, and 0x1b is restored. The remaining accesses
    // are the usual programming, with divisor 6 instead of 12.
    log_t want{in(0x3fb, 0x1b),  out(0x3fb, 0x9b), in(0x3f8, 6),     in(0x3f9, 0),     out(0x3fb, 0x1b),
               out(0x3fb, 0x03), out(0x3f9, 0x00), out(0x3fa, 0x00), out(0x3fc, 0x03), in(0x3fb, 0x03),
               out(0x3fb, 0x83), out(0x3f8, 6),    out(0x3f9, 0x00), out(0x3fb, 0x03)};
    EXPECT_EQ(log(), want);
    EXPECT_EQ(serial_console_base, 0x3f8u);
}

struct option_case {
    const char* name;
    const char* line;
    u32 port;          // 0: no serial console
    unsigned divisor;  // what the UART at port ends up with
    unsigned preset_divisor = 0;  // what the UART at 0x3f8 runs at before
};

class EarlyConsoleOptions : public EarlyConsole, public ::testing::WithParamInterface<option_case> {};

TEST_P(EarlyConsoleOptions, ChoosesAndProgramsThePort)
{
    const auto& c = GetParam();
    // Only COM1 gets a preset divisor. Rows that leave it at 0 give the console probe a divisor of
    // 0, which console_probe_0_is_9600 shows falls back to 12.
    pc.com1.dll = (u8)c.preset_divisor;
    pc.com1.dlm = (u8)(c.preset_divisor >> 8);
    command_line(c.line);
    early_console_init();
    EXPECT_EQ(serial_console_base, c.port);
    // A port of 0 means no console was chosen, and then not a single port may have been accessed.
    if (c.port == 0) {
        EXPECT_TRUE(log().empty());
        return;
    }
    fake_uart* u = pc.uart_at((u16)c.port);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->divisor(), c.divisor);
    EXPECT_EQ(u->lcr, 0x03);  // 8N1, latch closed
    // MCR 0x03 raises DTR and RTS. IER and FCR at 0 leave interrupts and FIFOs off.
    EXPECT_EQ(u->mcr, 0x03);
    EXPECT_EQ(u->ier, 0x00);
    EXPECT_EQ(u->fcr, 0x00);
    // Only the chosen UART is touched.
    for (const auto& a : log())
        EXPECT_EQ(pc.uart_at(a.port), u) << std::hex << a.port;
}

// Divisors are 115200 divided by the rate: 57600 gives 2, 38400 gives 3, the octal 0100 (64) gives
// 1800, and 230400 truncates to 0. The decimal port 1016 is 0x3f8. ttyS3 still lands on 0x3f8,
// since only the digit 1 selects the second port.
INSTANTIATE_TEST_SUITE_P(
    Table, EarlyConsoleOptions,
    ::testing::Values(
        option_case{"serial", "earlyprintk=serial", 0x3f8, 12},
        option_case{"serial_rate", "earlyprintk=serial,115200", 0x3f8, 1},
        option_case{"ttyS1_rate", "earlyprintk=ttyS1,115200", 0x2f8, 1},
        option_case{"serial_ttyS1_rate", "earlyprintk=serial,ttyS1,57600", 0x2f8, 2},
        option_case{"comma_ttyS1", "earlyprintk=,ttyS1", 0x2f8, 12},
        option_case{"serial_hex_port_rate", "earlyprintk=serial,0x2e8,38400", 0x2e8, 3},
        option_case{"serial_port_0_falls_back", "earlyprintk=serial,0x0", 0x3f8, 12},
        option_case{"serial_0x_without_digits", "earlyprintk=serial,0x", 0x3f8, 12},
        option_case{"only_1_picks_ttyS1", "earlyprintk=ttyS3", 0x3f8, 12},
        option_case{"ttyS0_octal_rate", "earlyprintk=ttyS0,0100", 0x3f8, 1800},
        option_case{"rate_above_clock_gives_divisor_0", "earlyprintk=serial,230400", 0x3f8, 0},
        option_case{"rate_0_is_9600", "earlyprintk=serial,0", 0x3f8, 12},
        option_case{"last_occurrence_counts", "earlyprintk=ttyS1 earlyprintk=serial", 0x3f8, 12},
        option_case{"vga_then_console", "earlyprintk=vga console=uart8250,io,0x3f8,115200", 0x3f8, 1},
        option_case{"earlyprintk_wins_over_console", "earlyprintk=ttyS1 console=uart,io,0x3f8", 0x2f8, 12},
        option_case{"console_uart_rate", "console=uart,io,0x2e8,57600", 0x2e8, 2},
        option_case{"console_decimal_port", "console=uart,io,1016,115200", 0x3f8, 1},
        option_case{"console_probe_12_is_9600", "console=uart8250,io,0x3f8", 0x3f8, 12, 12},
        option_case{"console_probe_1_is_115200", "console=uart8250,io,0x3f8", 0x3f8, 1, 1},
        option_case{"console_probe_0_is_9600", "console=uart8250,io,0x3f8", 0x3f8, 12, 0},
        option_case{"console_rate_0_is_9600", "console=uart,io,0x3f8,0", 0x3f8, 12},
        option_case{"console_ttyS0", "console=ttyS0,115200", 0, 0},
        option_case{"console_mmio", "console=uart8250,mmio,0xfe000000,115200", 0, 0},
        option_case{"console_port_0", "console=uart8250,io,0", 0, 0},
        option_case{"console_no_number", "console=uart,io,", 0, 0},
        option_case{"vga_only", "earlyprintk=vga", 0, 0},
        option_case{"empty_values", "earlyprintk= console=", 0, 0},
        option_case{"no_options", "quiet root=/dev/sda", 0, 0},
        option_case{"option_inside_a_word", "xearlyprintk=serial", 0, 0},
        // Ports whose registers would run past 0xffff and wrap onto the DMA
        // controller name no port.
        option_case{"console_port_beyond_16_bits", "console=uart,io,0x103f8,115200", 0, 0},
        option_case{"console_port_wrapping", "console=uart,io,0xfffc,115200", 0, 0},
        option_case{"serial_port_beyond_16_bits", "earlyprintk=serial,0x10000", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EarlyConsole, LastUartInThePortSpaceIsAccepted)
{
    command_line("console=uart,io,0xfff8,9600");
    early_console_init();
    EXPECT_EQ(serial_console_base, 0xfff8u);
    // 0xfff8 + 7 = 0xffff is the last register still inside the 16-bit port space. No UART answers
    // there, so the LCR read returns the bus value 0xff, and clearing the latch bit makes the last
    // write 0x7f.
    EXPECT_EQ(log().back(), out(0xfffb, 0x7f));  // floating bus read 0xff, latch bit cleared
}

TEST_F(EarlyConsole, NoCommandLineSetsUpNothing)
{
    // With both halves of the pointer zero there is no command line, and init must leave every
    // port untouched.
    bp.hdr.cmd_line_ptr = 0;
    bp.ext_cmd_line_ptr = 0;
    early_console_init();
    EXPECT_EQ(serial_console_base, 0u);
    EXPECT_TRUE(log().empty());
}

// Leaves a rate-like pattern in the stack area that the option buffers of
// early_console_init are likely to occupy.
__attribute__((noinline)) void dirty_the_stack()
{
    // volatile keeps these stores from being dropped as dead. Being a separate noinline call, the
    // array lies in the stack area that the next call from the test reuses.
    volatile char junk[4096];
    for (size_t i = 0; i < sizeof junk; i++)
        junk[i] = "115200,"[i % 7];
}

// A value that ends right after "ttyS" makes the parser look one byte past
// the terminator for the rate: that byte must be 0, whatever the stack held.
TEST_F(EarlyConsole, RateAfterABareTtySIsTheDefault)
{
    for (const char* text : {"earlyprintk=ttyS", "earlyprintk=serial,ttyS", "earlyprintk=,ttyS"}) {
        SCOPED_TRACE(text);
        serial_console_base = 0;
        // Each pass starts from a fresh COM1 and base, so the divisor left by a previous pass
        // cannot make the check pass.
        pc.com1 = fake_uart{0x3f8};
        command_line(text);
        dirty_the_stack();
        early_console_init();
        EXPECT_EQ(serial_console_base, 0x3f8u);
        EXPECT_EQ(pc.com1.divisor(), 12u);
    }
}

TEST_F(EarlyConsole, SerialPortInitDividesTheClock)
{
    struct rate {
        s32 baud;
        unsigned divisor;
    };
    // 115201 exceeds the clock, so the divisor truncates to 0. 50 baud gives 2304 = 9 * 256, which
    // exercises the high divisor byte.
    for (rate r : {rate{115200, 1}, rate{9600, 12}, rate{300, 384}, rate{50, 2304}, rate{115201, 0}}) {
        serial_port_init(0x2f8, r.baud);
        EXPECT_EQ(pc.com2.divisor(), r.divisor) << r.baud;
        EXPECT_EQ(serial_console_base, 0x2f8u);
    }
}

}  // namespace

namespace {

// The table that the guests run against QEMU's UART, here against the fake.
TEST_F(EarlyConsole, SharedCaseTable)
{
    unsigned seen = 0;
    // The sink counts every case reported and fails this test for each one that did not pass, so
    // seen proves the table actually ran.
    case_sink sink{[](void* ctx, const char* suite, const char* name, bool ok) {
                       ++*static_cast<unsigned*>(ctx);
                       EXPECT_TRUE(ok) << suite << ": " << name;
                   },
                   &seen};
    early_console_cases_run(&sink);
    EXPECT_GE(seen, 8u);
    // The shared cases must leave serial_console_base and active_boot_params as they found them.
    EXPECT_EQ(serial_console_base, 0u);
    EXPECT_EQ(active_boot_params, &bp);
}

}  // namespace
