// Firmware drivers of the fake firmware: PCI I/O instances with option
// ROMs, graphics output (GOP and UGA) with console-out handles, and Apple's
// device-properties protocol.  Every record is laid out in the firmware's
// own field order for the width of the fake (fake_firmware.is64), apart
// from the stub's slot tables.
#pragma once

#include <functional>
#include <vector>

#include "uefi_stub/fake/fake_firmware.h"

// ---- PCI I/O ----
struct fake_pci_device {
    u16 vendor = 0x8086, device = 0x100e;
    u64 segment = 0, bus = 0, dev = 3, function = 0;
    std::vector<u8> rom;  // the ROM image; empty = no image
    u64 rom_size = ~0ull;  // RomSize as reported; all ones = rom.size()
    bool null_rom_image = false;
    efi_status_t vendor_read = EFI_SUCCESS, device_read = EFI_SUCCESS, location = EFI_SUCCESS;
};
// Installs one device on a new handle; returns the handle.
u64 fake_firmware_add_pci_device(const fake_pci_device& dev);
// Marks `handle` as a PCI device with a bare PCI I/O instance (no ROM).
void fake_firmware_mark_pci(u64 handle);

// ---- graphics ----
struct fake_gop_mode {
    u32 width = 1024, height = 768;
    u32 pixel_format = 1;
    u32 red_mask = 0, green_mask = 0, blue_mask = 0, reserved_mask = 0;
    u32 pixels_per_scan_line = 1024;
    u64 frame_buffer_base = 0x80000000;
};
// A GOP instance on a new handle, marked as the console-out device when
// asked; returns the handle.  A null mode record when `no_mode`.
u64 fake_firmware_add_gop(const fake_gop_mode& mode, bool console_out = false, bool no_mode = false);

struct fake_uga {
    u32 width = 800, height = 600, depth = 32, refresh = 60;
    bool pci = false;
    efi_status_t get_mode = EFI_SUCCESS;
    // HandleProtocol answers success but hands out a null instance.
    bool null_interface = false;
};
u64 fake_firmware_add_uga(const fake_uga& uga);

// A handle that only carries the console-out marker (a text console).
u64 fake_firmware_add_console_out_handle();

// ---- Apple device properties ----
struct fake_apple_properties {
    u64 version = 0x10000;
    // The blob's size as each get_all_properties call sees it (the last
    // one repeats): a blob that grows between the calls.
    std::vector<u32> sizes = {100};
    // The copy call answers this instead of filling (0: fill as asked).
    efi_status_t copy_status = EFI_SUCCESS;
    // The size the copy call reports on success, when not 0 (a firmware
    // that claims more than the buffer it was given).
    u32 reported_size = 0;
    unsigned calls = 0;
};
// Installs the protocol (LocateProtocol finds it); the fake keeps `props`
// and counts its calls there.
u64 fake_firmware_install_apple_properties(const fake_apple_properties& props);
fake_apple_properties& fake_firmware_apple_properties();
// Byte i of a blob of `size` bytes.
u8 fake_apple_blob_byte(u32 size, u32 i);
