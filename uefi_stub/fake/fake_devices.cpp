#include "uefi_stub/fake/fake_devices.h"

#include <array>
#include <cstring>

#include "hw/hw.h"

namespace {

// GUIDs as the firmware's own lists (independent of the stub's).
const efi_guid_t PCI_IO_GUID{{0x00, 0xb2, 0xf5, 0x4c, 0xb8, 0x68, 0xa5, 0x4c, 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
const efi_guid_t GOP_GUID{{0xde, 0xa9, 0x42, 0x90, 0xdc, 0x23, 0x38, 0x4a, 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
const efi_guid_t UGA_GUID{{0x8b, 0x29, 0x2c, 0x98, 0xfa, 0xf4, 0xcb, 0x41, 0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39}};
const efi_guid_t CONSOLE_OUT_GUID{{0x2c, 0x6f, 0xb3, 0xd3, 0x51, 0xd5, 0xd4, 0x11, 0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
const efi_guid_t APPLE_PROPERTIES_GUID{{0xfe, 0x12, 0xbd, 0x91, 0xc3, 0xf6, 0xfb, 0x44, 0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0}};

fake_apple_properties g_apple;
u64 g_next_handle = 0;

bool wide() { return fake_firmware_state().is64; }

u64 word() { return wide() ? 8 : 4; }

void put_u64(u64 phys, u64 v) { std::memcpy(fake_firmware_mem(phys, 8), &v, 8); }
void put_u32(u64 phys, u32 v) { std::memcpy(fake_firmware_mem(phys, 4), &v, 4); }
void put_word(u64 phys, u64 v)
{
    if (wide())
        put_u64(phys, v);
    else
        put_u32(phys, (u32)v);
}
// Writes to stub memory go through the hardware layer: the stub's buffers
// may lie in any window.
void write_u32(u64 phys, u32 v) { std::memcpy(hw_phys_ptr_rw(phys, 4), &v, 4); }
void write_u16(u64 phys, u16 v) { std::memcpy(hw_phys_ptr_rw(phys, 2), &v, 2); }
void write_word(u64 phys, u64 v) { std::memcpy(hw_phys_ptr_rw(phys, word()), &v, word()); }

// A protocol member that answers through four pointers: EFI_INVALID_PARAMETER
// when called on another instance, else the scripted `status`, and on
// success the four values, each written with `write`.
u64 four_answer_member(u64 instance, efi_status_t status, const std::array<u64, 4>& values,
                       void (*write)(u64 phys, u64 v))
{
    return fake_firmware_add_function([instance, status, values, write](const u64* a) {
        if (a[0] != instance)
            return EFI_INVALID_PARAMETER;
        if (efi_error(status))
            return status;
        for (unsigned i = 0; i < 4; i++)
            write(a[1 + i], values[i]);
        return EFI_SUCCESS;
    }, fake_firmware_cut(0));
}

u64 new_handle()
{
    // Far from the image handle, fresh after every reset of the fake.
    if (fake_firmware_state().protocols.empty())
        g_next_handle = 0;
    return 0x4a000000 + 0x100 * ++g_next_handle;
}

// A protocol record of `words` pointer-sized slots, all pointing at a
// function that does not exist (so a wrong slot is seen).
u64 record_of(unsigned words, u64 extra = 0)
{
    u64 rec = fake_firmware_alloc_record(words * 8 + extra);
    for (unsigned i = 0; i < words; i++)
        put_word(rec + i * word(), FAKE_FIRMWARE_FUNCTION_BASE + 0x600 + i);
    return rec;
}

// EFI_PCI_IO_PROTOCOL: PollMem, PollIo, Mem.Read, Mem.Write, Io.Read,
// Io.Write, Pci.Read, Pci.Write, CopyMem, Map, Unmap, AllocateBuffer,
// FreeBuffer, Flush, GetLocation, Attributes, GetBarAttributes,
// SetBarAttributes, then RomSize (u64) and RomImage.
enum pci_io_index : unsigned { PCI_PciRead = 6, PCI_GetLocation = 14, PCI_RomSize = 18, PCI_count = 18 };

}  // namespace

u64 fake_firmware_add_pci_device(const fake_pci_device& d)
{
    u64 handle = new_handle();
    u64 pci = record_of(PCI_count, 16);
    u64 rom_size_at = pci + PCI_RomSize * word();
    u64 rom_image_at = rom_size_at + 8;
    u64 rom_size = d.rom_size == ~0ull ? d.rom.size() : d.rom_size;
    put_u64(rom_size_at, rom_size);
    u64 image = 0;
    if (!d.rom.empty() && !d.null_rom_image) {
        image = fake_firmware_alloc_record(d.rom.size());
        std::memcpy(fake_firmware_mem(image, d.rom.size()), d.rom.data(), d.rom.size());
    }
    put_word(rom_image_at, image);

    fake_pci_device dev = d;
    put_word(pci + PCI_PciRead * word(), fake_firmware_add_function([pci, dev](const u64* a) {
        if (a[0] != pci)
            return EFI_INVALID_PARAMETER;
        constexpr u64 WIDTH_UINT16 = 1;
        if (a[1] != WIDTH_UINT16 || a[3] != 1 || (a[2] != 0 && a[2] != 2))
            return EFI_UNSUPPORTED;
        efi_status_t status = a[2] == 0 ? dev.vendor_read : dev.device_read;
        if (efi_error(status))
            return status;
        write_u16(a[4], a[2] == 0 ? dev.vendor : dev.device);
        return EFI_SUCCESS;
    }, fake_firmware_cut(0, 1, 2, 3)));
    put_word(pci + PCI_GetLocation * word(),
             four_answer_member(pci, dev.location, {dev.segment, dev.bus, dev.dev, dev.function}, write_word));
    fake_firmware_install_protocol(handle, PCI_IO_GUID, pci);
    return handle;
}

void fake_firmware_mark_pci(u64 handle)
{
    fake_firmware_install_protocol(handle, PCI_IO_GUID, record_of(PCI_count, 16));
}

u64 fake_firmware_add_gop(const fake_gop_mode& m, bool console_out, bool no_mode)
{
    u64 handle = new_handle();
    // QueryMode, SetMode, Blt, Mode.
    u64 gop = record_of(4);
    if (!no_mode) {
        // EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE: MaxMode, Mode (u32 each), Info,
        // SizeOfInfo, FrameBufferBase (u64, 8-aligned), FrameBufferSize.
        u64 mode = fake_firmware_alloc_record(0x28);
        u64 info = fake_firmware_alloc_record(0x24);
        u32 fields[9] = {0, m.width, m.height, m.pixel_format, m.red_mask, m.green_mask, m.blue_mask,
                         m.reserved_mask, m.pixels_per_scan_line};
        std::memcpy(fake_firmware_mem(info, sizeof fields), fields, sizeof fields);
        put_u32(mode, 1);
        put_word(mode + 8, info);
        put_word(mode + 8 + word(), 0x24);
        u64 base_at = wide() ? 0x18 : 0x10;
        put_u64(mode + base_at, m.frame_buffer_base);
        put_word(mode + base_at + 8, (u64)m.pixels_per_scan_line * m.height * 4);
        put_word(gop + 3 * word(), mode);
    } else {
        put_word(gop + 3 * word(), 0);
    }
    fake_firmware_install_protocol(handle, GOP_GUID, gop);
    if (console_out)
        fake_firmware_install_protocol(handle, CONSOLE_OUT_GUID, 0);
    return handle;
}

u64 fake_firmware_add_uga(const fake_uga& u)
{
    u64 handle = new_handle();
    // GetMode, SetMode, Blt.
    u64 uga = record_of(3);
    put_word(uga, four_answer_member(uga, u.get_mode, {u.width, u.height, u.depth, u.refresh},
                                     [](u64 phys, u64 v) { write_u32(phys, (u32)v); }));
    fake_firmware_install_protocol(handle, UGA_GUID, u.null_interface ? 0 : uga);
    if (u.pci)
        fake_firmware_mark_pci(handle);
    return handle;
}

u64 fake_firmware_add_console_out_handle()
{
    u64 handle = new_handle();
    fake_firmware_install_protocol(handle, CONSOLE_OUT_GUID, 0);
    return handle;
}

u8 fake_apple_blob_byte(u32 size, u32 i) { return (u8)(i * 7 + size); }

u64 fake_firmware_install_apple_properties(const fake_apple_properties& props)
{
    g_apple = props;
    g_apple.calls = 0;
    // The version word, then get, set, del, get_all.
    u64 rec = record_of(5);
    put_word(rec, props.version);
    put_word(rec + 4 * word(), fake_firmware_add_function([rec](const u64* a) {
        if (a[0] != rec)
            return EFI_INVALID_PARAMETER;
        fake_apple_properties& p = g_apple;
        unsigned n = p.calls++;
        u32 blob = p.sizes.empty() ? 0 : p.sizes[n < p.sizes.size() ? n : p.sizes.size() - 1];
        u32 offered;
        std::memcpy(&offered, hw_phys_ptr(a[2], 4), 4);
        u32 answer = blob;
        efi_status_t status = EFI_SUCCESS;
        if (!a[1] || offered < blob) {
            status = EFI_BUFFER_TOO_SMALL;
        } else if (efi_error(p.copy_status)) {
            status = p.copy_status;
        } else if (!fake_firmware_pool_holds(a[1], blob)) {
            // Room offered that the buffer does not have: real firmware
            // would write past it.
            fake_firmware_state().misuse.push_back("get_all_properties offered more room than its buffer has");
            return EFI_INVALID_PARAMETER;
        } else {
            u8* out = static_cast<u8*>(hw_phys_ptr_rw(a[1], blob));
            for (u32 i = 0; i < blob; i++)
                out[i] = fake_apple_blob_byte(blob, i);
            if (p.reported_size)
                answer = p.reported_size;
        }
        write_u32(a[2], answer);
        return status;
    }, fake_firmware_cut(0, 1)));
    fake_firmware_add_protocol(APPLE_PROPERTIES_GUID, rec);
    return rec;
}

fake_apple_properties& fake_firmware_apple_properties() { return g_apple; }
