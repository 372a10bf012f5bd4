// The real-mode setup's own state and the steps of its main sequence.
#pragma once

#include "records/boot_params.h"

// The boot_params the setup fills and hands to the 32-bit entry.
extern boot_params setup_boot_params;

extern "C" {
// The header as the loader left it in the setup segment (offset 0x1f1).
extern const setup_header setup_image_header;
// End of the setup's zero-initialised data: the heap starts here.
extern char setup_end[];
[[noreturn]] void halt_forever();
[[noreturn]] void setup_main();
[[noreturn]] void switch_to_pm32(u32 entry, u32 boot_params_linear);
}

[[noreturn]] void enter_protected_mode();
