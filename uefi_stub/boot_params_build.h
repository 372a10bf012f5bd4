// The boot_params of a start through the PE entry point: the firmware
// passes only the image handle and the system table, so the stub builds the
// block itself from the loaded image (its setup header, its load options as
// the command line, the "initrd=" files those name).
#pragma once

#include "uefi_stub/firmware.h"

constexpr u64 BOOT_PARAMS_ALLOC_SIZE = 0x4000;

extern "C" {
// Returns the physical address of the new boot_params (16 KiB of low
// memory, never page 0).  Does not come back on failure: after giving back
// what it allocated it leaves through the firmware's Exit.
u64 build_boot_params(firmware_config* config);
}
