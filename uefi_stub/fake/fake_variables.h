// The fake firmware's variable store: GetVariable answers from it with the
// firmware's rules for names, vendors, attributes and short buffers.
#pragma once

#include <string>
#include <vector>

#include "records/efi.h"

struct fake_variable {
    std::u16string name;
    efi_guid_t vendor;
    u32 attributes;
    std::vector<u8> data;
};

constexpr u32 FAKE_VARIABLE_NON_VOLATILE = 0x1;
constexpr u32 FAKE_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr u32 FAKE_VARIABLE_RUNTIME_ACCESS = 0x4;

// Adds (or replaces) a variable.
void fake_firmware_set_variable(const fake_variable& v);
// The names GetVariable was asked for, in order.
std::vector<std::u16string> fake_firmware_variable_reads();

// For the fake firmware itself: the service, and a fresh empty store.
efi_status_t fake_variables_get(const u64* args);
void fake_variables_reset();
