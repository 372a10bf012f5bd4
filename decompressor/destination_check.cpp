/*
 * Checks the kernel destination that placement chose, in a fixed order, and returns the message of
 * the first failing check, or null, for the caller to halt with.
 */
#include "decompressor/destination_check.h"

namespace {
// Any set low bit means the address is not 2 MiB-aligned: 0x1100000 leaves 0x100000.
constexpr u64 TWO_MIB_MASK = 0x200000 - 1;
}

const char* destination_check(u64 output, u64 virt_addr, u64 heap_addr, u64 needed_size)
{
    if (output & TWO_MIB_MASK)
        return "Destination physical address inappropriately aligned";
    if (virt_addr & TWO_MIB_MASK)
        return "Destination virtual address inappropriately aligned";
    if (heap_addr > DESTINATION_MAX_ADDRESS)
        return "Destination address too large";
    // Written so that a sum past 2^64 cannot wrap into the area.
    if (virt_addr > KERNEL_MAPPING_AREA_SIZE || needed_size > KERNEL_MAPPING_AREA_SIZE - virt_addr)
        return "Destination virtual address is beyond the kernel mapping area";
    return nullptr;
}
