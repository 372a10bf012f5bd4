// Loader options that hand the image hostile or unusual boot records, kept
// apart from the loader's placement options:
//   e820=A:S:T,...     the E820 table, replacing the firmware's (address,
//                      size and type of each entry, numbers as in load=);
//                      at most the table's 128 entries, sizes that wrap
//                      past 2^64 allowed (the image must cope with them)
//   e820_entries=N     the count handed over, whatever the table holds: up
//                      to 255, the field's reach, so counts beyond the
//                      table's capacity can be handed over too
//   kaslr_flag=on|off  LOADFLAG_KASLR already set, as a loader might leave it
// What the loader cannot represent (a 129th entry, a count above 255, a
// type beyond 32 bits, a malformed entry) stops it with a message.
#pragma once

#include "records/boot_params.h"

struct record_options {
    bool have_e820 = false;
    boot_e820_entry e820[E820_TABLE_CAPACITY] = {};
    unsigned e820_count = 0;
    bool have_e820_entries = false;
    u8 e820_entries = 0;
    bool kaslr_flag = false;
};

using number_parser = u64 (*)(const char* s, const char* end);
using failure = void (*)(const char* why);

// The option whose name is [w, eq) and value [eq + 1, end); false when it is
// not one of these.
bool apply_record_option(record_options* r, const char* w, const char* eq, const char* end, number_parser number,
                         failure fail);
// After the loader filled boot_params from the firmware.
void apply_record_options(boot_params* bp, const record_options& r);
