#include <cstring>

#include "decompressor/active_boot_params.h"
#include "decompressor/cmdline.h"
#include "hw/fake/fake_hw.h"
#include "tests/unit/cmdline_window_checks.h"
#include "tests/unit/shared_cases.h"

namespace {

TEST(CommandLine, SharedCaseTable)
{
    fake_hw_reset();
    EXPECT_GT(run_shared_cases(cmdline_cases_run), 30u);
}

// Identity physical memory: the host address is the address scanned.
TEST(CommandLine, NeverReadsPastItsWindow)
{
    fake_hw_reset();
    guarded_window w;
    check_window_edges(w, reinterpret_cast<uintptr_t>(w.host));
}

struct active_params {
    boot_params bp{};
    boot_params* saved = active_boot_params;
    active_params()
    {
        fake_hw_reset();
        active_boot_params = &bp;
    }
    ~active_params()
    {
        active_boot_params = saved;
        fake_hw_reset();
    }
};

// The line lies above 4 GiB, reachable only through ext_cmd_line_ptr; the
// fake backs nothing else, so reading at the low half alone finds no line.
TEST(CommandLine, OptionsReadTheActiveLineWithItsUpperHalf)
{
    active_params p;
    char line[] = "nokaslr console=ttyS0,115200 quiet";
    fake_hw_state().phys_identity = false;
    fake_hw_state().phys_windows.push_back({0x123456780ull, reinterpret_cast<u8*>(line), sizeof line});
    p.bp.hdr.cmd_line_ptr = 0x23456780;
    p.bp.ext_cmd_line_ptr = 0x1;

    EXPECT_EQ(cmdline_address(), 0x123456780ull);
    EXPECT_EQ(cmdline_option_flag("nokaslr"), 1);
    EXPECT_EQ(cmdline_option_flag("quiet"), 30);
    EXPECT_EQ(cmdline_option_flag("no5lvl"), 0);
    char buf[16];
    EXPECT_EQ(cmdline_option_value("console", buf, sizeof buf), 12);
    EXPECT_STREQ(buf, "ttyS0,115200");
}

// No line: bare words read as present (-1), name=value options as absent.
TEST(CommandLine, MissingLineReadsFlagsAsPresentValuesAsAbsent)
{
    active_params p;
    char buf[4] = "xyz";
    EXPECT_EQ(cmdline_address(), 0u);
    EXPECT_EQ(cmdline_option_flag("nokaslr"), -1);
    EXPECT_EQ(cmdline_option_value("console", buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "xyz");

    active_boot_params = nullptr;
    EXPECT_EQ(cmdline_address(), 0u);
    EXPECT_EQ(cmdline_option_flag("no5lvl"), -1);
}

}  // namespace
