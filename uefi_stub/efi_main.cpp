#include "uefi_stub/efi_main.h"

#include "confidential/sev/sev.h"
#include "decompressor/active_boot_params.h"
#include "decompressor/payload_format.h"
#include "decompressor/port_io.h"
#include "decompressor/unpack.h"
#include "placement/entropy.h"
#include "placement/firmware_info.h"
#include "uefi_stub/alloc.h"
#include "uefi_stub/console.h"
#include "uefi_stub/firmware_vendor.h"
#include "uefi_stub/handover.h"
#include "uefi_stub/input_reach.h"
#include "uefi_stub/memory_map.h"
#include "uefi_stub/options.h"
#include "uefi_stub/phys.h"
#include "uefi_stub/rng.h"
#include "uefi_stub/unprotect.h"

u64 stub_dxe_services;
u64 stub_memattr_protocol;

namespace {

constexpr efi_guid_t DXE_SERVICES_TABLE_GUID =
    efi_guid(0x05ad34ba, 0x6f02, 0x4214, 0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9);
constexpr efi_guid_t EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID =
    efi_guid(0xf4560cf6, 0x40ec, 0x4b4a, 0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89);

// The kernel's virtual offsets span 1 GiB less its lowest 16 MiB.
constexpr u64 KERNEL_VIRT_SPAN = 0x3f000000;
// UEFI 2.0: the newest revision the vendor rule applies to.
constexpr u32 EFI_REVISION_2_0 = 0x20000;

void print(const char* text) { efi_print_ascii(stub_system_table, text); }

[[noreturn]] void fail(u64 image_handle, efi_status_t status)
{
    print("efi_main() failed!\n");
    firmware_exit(image_handle, status);
}

// The DXE services table, unless its signature says it is something else.
u64 find_dxe_services(u64 system_table)
{
    u64 dxe = efi_find_config_table(system_table, &DXE_SERVICES_TABLE_GUID);
    if (dxe && phys_read_u64(dxe) != efi_dxe::SIGNATURE) {
        print("Ignoring DXE services table: invalid signature\n");
        return 0;
    }
    return dxe;
}

u64 find_memory_attribute_protocol()
{
    // 32-bit firmware writes only the low half; no instance leaves it 0.
    u64 protocol = 0;
    efi_bs_call(efi_bs::LocateProtocol, efi_addr(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID), 0, efi_addr(&protocol));
    return protocol;
}

}  // namespace

u64 efi_kernel_virt_address(u64 seed, u64 mem_size)
{
    u64 span = KERNEL_VIRT_SPAN - mem_size;
    u64 offset = (span * (seed >> 32)) >> 32;
    return (KERNEL_PHYS_START + offset) & ~(KERNEL_SEGMENT_ALIGN - 1);
}

bool efi_firmware_needs_lowest_slot(u64 system_table)
{
    return firmware_read_u32(system_table, efi_st::Revision) <= EFI_REVISION_2_0 &&
           efi_firmware_vendor_is(system_table, u"American Megatrends");
}

void efi_main(firmware_config* config, boot_params* bp)
{
    // The entry has cleared the bss: nothing of the stub's state is set.
    active_boot_params = bp;
    port_io_use_defaults();
    efi_adopt_firmware_config(config);
    u64 image_handle = config->image_handle;
    u64 st = stub_system_table;

    if (snp_unsupported_status_bits(sev_status_read())) {
        print("Unsupported SEV-SNP features detected\n");
        firmware_exit(image_handle, EFI_UNSUPPORTED);
    }

    // Before anything reads them, and before anything is allocated: a loader's
    // line or record the processor cannot address would fault in the middle.
    efi_status_t status = efi_refuse_unreachable_input(bp);
    if (efi_error(status))
        fail(image_handle, status);

    stub_dxe_services = find_dxe_services(st);
    stub_memattr_protocol = find_memory_attribute_protocol();

    status = efi_setup_5level_paging();
    if (efi_error(status)) {
        print("efi_setup_5level_paging() failed!\n");
        fail(image_handle, status);
    }

    efi_scan_options(boot_params_cmd_line_ptr(bp));

    // Placement: the seed's high half picks the virtual address, its low
    // half the physical slot.
    u64 alloc_size = kernel_needed_size(payload_unpacked_size, kernel_mem_size);
    u64 seed = 0;
    u64 virt_addr = KERNEL_PHYS_START;
    if (!nokaslr_requested()) {
        efi_rng_read(st, sizeof(seed), &seed);
        seed ^= kaslr_get_random_long();
        virt_addr = efi_kernel_virt_address(seed, kernel_mem_size);
        if (efi_firmware_needs_lowest_slot(st))
            seed &= ~0xffffffffull;
        bp->hdr.loadflags |= LOADFLAG_KASLR;
    }

    u64 output = 0;
    status = efi_alloc_random_slot(st, alloc_size, KERNEL_SEGMENT_ALIGN, &output, (u32)seed, EfiLoaderCode,
                                   KERNEL_PHYS_START, ~0ull);
    if (efi_error(status)) {
        print("Failed to decompress kernel\n");
        fail(image_handle, status);
    }

    // From here on a failed boot gives the kernel buffer back: a boot
    // manager that goes on to its next option should not lose the memory.
    s64 entry_offset = unpack_kernel_image(output, virt_addr, decompress_error_report);
    if (entry_offset == -1)
        status = EFI_LOAD_ERROR;
    else
        status = efi_unprotect_range(output, kernel_mem_size);
    if (efi_error(status)) {
        efi_free_allocation(st, alloc_size, output);
        print("Failed to decompress kernel\n");
        fail(image_handle, status);
    }

    if (bp->secure_boot == efi_secureboot_mode_unset)
        bp->secure_boot = (u8)efi_read_secure_boot_state(st);
    efi_install_rng_seed(st);
    efi_save_tpm_event_log(st);
    efi_probe_graphics(&bp->screen_info);
    efi_save_pci_roms(bp);
    efi_save_apple_properties(bp);

    status = exit_boot(bp, image_handle, config->is64);
    if (efi_error(status)) {
        efi_free_allocation(st, alloc_size, output);
        print("exit_boot() failed!\n");
        fail(image_handle, status);
    }

    sev_guest_setup(bp);
    efi_switch_paging_depth();
    efi_enter_kernel(output + (u64)entry_offset, bp);
}
