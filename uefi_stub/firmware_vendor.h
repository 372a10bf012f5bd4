// The firmware vendor text of the system table (UTF-16, NUL-terminated),
// compared against a known name.
#pragma once

#include "records/types.h"

// True when the vendor text equals `name` exactly, its terminating NUL
// included.  Reads the firmware's text one unit at a time and stops at the
// first difference, so a vendor text shorter than `name` is never read past
// its NUL; a missing text (null pointer) equals nothing.
bool efi_firmware_vendor_is(u64 system_table, const char16_t* name);
