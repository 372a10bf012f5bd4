// Video mode selection on a scripted PC: the adapter probe, the mode
// lookup, the VGA text modes with their register writes, the VESA and BIOS
// drivers, the screen's save and restore, and the menu driven by keys.
#include <algorithm>
#include <cstdio>
#include <string>

#include "image/setup/vbe.h"
#include "tests/unit/setup_pc_fixture.h"

namespace {

vbe_mode_info_block vbe_mode(u16 attributes, u16 x, u16 y, u8 bpp, u8 model, u8 planes = 1)
{
    vbe_mode_info_block m{};
    m.ModeAttributes = attributes;
    m.XResolution = x;
    m.YResolution = y;
    m.BitsPerPixel = bpp;
    m.MemoryModel = model;
    m.NumberOfPlanes = planes;
    m.BytesPerScanLine = (u16)(x * ((bpp + 7) / 8));
    m.NumberOfImagePages = 3;
    m.PhysBasePtr = 0xfd000000;
    m.RedMaskSize = 8, m.RedFieldPosition = 16;
    m.GreenMaskSize = 8, m.GreenFieldPosition = 8;
    m.BlueMaskSize = 8, m.BlueFieldPosition = 0;
    return m;
}

constexpr u16 LFB = 0x9b;   // supported, colour, graphics, linear framebuffer
constexpr u16 TEXT = 0x0f;  // supported, BIOS output, colour, text

class SetupVideo : public SetupPc {
protected:
    void vbe_3(std::vector<u16> list, u32 capabilities = 0)
    {
        pc.vbe = true;
        pc.vbe_info.VbeSignature = VBE_SIGNATURE;
        pc.vbe_info.VbeVersion = 0x0300;
        pc.vbe_info.Capabilities = capabilities;
        pc.vbe_info.VideoModePtr[0] = 0;
        pc.vbe_info.VideoModePtr[1] = fake_pc_bios::VBE_LIST_SEGMENT;
        pc.vbe_info.TotalMemory = 256;
        pc.vbe_list = std::move(list);
    }
    void run(u16 vid_mode)
    {
        setup_boot_params.hdr.vid_mode = vid_mode;
        select_video_mode();
    }
    const screen_info& si() const { return setup_boot_params.screen_info; }
    std::vector<vga_register_write> crtc_writes() const
    {
        std::vector<vga_register_write> w;
        for (const auto& r : pc.register_writes)
            if (r.port == 0x3d4 || r.port == 0x3b4)
                w.push_back(r);
        return w;
    }
};

TEST_F(SetupVideo, AdapterProbeNamesTheDriverAndItsList)
{
    struct {
        fake_adapter adapter;
        const char* name;
        int count;
        u8 is_vga;
        u16 mode_0f01_rows;
    } cases[] = {
        {fake_adapter::vga, "VGA", 7, 1, 50},
        {fake_adapter::ega, "EGA", 2, 0, 43},
        {fake_adapter::cga, "CGA/MDA/HGC", 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        pc.adapter = c.adapter;
        start();
        probe_video_cards(0);
        const video_driver& d = video_drivers[VIDEO_DRIVER_VGA];
        EXPECT_STREQ(d.name, c.name);
        EXPECT_EQ(d.mode_count, c.count);
        EXPECT_EQ(si().orig_video_isVGA, c.is_vga);
        EXPECT_EQ(si().orig_video_ega_bx, c.adapter == fake_adapter::cga ? 0x0010 : 0x0003);
        if (c.count > 1) {
            EXPECT_EQ(d.modes[1].y, c.mode_0f01_rows);
        }
        EXPECT_EQ(video_drivers[VIDEO_DRIVER_VESA].mode_count, 0);  // no VBE
        EXPECT_EQ(video_drivers[VIDEO_DRIVER_BIOS].mode_count, 0);  // not probed
    }
}

// A mode number reaches its mode by position, number or size code; what
// each VGA mode does after the BIOS mode set; what the kernel reads after.
TEST_F(SetupVideo, VgaModesBySizeNumberAndPosition)
{
    struct {
        u16 vid_mode;
        u16 recorded;
        u8 cols, lines;
        std::vector<u16> fonts;
    } cases[] = {
        {VIDEO_MODE_NORMAL, 0x0f00, 80, 25, {}},
        {VIDEO_MODE_EXTENDED, 0x0f01, 80, 50, {0x1112}},
        {0x0f01, 0x0f01, 80, 50, {0x1112}},
        {0x0001, 0x0f01, 80, 50, {0x1112}},  // position 1
        {0x0003, 0x0f03, 80, 28, {0x1111}},  // position 3 is 0x0f03
        {0x1950, 0x0f00, 80, 25, {}},        // 25 rows, 80 columns
        {0x3c50, 0x0f07, 80, 60, {0x1112}},
        {0x0f02, 0x0f02, 80, 43, {0x1112}},
        {0x0f06, 0x0f06, 80, 34, {0x1111}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.vid_mode);
        TearDown();
        SetUp();
        start();
        run(c.vid_mode);
        EXPECT_EQ(setup_boot_params.hdr.vid_mode, c.recorded);
        EXPECT_EQ(si().orig_video_cols, c.cols);
        EXPECT_EQ(si().orig_video_lines, c.lines);
        EXPECT_EQ(pc.font_loads, c.fonts);
        EXPECT_EQ(pc.mode_sets.front(), 3);
        EXPECT_EQ(si().orig_video_mode, 3);
        EXPECT_EQ(si().orig_video_isVGA, 1);
    }
}

// One int 10h call as "ah=0f", "ax=0003", "ax=1112 bl=00" or "ah=01 cx=0607".
std::string video_call(const bios_regs& r)
{
    char text[32];
    if (r.ah == 0x0f)
        snprintf(text, sizeof text, "ah=0f");
    else if (r.ah == 0x01)
        snprintf(text, sizeof text, "ah=01 cx=%04x", r.cx);
    else if (r.ah == 0x00)
        snprintf(text, sizeof text, "ax=%04x", r.ax);
    else
        snprintf(text, sizeof text, "ax=%04x bl=%02x", r.ax, r.bl);
    return text;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every BIOS call of a VGA text mode set, in order: the current mode read,
// the text mode set again, then the mode's scan lines, font and cursor
// shape.
TEST_F(SetupVideo, VgaModeSetsMakeTheirBiosCalls)
{
    const std::vector<std::string> reset = {"ah=0f", "ax=0003"};
    const std::vector<std::string> font_8x8 = {"ax=1112 bl=00", "ax=1200 bl=20", "ax=1201 bl=34", "ah=01 cx=0607"};
    const std::vector<std::string> font_8x14 = {"ax=1111 bl=00", "ax=1201 bl=34", "ah=01 cx=0b0c"};
    const struct {
        u16 mode;
        std::vector<std::string> calls;
    } cases[] = {
        {0x0f00, reset},
        {0x0f01, reset + font_8x8},
        {0x0f02, reset + std::vector<std::string>{"ax=1201 bl=30", "ax=0003"} + font_8x8},
        {0x0f03, reset + font_8x14},
        {0x0f05, reset},
        {0x0f06, reset + font_8x14},
        {0x0f07, reset + font_8x8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.mode);
        TearDown();
        SetUp();
        start();
        probe_video_cards(0);
        const video_driver& d = video_drivers[VIDEO_DRIVER_VGA];
        const video_mode_entry* entry = std::find_if(d.modes, d.modes + d.mode_count,
                                                     [&](const video_mode_entry& e) { return e.mode == c.mode; });
        ASSERT_NE(entry, d.modes + d.mode_count);
        fake_bios_state().calls.clear();
        EXPECT_EQ(vga_card_set_mode(entry), 0);
        std::vector<std::string> got;
        for (const fake_bios_call& call : fake_bios_state().calls)
            if (call.number == 0x10)
                got.push_back(video_call(call.in));
        EXPECT_EQ(got, c.calls);
    }
}

// 80 x 43 asks the BIOS for 350 scan lines.  A BIOS that ignores the
// request (QEMU's standard VGA BIOS) shows 50 rows of the 8 x 8 font: the
// kernel is told the rows the BIOS set, not the ones asked for.
TEST_F(SetupVideo, EightyByFortyThreeReportsTheRowsTheBiosSet)
{
    const struct {
        const char* name;
        bool ignores_request;
        u8 lines;
    } cases[] = {
        {"the BIOS takes 350 lines", false, 43},
        {"the BIOS keeps 400 lines", true, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        pc.ignores_scan_line_request = c.ignores_request;
        start();
        run(0x0f02);
        EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x0f02);
        EXPECT_EQ(pc.low[0x484] + 1, c.lines);
        EXPECT_EQ(si().orig_video_cols, 80);
        EXPECT_EQ(si().orig_video_lines, c.lines);
    }
}

TEST_F(SetupVideo, MonochromeScreenSetsMode7Again)
{
    pc.mode = 7;
    start();
    run(0x0f01);
    EXPECT_EQ(pc.mode_sets, std::vector<u8>{7});
    EXPECT_EQ(text_video_segment, 0xb000);
    EXPECT_EQ(si().orig_video_mode, 7);
}

TEST_F(SetupVideo, FourHundredEightyLineModesWriteTheTimingRegisters)
{
    struct {
        u16 mode;
        u8 last_vertical_end;
    } cases[] = {{0x0f05, 0xdf}, {0x0f06, 0xdb}, {0x0f07, 0xdf}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.mode);
        TearDown();
        SetUp();
        pc.misc_output = 0x67;
        start();
        run(c.mode);
        std::vector<std::pair<u8, u8>> want = {{0x11, 0x0c}, {0x06, 0x0b}, {0x07, 0x3e}, {0x10, 0xea},
                                               {0x12, 0xdf}, {0x15, 0xe7}, {0x16, 0x04}, {0x07, 0x3e},
                                               {0x12, c.last_vertical_end}};
        std::vector<std::pair<u8, u8>> got;
        for (const auto& w : crtc_writes()) {
            EXPECT_EQ(w.port, 0x3d4);
            got.push_back({w.index, w.value});
        }
        EXPECT_EQ(got, want);
        // the sync polarities for 480 lines, the rest of the register kept
        EXPECT_EQ(pc.misc_output, (0x67 & 0x0d) | 0xe2);
    }
}

TEST_F(SetupVideo, VerticalEndRecomputedFromFontAndRows)
{
    pc.misc_output = 0x66;  // monochrome addressing: the CRTC at 0x3b4
    start();
    pc.crtc[0x11] = 0x8e;
    pc.crtc[0x07] = 0xff;
    run(0x8f01);
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x0f01);
    // 50 rows of 8 lines: 399 = 0x18f
    EXPECT_EQ(pc.crtc[0x12], 0x8f);
    EXPECT_EQ(pc.crtc[0x11], 0x0e);  // the write protection cleared and left so
    EXPECT_EQ(pc.crtc[0x07], (0xff & 0xbd) | 0x02);
    for (const auto& w : crtc_writes())
        EXPECT_EQ(w.port, 0x3b4);
}

TEST_F(SetupVideo, BiosExtraRangeTakesAnUnlistedNumber)
{
    pc.bios_modes[0x23] = {false, 132, 25};
    start();
    run(0x0123);
    EXPECT_EQ(pc.mode_sets, std::vector<u8>{0x23});
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x0123);
    EXPECT_EQ(si().orig_video_cols, 132);
}

// A BIOS mode that does not take: the screen goes back to the mode of the
// start only when the BIOS left it in a third one; either way the number is
// undefined and the menu asks (here it times out and the mode stays).
TEST_F(SetupVideo, BiosModeThatDoesNotStick)
{
    struct {
        const char* name;
        bool third_mode;
        std::vector<u8> sets;
    } cases[] = {
        {"the BIOS stays in the start mode", false, {0x40}},
        {"the BIOS lands in a third mode", true, {0x40, 0x03}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        pc.bios_modes[0x13] = {true, 40, 25};
        if (c.third_mode)
            pc.mode_lands_in[0x40] = 0x13;
        start();
        run(0x0140);
        EXPECT_EQ(pc.mode_sets, c.sets);
        EXPECT_EQ(pc.mode, 3);
        EXPECT_NE(pc.screen.find("Undefined video mode number: 140\r\n"), std::string::npos);
        EXPECT_EQ(si().orig_video_mode, 3);
    }
}

// The cursor counts as hidden when its start line has the off bit or lies
// below its end line; the flag is only ever set.
TEST_F(SetupVideo, CursorHiddenFlag)
{
    struct {
        u8 start, end, flags_before, flags;
    } cases[] = {
        {0x06, 0x07, 0x00, 0x00},
        {0x07, 0x07, 0x00, 0x00},
        {0x20, 0x07, 0x00, 0x01},  // the off bit
        {0x08, 0x07, 0x00, 0x01},  // start below end
        {0xc6, 0x07, 0x00, 0x00},  // bits 6-7 of CH do not count
        {0x06, 0xe8, 0x00, 0x00},  // nor bits 5-7 of CL
        {0x06, 0x07, 0x01, 0x01},  // never cleared
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << (int)c.start << " " << (int)c.end);
        TearDown();
        SetUp();
        start();
        pc.cursor_start = c.start, pc.cursor_end = c.end;
        pc.cursor_x = 17, pc.cursor_y = 9;
        setup_boot_params.screen_info.flags = c.flags_before;
        save_cursor_state();
        EXPECT_EQ(si().flags, c.flags);
        EXPECT_EQ(si().orig_x, 17);
        EXPECT_EQ(si().orig_y, 9);
    }
}

TEST_F(SetupVideo, ScreenTextComesBackOnTheNewScreen)
{
    start();
    write_text(0, 80, "Probing EDD (edd=off to disable)... ok");
    write_text(24, 80, "last line");
    pc.cursor_x = 5, pc.cursor_y = 24;
    run(0x0f01);
    EXPECT_EQ(row(0).substr(0, 38), "Probing EDD (edd=off to disable)... ok");
    EXPECT_EQ(pc.text_cell(0) >> 8, 0x1f);  // attributes come back too
    EXPECT_EQ(row(24).substr(0, 9), "last line");
    EXPECT_EQ(row(49), std::string(80, ' '));
    EXPECT_EQ(pc.text_cell(2 * 80 * 49), 0x0720);
    EXPECT_EQ(pc.cursor_x, 5);
    EXPECT_EQ(pc.cursor_y, 24);
    EXPECT_EQ(si().orig_x, 5);
    EXPECT_EQ(si().orig_y, 24);
}

// The first record runs before the adapter is known: 25 rows are saved of
// a 50-row screen, and the rest of the new screen is blank.
TEST_F(SetupVideo, FiftyLineScreenAtEntrySavesItsFirst25)
{
    start();
    pc.low[0x484] = 49;
    write_text(30, 80, "beyond the saved rows");
    write_text(24, 80, "row 24");
    run(0x0f01);
    EXPECT_EQ(row(24).substr(0, 6), "row 24");
    EXPECT_EQ(row(30), std::string(80, ' '));
}

TEST_F(SetupVideo, CursorBeyondANarrowerScreenEndsAtItsEdge)
{
    pc.bios_modes[0x01] = {false, 40, 25};
    start();
    pc.cursor_x = 79, pc.cursor_y = 10;
    write_text(3, 80, std::string(80, 'x'));
    run(0x0101);
    EXPECT_EQ(pc.cursor_x, 39);
    EXPECT_EQ(pc.cursor_y, 10);
    EXPECT_EQ(row(3, 40), std::string(40, 'x'));   // cut to the new width
    EXPECT_EQ(row(4, 40), std::string(40, ' '));   // the next saved row, not the rest of row 3
}

// Whatever the heap holds or the new mode claims, nothing is copied beyond
// the saved area, the heap or the 32 KiB text window.
TEST_F(SetupVideo, SaveAndRestoreStayInsideTheirAreas)
{
    struct {
        const char* name;
        u16 heap_bytes;
        bool saved;
    } cases[] = {
        {"a heap one byte short of 80 x 25 and its margin", 4511, false},
        {"just large enough", 4512, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        setup_heap_end = (u16)(setup_end_offset() + c.heap_bytes);
        start();
        write_text(0, 80, "kept");
        run(0x0f01);
        EXPECT_EQ(screen_save_area.data != nullptr, c.saved);
        EXPECT_LE(setup_heap_next, setup_heap_end);
        EXPECT_EQ(row(0).substr(0, 4), c.saved ? "kept" : "    ");
    }

    // A BIOS mode of 255 x 255 text cells: the restore fills the text
    // window and stops there (the fake's window ends with it).
    TearDown();
    SetUp();
    pc.bios_modes[0x30] = {false, 255, 255};
    start();
    write_text(0, 80, "kept");
    run(0x0130);
    EXPECT_EQ(setup_boot_params.screen_info.orig_video_cols, 255);
    EXPECT_EQ(setup_boot_params.screen_info.orig_video_lines, 255);
    EXPECT_EQ(row(0, 255).substr(0, 5), "kept ");
    EXPECT_EQ(pc.text_cell(0x7ffe), 0x0720);
}

TEST_F(SetupVideo, ModeNobodyTakesIsReportedAndTheMenuAsks)
{
    start();
    run(0x0f08);  // no key: the menu times out and the mode stays
    EXPECT_NE(pc.screen.find("Undefined video mode number: f08\r\n"), std::string::npos) << pc.screen;
    EXPECT_NE(pc.screen.find("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n"),
              std::string::npos);
    EXPECT_TRUE(pc.mode_sets.empty());
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x0f08);  // the field is left as it was
}

TEST_F(SetupVideo, MenuTimesOutAfterThirtyChangesOfTheSeconds)
{
    pc.clock_step = 7;
    start();
    run(VIDEO_MODE_ASK);
    EXPECT_TRUE(pc.mode_sets.empty());
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, VIDEO_MODE_ASK);
    // one read to start, then 30 changes of 7 reads each (the first change
    // comes after 6 more reads)
    EXPECT_EQ(calls(0x1a, 0x02), 1u + 30 * 7 - 1);
}

std::deque<u8> keys(const std::string& s) { return std::deque<u8>(s.begin(), s.end()); }

TEST_F(SetupVideo, MenuChoicesFromTheKeyboard)
{
    struct {
        const char* name;
        std::string typed;
        u16 recorded;
        u8 lines;
    } cases[] = {
        {"space keeps the mode", " ", VIDEO_MODE_ASK, 25},
        {"a wrong key rings, then space", "x ", VIDEO_MODE_ASK, 25},
        {"position 1", "\r1\r", 0x0f01, 50},
        {"a number", "\rf00\r", 0x0f00, 25},
        {"a size code", "\r1950\r", 0x0f00, 25},
        {"upper case", "\rF03\r", 0x0f03, 28},
        {"backspace on an empty line, then position 2", "\r\b2\r", 0x0f02, 43},
        {"backspace drops the last character", "\r12\b\r", 0x0f01, 50},
        {"a fifth character is ignored", "\r0f075\r", 0x0f07, 60},
        {"other keys are ignored", "\r-0.f/05\r", 0x0f05, 30},
        {"an empty line keeps the mode", "\r\r", VIDEO_MODE_ASK, 25},
        {"an undefined number, then the menu again", "\r99\r\r6\r", 0x0f07, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        pc.keys = keys(c.typed);
        start();
        run(VIDEO_MODE_ASK);
        EXPECT_TRUE(pc.keys.empty());
        EXPECT_EQ(setup_boot_params.hdr.vid_mode, c.recorded);
        EXPECT_EQ(si().orig_video_lines, c.lines);
    }
}

TEST_F(SetupVideo, MenuListingAndEcho)
{
    pc.keys = keys("\rx\b1\r");
    start();
    run(VIDEO_MODE_ASK);
    const std::string want =
        "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n"
        "Mode: Resolution:  Type: \r\n"
        "0 F00   80x25      VGA   \r\n"
        "1 F01   80x50      VGA   \r\n"
        "2 F02   80x43      VGA   \r\n"
        "3 F03   80x28      VGA   \r\n"
        "4 F05   80x30      VGA   \r\n"
        "5 F06   80x34      VGA   \r\n"
        "6 F07   80x60      VGA   \r\n"
        "Enter a video mode or \"scan\" to scan for additional modes: x\b \b1\r\n";
    EXPECT_EQ(pc.screen.substr(0, want.size()), want);
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x0f01);
}

// 7 VGA modes and 33 VESA modes: three columns; positions 0-9, a-z, then
// spaces; the thirty-eighth shown entry is reachable by number only.
TEST_F(SetupVideo, MenuPositionsAndThreeColumns)
{
    std::vector<u16> list;
    for (u16 i = 0; i < 33; i++) {
        list.push_back((u16)(0x140 + i));
        pc.vbe_modes[(u16)(0x140 + i)] = vbe_mode(LFB, (u16)(640 + i), 480, 32, 6);
    }
    list.push_back(0xffff);
    vbe_3(list);
    pc.keys = keys("\rz\r");  // position z: the thirty-sixth shown entry, VBE 0x15c
    start();
    run(VIDEO_MODE_ASK);
    EXPECT_NE(pc.screen.find("Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: \r\n"),
              std::string::npos);
    EXPECT_NE(pc.screen.find("0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43      VGA   \r\n"),
              std::string::npos);
    EXPECT_NE(pc.screen.find("a 343  643x480x32  VESA  "), std::string::npos) << pc.screen;
    EXPECT_NE(pc.screen.find("z 35C  668x480x32  VESA  "), std::string::npos);
    EXPECT_NE(pc.screen.find("  35D  669x480x32  VESA  "), std::string::npos);  // the thirty-seventh
    EXPECT_EQ(pc.vbe_sets, std::vector<u16>{0x415c});
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x35c);
}

// Up to 19 shown modes the listing has one column, from 20 on three.
TEST_F(SetupVideo, MenuColumnsSwitchAtTwentyModes)
{
    const std::string one = "Mode: Resolution:  Type: ";
    const struct {
        u16 vesa_modes;  // besides the 7 VGA modes
        std::string header, first_line;
    } cases[] = {
        {12, one + "\r\n", "0 F00   80x25      VGA   \r\n"},
        {13, one + one + one + "\r\n",
         "0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43      VGA   \r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vesa_modes);
        TearDown();
        SetUp();
        std::vector<u16> list;
        for (u16 i = 0; i < c.vesa_modes; i++) {
            list.push_back((u16)(0x140 + i));
            pc.vbe_modes[(u16)(0x140 + i)] = vbe_mode(LFB, (u16)(640 + i), 480, 32, 6);
        }
        list.push_back(0xffff);
        vbe_3(list);
        pc.keys = keys("\r\r");
        start();
        run(VIDEO_MODE_ASK);
        const std::string prompt = "or wait 30 sec\r\n";
        EXPECT_NE(pc.screen.find(prompt + c.header + c.first_line), std::string::npos) << pc.screen;
    }
}

// A BIOS mode is listed only when the attribute controller, the graphics
// controller and the CRTC's register 0x0f all say text; each sign of a
// graphics mode keeps it out on its own.
TEST_F(SetupVideo, BiosProbeSkipsEachSignOfGraphicsAlone)
{
    const struct {
        const char* name;
        fake_bios_mode mode;
        int listed;
    } cases[] = {
        {"text", {false, 132, 43}, 1},
        {"attribute controller in graphics", {false, 132, 43, true, false, 0}, 0},
        {"graphics controller in graphics", {false, 132, 43, false, true, 0}, 0},
        {"register 0x0f not 0", {false, 132, 43, false, false, 0x01}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        pc.bios_modes[0x50] = c.mode;
        start();
        record_text_mode_params();
        probe_video_cards(0);
        probe_video_cards(1);
        EXPECT_EQ(video_drivers[VIDEO_DRIVER_BIOS].mode_count, c.listed);
        EXPECT_EQ(pc.mode, 3);
    }
}

TEST_F(SetupVideo, ScanProbesTheBiosModesOnce)
{
    pc.bios_modes[0x50] = {false, 132, 43};
    pc.bios_modes[0x51] = {true, 0, 0};  // a graphics mode: not listed
    pc.keys = keys("\rscan\rSCAN\r7\r");
    start();
    run(VIDEO_MODE_ASK);
    const video_driver& bios = video_drivers[VIDEO_DRIVER_BIOS];
    ASSERT_EQ(bios.mode_count, 1);
    EXPECT_EQ(bios.modes[0].mode, 0x150);
    EXPECT_EQ(bios.modes[0].x, 132);
    EXPECT_EQ(bios.modes[0].y, 43);
    // 108 numbers tried once, the start mode set again, then the choice
    unsigned tried = 0;
    for (u8 m : pc.mode_sets)
        tried += m >= 0x14 && m <= 0x7f;
    EXPECT_EQ(tried, 108u + 1);  // the chosen 0x50 once more
    EXPECT_NE(pc.screen.find("7 150  132x43      BIOS  "), std::string::npos) << pc.screen;
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x150);
    EXPECT_EQ(si().orig_video_cols, 132);
}

TEST_F(SetupVideo, BiosProbeOnlyOnEgaAndVgaAndEndsInItsStartMode)
{
    for (fake_adapter a : {fake_adapter::cga, fake_adapter::ega}) {
        TearDown();
        SetUp();
        pc.adapter = a;
        start();
        record_text_mode_params();
        probe_video_cards(0);
        probe_video_cards(1);
        if (a == fake_adapter::cga) {
            EXPECT_TRUE(pc.mode_sets.empty());
        } else {
            EXPECT_EQ(pc.mode_sets.size(), 108u + 1);
            EXPECT_EQ(pc.mode_sets.back(), 3);
            EXPECT_EQ(pc.mode, 3);
        }
        EXPECT_EQ(video_drivers[VIDEO_DRIVER_BIOS].mode_count, 0);
    }
}

TEST_F(SetupVideo, VesaListsTextAndLinearFramebufferModes)
{
    pc.vbe_modes[0x118] = vbe_mode(LFB, 1024, 768, 24, 6);
    pc.vbe_modes[0x108] = vbe_mode(TEXT, 80, 60, 0, 0);
    pc.vbe_modes[0x101] = vbe_mode(LFB, 640, 480, 8, 4);
    pc.vbe_modes[0x102] = vbe_mode(LFB, 800, 600, 4, 3, 4);  // planar
    pc.vbe_modes[0x110] = vbe_mode(0x1b, 640, 480, 16, 6);   // no linear framebuffer
    pc.vbe_modes[0x17f] = vbe_mode(0x00, 640, 480, 16, 6);   // not supported
    vbe_3({0x118, 0x108, 0x101, 0x102, 0x110, 0x17f, 0x218, 0x4118, 0x133, 0xffff});
    start();
    probe_video_cards(0);
    const video_driver& d = video_drivers[VIDEO_DRIVER_VESA];
    ASSERT_EQ(d.mode_count, 3);
    auto eq = [](const video_mode_entry& e, u16 m, u16 x, u16 y, u16 depth) {
        return e.mode == m && e.x == x && e.y == y && e.depth == depth;
    };
    EXPECT_TRUE(eq(d.modes[0], 0x318, 1024, 768, 24));
    EXPECT_TRUE(eq(d.modes[1], 0x308, 80, 60, 0));
    EXPECT_TRUE(eq(d.modes[2], 0x301, 640, 480, 8));
    EXPECT_EQ(calls(0x10, 0x4f), 1u + 7);  // 0x218 and 0x4118 are not asked about
}

TEST_F(SetupVideo, VesaControllerRefused)
{
    struct {
        const char* name;
        u32 signature;
        u16 version;
        bool vbe;
    } cases[] = {
        {"no VBE", VBE_SIGNATURE, 0x0300, false},
        {"wrong signature", 0x32454256, 0x0300, true},
        {"VBE 1.1", VBE_SIGNATURE, 0x0101, true},
        {"VBE 1.2 is enough", VBE_SIGNATURE, 0x0102, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        pc.vbe_modes[0x118] = vbe_mode(LFB, 1024, 768, 24, 6);
        vbe_3({0x118, 0xffff});
        pc.vbe = c.vbe;
        pc.vbe_info.VbeSignature = c.signature;
        pc.vbe_info.VbeVersion = c.version;
        start();
        probe_video_cards(0);
        bool listed = c.vbe && c.signature == VBE_SIGNATURE && c.version >= 0x0102;
        EXPECT_EQ(video_drivers[VIDEO_DRIVER_VESA].mode_count, listed ? 1 : 0);
    }
}

// A list without its end mark stops at the end of its segment; a list
// longer than the heap stops with the heap.
TEST_F(SetupVideo, VesaListWalkIsBounded)
{
    pc.vbe_modes[0x118] = vbe_mode(LFB, 1024, 768, 24, 6);
    std::vector<u16> endless(0x8000, 0x0200);  // the whole segment, no 0xffff, nothing listed
    endless[100] = 0x118;
    vbe_3(endless);
    start();
    probe_video_cards(0);
    EXPECT_EQ(video_drivers[VIDEO_DRIVER_VESA].mode_count, 1);

    TearDown();
    SetUp();
    std::vector<u16> repeated(0x8000, 0x118);  // every number a mode, no end
    pc.vbe_modes[0x118] = vbe_mode(LFB, 1024, 768, 24, 6);
    vbe_3(repeated);
    setup_heap_end = (u16)(setup_end_offset() + 8 * 10 + 5);
    start();
    probe_video_cards(0);
    EXPECT_EQ(video_drivers[VIDEO_DRIVER_VESA].mode_count, 10);
    EXPECT_LE(setup_heap_next, setup_heap_end);
}

TEST_F(SetupVideo, VesaGraphicsModeDescribesTheFramebuffer)
{
    pc.vbe_modes[0x118] = vbe_mode(LFB, 1024, 768, 24, 6);
    vbe_3({0x118, 0xffff});
    start();
    write_text(0, 80, "text");
    run(0x318);
    EXPECT_EQ(pc.vbe_sets, std::vector<u16>{0x4118});
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x318);
    EXPECT_EQ(si().orig_video_isVGA, 0x23);
    EXPECT_EQ(si().lfb_width, 1024);
    EXPECT_EQ(si().lfb_height, 768);
    EXPECT_EQ(si().lfb_depth, 24);
    EXPECT_EQ(si().lfb_linelength, 3072);
    EXPECT_EQ(si().lfb_base, 0xfd000000u);
    EXPECT_EQ(si().lfb_size, 256u);
    EXPECT_EQ(si().pages, 3);
    EXPECT_EQ(si().vesa_attributes, LFB);
    EXPECT_EQ(si().red_size, 8);
    EXPECT_EQ(si().red_pos, 16);
    EXPECT_EQ(si().green_pos, 8);
    EXPECT_EQ(si().blue_pos, 0);
    EXPECT_EQ(si().vesapm_seg, 0xc000);
    EXPECT_EQ(si().vesapm_off, 0x1234);
    EXPECT_EQ(si().capabilities, 0u);
    EXPECT_EQ(si().ext_lfb_base, 0u);
    EXPECT_EQ(graphics_mode_set, 1);
    EXPECT_EQ(row(0).substr(0, 4), "text");  // no text restored into graphics memory
    EXPECT_EQ(calls(0x10, 0x0f), 1u);         // and no text parameters read after the set
}

TEST_F(SetupVideo, PaletteModesTakeTheDacWidth)
{
    struct {
        const char* name;
        u32 capabilities;
        bool dac_switches;
        u8 size;
    } cases[] = {
        {"8-bit DAC offered and accepted", VBE_CAP_DAC_8BIT, true, 8},
        {"offered, refused", VBE_CAP_DAC_8BIT, false, 6},
        {"not offered: not asked", 0, true, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        pc.vbe_modes[0x101] = vbe_mode(LFB, 640, 480, 8, 4);
        vbe_3({0x101, 0xffff}, c.capabilities);
        pc.dac_switches = c.dac_switches;
        start();
        run(0x301);
        EXPECT_EQ(si().red_size, c.size);
        EXPECT_EQ(si().green_size, c.size);
        EXPECT_EQ(si().blue_size, c.size);
        EXPECT_EQ(si().rsvd_size, c.size);
        EXPECT_EQ(si().red_pos + si().green_pos + si().blue_pos + si().rsvd_pos, 0);
        unsigned dac_calls = 0;
        for (const fake_bios_call& call : fake_bios_state().calls)
            dac_calls += call.number == 0x10 && call.in.ax == 0x4f08;
        EXPECT_EQ(dac_calls, c.capabilities ? 1u : 0u);
    }
}

TEST_F(SetupVideo, VesaTextModeAndRefusals)
{
    pc.vbe_modes[0x108] = vbe_mode(TEXT, 80, 60, 0, 0);
    pc.vbe_modes[0x110] = vbe_mode(0x1b, 640, 480, 16, 6);
    vbe_3({0x108, 0x110, 0xffff});
    pc.pm_interface = false;
    start();
    setup_boot_params.screen_info.vesapm_seg = 0x1111;
    run(0x308);
    EXPECT_EQ(forced_cols, 80);
    EXPECT_EQ(forced_rows, 60);
    EXPECT_EQ(screen_dirty, 1);
    EXPECT_EQ(graphics_mode_set, 0);
    EXPECT_EQ(pc.vbe_sets, std::vector<u16>{0x108});
    EXPECT_EQ(si().orig_video_lines, 60);
    // neither text nor linear framebuffer, and unknown: refused
    EXPECT_EQ(set_video_mode(0x310), -1);
    EXPECT_EQ(set_video_mode(0x3ff), -1);
    EXPECT_EQ(si().vesapm_seg, 0x1111);
}

TEST_F(SetupVideo, ProtectedModeInterfaceKeptWhenTheCallFails)
{
    pc.vbe_modes[0x118] = vbe_mode(LFB, 1024, 768, 24, 6);
    vbe_3({0x118, 0xffff});
    pc.pm_interface = false;
    start();
    setup_boot_params.screen_info.vesapm_seg = 0x1111;
    setup_boot_params.screen_info.vesapm_off = 0x2222;
    run(0x318);
    EXPECT_EQ(si().vesapm_seg, 0x1111);
    EXPECT_EQ(si().vesapm_off, 0x2222);
}

}  // namespace
