// The boot parameter block and every record it holds.  These layouts are
// shared with the kernel proper, so field names, offsets and sizes are fixed;
// every offset is pinned by a static_assert below and checked in every build
// (i386 aligns 64-bit integers to 4 bytes, x86-64 to 8: the records are
// packed so both agree).
#pragma once

#include "records/types.h"

// 64 bytes. Packing matters here because capabilities sits at 0x36 and ext_lfb_base at 0x3a,
// neither 4-aligned.
struct BOOT_PACKED screen_info {
    u8 orig_x;
    u8 orig_y;
    u16 ext_mem_k;
    u16 orig_video_page;
    u8 orig_video_mode;
    u8 orig_video_cols;
    u8 flags;
    u8 unused2;
    u16 orig_video_ega_bx;
    u16 unused3;
    u8 orig_video_lines;
    u8 orig_video_isVGA;
    u16 orig_video_points;
    u16 lfb_width;
    u16 lfb_height;
    u16 lfb_depth;
    u32 lfb_base;
    u32 lfb_size;
    u16 cl_magic;
    u16 cl_offset;
    u16 lfb_linelength;
    u8 red_size;
    u8 red_pos;
    u8 green_size;
    u8 green_pos;
    u8 blue_size;
    u8 blue_pos;
    u8 rsvd_size;
    u8 rsvd_pos;
    u16 vesapm_seg;
    u16 vesapm_off;
    u16 pages;
    u16 vesa_attributes;
    u32 capabilities;
    u32 ext_lfb_base;
    u8 _reserved[2];
};

enum : u8 {
    SCREEN_TYPE_VGA = 0x01,
    SCREEN_TYPE_VESA_LFB = 0x23,
    SCREEN_TYPE_EFI_FB = 0x70,
};

// 20 bytes, so in boot_params it runs from 0x40 to 0x54. _pad2 then moves tboot_addr to 0x58.
struct BOOT_PACKED apm_bios_info {
    u16 version;
    u16 cseg;
    u32 offset;
    u16 cseg_16;
    u16 dseg;
    u16 flags;
    u16 cseg_len;
    u16 cseg_16_len;
    u16 dseg_len;
};

struct BOOT_PACKED ist_info {
    u32 signature;
    u32 command;
    u32 event;
    u32 perf_level;
};

// A 2-byte length and 14 table bytes make 16.
struct BOOT_PACKED sys_desc_table {
    u16 length;
    u8 table[14];
};

struct BOOT_PACKED olpc_ofw_header {
    u32 ofw_magic;
    u32 ofw_version;
    u32 cif_handler;
    u32 irq_desc_table;
};

struct BOOT_PACKED edid_info {
    u8 dummy[128];
};

// Eight u32 fields give 32 bytes, at 0x1c0 to 0x1e0 in boot_params.
struct BOOT_PACKED efi_info {
    u32 efi_loader_signature;
    u32 efi_systab;
    u32 efi_memdesc_size;
    u32 efi_memdesc_version;
    u32 efi_memmap;
    u32 efi_memmap_size;
    u32 efi_systab_hi;
    u32 efi_memmap_hi;
};

// "EL64" and "EL32" as the four bytes appear in memory.
constexpr u32 LOADER_SIGNATURE_EL64 = 0x34364c45;
constexpr u32 LOADER_SIGNATURE_EL32 = 0x32334c45;

// Packed to 20 bytes. Natural x86-64 alignment would pad to 24, making the 128-entry table 3072
// bytes instead of 2560 and moving every later field.
struct BOOT_PACKED boot_e820_entry {
    u64 addr;
    u64 size;
    u32 type;
};

// A u32 base matches the type field of boot_e820_entry.
enum e820_type : u32 {
    E820_TYPE_RAM = 1,
    E820_TYPE_RESERVED = 2,
    E820_TYPE_ACPI = 3,
    E820_TYPE_NVS = 4,
    E820_TYPE_UNUSABLE = 5,
    E820_TYPE_PMEM = 7,
    E820_TYPE_SOFT_RESERVED = 0xefffffff,
};

// The drive-parameter block as the BIOS fills it; the image stores it and
// interprets none of it, so the alternative layouts of the two path fields
// are kept as plain bytes.
struct BOOT_PACKED edd_device_params {
    // The offsets run 0x00, 0x02, 0x04, 0x08, 0x0c, 0x10, 0x18, 0x1a, ..., 0x49, and the last byte
    // ends at 0x4a = 74.
    u16 length;
    u16 info_flags;
    u32 num_default_cylinders;
    u32 num_default_heads;
    u32 sectors_per_track;
    u64 number_of_sectors;
    u16 bytes_per_sector;
    // At 0x1a this u32 is not 4-aligned, one reason the struct is packed.
    u32 dpte_ptr;
    u16 key;
    u8 device_path_info_length;
    u8 reserved2;
    u16 reserved3;
    u8 host_bus_type[4];
    u8 interface_type[8];
    u8 interface_path[8];
    u8 device_path[16];
    u8 reserved4;
    u8 checksum;
};

// Eight bytes of legacy fields followed by the 74-byte params give 82 bytes. Six entries take 492
// bytes.
struct BOOT_PACKED edd_info {
    u8 device;
    u8 version;
    u16 interface_support;
    u16 legacy_max_cylinder;
    u8 legacy_max_head;
    u8 legacy_sectors_per_track;
    edd_device_params params;
};

// The fields carry image offsets 0x1f1 to 0x267. Subtracting 0x1f1 gives the struct offset, so
// setup_data at 0x250 is struct offset 0x5f.
struct BOOT_PACKED setup_header {
    u8 setup_sects;
    // root_flags sits at struct offset 1, unaligned.
    u16 root_flags;
    u32 syssize;
    u16 ram_size;
    u16 vid_mode;
    u16 root_dev;
    u16 boot_flag;
    u16 jump;
    u32 header;
    u16 version;
    u32 realmode_swtch;
    u16 start_sys_seg;
    u16 kernel_version;
    u8 type_of_loader;
    u8 loadflags;
    u16 setup_move_size;
    u32 code32_start;
    u32 ramdisk_image;
    u32 ramdisk_size;
    u32 bootsect_kludge;
    u16 heap_end_ptr;
    u8 ext_loader_ver;
    u8 ext_loader_type;
    // Holds the low 32 bits of the address; ext_cmd_line_ptr holds the high 32.
    u32 cmd_line_ptr;
    u32 initrd_addr_max;
    u32 kernel_alignment;
    u8 relocatable_kernel;
    u8 min_alignment;
    u16 xloadflags;
    u32 cmdline_size;
    u32 hardware_subarch;
    u64 hardware_subarch_data;
    u32 payload_offset;
    u32 payload_length;
    // The physical address of the first setup_data record. Each record's next field links to the
    // following one; slots.cpp walks this chain.
    u64 setup_data;
    u64 pref_address;
    u32 init_size;
    u32 handover_offset;
};

// loadflags
enum : u8 {
    // These are bits of the u8 loadflags field and combine with OR.
    LOADFLAG_LOADED_HIGH = 0x01,
    LOADFLAG_KASLR = 0x02,
    LOADFLAG_CAN_USE_HEAP = 0x80,
};

// xloadflags
enum : u16 {
    XLOADFLAG_ENTRY_64 = 0x01,
    XLOADFLAG_ABOVE_4G = 0x02,
    XLOADFLAG_HANDOVER_32 = 0x04,
    XLOADFLAG_HANDOVER_64 = 0x08,
};

constexpr u32 SETUP_HEADER_MAGIC = 0x53726448;  // "HdrS"
constexpr u16 BOOT_FLAG_SIGNATURE = 0xaa55;

// A u8 base lets any value fit the secure_boot byte.
enum efi_secureboot_mode : u8 {
    efi_secureboot_mode_unset = 0,
    efi_secureboot_mode_unknown = 1,
    efi_secureboot_mode_disabled = 2,
    efi_secureboot_mode_enabled = 3,
};

// The loader's u8 counts can reach 255, beyond these capacities.
constexpr unsigned E820_TABLE_CAPACITY = 128;
constexpr unsigned EDD_INFO_CAPACITY = 6;
constexpr unsigned EDD_MBR_SIG_CAPACITY = 16;

// 4096 bytes. The _pad arrays fill the gaps so each named field lands at its fixed offset.
struct BOOT_PACKED boot_params {
    struct screen_info screen_info;
    struct apm_bios_info apm_bios_info;
    u8 _pad2[4];
    u64 tboot_addr;
    struct ist_info ist_info;
    // The loader's RSDP address, or 0. rsdp_from_boot_params tries it first, and
    // srat_collect_nonhotplug reads it.
    u64 acpi_rsdp_addr;
    u8 _pad3[8];
    u8 hd0_info[16];
    u8 hd1_info[16];
    struct sys_desc_table sys_desc_table;
    struct olpc_ofw_header olpc_ofw_header;
    u32 ext_ramdisk_image;
    u32 ext_ramdisk_size;
    u32 ext_cmd_line_ptr;
    // 112 bytes carry 0xcc up to 0x13c.
    u8 _pad4[112];
    u32 cc_blob_address;
    struct edid_info edid_info;
    struct efi_info efi_info;
    u32 alt_mem_k;
    u32 scratch;
    u8 e820_entries;
    u8 eddbuf_entries;
    u8 edd_mbr_sig_buf_entries;
    u8 kbd_status;
    u8 secure_boot;
    u8 _pad5[2];
    u8 sentinel;
    u8 _pad6[1];
    // At the odd offset 0x1f1, the header matches its place in the image.
    setup_header hdr;
    // The header ends at 0x1f1 + 119 = 0x268. Forty bytes reach 0x290.
    u8 _pad7[40];
    u32 edd_mbr_sig_buffer[EDD_MBR_SIG_CAPACITY];
    // 128 entries of 20 bytes run from 0x2d0 to 0xcd0.
    boot_e820_entry e820_table[E820_TABLE_CAPACITY];
    u8 _pad8[48];
    edd_info eddbuf[EDD_INFO_CAPACITY];
    // 0xeec + 276 = 0x1000, which closes the 4096-byte block.
    u8 _pad9[276];
};

// Loader-written counts, clamped to the tables they describe.
inline unsigned boot_params_e820_count(const boot_params* bp)
{
    // A count of 200 yields 128, so indexing stays inside e820_table.
    return clamp_count<unsigned>(bp->e820_entries, E820_TABLE_CAPACITY);
}
inline unsigned boot_params_edd_count(const boot_params* bp)
{
    return clamp_count<unsigned>(bp->eddbuf_entries, EDD_INFO_CAPACITY);
}
inline unsigned boot_params_edd_mbr_sig_count(const boot_params* bp)
{
    return clamp_count<unsigned>(bp->edd_mbr_sig_buf_entries, EDD_MBR_SIG_CAPACITY);
}

// The command line and the initial RAM disk live outside the block; their
// 64-bit addresses are split between the header and the block.
inline u64 boot_params_cmd_line_ptr(const boot_params* bp)
{
    // For example, cmd_line_ptr 0x0009a000 with ext_cmd_line_ptr 1 gives 0x10009a000.
    return bp->hdr.cmd_line_ptr | ((u64)bp->ext_cmd_line_ptr << 32);
}
inline u64 boot_params_ramdisk_image(const boot_params* bp)
{
    // The split and the join are the same as for the command-line pointer.
    return bp->hdr.ramdisk_image | ((u64)bp->ext_ramdisk_image << 32);
}
inline u64 boot_params_ramdisk_size(const boot_params* bp)
{
    return bp->hdr.ramdisk_size | ((u64)bp->ext_ramdisk_size << 32);
}

// ---- setup_data records ---------------------------------------------------

struct BOOT_PACKED setup_data {
    u64 next;
    u32 type;
    // Counts only the payload after the 16-byte header.
    u32 len;
    // As a flexible array member, it adds nothing to sizeof. It starts at 0x10.
    u8 data[];
};

enum setup_data_type : u32 {
    SETUP_DATA_E820_EXT = 1,
    SETUP_DATA_PCI_ROM = 3,
    SETUP_DATA_EFI = 4,
    SETUP_DATA_APPLE_PROPERTIES = 5,
    SETUP_DATA_CC_BLOB = 7,
};

struct BOOT_PACKED efi_setup_data {
    u64 fw_vendor;
    u64 runtime;
    u64 tables;
    u64 smbios;
    u64 reserved[8];
};

// A SETUP_DATA_CC_BLOB record, header included.
struct BOOT_PACKED cc_setup_data {
    u64 next;
    u32 type;
    u32 len;
    u32 cc_blob_address;
};

// ---- layout checks ----------------------------------------------------------

#define BOOT_LAYOUT(rec, field, off) static_assert(offsetof(rec, field) == (off), #rec "." #field " offset")

// Each check fails the build if a field's type, order or packing changes.
static_assert(sizeof(screen_info) == 64);
BOOT_LAYOUT(screen_info, ext_mem_k, 0x02);
BOOT_LAYOUT(screen_info, orig_video_page, 0x04);
BOOT_LAYOUT(screen_info, orig_video_mode, 0x06);
BOOT_LAYOUT(screen_info, orig_video_cols, 0x07);
BOOT_LAYOUT(screen_info, flags, 0x08);
BOOT_LAYOUT(screen_info, orig_video_ega_bx, 0x0a);
BOOT_LAYOUT(screen_info, orig_video_lines, 0x0e);
BOOT_LAYOUT(screen_info, orig_video_isVGA, 0x0f);
BOOT_LAYOUT(screen_info, orig_video_points, 0x10);
BOOT_LAYOUT(screen_info, lfb_width, 0x12);
BOOT_LAYOUT(screen_info, lfb_height, 0x14);
BOOT_LAYOUT(screen_info, lfb_depth, 0x16);
BOOT_LAYOUT(screen_info, lfb_base, 0x18);
BOOT_LAYOUT(screen_info, lfb_size, 0x1c);
BOOT_LAYOUT(screen_info, cl_magic, 0x20);
BOOT_LAYOUT(screen_info, cl_offset, 0x22);
BOOT_LAYOUT(screen_info, lfb_linelength, 0x24);
BOOT_LAYOUT(screen_info, red_size, 0x26);
BOOT_LAYOUT(screen_info, rsvd_pos, 0x2d);
BOOT_LAYOUT(screen_info, vesapm_seg, 0x2e);
BOOT_LAYOUT(screen_info, vesapm_off, 0x30);
BOOT_LAYOUT(screen_info, pages, 0x32);
BOOT_LAYOUT(screen_info, vesa_attributes, 0x34);
BOOT_LAYOUT(screen_info, capabilities, 0x36);
BOOT_LAYOUT(screen_info, ext_lfb_base, 0x3a);
BOOT_LAYOUT(screen_info, _reserved, 0x3e);

static_assert(sizeof(apm_bios_info) == 20);
BOOT_LAYOUT(apm_bios_info, offset, 0x04);
BOOT_LAYOUT(apm_bios_info, dseg_len, 0x12);
static_assert(sizeof(ist_info) == 16);
static_assert(sizeof(sys_desc_table) == 16);
static_assert(sizeof(olpc_ofw_header) == 16);
static_assert(sizeof(edid_info) == 128);

static_assert(sizeof(efi_info) == 32);
BOOT_LAYOUT(efi_info, efi_systab, 0x04);
BOOT_LAYOUT(efi_info, efi_memdesc_size, 0x08);
BOOT_LAYOUT(efi_info, efi_memdesc_version, 0x0c);
BOOT_LAYOUT(efi_info, efi_memmap, 0x10);
BOOT_LAYOUT(efi_info, efi_memmap_size, 0x14);
BOOT_LAYOUT(efi_info, efi_systab_hi, 0x18);
BOOT_LAYOUT(efi_info, efi_memmap_hi, 0x1c);

static_assert(sizeof(boot_e820_entry) == 20);
BOOT_LAYOUT(boot_e820_entry, size, 0x08);
BOOT_LAYOUT(boot_e820_entry, type, 0x10);

static_assert(sizeof(edd_device_params) == 74);
BOOT_LAYOUT(edd_device_params, num_default_cylinders, 0x04);
BOOT_LAYOUT(edd_device_params, num_default_heads, 0x08);
BOOT_LAYOUT(edd_device_params, sectors_per_track, 0x0c);
BOOT_LAYOUT(edd_device_params, number_of_sectors, 0x10);
BOOT_LAYOUT(edd_device_params, bytes_per_sector, 0x18);
BOOT_LAYOUT(edd_device_params, dpte_ptr, 0x1a);
BOOT_LAYOUT(edd_device_params, key, 0x1e);
BOOT_LAYOUT(edd_device_params, device_path_info_length, 0x20);
BOOT_LAYOUT(edd_device_params, reserved3, 0x22);
BOOT_LAYOUT(edd_device_params, host_bus_type, 0x24);
BOOT_LAYOUT(edd_device_params, interface_type, 0x28);
BOOT_LAYOUT(edd_device_params, interface_path, 0x30);
BOOT_LAYOUT(edd_device_params, device_path, 0x38);
BOOT_LAYOUT(edd_device_params, reserved4, 0x48);
BOOT_LAYOUT(edd_device_params, checksum, 0x49);

static_assert(sizeof(edd_info) == 82);
BOOT_LAYOUT(edd_info, interface_support, 0x02);
BOOT_LAYOUT(edd_info, legacy_max_cylinder, 0x04);
BOOT_LAYOUT(edd_info, legacy_max_head, 0x06);
BOOT_LAYOUT(edd_info, legacy_sectors_per_track, 0x07);
BOOT_LAYOUT(edd_info, params, 0x08);

// setup_header offsets are given as image offsets; the header starts at 0x1f1.
#define HDR_LAYOUT(field, image_off) BOOT_LAYOUT(setup_header, field, (image_off) - 0x1f1)
// The header spans 0x1f1 to 0x268, so _pad7 must start there.
static_assert(sizeof(setup_header) == 119);
HDR_LAYOUT(setup_sects, 0x1f1);
HDR_LAYOUT(root_flags, 0x1f2);
HDR_LAYOUT(syssize, 0x1f4);
HDR_LAYOUT(ram_size, 0x1f8);
HDR_LAYOUT(vid_mode, 0x1fa);
HDR_LAYOUT(root_dev, 0x1fc);
HDR_LAYOUT(boot_flag, 0x1fe);
HDR_LAYOUT(jump, 0x200);
HDR_LAYOUT(header, 0x202);
HDR_LAYOUT(version, 0x206);
HDR_LAYOUT(realmode_swtch, 0x208);
HDR_LAYOUT(start_sys_seg, 0x20c);
HDR_LAYOUT(kernel_version, 0x20e);
HDR_LAYOUT(type_of_loader, 0x210);
HDR_LAYOUT(loadflags, 0x211);
HDR_LAYOUT(setup_move_size, 0x212);
HDR_LAYOUT(code32_start, 0x214);
HDR_LAYOUT(ramdisk_image, 0x218);
HDR_LAYOUT(ramdisk_size, 0x21c);
HDR_LAYOUT(bootsect_kludge, 0x220);
HDR_LAYOUT(heap_end_ptr, 0x224);
HDR_LAYOUT(ext_loader_ver, 0x226);
HDR_LAYOUT(ext_loader_type, 0x227);
HDR_LAYOUT(cmd_line_ptr, 0x228);
HDR_LAYOUT(initrd_addr_max, 0x22c);
HDR_LAYOUT(kernel_alignment, 0x230);
HDR_LAYOUT(relocatable_kernel, 0x234);
HDR_LAYOUT(min_alignment, 0x235);
HDR_LAYOUT(xloadflags, 0x236);
HDR_LAYOUT(cmdline_size, 0x238);
HDR_LAYOUT(hardware_subarch, 0x23c);
HDR_LAYOUT(hardware_subarch_data, 0x240);
HDR_LAYOUT(payload_offset, 0x248);
HDR_LAYOUT(payload_length, 0x24c);
HDR_LAYOUT(setup_data, 0x250);
HDR_LAYOUT(pref_address, 0x258);
HDR_LAYOUT(init_size, 0x260);
HDR_LAYOUT(handover_offset, 0x264);
#undef HDR_LAYOUT

// Any size other than one 4096-byte page fails the build.
static_assert(sizeof(boot_params) == 4096);
BOOT_LAYOUT(boot_params, screen_info, 0x000);
BOOT_LAYOUT(boot_params, apm_bios_info, 0x040);
BOOT_LAYOUT(boot_params, _pad2, 0x054);
BOOT_LAYOUT(boot_params, tboot_addr, 0x058);
BOOT_LAYOUT(boot_params, ist_info, 0x060);
BOOT_LAYOUT(boot_params, acpi_rsdp_addr, 0x070);
BOOT_LAYOUT(boot_params, _pad3, 0x078);
BOOT_LAYOUT(boot_params, hd0_info, 0x080);
BOOT_LAYOUT(boot_params, hd1_info, 0x090);
BOOT_LAYOUT(boot_params, sys_desc_table, 0x0a0);
BOOT_LAYOUT(boot_params, olpc_ofw_header, 0x0b0);
BOOT_LAYOUT(boot_params, ext_ramdisk_image, 0x0c0);
BOOT_LAYOUT(boot_params, ext_ramdisk_size, 0x0c4);
BOOT_LAYOUT(boot_params, ext_cmd_line_ptr, 0x0c8);
BOOT_LAYOUT(boot_params, _pad4, 0x0cc);
BOOT_LAYOUT(boot_params, cc_blob_address, 0x13c);
BOOT_LAYOUT(boot_params, edid_info, 0x140);
BOOT_LAYOUT(boot_params, efi_info, 0x1c0);
BOOT_LAYOUT(boot_params, alt_mem_k, 0x1e0);
BOOT_LAYOUT(boot_params, scratch, 0x1e4);
BOOT_LAYOUT(boot_params, e820_entries, 0x1e8);
BOOT_LAYOUT(boot_params, eddbuf_entries, 0x1e9);
BOOT_LAYOUT(boot_params, edd_mbr_sig_buf_entries, 0x1ea);
BOOT_LAYOUT(boot_params, kbd_status, 0x1eb);
BOOT_LAYOUT(boot_params, secure_boot, 0x1ec);
BOOT_LAYOUT(boot_params, _pad5, 0x1ed);
BOOT_LAYOUT(boot_params, sentinel, 0x1ef);
BOOT_LAYOUT(boot_params, _pad6, 0x1f0);
BOOT_LAYOUT(boot_params, hdr, 0x1f1);
BOOT_LAYOUT(boot_params, _pad7, 0x268);
BOOT_LAYOUT(boot_params, edd_mbr_sig_buffer, 0x290);
BOOT_LAYOUT(boot_params, e820_table, 0x2d0);
BOOT_LAYOUT(boot_params, _pad8, 0xcd0);
BOOT_LAYOUT(boot_params, eddbuf, 0xd00);
BOOT_LAYOUT(boot_params, _pad9, 0xeec);

// 16 bytes, with data at 0x10, confirms the flexible member adds no size.
static_assert(sizeof(setup_data) == 16);
BOOT_LAYOUT(setup_data, type, 0x08);
BOOT_LAYOUT(setup_data, len, 0x0c);
BOOT_LAYOUT(setup_data, data, 0x10);
// Four u64 addresses plus eight reserved u64 make 96.
static_assert(sizeof(efi_setup_data) == 96);
BOOT_LAYOUT(efi_setup_data, tables, 0x10);
static_assert(sizeof(cc_setup_data) == 20);

#undef BOOT_LAYOUT
