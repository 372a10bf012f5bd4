// A UEFI application that starts bootimage the way a UEFI-aware boot
// loader does through a firmware handover entry: it copies the image's
// protected-mode part into memory of its own, builds a boot_params of its
// own (the image's setup header and a command line), and calls the part's
// handover entry with the image handle, the system table and that
// boot_params.  Built twice: for 64-bit firmware it calls the 64-bit entry
// (handover offset + 0x200, System V convention); for 32-bit firmware the
// 32-bit entry (handover offset, three stack words), which goes on as a
// 32-bit protocol boot in the window the application reserved for it.
//
// Position-independent and without pointers in its data, so the firmware
// loads it anywhere without relocating it.  The image travels inside it.
#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef uintptr_t uword;  // the firmware's UINTN and pointers

extern "C" const u8 embedded_image[];
extern "C" const u8 embedded_image_end[];

namespace {

#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
constexpr uword ST_CON_OUT = 0x40, ST_BOOT_SERVICES = 0x60;
constexpr uword BS_ALLOCATE_PAGES = 0x28, CON_OUT_OUTPUT_STRING = 0x08;
constexpr u32 HANDOVER_ENTRY_BIAS = 0x200;  // the 64-bit entry
constexpr char COMMAND_LINE[] = "handover-entry console=ttyS0";
#else
#define EFIAPI
constexpr uword ST_CON_OUT = 0x2c, ST_BOOT_SERVICES = 0x3c;
constexpr uword BS_ALLOCATE_PAGES = 0x20, CON_OUT_OUTPUT_STRING = 0x04;
constexpr u32 HANDOVER_ENTRY_BIAS = 0;  // the 32-bit entry
// The protocol path places the kernel itself; with no memory map in this
// boot_params it keeps it where the window begins.
constexpr char COMMAND_LINE[] = "handover32-entry console=ttyS0 nokaslr";
#endif

constexpr u32 ALLOCATE_MAX_ADDRESS = 1;
constexpr u32 LOADER_CODE = 1, LOADER_DATA = 2;
constexpr u64 SLOT = 0x200000;

// The image: where its protected-mode part starts, and the header fields
// a loader reads.
constexpr u64 PART_OFFSET = 0x5000;
constexpr u64 PE_SIZE_OF_IMAGE = 0x90;
constexpr u64 HDR_START = 0x1f1, HDR_END = 0x268;
constexpr u64 HDR_TYPE_OF_LOADER = 0x210;
constexpr u64 HDR_CMD_LINE_PTR = 0x228;
constexpr u64 HDR_INIT_SIZE = 0x260;
constexpr u64 HDR_HANDOVER_OFFSET = 0x264;

typedef uword(EFIAPI* allocate_pages_fn)(u32 type, u32 memory_type, uword pages, u64* address);
typedef uword(EFIAPI* output_string_fn)(uword con_out, const u16* text);
typedef uword (*handover_fn)(uword image_handle, uword system_table, uword boot_params);

uword rd(uword a) { return *(const volatile uword*)a; }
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

void say(uword system_table, const char* text)
{
    u16 wide[128];
    unsigned n = 0;
    for (; text[n] && n < 127; n++)
        wide[n] = (u8)text[n];
    wide[n] = 0;
    uword con_out = rd(system_table + ST_CON_OUT);
    ((output_string_fn)rd(con_out + CON_OUT_OUTPUT_STRING))(con_out, wide);
}

// Pages below `limit`; 0 when the firmware has none.
uword pages_below(uword system_table, u32 memory_type, u64 bytes, u64 limit)
{
    uword bs = rd(system_table + ST_BOOT_SERVICES);
    u64 address = limit;
    auto allocate = (allocate_pages_fn)rd(bs + BS_ALLOCATE_PAGES);
    if (allocate(ALLOCATE_MAX_ADDRESS, memory_type, (uword)((bytes + 4095) / 4096), &address))
        return 0;
    return (uword)address;
}

}  // namespace

extern "C" __attribute__((section(".text.entry"))) EFIAPI uword handover_app_entry(uword image_handle,
                                                                                   uword system_table)
{
    const u8* image = embedded_image;
    u64 file_size = (u64)(embedded_image_end - embedded_image);
    u64 part_memory = rd32(image + PE_SIZE_OF_IMAGE) - PART_OFFSET;
    // The 32-bit entry works in the window of init_size bytes from its
    // load address rounded up to 2 MiB: the whole window is reserved.
    u64 reserve = (HANDOVER_ENTRY_BIAS ? part_memory : rd32(image + HDR_INIT_SIZE)) + SLOT;

    uword region = pages_below(system_table, LOADER_CODE, reserve, 0x3fffffff);
    uword bp = pages_below(system_table, LOADER_DATA, 0x2000, 0xffffffff);
    if (!region || !bp) {
        say(system_table, "handover app: no memory\r\n");
        return (uword)1 << (sizeof(uword) * 8 - 1) | 9;  // EFI_OUT_OF_RESOURCES
    }
    uword part = (region + SLOT - 1) & ~(uword)(SLOT - 1);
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
    uword entry = part + rd32(image + HDR_HANDOVER_OFFSET) + HANDOVER_ENTRY_BIAS;
    return ((handover_fn)entry)(image_handle, system_table, bp);
}
