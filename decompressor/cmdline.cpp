// The 64-bit stages' view of the command line: the address that
// active_boot_params gives, with its upper half.
#include "decompressor/active_boot_params.h"
#include "decompressor/cmdline.h"

u64 cmdline_address()
{
    const boot_params* bp = active_boot_params;
    return bp ? boot_params_cmd_line_ptr(bp) : 0;
}

int cmdline_option_value(const char* option, char* buffer, int bufsize)
{
    return cmdline_scan_value(cmdline_address(), option, buffer, bufsize);
}

int cmdline_option_flag(const char* option) { return cmdline_scan_flag(cmdline_address(), option); }
