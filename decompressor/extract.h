// The decompressor's main routine on the boot-protocol path.
#pragma once

#include "records/boot_params.h"

// Runs once in the relocated copy: tidies boot_params, brings up the
// console, lets placement choose where the kernel goes, checks that choice,
// unpacks the kernel there and returns the kernel's entry address.  Every
// failure stops the machine with a message.
extern "C" u64 decompressor_main(boot_params* bp, u64 output);

// The 64-bit entry's stop for an initrd inside the working window, run in
// the image where the loader put it, before anything was written into the
// window: brings up the console as decompressor_main does and halts with
// INITRD_IN_WINDOW_MESSAGE.
extern "C" [[noreturn]] void initrd_in_window_halt(boot_params* bp);

constexpr char INITRD_IN_WINDOW_MESSAGE[] = "The initrd lies in this kernel image's working area.";

// Never called by the image itself; kept for code that detects an overflow.
[[noreturn]] void buffer_overflow_detected();
