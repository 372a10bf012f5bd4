// The flag scan of the stages before relocation.  Nothing maps memory on
// demand yet: the 32-bit entry's tables hold the first 4 GiB and no more,
// and a page fault has no handler.  A loader may still put the command line
// above 4 GiB, or even beyond what the processor can address.
#pragma once

#include "records/types.h"

// cmdline_scan_flag(line, option) as it can be done before relocation.  A
// line beyond address_reach() is not read and answers -1, as a missing one
// does (the extraction driver stops the boot over it later, once it can say
// so).  With the 32-bit entry's tables in force (their top-level table is
// page 0 of `page_table_area`, the copy's table pages) a line above 4 GiB is
// read through tables of its own for the time of the scan: copies of the
// entry's two upper tables in the pages behind them, which nothing uses
// until the relocated copy's set-up takes them, plus the line's 2 MiB pages.
int early_cmdline_scan_flag(u64 page_table_area, u64 line, const char* option);

// For a boot that stops before relocation and reads the line for its
// console on the way (the 64-bit entry's initrd stop): with the 32-bit
// entry's tables at `page_table_area` in force and the line above 4 GiB but
// within reach, loads the same tables plus the line's 2 MiB pages, built as
// above, and keeps them, since the stop never goes back.  Anything else
// (another loader's tables, which map the line themselves, a line below
// 4 GiB, one beyond reach, which the console refuses unread) is left as it
// is.
void early_cmdline_map_for_stop(u64 page_table_area, u64 line);
