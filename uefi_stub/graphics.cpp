/*
 * Describes the firmware's framebuffer in screen_info. efi_probe_graphics clears it, tries the
 * Graphics Output Protocol through efi_probe_gop, and falls back to UGA Draw when that does not
 * succeed. Both probes fetch handles with the size query, pool allocation and fill from handles.h,
 * ask each handle for its protocol instance, and free the buffer on every path they return by. GOP
 * modes are read field by field into gop_mode_values and checked by gop_mode_describable before
 * gop_mode_to_screen_info writes them.
 */
#include "uefi_stub/graphics.h"

#include "decompressor/string.h"
#include "placement/firmware_info.h"
#include "uefi_stub/gop_mode.h"
#include "uefi_stub/handles.h"
#include "uefi_stub/handover.h"
#include "uefi_stub/pci_roms.h"
#include "uefi_stub/phys.h"

namespace {

constexpr efi_guid_t EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID =
    efi_guid(0x9042a9de, 0x23dc, 0x4a38, 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a);
constexpr efi_guid_t EFI_UGA_DRAW_PROTOCOL_GUID =
    efi_guid(0x982c298b, 0xf4fa, 0x41cb, 0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39);
constexpr efi_guid_t EFI_CONSOLE_OUT_DEVICE_GUID =
    efi_guid(0xd3b36f2c, 0xd551, 0x11d4, 0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);

// False when the instance has no mode record to read.
bool read_mode(u64 gop, gop_mode_values* out)
{
    u64 mode = firmware_read_slot(gop, efi_gop::Mode);
    if (!mode)
        return false;
    u64 info = firmware_read_slot(mode, efi_gop::ModeInfo);
    if (!info)
        return false;
    // The information record has the same layout in both firmware widths, so its fields are read
    // at fixed offsets rather than through width-dependent slots.
    const u8* p = phys_at<u8>(info, efi_gop::INFO_SIZE);
    auto field = [p](u64 off) {
        u32 v;
        memcpy(&v, p + off, sizeof v);
        return v;
    };
    gop_mode_values& m = *out;
    m.width = field(efi_gop::INFO_HORIZONTAL);
    m.height = field(efi_gop::INFO_VERTICAL);
    m.pixel_format = field(efi_gop::INFO_PIXEL_FORMAT);
    m.red_mask = field(efi_gop::INFO_RED_MASK);
    m.green_mask = field(efi_gop::INFO_GREEN_MASK);
    m.blue_mask = field(efi_gop::INFO_BLUE_MASK);
    m.reserved_mask = field(efi_gop::INFO_RESERVED_MASK);
    m.pixels_per_scan_line = field(efi_gop::INFO_PIXELS_PER_SCAN_LINE);
    // FrameBufferBase is 64 bits wide in both layouts, so it is read whole rather than as a
    // pointer slot.
    m.frame_buffer_base = firmware_read_u64(mode, efi_gop::FrameBufferBase);
    return true;
}

// UGA: the first instance that answers, unless a later one is a PCI
// device, which wins.  Writes nothing when no instance gives a size.
void probe_uga(screen_info* si)
{
    u64 size = 0;
    // Only EFI_BUFFER_TOO_SMALL means there are UGA handles; any other answer leaves si untouched.
    if (efi_locate_handle_size(&EFI_UGA_DRAW_PROTOCOL_GUID, &size) != EFI_BUFFER_TOO_SMALL)
        return;
    efi_handle_buffer handles;
    if (efi_error(efi_handle_buffer_alloc(size, &handles)))
        return;
    if (efi_error(efi_handle_buffer_fill(&EFI_UGA_DRAW_PROTOCOL_GUID, &handles))) {
        efi_handle_buffer_free(&handles);
        return;
    }

    u32 width = 0, height = 0;
    bool first_taken = false;
    for (u64 i = 0; i < handles.count; i++) {
        u64 handle = efi_handle_at(handles, i);
        u64 uga, pci;
        // Success with no instance is no instance: its members would be
        // read from address 0.
        if (efi_error(efi_handle_protocol(handle, &EFI_UGA_DRAW_PROTOCOL_GUID, &uga)) || !uga)
            continue;
        bool is_pci = !efi_error(efi_handle_protocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &pci));
        u32 w = 0, h = 0, depth = 0, refresh = 0;
        if (efi_error(efi_call_slot(uga, efi_uga::GetMode, uga, efi_addr(&w), efi_addr(&h), efi_addr(&depth),
                                    efi_addr(&refresh))))
            continue;
        // The 16-bit fields cannot hold a larger mode.
        if (w > 0xffff || h > 0xffff)
            continue;
        // Example: X (800x600), then Y (1024x768), then PCI instance Z (640x480) give X's size,
        // keep it over Y, then take Z's and stop.
        if (!first_taken || is_pci) {
            width = w;
            height = h;
            if (is_pci)
                break;
            first_taken = true;
        }
    }
    // All-zero means no instance answered with a usable size, and si keeps what it held.
    if (width || height)
        uga_mode_to_screen_info(width, height, si);
    efi_handle_buffer_free(&handles);
}

}  // namespace

efi_status_t efi_probe_gop(u64 /*unused*/, screen_info* si, const efi_guid_t* protocol, u64 size)
{
    efi_handle_buffer handles;
    efi_status_t status = efi_handle_buffer_alloc(size, &handles);
    if (efi_error(status))
        return status;
    status = efi_handle_buffer_fill(protocol, &handles);
    if (efi_error(status)) {
        efi_handle_buffer_free(&handles);
        return status;
    }

    bool chosen = false;
    gop_mode_values mode{};
    for (u64 i = 0; i < handles.count; i++) {
        u64 handle = efi_handle_at(handles, i);
        u64 gop, console;
        if (efi_error(efi_handle_protocol(handle, protocol, &gop)) || !gop)
            continue;
        // Only the status counts, because the console-out marker succeeds with a null interface.
        bool console_out = !efi_error(efi_handle_protocol(handle, &EFI_CONSOLE_OUT_DEVICE_GUID, &console));
        // Once an instance is chosen, only a console-out one can replace it. For example, A
        // usable, B plain, and C console-out and usable gives A, skips B, then takes C and stops;
        // an unusable C leaves A.
        if (chosen && !console_out)
            continue;
        gop_mode_values m;
        // No framebuffer, or one the kernel could not be told about.
        if (!read_mode(gop, &m) || !gop_mode_describable(m))
            continue;
        chosen = true;
        mode = m;
        if (console_out)
            break;
    }
    if (!chosen) {
        efi_handle_buffer_free(&handles);
        return EFI_NOT_FOUND;
    }
    gop_mode_to_screen_info(mode, si);
    efi_handle_buffer_free(&handles);
    return EFI_SUCCESS;
}

efi_status_t efi_probe_graphics(screen_info* si)
{
    // A loader may have described a screen that is not there any more.
    memset(si, 0, sizeof(*si));
    u64 size = 0;
    efi_status_t status = efi_locate_handle_size(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &size);
    // GOP is probed only when handles exist; otherwise the size query's status stands and UGA is
    // tried.
    if (status == EFI_BUFFER_TOO_SMALL)
        status = efi_probe_gop(0, si, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
    if (status == EFI_SUCCESS)
        return status;
    // The GOP status is returned even when UGA filled si.
    probe_uga(si);
    return status;
}
