/*
 * Builds the boot_params block for a start through the PE entry, where the firmware hands over
 * only the image handle and the system table. It reads the loaded-image protocol and claims 16 KiB
 * of low memory. It copies the image's header sector into that block, sets the loader fields, and
 * turns the load options into the command line. It then loads the files that the line's "initrd="
 * entries name. On any failure it gives back what it has claimed so far, newest first, and leaves
 * through firmware_exit, so it only ever returns a finished block.
 */
#include "uefi_stub/boot_params_build.h"

#include "decompressor/string.h"
#include "records/boot_params.h"
#include "uefi_stub/alloc.h"
#include "uefi_stub/console.h"
#include "uefi_stub/initrd.h"
#include "uefi_stub/load_options.h"
#include "uefi_stub/loaded_image.h"
#include "uefi_stub/options.h"
#include "uefi_stub/phys.h"

namespace {

// The image's second sector: its setup header and the first setup-code
// bytes behind it.  Only the header means anything; the counts that govern
// the areas the rest lands in stay 0.
constexpr u64 HEADER_SECTOR = 0x200;
constexpr u64 HEADER_SECTOR_SIZE = 0x200;

constexpr u16 ROOT_FLAGS_READ_ONLY = 1;
constexpr u16 VID_MODE_NORMAL = 0xffff;
constexpr u8 LOADER_TYPE_EFI_STUB = 0x21;

constexpr u64 LOWEST_BOOT_PARAMS = 8;  // anything but page 0

}  // namespace

u64 build_boot_params(firmware_config* config)
{
    efi_adopt_firmware_config(config);
    u64 image_handle = config->image_handle;
    u64 st = stub_system_table;

    u64 loaded_image = 0;
    efi_status_t status = efi_bs_call(efi_bs::HandleProtocol, image_handle,
                                      efi_addr(&EFI_LOADED_IMAGE_PROTOCOL_GUID), efi_addr(&loaded_image));
    if (efi_error(status)) {
        efi_print_ascii(st, "Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        firmware_exit(image_handle, status);
    }

    u64 bp_addr = 0;
    // Alignment 1 counts as 4096 and the minimum is 8, so the lowest fitting slot starts at 4096
    // at the earliest. Page 0 is never used, and the block stays as low as the map allows.
    status = efi_alloc_lowest_above(st, BOOT_PARAMS_ALLOC_SIZE, 1, &bp_addr, LOWEST_BOOT_PARAMS);
    if (efi_error(status)) {
        efi_print_ascii(st, "Failed to allocate lowmem for boot params\n");
        firmware_exit(image_handle, status);
    }
    u8* block = phys_at<u8>(bp_addr, BOOT_PARAMS_ALLOC_SIZE);
    // Only the header sector is copied in afterwards, so every other field (the ext_* halves,
    // screen info and the rest) must start at 0 unless it is set below.
    memset(block, 0, BOOT_PARAMS_ALLOC_SIZE);
    u64 image_base = firmware_read_slot(loaded_image, efi_loaded_image::ImageBase);
    // The sector lands at the same offset in the block as in the image, so each header byte keeps
    // its position within boot_params.
    memcpy(block + HEADER_SECTOR, phys_at<u8>(image_base + HEADER_SECTOR, HEADER_SECTOR_SIZE), HEADER_SECTOR_SIZE);

    auto* bp = reinterpret_cast<boot_params*>(block);
    bp->hdr.root_flags = ROOT_FLAGS_READ_ONLY;
    bp->hdr.vid_mode = VID_MODE_NORMAL;
    bp->hdr.boot_flag = BOOT_FLAG_SIGNATURE;
    bp->hdr.type_of_loader = LOADER_TYPE_EFI_STUB;

    s32 cmdline_size = 0;
    u64 cmdline = efi_load_options_to_utf8(st, loaded_image, &cmdline_size);
    // At this point only the block has been claimed, so it is the only thing given back.
    if (!cmdline) {
        efi_free_allocation(st, BOOT_PARAMS_ALLOC_SIZE, bp_addr);
        firmware_exit(image_handle, EFI_INVALID_PARAMETER);
    }
    // The line's 64-bit address is split in two: for example, 0x123456000 leaves 0x23456000 in
    // cmd_line_ptr and 0x1 in ext_cmd_line_ptr.
    bp->hdr.cmd_line_ptr = (u32)cmdline;
    bp->ext_cmd_line_ptr = (u32)(cmdline >> 32);
    // These three fields lie inside the copied sector and may hold the image's bytes, so the
    // earlier memset does not cover them.
    bp->hdr.ramdisk_image = 0;
    bp->hdr.ramdisk_size = 0;
    bp->hdr.setup_data = 0;

    // The scan sets what the file loading reads: the read chunk and which
    // memory the allocators may take.
    status = efi_scan_options(cmdline);
    u64 initrd_addr = 0, initrd_size = 0;
    if (!efi_error(status)) {
        // The first try keeps the initrd below the header's initrd_addr_max. Only if that fails
        // and the kernel sets XLOADFLAG_ABOVE_4G is the load retried with no upper limit.
        status = efi_load_option_files(st, loaded_image, bp->hdr.cmd_line_ptr, "initrd=", bp->hdr.initrd_addr_max,
                                       &initrd_addr, &initrd_size);
        if (efi_error(status) && (bp->hdr.xloadflags & XLOADFLAG_ABOVE_4G)) {
            efi_print_ascii(st, "Trying to load files to higher address\n");
            status = efi_load_option_files(st, loaded_image, bp->hdr.cmd_line_ptr, "initrd=", ~0ull, &initrd_addr,
                                           &initrd_size);
        }
    }
    if (efi_error(status)) {
        // The command line is given back at the address read back from the block, then the block
        // itself, the reverse of the order in which they were claimed.
        efi_free_allocation(st, (u64)cmdline_size, boot_params_cmd_line_ptr(bp));
        efi_free_allocation(st, BOOT_PARAMS_ALLOC_SIZE, bp_addr);
        firmware_exit(image_handle, status);
    }
    // Address and size are split like the command line: low halves in the header, high halves in
    // the ext_ fields.
    bp->hdr.ramdisk_image = (u32)initrd_addr;
    bp->ext_ramdisk_image = (u32)(initrd_addr >> 32);
    bp->hdr.ramdisk_size = (u32)initrd_size;
    bp->ext_ramdisk_size = (u32)(initrd_size >> 32);
    return bp_addr;
}
