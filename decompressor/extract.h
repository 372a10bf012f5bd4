// The decompressor's main routine on the boot-protocol path.
#pragma once

#include "records/boot_params.h"

// Runs once in the relocated copy: tidies boot_params, brings up the
// console, lets placement choose where the kernel goes, checks that choice,
// unpacks the kernel there and returns the kernel's entry address.  Every
// failure stops the machine with a message.
extern "C" u64 decompressor_main(boot_params* bp, u64 output);

// The 64-bit entry's stop for an initrd inside the working window or over
// the running image, run in the image where the loader put it: brings up
// the console as decompressor_main does and halts with
// INITRD_IN_WORKING_AREA_MESSAGE.  What the entries wrote before they
// asked, and where, is told in records/initrd_window.h: the running image's
// own memory, which the window holds when the image runs at its preferred
// address, and, with the initrd known clear of the window, the window's
// top.  This stop writes the running image's stack and bss again, over an
// initrd that lies there, but no kernel gets it.
extern "C" [[noreturn]] void initrd_in_working_area_halt(boot_params* bp);

constexpr char INITRD_IN_WORKING_AREA_MESSAGE[] = "The initrd lies in this kernel image's working area.";

// Never called by the image itself; kept for code that detects an overflow.
[[noreturn]] void buffer_overflow_detected();
