/*
 * Ends the boot when any byte of the command line's scan window lies at or above the address
 * limit.
 */
#include "decompressor/cmdline_reach.h"

#include "decompressor/address_width.h"

void command_line_refuse_unreachable(const boot_params* bp)
{
    u64 line = boot_params_cmd_line_ptr(bp);
    if (!cmdline_within(line, physical_address_limit()))
        beyond_address_width_stop("command line", line);
}
