#include "decompressor/string.h"
#include "placement/firmware_info.h"
#include "records/setup_data_walk.h"
#include "uefi_stub/console.h"
#include "uefi_stub/firmware_vendor.h"
#include "uefi_stub/handover.h"
#include "uefi_stub/pci_roms.h"
#include "uefi_stub/phys.h"

namespace {

constexpr efi_guid_t APPLE_PROPERTIES_PROTOCOL_GUID =
    efi_guid(0x91bd12fe, 0xf6c3, 0x44fb, 0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0);

constexpr u64 HEADER = sizeof(setup_data);

void print(const char* text) { efi_print_ascii(stub_system_table, text); }

u64 get_all_properties(u64 props, u64 buffer, u32* size)
{
    return efi_call_slot(props, apple_properties::GetAllProperties, props, buffer, efi_addr(size));
}

}  // namespace

void efi_save_apple_properties(boot_params* bp)
{
    if (!efi_firmware_vendor_is(stub_system_table, u"Apple"))
        return;
    // 32-bit firmware writes only the low half.
    u64 props = 0;
    if (efi_error(efi_bs_call(efi_bs::LocateProtocol, efi_addr(&APPLE_PROPERTIES_PROTOCOL_GUID), 0,
                              efi_addr(&props))) ||
        !props)
        return;
    if (firmware_read_slot(props, apple_properties::Version) != apple_properties::SUPPORTED_VERSION) {
        print("Unsupported properties proto version\n");
        return;
    }

    u32 size = 0;
    get_all_properties(props, 0, &size);
    if (size == 0)
        return;

    // The blob may grow between the query and the copy; each answer of
    // "too small" brings a new size, but not for ever.
    u64 record = 0;
    u64 capacity = 0;
    for (unsigned fetch = 0;; fetch++) {
        if (fetch == apple_properties::MAX_FETCHES) {
            efi_bs_call(efi_bs::FreePool, record);
            return;
        }
        if (record)
            efi_bs_call(efi_bs::FreePool, record);
        record = 0;
        // In 64 bits: a size near 4 GiB must not wrap the allocation, nor
        // reach 32-bit firmware cut short.
        capacity = size;
        if (!firmware_word_fits(capacity + HEADER) ||
            efi_error(efi_bs_call(efi_bs::AllocatePool, EfiLoaderData, capacity + HEADER, efi_addr(&record)))) {
            print("Failed to allocate memory for 'properties'\n");
            return;
        }
        if (get_all_properties(props, record + HEADER, &size) != EFI_BUFFER_TOO_SMALL)
            break;
    }

    u64 last;
    if (!setup_data_find_last(bp->hdr.setup_data, &last)) {
        efi_bs_call(efi_bs::FreePool, record);
        return;
    }
    auto* rec = phys_at<setup_data>(record, HEADER);
    rec->type = SETUP_DATA_APPLE_PROPERTIES;
    rec->next = 0;
    // Firmware that reports more than it was given room for is not
    // believed: the record never claims bytes past its allocation.
    rec->len = size < capacity ? size : (u32)capacity;
    if (last)
        phys_at<setup_data>(last)->next = record;
    else
        bp->hdr.setup_data = record;
}
