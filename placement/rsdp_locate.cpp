#include "decompressor/active_boot_params.h"
#include "decompressor/cmdline.h"
#include "decompressor/number.h"
#include "placement/rsdp.h"

u64 rsdp_locate()
{
    // A value longer than the buffer would be cut to a different, still
    // hexadecimal address: such a value is malformed and ignored.
    char value[ACPI_RSDP_OPTION_MAX + 1] = {};
    int len = cmdline_option_value("acpi_rsdp", value, sizeof value);
    if (len >= 0 && len <= ACPI_RSDP_OPTION_MAX) {
        u64 rsdp;
        if (kstrtoull(value, 16, &rsdp) == 0 && rsdp != 0)
            return rsdp;
    }
    return active_boot_params ? rsdp_from_boot_params(active_boot_params) : 0;
}
