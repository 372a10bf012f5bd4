/*
 * Tests the decompressor console against a fake PC. On the serial path, each byte polls the port's
 * status register and then writes the byte. On the screen path, character cells are written into a
 * fake text-memory window: writes wrap, scroll, clamp loader-given geometry and cursor, and set
 * the CRTC cursor registers. The cursor lives in the active boot_params' screen_info, so
 * console_write reads and updates bp. The fixture sets geometry both through console_use_screen
 * and by writing screen_cols and screen_lines directly, and TearDown clears those globals again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decompressor/active_boot_params.h"
#include "decompressor/console.h"
#include "decompressor/port_io.h"
#include "hw/fake/fake_hw.h"
#include "tests/unit/fake_pc_devices.h"

namespace {

using log_t = std::vector<fake_port_access>;
// These helpers build the expected log entries for one-byte port accesses.
fake_port_access out(u16 port, u32 v) { return {fake_port_op::out, 1, port, v}; }
fake_port_access in(u16 port, u32 v) { return {fake_port_op::in, 1, port, v}; }

// Text memory is exactly the 32 KiB window at 0xb8000 and nothing else is
// mapped, so any write outside it is caught (by the window check, or by
// AddressSanitizer on the buffer).  Character bytes start as '.', attribute
// bytes as 0x10 * row + column.
class Console : public ::testing::Test {
protected:
    fake_pc pc;
    std::vector<u8> text_mem = std::vector<u8>(0x8000);
    boot_params bp{};

    void SetUp() override
    {
        fake_hw_reset();
        fake_hw_state().phys_identity = false;
        // Identity mapping is off and only the 0xb8000 window is backed, so any other physical
        // access is caught.
        fake_hw_state().phys_windows.push_back({0xb8000, text_mem.data(), text_mem.size()});
        pc.attach();
        port_io_use_defaults();
        active_boot_params = &bp;
        // A serial base of 0 disables serial output, so each test opts in explicitly.
        serial_console_base = 0;
        screen(80, 25);
    }

    void TearDown() override
    {
        serial_console_base = 0;
        screen_cols = screen_lines = 0;
        video_mem = 0;
        crtc_port = 0;
        active_boot_params = nullptr;
        fake_hw_reset();
    }

    void screen(int cols, int lines)
    {
        bp.screen_info.orig_video_mode = 3;
        bp.screen_info.orig_video_cols = (u8)cols;
        bp.screen_info.orig_video_lines = (u8)lines;
        console_use_screen(&bp.screen_info);
        screen_cols = cols;
        screen_lines = lines;
        for (size_t i = 0; i < text_mem.size() / 2; i++) {
            text_mem[2 * i] = '.';
            // Each cell's attribute encodes its position, for example on 4 columns cell 5 (row 1,
            // column 1) gets 0x11, so any moved or cleared attribute is detectable; with 0 columns
            // the attribute is 0, which also avoids dividing by zero.
            text_mem[2 * i + 1] = cols > 0 ? (u8)(0x10 * (i / cols) + i % cols) : 0;
        }
    }

    void cursor(int x, int y)
    {
        bp.screen_info.orig_x = (u8)x;
        bp.screen_info.orig_y = (u8)y;
    }

    std::string row(int y)
    {
        std::string s;
        for (int x = 0; x < screen_cols; x++)
            s += (char)text_mem[2 * (y * screen_cols + x)];
        return s;
    }

    u8 attr(int x, int y) { return text_mem[2 * (y * screen_cols + x) + 1]; }
};

TEST_F(Console, SerialSendsCarriageReturnBeforeEachLineFeed)
{
    // A 0 by 0 screen disables screen output, leaving only the serial port in the port log.
    screen(0, 0);
    serial_console_base = 0x3f8;
    console_write("a\nb");
    EXPECT_EQ(pc.com1.sent, "a\r\nb");
    // Each byte waits for an empty transmit register first.
    log_t want;
    for (char c : std::string("a\r\nb")) {
        // 0x3fd is the line status register at base + 5, and 0x60 has the transmit-empty bits 5
        // and 6 set.
        want.push_back(in(0x3fd, 0x60));
        want.push_back(out(0x3f8, (u8)c));
    }
    EXPECT_EQ(fake_hw_state().port_log, want);
}

TEST_F(Console, DeadUartCostsABoundedNumberOfPollsPerByte)
{
    screen(0, 0);
    serial_console_base = 0x3f8;
    pc.com1.ready = false;
    console_write("ab");
    EXPECT_EQ(pc.com1.sent, "ab");  // sent anyway
    unsigned polls = 0;
    for (const auto& a : fake_hw_state().port_log)
        polls += a.op == fake_port_op::in && a.port == 0x3fd;
    // A UART that never reports ready is polled 0xffff times for each of the two bytes before the
    // byte is sent anyway.
    EXPECT_EQ(polls, 2u * 0xffff);
}

TEST_F(Console, PollStopsAtTheFirstReadyStatus)
{
    screen(0, 0);
    serial_console_base = 0x2f8;
    int busy = 3;
    fake_hw_state().port_in = [&](u16 port, unsigned) -> u32 {
        // busy counts down from 3, so the first three reads return 0 and the fourth returns 0x20
        // (bit 5, transmit holding register empty), giving exactly four status reads before the
        // write.
        return port == 0x2fd && busy-- <= 0 ? 0x20 : 0;
    };
    console_write("z");
    log_t want{in(0x2fd, 0), in(0x2fd, 0), in(0x2fd, 0), in(0x2fd, 0x20), out(0x2f8, 'z')};
    EXPECT_EQ(fake_hw_state().port_log, want);
}

struct screen_case {
    const char* name;
    int x0, y0;
    const char* text;
    std::vector<std::string> rows;  // the whole 4 x 3 screen afterwards
    int x, y;
};

class ConsoleScreen : public Console, public ::testing::WithParamInterface<screen_case> {};

TEST_P(ConsoleScreen, WritesWrapsScrollsAndMovesTheCursor)
{
    const auto& c = GetParam();
    screen(4, 3);
    cursor(c.x0, c.y0);
    console_write(c.text);
    std::vector<std::string> rows{row(0), row(1), row(2)};
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(bp.screen_info.orig_x, c.x);
    EXPECT_EQ(bp.screen_info.orig_y, c.y);
    // The CRTC cursor is a linear cell index, y * 4 + x on this 4-column screen.
    EXPECT_EQ(pc.crtc.cursor(), (unsigned)(c.y * 4 + c.x));
    // Cell 12 is the first cell past the 4 by 3 screen.
    EXPECT_EQ(text_mem[2 * 12], '.') << "wrote past the 4 x 3 screen";
}

// In last_cell_scrolls, writing into cell (3,2) wraps past the last line, so rows move up, the
// last row is blanked to spaces, and the cursor ends at (0,2). In cursor_outside_is_clamped,
// (200,200) is clamped to (3,2) and the same wrap-and-scroll follows. In
// column_outside_is_clamped, (9,1) is clamped to (3,1), and the wrap reaches row 2 without a
// scroll.
INSTANTIATE_TEST_SUITE_P(
    Table, ConsoleScreen,
    ::testing::Values(
        screen_case{"plain", 0, 0, "ab", {"ab..", "....", "...."}, 2, 0},
        screen_case{"line_feed", 1, 0, "a\nb", {".a..", "b...", "...."}, 1, 1},
        screen_case{"last_column_wraps", 0, 0, "abcd", {"abcd", "....", "...."}, 0, 1},
        screen_case{"last_cell_scrolls", 0, 2, "abcd", {"....", "abcd", "    "}, 0, 2},
        screen_case{"line_feed_on_last_line_scrolls", 2, 2, "x\n", {"....", "..x.", "    "}, 0, 2},
        screen_case{"carriage_return_is_a_character", 0, 0, "a\rb", {"a\rb.", "....", "...."}, 3, 0},
        screen_case{"repeated_scrolls", 0, 0, "1\n2\n3\n4\n5", {"3...", "4   ", "5   "}, 1, 2},
        // Loader-given cursor beyond the screen: clamped into it.
        screen_case{"cursor_outside_is_clamped", 200, 200, "a", {"....", "...a", "    "}, 0, 2},
        screen_case{"column_outside_is_clamped", 9, 1, "a", {"....", "...a", "...."}, 0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Console, ScrollKeepsAttributesAndBlanksOnlyCharacters)
{
    screen(4, 3);
    cursor(0, 2);
    console_write("\n");
    for (int x = 0; x < 4; x++) {
        // After one scroll, row 0 holds row 1's old attributes, while rows 1 and 2 both hold row
        // 2's old attributes, because the blanked last line keeps its own.
        EXPECT_EQ(attr(x, 0), 0x10 + x);  // moved up with their cells
        EXPECT_EQ(attr(x, 1), 0x20 + x);
        EXPECT_EQ(attr(x, 2), 0x20 + x);  // the new last line keeps its old attributes
    }
    EXPECT_EQ(row(2), "    ");
}

TEST_F(Console, EightyColumnsWrapAndScroll)
{
    cursor(0, 0);
    // The 80th character fills the last column, so the cursor wraps to the start of row 1.
    console_write(std::string(80, 'w').c_str());
    EXPECT_EQ(bp.screen_info.orig_x, 0);
    EXPECT_EQ(bp.screen_info.orig_y, 1);
    cursor(0, 24);
    console_write(std::string(80, 'z').c_str());
    EXPECT_EQ(bp.screen_info.orig_x, 0);
    EXPECT_EQ(bp.screen_info.orig_y, 24);
    EXPECT_EQ(row(23), std::string(80, 'z'));
    EXPECT_EQ(row(24), std::string(80, ' '));
}

TEST_F(Console, CursorRegistersAreWrittenHighByteFirst)
{
    cursor(5, 20);  // 20 * 80 + 6 = 0x646 after one character
    console_write("q");
    // Port 0x3d4 selects register 0x0e (cursor high byte) and then 0x0f (low byte), and each value
    // is written through 0x3d5.
    log_t want{out(0x3d4, 0x0e), out(0x3d5, 0x06), out(0x3d4, 0x0f), out(0x3d5, 0x46)};
    EXPECT_EQ(fake_hw_state().port_log, want);
}

TEST_F(Console, MonochromeModeUsesItsOwnMemoryAndController)
{
    std::vector<u8> mono(0x8000);
    fake_hw_state().phys_windows.push_back({0xb0000, mono.data(), mono.size()});
    // Mode 7 is monochrome text, which uses memory at 0xb0000 and the controller at 0x3b4 instead
    // of 0xb8000 and 0x3d4.
    bp.screen_info.orig_video_mode = 7;
    bp.screen_info.orig_video_cols = 80;
    bp.screen_info.orig_video_lines = 25;
    console_use_screen(&bp.screen_info);
    EXPECT_EQ(video_mem, 0xb0000u);
    EXPECT_EQ(crtc_port, 0x3b4);
    cursor(0, 0);
    console_write("m");
    EXPECT_EQ(mono[0], 'm');
    EXPECT_EQ(text_mem[0], '.');
    EXPECT_EQ(fake_hw_state().port_log.front(), out(0x3b4, 0x0e));
}

struct no_screen_case {
    const char* name;
    int cols, lines;
    bool have_boot_params;
};

class ConsoleWithoutScreen : public Console, public ::testing::WithParamInterface<no_screen_case> {};

TEST_P(ConsoleWithoutScreen, TouchesNeitherMemoryNorPortsNorCursor)
{
    const auto& c = GetParam();
    screen(80, 25);
    std::vector<u8> before = text_mem;
    // The size globals are overwritten after screen(80, 25), so only they are invalid while
    // boot_params still describes a valid screen.
    screen_cols = c.cols;
    screen_lines = c.lines;
    if (!c.have_boot_params)
        active_boot_params = nullptr;
    cursor(7, 9);
    console_write("hello\n");
    // screen_scroll is called directly as well, so it too must check the geometry before touching
    // memory.
    screen_scroll();
    EXPECT_EQ(text_mem, before);
    EXPECT_EQ(bp.screen_info.orig_x, 7);
    EXPECT_EQ(bp.screen_info.orig_y, 9);
    EXPECT_TRUE(fake_hw_state().port_log.empty());  // no serial port either: base is 0
}

INSTANTIATE_TEST_SUITE_P(Table, ConsoleWithoutScreen,
                         ::testing::Values(no_screen_case{"no_columns", 0, 25, true},
                                           no_screen_case{"no_lines", 80, 0, true},
                                           no_screen_case{"negative_columns", -80, 25, true},
                                           no_screen_case{"negative_lines", 80, -1, true},
                                           no_screen_case{"no_boot_params_yet", 80, 25, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A loader may describe a screen larger than the text window.  Writing it
// unchecked would run past 0xbffff; the console keeps to the window and to
// what the 8-bit cursor fields can hold.
struct clamp_case {
    const char* name;
    int cols, lines;
    int usable_lines;
};

class ConsoleLoaderGeometry : public Console, public ::testing::WithParamInterface<clamp_case> {};

TEST_P(ConsoleLoaderGeometry, StaysInsideTheTextWindow)
{
    const auto& c = GetParam();
    screen(c.cols, c.lines);
    cursor(0, 0);
    std::string text;
    // The test writes five more lines than fit, forcing at least five scrolls; the last line then
    // sits on the second-to-last usable row and the cursor at the start of the last row.
    for (int i = 0; i < c.usable_lines + 5; i++)
        text += "line " + std::to_string(i) + "\n";
    console_write(text.c_str());
    EXPECT_EQ(bp.screen_info.orig_x, 0);
    EXPECT_EQ(bp.screen_info.orig_y, c.usable_lines - 1);
    std::string last = "line " + std::to_string(c.usable_lines + 4);
    EXPECT_EQ(row(c.usable_lines - 2).substr(0, last.size()), last);
}

// The expected usable lines are the least of the given lines, the 0x4000 cells of the 32 KiB
// window divided by the columns, and 256: for example 255 columns give 16384 / 255 = 64, and 80
// columns give 204.
INSTANTIATE_TEST_SUITE_P(Table, ConsoleLoaderGeometry,
                         ::testing::Values(clamp_case{"fits", 80, 25, 25},
                                           clamp_case{"largest_loader_values", 255, 255, 64},
                                           clamp_case{"too_many_lines", 80, 250, 204},
                                           clamp_case{"tall_narrow", 16, 255, 255},
                                           clamp_case{"beyond_the_cursor_field", 16, 1000, 256}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Console, ColumnsBeyondTheCursorFieldAreClamped)
{
    screen(0, 0);
    screen_cols = 300;  // only a stage bug could set this; loaders give 8 bits
    screen_lines = 1;
    cursor(0, 0);
    // With columns clamped to 256 on a one-line screen, the 256th 'c' wraps and scrolls, the 257th
    // lands in column 0, and 'E' lands in column 1, at byte 2 of text memory.
    console_write(std::string(257, 'c').append("E").c_str());
    EXPECT_EQ(bp.screen_info.orig_x, 2);
    EXPECT_EQ(text_mem[2], 'E');
}

TEST_F(Console, HexIsSixteenLowerCaseDigits)
{
    screen(0, 0);
    serial_console_base = 0x3f8;
    // 255 prints as "00000000000000ff", zero-padded to 16 digits.
    console_write_hex(255);
    console_write(" ");
    console_write_hex(0xfedcba9876543210ull);
    EXPECT_EQ(pc.com1.sent, "00000000000000ff fedcba9876543210");
}

TEST_F(Console, WarningIsFramedByBlankLines)
{
    serial_console_base = 0x3f8;
    cursor(0, 0);
    print_warning("careful");
    EXPECT_EQ(pc.com1.sent, "\r\n\r\ncareful\r\n\r\n");
    // The two leading line feeds move the cursor from row 0 to row 2, where the message appears;
    // the two trailing ones leave the cursor on row 4.
    EXPECT_EQ(row(2).substr(0, 8), "careful.");
    EXPECT_EQ(bp.screen_info.orig_y, 4);
}

TEST_F(Console, HaltPrintsTheFramedMessageAndNeverReturns)
{
    serial_console_base = 0x3f8;
    cursor(0, 0);
    // The message is written, and the lambda runs until the fake halt, which reports whether a
    // halt was reached.
    bool halted = fake_hw_runs_to_halt([] { halt_with_message("x"); });
    EXPECT_TRUE(halted);
    EXPECT_EQ(fake_hw_state().halts, 1u);
    EXPECT_EQ(pc.com1.sent, "\r\n\r\nx\r\n\r\n -- System halted");
    EXPECT_EQ(row(2).substr(0, 2), "x.");
    EXPECT_EQ(row(4).substr(0, 18), " -- System halted.");
    // The final column 17 is the length of " -- System halted", which is written with no trailing
    // line feed.
    EXPECT_EQ(bp.screen_info.orig_x, 17);
    EXPECT_EQ(bp.screen_info.orig_y, 4);
}

}  // namespace
