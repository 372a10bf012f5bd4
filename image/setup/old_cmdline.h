// The command-line protocol of loaders older than cmd_line_ptr: a magic
// word and an offset at 0x20 and 0x22 of the setup segment.
#pragma once

#include "records/types.h"

constexpr u16 OLD_CMDLINE_MAGIC = 0xa33f;
constexpr u32 OLD_CMDLINE_SEGMENT = 0x9000;

// The command-line address to use: the loader's cmd_line_ptr when set;
// else, with the magic, the offset in the setup segment when it lies below
// setup_move_size, or in segment 0x9000; else 0.
constexpr u32 old_cmdline_address(u32 cmd_line_ptr, u16 cl_magic, u16 cl_offset, u16 setup_move_size,
                                  u16 setup_segment)
{
    if (cmd_line_ptr || cl_magic != OLD_CMDLINE_MAGIC)
        return cmd_line_ptr;
    u32 segment = cl_offset < setup_move_size ? setup_segment : OLD_CMDLINE_SEGMENT;
    return segment * 16 + cl_offset;
}
