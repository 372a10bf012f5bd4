// Memory that is not hot-pluggable, from the ACPI SRAT: when the SRAT names
// such ranges, the kernel is placed only inside them.
#pragma once

#include "placement/mem_region.h"

constexpr unsigned IMMOVABLE_REGIONS_MAX = 2048;

extern mem_region immovable_regions[IMMOVABLE_REGIONS_MAX];

// Walks RSDP -> XSDT or RSDT (the RSDT when force_rsdt, or when the RSDP
// names no XSDT) -> SRAT and fills immovable_regions with its memory ranges
// that are not hot-pluggable.  Returns their number; 0 means no restriction
// (no table, a malformed one, or 2048 and more ranges).
int srat_collect_from_rsdp(u64 rsdp_addr, bool force_rsdt);

// The same for the RSDP in boot_params, honouring "acpi=off" and
// "acpi=rsdt" on the command line.
int srat_collect_nonhotplug();
