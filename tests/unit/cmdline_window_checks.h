// Checks of the scanners at the edges of their 64 KiB window, shared by the
// flat (64-bit) host build and the real-mode segment host build.  The window
// is host memory of 64 KiB followed by a page that any access faults on, so
// a scan that reads one byte beyond the window crashes the test.
#pragma once

#include <sys/mman.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "decompressor/cmdline.h"

constexpr size_t WINDOW = 0x10000;
constexpr size_t PAGE = 0x1000;

struct guarded_window {
    u8* host;
    guarded_window()
    {
        void* p = mmap(nullptr, WINDOW + PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        host = static_cast<u8*>(p);
        EXPECT_EQ(mprotect(host + WINDOW, PAGE, PROT_NONE), 0);
    }
    ~guarded_window() { munmap(host, WINDOW + PAGE); }
    // Puts text at `offset` and fills the rest of the window with `fill`
    // (no terminator anywhere when fill is not 0).
    void lay_out(size_t offset, const std::string& text, u8 fill)
    {
        std::memset(host, fill, WINDOW);
        std::memcpy(host + offset, text.data(), text.size());
    }
};

// `phys` is the address the scanners are given for the window's first byte.
inline void check_window_edges(guarded_window& w, u64 phys)
{
    for (u64 lead : {0x0u, 0x8u, 0xfu}) {
        SCOPED_TRACE("address low bits " + std::to_string(lead));
        // No terminator anywhere: both scans stop at the window's end.
        w.lay_out(0, "", 'a');
        EXPECT_EQ(cmdline_scan_flag(phys + lead, "nokaslr"), 0);
        char buf[8];
        EXPECT_EQ(cmdline_scan_value(phys + lead, "console", buf, sizeof buf), -1);

        // A value running into the window's end is cut there; its length
        // counts every byte from after the "=" up to the last window byte.
        w.lay_out(0, "", 'v');
        std::memcpy(w.host + lead, "k=", 2);
        EXPECT_EQ(cmdline_scan_value(phys + lead, "k", buf, sizeof buf), (int)(WINDOW - lead - 2));
        EXPECT_STREQ(buf, "vvvvvvv");
    }

    // A word whose last byte is the window's last byte is not known to end
    // there, so it is not found; one byte earlier, followed by a space, it is.
    w.lay_out(WINDOW - 8, " nokaslr", 'a');
    w.host[0] = ' ';
    EXPECT_EQ(cmdline_scan_flag(phys, "nokaslr"), 0);
    w.lay_out(WINDOW - 9, " nokaslr ", 'a');
    w.host[0] = ' ';
    EXPECT_EQ(cmdline_scan_flag(phys, "nokaslr"), (int)(WINDOW - 7));
    EXPECT_EQ(cmdline_scan_flag(phys + 0xf, "nokaslr"), (int)(WINDOW - 7 - 0xf));

    // The bytes of the paragraph before the address are not part of the
    // window, not even after its end: no wrap-around to offset 0.
    w.lay_out(0, " nokaslr k=1 ", 'a');
    w.host[0xe] = ' ';
    EXPECT_EQ(cmdline_scan_flag(phys + 0xf, "nokaslr"), 0);
    char buf[4];
    EXPECT_EQ(cmdline_scan_value(phys + 0xf, "k", buf, sizeof buf), -1);
    EXPECT_EQ(cmdline_scan_flag(phys, "nokaslr"), 2);
}
