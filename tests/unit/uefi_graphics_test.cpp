// The graphics probe against the fake firmware's GOP and UGA instances:
// which instance is described, the conversion of every pixel format, modes
// that cannot be described, the UGA fallback, and handle buffers given back,
// in both firmware widths.
#include "tests/unit/uefi_test_support.h"

#include <cstring>

#include "uefi_stub/fake/fake_devices.h"
#include "uefi_stub/gop_mode.h"
#include "uefi_stub/graphics.h"
#include "uefi_stub/handover.h"

namespace {

// What screen_info must hold, written out field by field.
struct expected_screen {
    u16 width, height, depth;
    u32 base, ext_base, size;
    u16 line_length;
    u8 red_size, red_pos, green_size, green_pos, blue_size, blue_pos, rsvd_size, rsvd_pos;
    // In the rows, capabilities is 3 instead of 1 only when ext_base holds the high half of a base
    // above 32 bits. UGA rows have both capabilities and pages at 0.
    u32 capabilities;
    u16 pages;
};

void expect_screen(const screen_info& si, const expected_screen& e)
{
    // 0x70 marks a described framebuffer. When nothing is described, the whole record is zero,
    // this byte included.
    EXPECT_EQ(si.orig_video_isVGA, 0x70);
    EXPECT_EQ(si.lfb_width, e.width);
    EXPECT_EQ(si.lfb_height, e.height);
    EXPECT_EQ(si.lfb_depth, e.depth);
    EXPECT_EQ(si.lfb_base, e.base);
    EXPECT_EQ(si.ext_lfb_base, e.ext_base);
    EXPECT_EQ(si.lfb_size, e.size);
    EXPECT_EQ(si.lfb_linelength, e.line_length);
    EXPECT_EQ(si.red_size, e.red_size);
    EXPECT_EQ(si.red_pos, e.red_pos);
    EXPECT_EQ(si.green_size, e.green_size);
    EXPECT_EQ(si.green_pos, e.green_pos);
    EXPECT_EQ(si.blue_size, e.blue_size);
    EXPECT_EQ(si.blue_pos, e.blue_pos);
    EXPECT_EQ(si.rsvd_size, e.rsvd_size);
    EXPECT_EQ(si.rsvd_pos, e.rsvd_pos);
    EXPECT_EQ(si.capabilities, e.capabilities);
    EXPECT_EQ(si.pages, e.pages);
    // Fields the probe never writes.
    EXPECT_EQ(si.orig_video_cols, 0);
    EXPECT_EQ(si.orig_video_lines, 0);
    EXPECT_EQ(si.orig_x, 0);
}

// Returns a mode with all colour masks zero; rows that need masks set them on the result.
fake_gop_mode gop(u32 format, u32 w, u32 h, u32 ppsl, u64 base)
{
    fake_gop_mode m;
    m.pixel_format = format;
    m.width = w;
    m.height = h;
    m.pixels_per_scan_line = ppsl;
    m.frame_buffer_base = base;
    return m;
}

class Graphics : public UefiTest {
protected:
    // The record is filled with 0xcc first, so any byte the probe fails to write shows up. After
    // every probe, no firmware allocation may still be held.
    screen_info probe()
    {
        screen_info si;
        std::memset(&si, 0xcc, sizeof si);  // what a loader may have left
        efi_probe_graphics(&si);
        EXPECT_EQ(fake_firmware_outstanding(), 0u);
        return si;
    }
};

TEST_F(Graphics, PixelFormatsBecomeTheScreenLayout)
{
    struct row {
        const char* name;
        fake_gop_mode mode;
        expected_screen want;
    };
    fake_gop_mode rgb565 = gop(2, 800, 600, 832, 0xc0000000);
    rgb565.red_mask = 0xf800, rgb565.green_mask = 0x07e0, rgb565.blue_mask = 0x001f;
    fake_gop_mode xrgb = gop(2, 640, 480, 640, 0xd0000000);
    xrgb.red_mask = 0x00ff0000, xrgb.green_mask = 0x0000ff00, xrgb.blue_mask = 0x000000ff,
    xrgb.reserved_mask = 0xff000000;
    fake_gop_mode gap = gop(2, 640, 480, 640, 0xd0000000);
    // Set bits above a gap do not count: red is 4 bits at 0.
    gap.red_mask = 0xf00f, gap.green_mask = 0x00f0, gap.blue_mask = 0x0f00;
    // Worked numbers: 1920 pixels at 32 bits make a 7680-byte line, and 7680 × 1080 = 8294400
    // bytes. The base 0x4000000000 does not fit 32 bits, so lfb_base is 0 and ext_lfb_base takes
    // 0x40. For RGB, the 1280 stride sets the line at 5120 bytes rather than the 1024 width, and
    // red and blue swap positions. The gap masks add up to 12 bits, so 640 pixels make 960 bytes.
    // Format 7 is 4 bits per pixel with no colour fields, and its line comes from the width: 1000
    // pixels make 500 bytes, and the 1234 stride plays no part.
    const row rows[] = {
        {"BGR 1920x1080 at 2 GiB", gop(1, 1920, 1080, 1920, 0x80000000),
         {1920, 1080, 32, 0x80000000, 0, 8294400, 7680, 8, 16, 8, 8, 8, 0, 8, 24, 1, 1}},
        {"BGR framebuffer above 4 GiB", gop(1, 1920, 1080, 1920, 0x4000000000),
         {1920, 1080, 32, 0, 0x40, 8294400, 7680, 8, 16, 8, 8, 8, 0, 8, 24, 3, 1}},
        {"RGB with a wider line", gop(0, 1024, 768, 1280, 0x90000000),
         {1024, 768, 32, 0x90000000, 0, 5120 * 768, 5120, 8, 0, 8, 8, 8, 16, 8, 24, 1, 1}},
        {"bit masks 5-6-5", rgb565, {800, 600, 16, 0xc0000000, 0, 1664 * 600, 1664, 5, 11, 6, 5, 5, 0, 0, 0, 1, 1}},
        {"bit masks x8r8g8b8", xrgb, {640, 480, 32, 0xd0000000, 0, 2560 * 480, 2560, 8, 16, 8, 8, 8, 0, 8, 24, 1, 1}},
        {"bit masks with a gap", gap, {640, 480, 12, 0xd0000000, 0, 960 * 480, 960, 4, 0, 4, 4, 4, 8, 0, 0, 1, 1}},
        {"format 4 and up", gop(7, 1000, 700, 1234, 0xe0000000),
         {1000, 700, 4, 0xe0000000, 0, 500 * 700, 500, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
    };
    // Each row starts from a fresh reset, so no instance from an earlier row is left to be chosen.
    for (bool is64 : {true, false}) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + (is64 ? " (64-bit)" : " (32-bit)"));
            uefi_test_reset(is64);
            fake_firmware_add_gop(r.mode, true);
            expect_screen(probe(), r.want);
        }
    }
}

TEST_F(Graphics, ModesThatCannotBeDescribedAreNotHandedOn)
{
    struct row {
        const char* name;
        fake_gop_mode mode;
    };
    fake_gop_mode no_colour = gop(2, 640, 480, 640, 0x80000000);
    fake_gop_mode overlapping = gop(2, 640, 480, 640, 0x80000000);
    overlapping.red_mask = overlapping.green_mask = overlapping.blue_mask = 0xffffffff;
    // Worked limits: a 0x4000-pixel stride at 4 bytes is a 0x10000-byte line, one past 16 bits. A
    // 0x10400 stride cut to 16 bits would be 0x400, equal to the width, so the check must come
    // before any narrowing. Three full masks add up to 96 bits. A base of ~0 - 0x1000 plus the
    // frame size passes 2^64.
    const row rows[] = {
        {"blt only", gop(3, 1024, 768, 1024, 0x80000000)},
        {"zero width", gop(1, 0, 768, 1024, 0x80000000)},
        {"zero height", gop(1, 1024, 0, 1024, 0x80000000)},
        {"width beyond 16 bits", gop(1, 0x10000, 768, 0x10000, 0x80000000)},
        {"height beyond 16 bits", gop(1, 1024, 0x10000, 1024, 0x80000000)},
        {"zero stride", gop(1, 1024, 768, 0, 0x80000000)},
        {"stride below the width", gop(0, 1024, 768, 1000, 0x80000000)},
        {"line beyond 16 bits", gop(1, 1024, 768, 0x4000, 0x80000000)},
        {"stride that wraps 16 bits", gop(1, 1024, 768, 0x10400, 0x80000000)},
        {"no colour bits", no_colour},
        {"masks deeper than 32 bits", overlapping},
        {"format 4 one pixel wide", gop(4, 1, 768, 1, 0x80000000)},
        {"framebuffer end wraps", gop(1, 1024, 768, 1024, ~0ull - 0x1000)},
    };
    for (bool is64 : {true, false}) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + (is64 ? " (64-bit)" : " (32-bit)"));
            uefi_test_reset(is64);
            fake_firmware_add_gop(r.mode, true);
            screen_info si = probe();
            // A refused mode must leave every byte zero, so the probe has to clear the 0xcc fill
            // itself.
            const u8 zero[sizeof si] = {};
            EXPECT_EQ(std::memcmp(&si, zero, sizeof si), 0);
        }
    }
}

TEST_F(Graphics, TheConsoleDeviceIsPreferredElseTheFirstUsableInstance)
{
    struct row {
        const char* name;
        // Each instance: format (3 = blt only), console?, width (its tag).
        std::vector<std::tuple<u32, bool, u32>> instances;
        u32 described_width;  // 0: nothing
    };
    // The first usable instance on the console wins; with none there, the first usable instance of
    // all wins. A blt-only instance never counts, even on the console, as the fourth and last rows
    // show.
    const row rows[] = {
        {"second on the console", {{1, false, 640}, {1, true, 800}}, 800},
        {"neither on the console", {{1, false, 640}, {1, false, 800}}, 640},
        {"first on the console", {{1, true, 640}, {1, true, 800}}, 640},
        {"blt-only console, later usable console", {{1, false, 640}, {3, true, 700}, {1, true, 800}}, 800},
        {"blt-only first", {{3, false, 640}, {1, false, 800}}, 800},
        {"blt-only only", {{3, true, 640}, {3, false, 800}}, 0},
    };
    for (bool is64 : {true, false}) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + (is64 ? " (64-bit)" : " (32-bit)"));
            uefi_test_reset(is64);
            // The console handle has no GOP, so the probe must go past it without ending its
            // search.
            fake_firmware_add_console_out_handle();  // a text console, no GOP
            for (auto [format, console, width] : r.instances)
                fake_firmware_add_gop(gop(format, width, 480, width, 0x80000000), console);
            screen_info si = probe();
            EXPECT_EQ(si.lfb_width, r.described_width);
            if (!r.described_width) {
                EXPECT_EQ(si.orig_video_isVGA, 0);
            }
        }
    }
}

TEST_F(Graphics, AnInstanceWithoutAModeRecordIsSkipped)
{
    // This instance is on the console but has no mode record. It is passed over, and the later
    // instance, off the console, is described.
    fake_firmware_add_gop(gop(1, 640, 480, 640, 0x80000000), true, /*no_mode=*/true);
    fake_firmware_add_gop(gop(1, 800, 600, 800, 0x80000000), false);
    EXPECT_EQ(probe().lfb_width, 800);
}

TEST_F(Graphics, WithoutAUsableGopTheUgaInstancesAreAsked)
{
    struct row {
        const char* name;
        bool blt_only_gop;
        std::vector<fake_uga> ugas;
        u16 width, height;
    };
    fake_uga plain{1024, 768, 32, 60, false, EFI_SUCCESS};
    fake_uga pci{1280, 1024, 32, 60, true, EFI_SUCCESS};
    fake_uga broken{1600, 1200, 32, 60, true, EFI_DEVICE_ERROR};
    fake_uga pci2{800, 600, 32, 60, true, EFI_SUCCESS};
    fake_uga absurd{0x10000, 768, 32, 60, true, EFI_SUCCESS};
    fake_uga null_instance{1600, 1200, 32, 60, true, EFI_SUCCESS, /*null_interface=*/true};
    // A PCI instance is preferred over the first that answers, and the first PCI one ends the
    // search, so pci2 is never described. A blt-only GOP still sends the probe to UGA. An instance
    // is passed over if its GetMode fails, if its width needs more than 16 bits, or if it is null.
    const row rows[] = {
        {"only the second is PCI", false, {plain, pci}, 1280, 1024},
        {"none is PCI", false, {plain, {640, 480, 32, 60, false, EFI_SUCCESS}}, 1024, 768},
        {"the first PCI one ends the search", true, {pci, pci2}, 1280, 1024},
        {"a failing GetMode is passed over", false, {broken, plain}, 1024, 768},
        {"a mode too large for the record is passed over", false, {absurd, plain}, 1024, 768},
        {"a null instance is passed over", false, {null_instance, plain}, 1024, 768},
        {"nothing answers", false, {broken}, 0, 0},
    };
    // The page at address 0 is memory, as on a PC: a member read through a
    // null instance finds a null function there instead of ending the test.
    std::vector<u8> page_zero(0x1000);
    for (bool is64 : {true, false}) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + (is64 ? " (64-bit)" : " (32-bit)"));
            uefi_test_reset(is64);
            fake_hw_state().phys_windows.push_back({0, page_zero.data(), page_zero.size()});
            if (r.blt_only_gop)
                fake_firmware_add_gop(gop(3, 640, 480, 640, 0x80000000), true);
            for (const fake_uga& u : r.ugas)
                fake_firmware_add_uga(u);
            screen_info si = probe();
            // Only the firmware's own functions were called.
            EXPECT_EQ(fw().misuse, std::vector<std::string>{});
            if (!r.width) {
                const u8 zero[sizeof si] = {};
                EXPECT_EQ(std::memcmp(&si, zero, sizeof si), 0);
                continue;
            }
            // UGA reports only a size. The layout is fixed at 32 bits with 8-bit fields at 16, 8,
            // 0 and 24, and base, size, line length, capabilities and pages stay 0.
            expected_screen want{r.width, r.height, 32, 0, 0, 0, 0, 8, 16, 8, 8, 8, 0, 8, 24, 0, 0};
            expect_screen(si, want);
        }
    }
}

TEST_F(Graphics, NoGraphicsProtocolLeavesTheRecordAllZero)
{
    fake_firmware_add_console_out_handle();
    screen_info si = probe();
    const u8 zero[sizeof si] = {};
    EXPECT_EQ(std::memcmp(&si, zero, sizeof si), 0);
    // With no graphics handle at all, not even an empty handle buffer is allocated.
    EXPECT_EQ(fake_firmware_calls(fake_efi_service::AllocatePool).size(), 0u);
}

TEST_F(Graphics, FailedGopQueriesFallBackToUgaWithNothingLeftAllocated)
{
    struct row {
        const char* name;
        fake_efi_service service;
        unsigned nth;
        u16 width;  // UGA's, when the GOP attempt failed and UGA answered
    };
    // nth counts one service's calls within a single probe. The GOP step makes the first
    // AllocatePool and the second LocateHandle, and the UGA step's calls come after them. A failed
    // GOP step falls back to UGA, which gives 1024. A failed UGA step leaves width 0. Either way,
    // probe() checks that no buffer is left held.
    const row rows[] = {
        {"GOP handle buffer pool", fake_efi_service::AllocatePool, 1, 1024},
        {"GOP handle fill", fake_efi_service::LocateHandle, 2, 1024},
        {"UGA handle buffer pool after a failed GOP one", fake_efi_service::AllocatePool, 2, 0},
        {"UGA handle fill", fake_efi_service::LocateHandle, 4, 0},
    };
    for (bool is64 : {true, false}) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + (is64 ? " (64-bit)" : " (32-bit)"));
            uefi_test_reset(is64);
            fake_firmware_add_gop(gop(1, 640, 480, 640, 0x80000000), true);
            fake_firmware_add_uga({1024, 768, 32, 60, true, EFI_SUCCESS});
            fake_firmware_fail(r.service, r.nth, EFI_OUT_OF_RESOURCES);
            // Rows 3 and 4 fail the UGA step: make the GOP step fail first.
            if (r.nth > 1 && r.service == fake_efi_service::AllocatePool)
                fake_firmware_fail(fake_efi_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
            if (r.nth > 2 && r.service == fake_efi_service::LocateHandle)
                fake_firmware_fail(fake_efi_service::LocateHandle, 2, EFI_DEVICE_ERROR);
            screen_info si = probe();
            bool uga_reached = r.width == 1024;
            EXPECT_EQ(si.lfb_width, uga_reached ? 1024 : 0);
        }
    }
}

TEST_F(Graphics, ProbeGopReportsWhyNothingWasDescribed)
{
    // Called as the probe calls it, with the size the query reported.
    constexpr efi_guid_t GOP_GUID{{0xde, 0xa9, 0x42, 0x90, 0xdc, 0x23, 0x38, 0x4a, 0x96, 0xfb, 0x7a, 0xde, 0xd0,
                                   0x80, 0x51, 0x6a}};
    // Only a blt-only instance exists, so the first call finds nothing usable and returns
    // EFI_NOT_FOUND. That call already made one pool request. The second request in the count is
    // therefore the next call's, and its failure must come back unchanged with nothing left held.
    fake_firmware_add_gop(gop(3, 640, 480, 640, 0x80000000), true);
    screen_info si{};
    EXPECT_EQ(efi_probe_gop(0, &si, &GOP_GUID, 8), EFI_NOT_FOUND);
    fake_firmware_fail(fake_efi_service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_probe_gop(0, &si, &GOP_GUID, 8), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fake_firmware_outstanding(), 0u);
}

}  // namespace
