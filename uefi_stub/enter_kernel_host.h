// What the host build's efi_enter_kernel saw.
#pragma once

#include "uefi_stub/efi_main.h"

extern u64 host_kernel_entry;
extern boot_params* host_kernel_params;
