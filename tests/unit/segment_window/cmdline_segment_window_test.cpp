// The scanners built as the real-mode setup builds them: every byte is read
// through a segment (hw_far_read8), here against the fake machine, whose
// physical memory is the host buffers mapped below.
#include "decompressor/cmdline.h"
#include "hw/fake/fake_hw.h"
#include "tests/cases/cmdline_line.h"
#include "tests/unit/cmdline_window_checks.h"
#include "tests/unit/shared_cases.h"

namespace {

struct low_memory {
    low_memory()
    {
        fake_hw_reset();
        fake_hw_state().phys_identity = false;
    }
    ~low_memory() { fake_hw_reset(); }
    void map(u64 phys, void* host, u64 size)
    {
        fake_hw_state().phys_windows.push_back({phys, static_cast<u8*>(host), size});
    }
};

TEST(CmdlineSegmentWindow, SharedCaseTable)
{
    low_memory mem;
    mem.map(0x20000, cmdline_case_line, CMDLINE_CASE_LINE_SIZE);
    EXPECT_GT(run_shared_cases(cmdline_cases_run), 30u);
}

// The fake backs the guard page too, so a read past offset 0xFFFF would
// reach it and fault rather than be refused by the fake.
TEST(CmdlineSegmentWindow, NeverReadsPastItsWindow)
{
    low_memory mem;
    guarded_window w;
    mem.map(0x90000, w.host, WINDOW + PAGE);
    check_window_edges(w, 0x90000);
}

// The last address below 1 MiB is still scanned (segment 0xFFFF, offset
// 0xF, the window reaching past 1 MiB); 1 MiB itself is out of reach.
TEST(CmdlineSegmentWindow, ReachesUpToOneMegabyte)
{
    low_memory mem;
    static u8 high[0x20000];
    mem.map(0xf0000, high, sizeof high);
    const char line[] = "quiet edd=off";
    std::memcpy(high + 0xfffff - 0xf0000, line, sizeof line);
    EXPECT_EQ(cmdline_scan_flag(0xfffff, "quiet"), 1);
    char buf[8];
    EXPECT_EQ(cmdline_scan_value(0xfffff, "edd", buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "off");

    std::memcpy(high + 0x100000 - 0xf0000, line, sizeof line);
    EXPECT_EQ(cmdline_scan_flag(0x100000, "quiet"), -1);
    EXPECT_EQ(cmdline_scan_value(0x100000, "edd", buf, sizeof buf), -1);
}

}  // namespace
