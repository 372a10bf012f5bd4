// What a loader hands the 64-bit firmware handover where the processor
// cannot address it: a command line or a setup_data record there would fault
// under the firmware's page tables as soon as the stub read it, and the
// kernel reads every record.  efi_main refuses such input before anything
// reads it.
#pragma once

#include "records/boot_params.h"
#include "records/efi.h"

// EFI_SUCCESS, or EFI_INVALID_PARAMETER after "<what> at 0x... lies beyond
// the processor's physical address width" on the firmware console.
efi_status_t efi_refuse_unreachable_input(const boot_params* bp);
