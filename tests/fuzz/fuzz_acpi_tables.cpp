// ACPI bytes from firmware: any RSDP, RSDT, XSDT and SRAT contents.  The
// walks must end, read only memory that is there, and report either no
// restriction or at most 2047 non-empty, non-hot-pluggable ranges; the RSDP
// scan must only return addresses it was asked to look at.
#include <cstdlib>
#include <vector>

#include "hw/fake/fake_hw.h"
#include "placement/rsdp.h"
#include "placement/srat.h"

namespace {
// Low, so that table pointers the fuzzer writes can land inside the bytes.
constexpr u64 BASE = 0x1000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size)
{
    if (size < 3)
        return 0;
    u64 rsdp = BASE + (data[0] | (data[1] & 0x0f) << 8);
    bool force_rsdt = data[1] & 0x80;
    std::vector<u8> mem(data + 2, data + size);

    fake_hw_reset();
    fake_hw_state().phys_identity = false;
    fake_hw_state().phys_windows.push_back({BASE, mem.data(), mem.size()});

    int n = srat_collect_from_rsdp(rsdp, force_rsdt);
    if (n < 0 || n > 2047)
        abort();
    for (int i = 0; i < n; i++) {
        if (immovable_regions[i].size == 0)
            abort();
    }

    u64 found = rsdp_scan(BASE, (u32)mem.size());
    if (found && (found < BASE || found >= BASE + mem.size() || (found - BASE) % 16 != 0))
        abort();
    return 0;
}
