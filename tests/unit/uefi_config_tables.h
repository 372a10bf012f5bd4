// Reads back the fake firmware's configuration table: what the stub
// installed there for the kernel.
#pragma once

#include <cstring>
#include <vector>

#include "uefi_stub/fake/fake_firmware.h"

// The table addresses listed under `guid`, in table order.
inline std::vector<u64> config_tables_under(const efi_guid_t& guid)
{
    auto& f = fake_firmware_state();
    u64 word = f.is64 ? 8 : 4;
    std::vector<u64> out;
    for (unsigned i = 0; i < f.config_table_count; i++) {
        u64 entry = f.config_tables + i * (16 + word);
        if (std::memcmp(fake_firmware_mem(entry, 16), &guid, 16) != 0)
            continue;
        u64 table = 0;
        std::memcpy(&table, fake_firmware_mem(entry + 16, word), word);
        out.push_back(table);
    }
    return out;
}
