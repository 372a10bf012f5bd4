// Finding the files that "initrd=" options name on the 8-bit command line.
// One scanner serves both the counting pass and the opening pass, so the two
// always agree on how many names there are and where each one ends, however
// long a name is.
#pragma once

#include "records/types.h"

// The name buffer: 256 characters and a NUL.  Longer names are cut.
constexpr u64 OPTION_FILE_NAME_MAX = 256;

struct option_file_name {
    const char* name;  // first byte of the name, behind the option text and any '/' or '\'
    u64 length;        // bytes up to the NUL, space or line feed that ends it
    const char* next;  // where the search for the next option goes on
};

// The next occurrence of `option` at or after `from` (also inside a longer
// word); false when there is none.
bool option_file_next(const char* from, const char* option, option_file_name* out);

// How many times `option` names a file in `line` (an empty name counts too).
u64 option_files_count(const char* line, const char* option);

// The name as the firmware's file system takes it: each byte widened as a
// signed value to one UTF-16 unit, '/' turned into '\', cut after
// OPTION_FILE_NAME_MAX characters, ended by a NUL unit.  Returns the units
// before the NUL.
u64 option_file_name_utf16(const option_file_name& f, u16 out[OPTION_FILE_NAME_MAX + 1]);
