// Shared set-up of the UEFI stub tests: a fresh fake firmware, the serial
// console captured from the fake UART, and memory-map builders.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decompressor/console.h"
#include "decompressor/port_io.h"
#include "hw/fake/fake_hw.h"
#include "uefi_stub/fake/fake_firmware.h"
#include "uefi_stub/options.h"
#include "uefi_stub/paging_depth.h"

constexpr u16 TEST_SERIAL_BASE = 0x3f8;

inline void uefi_test_reset(bool is64 = true)
{
    fake_firmware_reset(is64);
    port_io_use_defaults();
    serial_console_base = TEST_SERIAL_BASE;
    opt_nosoftreserve = 0;
    // The image's bss, which the entries clear.
    opt_no5lvl = 0;
    stub_paging_trampoline = 0;
}

inline fake_firmware& fw() { return fake_firmware_state(); }

// What reached the serial port.
inline std::string serial_text()
{
    std::string s;
    for (const auto& a : fake_hw_state().port_log)
        if (a.op == fake_port_op::out && a.port == TEST_SERIAL_BASE)
            s.push_back((char)a.value);
    return s;
}

inline fake_efi_region conventional(u64 phys, u64 pages, u64 attribute = EFI_MEMORY_WB)
{
    return {EfiConventionalMemory, phys, pages, attribute};
}

// `n` one-page conventional regions with gaps between them: none merges.
inline std::vector<fake_efi_region> separate_regions(unsigned n)
{
    std::vector<fake_efi_region> v;
    for (unsigned i = 0; i < n; i++)
        v.push_back(conventional(0x100000ull * (i + 1), 1));
    return v;
}

class UefiTest : public ::testing::Test {
protected:
    void SetUp() override { uefi_test_reset(); }
    void TearDown() override { EXPECT_EQ(fw().misuse, std::vector<std::string>{}); }
};
