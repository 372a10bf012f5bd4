#include "decompressor/active_boot_params.h"
#include "decompressor/cmdline.h"
#include "decompressor/string.h"
#include "placement/srat.h"

int srat_collect_nonhotplug()
{
    // The option's full length comes back even when the buffer holds only
    // its start, so "offx" is not "off".
    char acpi[10] = {};
    int len = cmdline_option_value("acpi", acpi, sizeof acpi);
    if (len == 3 && strncmp(acpi, "off", 3) == 0)
        return 0;
    if (!active_boot_params)
        return 0;
    bool force_rsdt = len == 4 && strncmp(acpi, "rsdt", 4) == 0;
    return srat_collect_from_rsdp(active_boot_params->acpi_rsdp_addr, force_rsdt);
}
