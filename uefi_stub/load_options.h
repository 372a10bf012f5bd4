// The loaded image's load options, UTF-16 text ending at a NUL or line
// feed, become the boot's UTF-8 command line in firmware pages below 4 GiB,
// so that the 32-bit command-line field of the setup header can point at it.
#pragma once

#include "records/types.h"

// Returns the command line's address, or 0 when no memory below 4 GiB was
// free (nothing is printed then).  On success `size` gets the allocation's
// size in bytes, which the caller needs only to give it back should the
// start fail later.
u64 efi_load_options_to_utf8(u64 system_table, u64 loaded_image, s32* size);
