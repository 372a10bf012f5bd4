// Options of the kernel command line, read in place from the loader's
// memory.  Both scanners see the line through a 64 KiB window of the kind a
// real-mode segment gives: the bytes from the address up to the end of the
// 64 KiB that start at (address & ~0xF).  The text ends at its first zero
// byte or at the window's end.  Bytes 0x01-0x20 separate words; every other
// byte belongs to one; words compare byte for byte.
#pragma once

#include "records/types.h"

// Length of the value of the last word "option=value", or -1 when there is
// none or no command line.  Copies up to bufsize - 1 bytes of the value and
// a zero byte into buffer (when bufsize > 0, also when nothing matched); with
// no command line the buffer is left alone.
int cmdline_scan_value(u64 address, const char* option, char* buffer, int bufsize);
// Position (1 = the byte at the address) of the first word equal to option,
// 0 when there is none, -1 when there is no command line.  Flag callers take
// anything but 0 as present, so a missing line reads as present.
int cmdline_scan_flag(u64 address, const char* option);

// The real-mode setup reaches the first MiB only: its builds take a line at
// or above this as missing.  Its callers check cmd_line_ptr against it.
constexpr u64 CMDLINE_REALMODE_LIMIT = 0x100000;

#if !defined(BOOT_FLAVOUR_REALMODE)
// The command line of active_boot_params (0 when there is none).
u64 cmdline_address();
int cmdline_option_value(const char* option, char* buffer, int bufsize);
int cmdline_option_flag(const char* option);
#endif
