// Set-up shared by the tests of what the stub reads from its boot device:
// a fake firmware with RAM the stub's allocations can be read back from,
// the loaded-image record and the volume.
#pragma once

#include "tests/unit/uefi_test_support.h"

#include <string>
#include <vector>

#include "uefi_stub/fake/fake_volume.h"

constexpr u64 MiB = 1ull << 20;
constexpr u64 LOW_RAM = 0x100000;     // 8 MiB from 1 MiB
constexpr u64 LOW_RAM_PAGES = 8 * MiB / EFI_PAGE_SIZE;
constexpr u64 HIGH_RAM = 0x100000000;  // 8 MiB from 4 GiB

inline fake_volume& vol() { return fake_volume_state(); }

inline std::string bytes_at(u64 phys, u64 len)
{
    auto* p = static_cast<const char*>(hw_phys_ptr(phys, len));
    return std::string(p, len);
}

inline std::vector<u8> bytes_of(const std::string& s) { return std::vector<u8>(s.begin(), s.end()); }

// A recognisable file body: byte i is a function of the seed and i.
inline std::vector<u8> pattern(u64 size, u8 seed)
{
    std::vector<u8> v(size);
    for (u64 i = 0; i < size; i++)
        v[i] = (u8)(seed + i * 7 + (i >> 8));
    return v;
}

class BootDeviceTest : public UefiTest {
protected:
    void SetUp() override
    {
        UefiTest::SetUp();
        file_read_chunk_size = FILE_READ_CHUNK_DEFAULT;
        fake_firmware_add_ram(LOW_RAM, LOW_RAM_PAGES);
    }
    void install(const std::u16string& options, const std::vector<u8>& image = {})
    {
        fake_volume_install(fake_load_options(options), image);
    }
    void TearDown() override
    {
        EXPECT_TRUE(vol().open_handles.empty()) << "file handles left open";
        UefiTest::TearDown();
    }
};
