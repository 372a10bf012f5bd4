/*
 * Keeps the fake firmware's variable list and the names asked of GetVariable, and serves that call
 * over guest memory at the firmware's word width. Tests fill the list with
 * fake_firmware_set_variable. fake_variables_get matches name and vendor GUID, follows the
 * short-buffer protocol and logs every request. fake_variables_reset empties both lists.
 */
#include "uefi_stub/fake/fake_variables.h"

#include <cstring>

#include "hw/hw.h"
#include "uefi_stub/fake/fake_firmware.h"

namespace {

std::vector<fake_variable> g_variables;
std::vector<std::u16string> g_reads;

const u8* at(u64 phys, u64 len) { return static_cast<const u8*>(hw_phys_ptr(phys, len)); }

// UINTN: the firmware's width.
u64 get_word(u64 phys)
{
    u64 v = 0;
    // On 32-bit firmware only the low 4 bytes are read and the upper half stays zero; put_word
    // likewise writes just the UINTN width.
    std::memcpy(&v, at(phys, 8), fake_firmware_state().is64 ? 8 : 4);
    return v;
}
void put_word(u64 phys, u64 v)
{
    std::memcpy(const_cast<u8*>(at(phys, 8)), &v, fake_firmware_state().is64 ? 8 : 4);
}

std::u16string read_name(u64 phys)
{
    std::u16string name;
    for (;; phys += 2) {
        char16_t unit;
        std::memcpy(&unit, at(phys, 2), 2);
        // Stops at the NUL or once 257 units are collected, so an unterminated name ends there.
        if (!unit || name.size() > 256)
            return name;
        name.push_back(unit);
    }
}

}  // namespace

void fake_firmware_set_variable(const fake_variable& v)
{
    // A variable is identified by name plus vendor GUID; a match replaces the whole record,
    // attributes included, in place.
    for (auto& old : g_variables) {
        if (old.name == v.name && std::memcmp(&old.vendor, &v.vendor, 16) == 0) {
            old = v;
            return;
        }
    }
    g_variables.push_back(v);
}

std::vector<std::u16string> fake_firmware_variable_reads() { return g_reads; }

efi_status_t fake_variables_get(const u64* args)
{
    u64 name = args[0], vendor = args[1], attributes = args[2], size_ptr = args[3], data = args[4];
    if (!name || !vendor || !size_ptr)
        return EFI_INVALID_PARAMETER;
    std::u16string wanted = read_name(name);
    // Logged before matching, so reads of absent variables are recorded too.
    g_reads.push_back(wanted);
    for (const auto& v : g_variables) {
        if (v.name != wanted || std::memcmp(&v.vendor, at(vendor, 16), 16) != 0)
            continue;
        // The size check comes before the data check. A null data pointer with a size of 0 gets
        // back the needed size and EFI_BUFFER_TOO_SMALL; for example, offering 0 for a 12-byte
        // variable reports 12.
        if (get_word(size_ptr) < v.data.size()) {
            put_word(size_ptr, v.data.size());
            return EFI_BUFFER_TOO_SMALL;
        }
        if (!data)
            return EFI_INVALID_PARAMETER;
        std::memcpy(const_cast<u8*>(at(data, v.data.size())), v.data.data(), v.data.size());
        put_word(size_ptr, v.data.size());
        // Attributes are returned only when their pointer is non-null.
        if (attributes)
            std::memcpy(const_cast<u8*>(at(attributes, 4)), &v.attributes, 4);
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

void fake_variables_reset()
{
    g_variables.clear();
    g_reads.clear();
}
