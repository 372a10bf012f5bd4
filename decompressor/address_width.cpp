#include "decompressor/address_width.h"

#include "decompressor/console.h"
#include "decompressor/cpu_features.h"

namespace {

constexpr u32 ADDRESS_WIDTH_LEAF = 0x80000008;
constexpr u32 EXT_LEAF_LIMIT = 0x8000ffff;
// Below 32 bits no width is real (the processor could not reach its own
// first 4 GiB), and no page-table entry holds more than 52 address bits.  In
// between, the reported width is the width however narrow: a hypervisor may
// give a guest 33 bits, and a mapping of 8 GiB then faults as surely as one
// of 2^52.
constexpr u32 NARROWEST_WIDTH = 32;
constexpr u32 WIDEST_WIDTH = 52;

}  // namespace

u64 physical_address_limit()
{
    u32 max_ext, eax, ebx, ecx, edx;
    cpuid_query(ADDRESS_WIDTH_LEAF & 0xffff0000, 0, &max_ext, &ebx, &ecx, &edx);
    u32 width = WIDEST_WIDTH;
    if (max_ext >= ADDRESS_WIDTH_LEAF && max_ext <= EXT_LEAF_LIMIT) {
        cpuid_query(ADDRESS_WIDTH_LEAF, 0, &eax, &ebx, &ecx, &edx);
        u32 reported = eax & 0xff;
        if (reported >= NARROWEST_WIDTH && reported <= WIDEST_WIDTH)
            width = reported;
    }
    return 1ull << width;
}

void beyond_address_width_stop(const char* what, u64 address)
{
    console_write(what);
    console_write(" at 0x");
    console_write_hex(address);
    console_write(BEYOND_ADDRESS_WIDTH_TEXT);
    halt_with_message("Stopping.\n");
}
