/*
 * Builds one SETUP_DATA_PCI_ROM record for each device behind a PCI I/O protocol handle that has
 * an option ROM, and links the records onto the end of the boot_params setup_data chain.
 * efi_save_pci_roms gathers the handles in two steps: it asks for the size, then allocates and
 * fills a buffer. It then finds the chain's tail and calls rom_record for each device. Each record
 * it gets back goes after the previous one. Records stay allocated once linked; the handle buffer
 * is released before the function returns.
 */
#include "uefi_stub/pci_roms.h"

#include "decompressor/string.h"
#include "records/setup_data_walk.h"
#include "uefi_stub/console.h"
#include "uefi_stub/handles.h"
#include "uefi_stub/handover.h"
#include "uefi_stub/phys.h"

namespace {

constexpr u64 ROM_RECORD_HEADER = sizeof(pci_setup_rom);

void print(const char* text) { efi_print_ascii(stub_system_table, text); }

void free_pool(u64 buffer) { efi_bs_call(efi_bs::FreePool, buffer); }

// The record for one device, or 0 when the device has no ROM to hand on or
// a step fails (its record given back).
u64 rom_record(u64 pci)
{
    u64 rom_size = firmware_read_u64(pci, efi_pci_io::RomSize);
    u64 rom_image = firmware_read_slot(pci, efi_pci_io::RomImage);
    // A size of 0 or a null image means the device has no ROM. The upper bound also keeps
    // `rom_size` plus the header within the u32 `len` field.
    if (rom_size == 0 || rom_size > PCI_ROM_MAX_SIZE || rom_image == 0)
        return 0;

    u64 addr = 0;
    if (efi_error(efi_bs_call(efi_bs::AllocatePool, EfiLoaderData, rom_size + ROM_RECORD_HEADER, efi_addr(&addr)))) {
        print("Failed to allocate memory for 'rom'\n");
        return 0;
    }
    auto* rom = phys_at<pci_setup_rom>(addr, ROM_RECORD_HEADER + rom_size);
    // Only the fixed fields are cleared, which includes `reserved`; the ROM part is overwritten in
    // full further down.
    memset(rom, 0, ROM_RECORD_HEADER);
    rom->type = SETUP_DATA_PCI_ROM;
    // `len` counts every byte after the generic setup_data header: the rest of the fixed fields
    // plus the ROM.
    rom->len = (u32)(rom_size + ROM_RECORD_HEADER - sizeof(setup_data));
    rom->next = 0;
    rom->pcilen = rom_size;

    if (efi_error(efi_call_slot(pci, efi_pci_io::PciRead, pci, efi_pci_io::WidthUint16, 0, 1,
                                addr + offsetof(pci_setup_rom, vendor)))) {
        print("Failed to read rom->vendor\n");
        free_pool(addr);
        return 0;
    }
    if (efi_error(efi_call_slot(pci, efi_pci_io::PciRead, pci, efi_pci_io::WidthUint16, 2, 1,
                                addr + offsetof(pci_setup_rom, devid)))) {
        print("Failed to read rom->devid\n");
        free_pool(addr);
        return 0;
    }
    // 32-bit firmware writes the low halves of the zeroed fields.
    if (efi_error(efi_call_slot(pci, efi_pci_io::GetLocation, pci, addr + offsetof(pci_setup_rom, segment),
                                addr + offsetof(pci_setup_rom, bus), addr + offsetof(pci_setup_rom, device),
                                addr + offsetof(pci_setup_rom, function)))) {
        free_pool(addr);
        return 0;
    }
    // The ROM is copied out of the firmware's own buffer, so the record does not depend on that
    // buffer after boot services end.
    memcpy(rom->romdata, phys_at<u8>(rom_image, rom_size), rom_size);
    return addr;
}

}  // namespace

void efi_save_pci_roms(boot_params* bp)
{
    u64 size = 0;
    efi_handle_buffer handles{};
    // When matching handles exist the size query answers EFI_BUFFER_TOO_SMALL; any other error
    // status is caught by the check below.
    efi_status_t status = efi_locate_handle_size(&EFI_PCI_IO_PROTOCOL_GUID, &size);
    if (status == EFI_BUFFER_TOO_SMALL) {
        if (efi_error(efi_handle_buffer_alloc(size, &handles))) {
            print("Failed to allocate memory for 'pci_handle'\n");
            return;
        }
        status = efi_handle_buffer_fill(&EFI_PCI_IO_PROTOCOL_GUID, &handles);
    }
    // A list that cannot be followed to its end gets nothing linked to it:
    // the records would be lost memory.
    u64 last;
    if (efi_error(status) || !setup_data_find_last(bp->hdr.setup_data, &last)) {
        efi_handle_buffer_free(&handles);
        return;
    }

    for (u64 i = 0; i < handles.count; i++) {
        u64 pci;
        if (efi_error(efi_handle_protocol(efi_handle_at(handles, i), &EFI_PCI_IO_PROTOCOL_GUID, &pci)) || !pci)
            continue;
        u64 rom = rom_record(pci);
        if (!rom)
            continue;
        // A `last` of 0 means the chain was empty, so the first record becomes its head.
        if (last)
            phys_at<setup_data>(last)->next = rom;
        else
            bp->hdr.setup_data = rom;
        last = rom;
    }
    efi_handle_buffer_free(&handles);
}
