// Device data the firmware holds, copied into setup_data records for the
// kernel: PCI option ROMs and Apple's device properties.
#pragma once

#include "placement/firmware_info.h"
#include "records/boot_params.h"
#include "records/efi.h"
#include "uefi_stub/firmware.h"

// One SETUP_DATA_PCI_ROM record; the kernel reads this layout.
struct BOOT_PACKED pci_setup_rom {
    u64 next;  // the setup_data header
    u32 type;
    u32 len;
    u16 vendor;
    u16 devid;
    u32 reserved;
    u64 pcilen;
    u64 segment;
    u64 bus;
    u64 device;
    u64 function;
    u8 romdata[];
};
static_assert(sizeof(pci_setup_rom) == 0x40);
static_assert(offsetof(pci_setup_rom, type) == offsetof(setup_data, type));
static_assert(offsetof(pci_setup_rom, len) == offsetof(setup_data, len));
static_assert(offsetof(pci_setup_rom, vendor) == 0x10);
static_assert(offsetof(pci_setup_rom, devid) == 0x12);
static_assert(offsetof(pci_setup_rom, pcilen) == 0x18);
static_assert(offsetof(pci_setup_rom, segment) == 0x20);
static_assert(offsetof(pci_setup_rom, bus) == 0x28);
static_assert(offsetof(pci_setup_rom, device) == 0x30);
static_assert(offsetof(pci_setup_rom, function) == 0x38);
static_assert(offsetof(pci_setup_rom, romdata) == 0x40);

constexpr efi_guid_t EFI_PCI_IO_PROTOCOL_GUID =
    efi_guid(0x4cf5b200, 0x68b8, 0x4ca5, 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a);

// Larger images are not handed on: the kernel takes nothing bigger.
constexpr u64 PCI_ROM_MAX_SIZE = 0x1000000;

namespace efi_pci_io {  // EFI_PCI_IO_PROTOCOL
constexpr firmware_slot PciRead{0x30, 0x18};
constexpr firmware_slot GetLocation{0x70, 0x38};
constexpr firmware_slot RomSize{0x90, 0x48};   // u64 in both widths
constexpr firmware_slot RomImage{0x98, 0x50};  // pointer
constexpr u32 WidthUint16 = 1;
}  // namespace efi_pci_io

namespace apple_properties {  // apple_properties_interface
constexpr firmware_slot Version{0x00, 0x00};  // u64 / u32
constexpr firmware_slot GetAllProperties{0x20, 0x10};
constexpr u64 SUPPORTED_VERSION = 0x10000;
// Firmware that keeps answering "too small" is not asked for ever.
constexpr unsigned MAX_FETCHES = 16;
}  // namespace apple_properties
