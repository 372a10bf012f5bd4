// What the BIOS knows about the hard disks, for the kernel.
#pragma once

#include "records/boot_params.h"

// BIOS drives 0x80 to 0x8f are asked.
constexpr u8 EDD_FIRST_DRIVE = 0x80;
constexpr unsigned EDD_DRIVES = 16;

// The record of the drive being probed: the BIOS fills its parameter block
// at DS:SI, so it lives in the setup's data.
extern edd_info edd_probe_record;

void probe_edd();
