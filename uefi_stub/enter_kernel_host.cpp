// Host builds cannot jump into a kernel: the hand-over is recorded for the
// test and the run stops as if the machine halted.
#include "uefi_stub/enter_kernel_host.h"

#include "hw/hw.h"

u64 host_kernel_entry;
boot_params* host_kernel_params;

void efi_enter_kernel(u64 entry, boot_params* bp)
{
    host_kernel_entry = entry;
    host_kernel_params = bp;
    hw_halt_forever();
}
