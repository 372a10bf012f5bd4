// A UEFI application that starts bootimage the way a UEFI-aware boot
// loader does through the 64-bit firmware handover: it copies the image's
// protected-mode part into memory of its own, builds a boot_params of its
// own (the image's setup header and a command line), and calls the part at
// its handover offset + 0x200 with the image handle, the system table and
// that boot_params.  The image travels inside this application.
//
// Position-independent and without pointers in its data, so the firmware
// loads it anywhere without relocating it.
#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;

extern "C" const u8 embedded_image[];
extern "C" const u8 embedded_image_end[];

namespace {

#define EFIAPI __attribute__((ms_abi))

// EFI_BOOT_SERVICES
constexpr u64 BS_ALLOCATE_PAGES = 0x28;
constexpr u64 ST_CON_OUT = 0x40;
constexpr u64 ST_BOOT_SERVICES = 0x60;
constexpr u32 ALLOCATE_MAX_ADDRESS = 1;
constexpr u32 LOADER_CODE = 1, LOADER_DATA = 2;

// The image: where its protected-mode part starts, and the header fields
// a loader reads.
constexpr u64 PART_OFFSET = 0x5000;
constexpr u64 PE_SIZE_OF_IMAGE = 0x90;
constexpr u64 HDR_START = 0x1f1, HDR_END = 0x268;
constexpr u64 HDR_TYPE_OF_LOADER = 0x210;
constexpr u64 HDR_CMD_LINE_PTR = 0x228;
constexpr u64 HDR_HANDOVER_OFFSET = 0x264;

constexpr char COMMAND_LINE[] = "handover-entry console=ttyS0";

typedef u64(EFIAPI* allocate_pages_fn)(u32 type, u32 memory_type, u64 pages, u64* address);
typedef u64(EFIAPI* output_string_fn)(u64 con_out, const u16* text);
// The handover entry takes the System V convention.
typedef u64 (*handover_fn)(u64 image_handle, u64 system_table, u64 boot_params);

u64 rd64(u64 a) { return *(const volatile u64*)a; }
u32 rd32(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

void copy(u8* to, const u8* from, u64 n)
{
    for (u64 i = 0; i < n; i++)
        to[i] = from[i];
}

void fill_zero(u8* to, u64 n)
{
    for (u64 i = 0; i < n; i++)
        to[i] = 0;
}

void say(u64 system_table, const char* text)
{
    u16 wide[128];
    unsigned n = 0;
    for (; text[n] && n < 127; n++)
        wide[n] = (u8)text[n];
    wide[n] = 0;
    u64 con_out = rd64(system_table + ST_CON_OUT);
    ((output_string_fn)rd64(con_out + 8))(con_out, wide);
}

// Pages below 4 GiB: boot_params and the command line are found through
// 32-bit fields.
u64 pages_below_4g(u64 system_table, u32 memory_type, u64 bytes)
{
    u64 bs = rd64(system_table + ST_BOOT_SERVICES);
    u64 address = 0xffffffff;
    auto allocate = (allocate_pages_fn)rd64(bs + BS_ALLOCATE_PAGES);
    if (allocate(ALLOCATE_MAX_ADDRESS, memory_type, (bytes + 4095) / 4096, &address) >> 63)
        return 0;
    return address;
}

}  // namespace

extern "C" __attribute__((section(".text.entry"))) EFIAPI u64 handover_app_entry(u64 image_handle, u64 system_table)
{
    const u8* image = embedded_image;
    u64 file_size = (u64)(embedded_image_end - embedded_image);
    u64 part_memory = rd32(image + PE_SIZE_OF_IMAGE) - PART_OFFSET;

    u64 part = pages_below_4g(system_table, LOADER_CODE, part_memory);
    u64 bp = pages_below_4g(system_table, LOADER_DATA, 0x2000);
    if (!part || !bp) {
        say(system_table, "handover app: no memory\r\n");
        return 0x8000000000000009;  // EFI_OUT_OF_RESOURCES
    }
    copy((u8*)part, image + PART_OFFSET, file_size - PART_OFFSET);
    fill_zero((u8*)part + (file_size - PART_OFFSET), part_memory - (file_size - PART_OFFSET));

    u8* params = (u8*)bp;
    fill_zero(params, 0x2000);
    copy(params + HDR_START, image + HDR_START, HDR_END - HDR_START);
    params[HDR_TYPE_OF_LOADER] = 0xff;
    copy(params + 0x1000, (const u8*)COMMAND_LINE, sizeof COMMAND_LINE);
    u32 cmdline = (u32)(bp + 0x1000);
    copy(params + HDR_CMD_LINE_PTR, (const u8*)&cmdline, 4);

    say(system_table, "handover app: entering the image\r\n");
    u64 entry = part + rd32(image + HDR_HANDOVER_OFFSET) + 0x200;
    return ((handover_fn)entry)(image_handle, system_table, bp);
}
