// The setup's disk and video code on a scripted PC: a fresh machine, a
// fresh boot_params and heap, and the video drivers as the image starts
// them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decompressor/port_io.h"
#include "hw/fake/fake_hw.h"
#include "image/setup/edd.h"
#include "image/setup/heap.h"
#include "image/setup/host/fake_pc_bios.h"
#include "image/setup/setup.h"
#include "image/setup/video.h"

// The setup code keeps its state in globals, so SetUp resets each one by hand; tests that loop
// over cases call TearDown and SetUp themselves to reset between cases.
class SetupPc : public ::testing::Test {
protected:
    static constexpr u64 CMDLINE_ADDRESS = 0x20000;
    fake_pc_bios pc;
    std::vector<u8> cmdline_memory = std::vector<u8>(0x10000);
    // Snapshot of the global video_drivers table, taken by SetUp and written back by TearDown,
    // because probing rewrites the table.
    video_driver initial_drivers[VIDEO_DRIVER_COUNT];

    void SetUp() override
    {
        fake_hw_reset();
        fake_bios_reset();
        port_io_use_defaults();
        // A fresh fake drops disks, keys and modes scripted by an earlier case.
        pc = fake_pc_bios{};
        std::memcpy(initial_drivers, video_drivers, sizeof video_drivers);
        setup_boot_params = boot_params{};
        setup_boot_params.hdr.loadflags = LOADFLAG_CAN_USE_HEAP;
        setup_boot_params.hdr.heap_end_ptr = 0xd000;
        setup_heap_next = setup_end_offset();
        setup_heap_end = 0xd200;
        // fake_hw_reset has just cleared the windows, so this 64 KiB window at 0x20000 is
        // registered once per SetUp; set_cmdline fills it.
        fake_hw_state().phys_windows.push_back({CMDLINE_ADDRESS, cmdline_memory.data(), cmdline_memory.size()});
        screen_save_area = {};
        text_video_segment = 0;
        cards_probed[0] = cards_probed[1] = 0;
        screen_dirty = adapter_type = forced_cols = forced_rows = graphics_mode_set = 0;
        video_mode_recorded = 0;
        vbe_controller_info = {};
        vbe_mode_info = {};
        edd_probe_record = {};
    }
    void TearDown() override
    {
        // GoogleTest streams the message only when the check fails, so front() is called only when
        // faults is non-empty.
        EXPECT_TRUE(pc.faults.empty()) << pc.faults.front();
        std::memcpy(video_drivers, initial_drivers, sizeof video_drivers);
        fake_bios_reset();
        fake_hw_reset();
    }

    // Installs the machine once the test has described it.
    void start() { pc.install(); }

    void set_cmdline(const char* line)
    {
        // Zeroing the whole window terminates the line and removes any longer line written
        // earlier.
        std::memset(cmdline_memory.data(), 0, cmdline_memory.size());
        std::strcpy((char*)cmdline_memory.data(), line);
        setup_boot_params.hdr.cmd_line_ptr = (u32)CMDLINE_ADDRESS;
    }

    unsigned calls(u8 number, u8 ah) const
    {
        unsigned n = 0;
        // Counts logged calls to one interrupt with the given AH, such as ah=41h of int 13h.
        for (const fake_bios_call& c : fake_bios_state().calls)
            n += c.number == number && c.in.ah == ah;
        return n;
    }

    // The text screen row as characters (colour text at 0xb8000).
    std::string row(unsigned y, unsigned cols = 80) const
    {
        std::string s;
        for (unsigned x = 0; x < cols; x++)
            s += (char)(pc.text_cell(2 * (y * cols + x)) & 0xff);
        return s;
    }
    void write_text(unsigned y, unsigned cols, const std::string& s)
    {
        for (size_t x = 0; x < s.size(); x++) {
            // pc.text is indexed from 0x8000 below the cells that text_cell reads, so this offset
            // puts the characters where row() finds them, each with attribute 0x1f.
            unsigned at = 0x8000 + 2 * (y * cols + (unsigned)x);
            pc.text[at] = (u8)s[x];
            pc.text[at + 1] = 0x1f;
        }
    }
};
