// The decompressor's main routine on the boot-protocol path.
#pragma once

#include "records/boot_params.h"

// Runs once in the relocated copy: tidies boot_params, brings up the
// console, lets placement choose where the kernel goes, checks that choice,
// unpacks the kernel there and returns the kernel's entry address.  Every
// failure stops the machine with a message.
extern "C" u64 decompressor_main(boot_params* bp, u64 output);

// Never called by the image itself; kept for code that detects an overflow.
[[noreturn]] void buffer_overflow_detected();
