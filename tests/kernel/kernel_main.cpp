// The test kernel's main part: runs at its virtual address, checks that it
// was placed and relocated right, and reports on COM1 as key=value lines
// ending in one "report:" line, then leaves QEMU through isa-debug-exit.
#include "records/boot_params.h"
#include "tests/kernel/kernel.h"
#include "tests/kernel/report.h"

// The address of a symbol as the running code sees it.  RIP-relative, so it
// is right wherever the kernel runs and depends on no relocation.
#define RIP_ADDRESS(sym)                                   \
    ({                                                     \
        u64 address_;                                      \
        asm("lea " #sym "(%%rip), %0" : "=r"(address_));   \
        address_;                                          \
    })

KERNEL_SYMBOL const u64 reloc_text_virt, reloc_high_entry, reloc_data_64, reloc_data_64_bss, reloc_data_64_tags;
KERNEL_SYMBOL const u32 reloc_rodata_32s, reloc_data_32s_text, reloc_data_32s_rodata;
KERNEL_SYMBOL const u32 reloc_rodata_inverse, reloc_data_inverse;
KERNEL_SYMBOL const u64 reloc_data_absolute64;
KERNEL_SYMBOL const u32 reloc_data_absolute32;

// The report's output routines, shared with the report's other files.
void outb(u8 value, u16 port) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
u8 inb(u16 port)
{
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void put_char(char c)
{
    for (unsigned i = 0; i < 100000 && !(inb(COM1 + 5) & 0x20); i++)
        ;
    outb((u8)c, COM1);
}

void put(const char* s)
{
    for (; *s; s++)
        put_char(*s);
}

void put_hex(u64 v)
{
    put("0x");
    char digits[16];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v & 0xf];
        v >>= 4;
    } while (v);
    while (n)
        put_char(digits[--n]);
}

void put_dec(u64 v)
{
    char digits[20];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        put_char(digits[--n]);
}

void key_hex(const char* key, u64 v)
{
    put(key);
    put("=");
    put_hex(v);
    put("\n");
}

namespace {

constexpr u16 DEBUG_EXIT_PORT = 0xf4;
constexpr u64 ABS_MARKER = 0x1000;  // kernel_abs_marker in the link
constexpr u64 TAG_MAGIC = 0x5441470000000000;
constexpr unsigned CMDLINE_MAX = 2048;
// Conventional memory that the image may borrow for a moment and must give
// back as it was: the test loader can fill it with a known pattern.
constexpr u64 LOW_BORROWED_START = 0x80000;
constexpr u64 LOW_BORROWED_END = 0x9f000;

struct verdicts {
    const char* failed[16];
    unsigned failed_count;
};

void verdict(verdicts* v, const char* name, bool ok)
{
    put("check.");
    put(name);
    put(ok ? "=ok\n" : "=FAIL\n");
    if (!ok && v->failed_count < 16)
        v->failed[v->failed_count++] = name;
}

// Runs before anything writes to the checked bss.
bool bss_reads_zero()
{
    const u8* p = (const u8*)RIP_ADDRESS(kernel_bss);
    const u8* end = (const u8*)RIP_ADDRESS(kernel_bss_checked_end);
    for (; p < end; p++)
        if (*p)
            return false;
    return true;
}

bool tag_area_intact(u64 start, u64 end, u64 segment)
{
    if (start >= end || (end - start) % 4096)
        return false;
    for (u64 page = 0; page < (end - start) / 4096; page++) {
        const u64* p = (const u64*)(start + page * 4096);
        u64 tag = TAG_MAGIC | segment << 32 | page;
        if (p[0] != tag || p[511] != ~tag)
            return false;
    }
    return true;
}

u32 adler32(const u8* p, u64 size)
{
    u32 a = 1, b = 0;
    while (size) {
        // 5552 bytes keep b below 2^32 before the reduction.
        u64 n = size < 5552 ? size : 5552;
        size -= n;
        while (n--) {
            a += *p++;
            b += a;
        }
        a %= 65521;
        b %= 65521;
    }
    return b << 16 | a;
}

// The large kernel's generated bulk, byte for byte as generated.
bool bulk_intact()
{
    const u32* sums = (const u32*)RIP_ADDRESS(kernel_bulk_sums);
    return adler32((const u8*)RIP_ADDRESS(kernel_bulk_text),
                   RIP_ADDRESS(kernel_bulk_text_end) - RIP_ADDRESS(kernel_bulk_text)) == sums[0] &&
           adler32((const u8*)RIP_ADDRESS(kernel_bulk_rodata),
                   RIP_ADDRESS(kernel_bulk_rodata_end) - RIP_ADDRESS(kernel_bulk_rodata)) == sums[1];
}

// Where a 32-bit field's value points: it holds the low half of a
// sign-extended address in the top 2 GiB.
u64 sign_extend(u32 v) { return (u64)(s64)(s32)v; }

// FNV-1a over the whole block: the test rebuilds the block it expects from
// what the loader handed over and compares, so any byte the image changed
// without reason shows.
u64 fnv1a64(const u8* p, u64 size)
{
    u64 h = 0xcbf29ce484222325ull;
    while (size--)
        h = (h ^ *p++) * 0x100000001b3ull;
    return h;
}

// What lies at the ACPI root pointer the image recorded, when the identity
// map reaches it: its signature and whether its checksums hold.
void report_acpi_rsdp(u64 rsdp)
{
    constexpr u64 IDENTITY_LIMIT = 4ull << 30;
    if (rsdp == 0 || rsdp > IDENTITY_LIMIT - 36)
        return;
    const u8* p = (const u8*)(uintptr_t)rsdp;
    put("acpi_rsdp.signature=");
    for (unsigned i = 0; i < 8; i++)
        put_char(p[i] >= 0x20 && p[i] < 0x7f ? (char)p[i] : '.');
    put("\n");
    auto sum = [p](unsigned n) {
        u8 total = 0;
        for (unsigned i = 0; i < n; i++)
            total = (u8)(total + p[i]);
        return total;
    };
    // Revision 2 and later carry an extended checksum over 36 bytes too.
    bool ok = sum(20) == 0 && (p[15] <= 1 || sum(36) == 0);
    put(ok ? "acpi_rsdp.checksum=ok\n" : "acpi_rsdp.checksum=bad\n");
}

// The text screen as the image left it, when the loader described one:
// each row that holds text, so tests can read what the image printed there.
void report_screen(const screen_info& si)
{
    constexpr u64 COLOUR_TEXT = 0xb8000, MONO_TEXT = 0xb0000;
    unsigned cols = si.orig_video_cols, lines = si.orig_video_lines;
    if (cols == 0 || lines == 0)
        return;
    const u8* cells = (const u8*)(uintptr_t)(si.orig_video_mode == 7 ? MONO_TEXT : COLOUR_TEXT);
    for (unsigned y = 0; y < lines; y++) {
        const u8* row = cells + 2 * y * cols;
        unsigned used = cols;
        while (used && (row[2 * (used - 1)] == ' ' || row[2 * (used - 1)] == 0))
            used--;
        if (!used)
            continue;
        put("screen.");
        put_dec(y / 10);
        put_dec(y % 10);
        put("=");
        for (unsigned x = 0; x < used; x++)
            put_char(row[2 * x] >= 0x20 && row[2 * x] < 0x7f ? (char)row[2 * x] : '.');
        put("\n");
    }
}

void report_boot_params(const boot_params* bp)
{
    key_hex("rsi", (u64)(uintptr_t)bp);
    key_hex("boot_params_fnv", fnv1a64((const u8*)bp, sizeof *bp));
    key_hex("loadflags", bp->hdr.loadflags);
    key_hex("acpi_rsdp_addr", bp->acpi_rsdp_addr);
    key_hex("screen_orig_x", bp->screen_info.orig_x);
    key_hex("screen_orig_y", bp->screen_info.orig_y);
    key_hex("scratch", bp->scratch);
    u64 cmdline = boot_params_cmd_line_ptr(bp);
    key_hex("cmdline_ptr", cmdline);
    put("cmdline=");
    if (cmdline) {
        const char* s = (const char*)(uintptr_t)cmdline;
        for (unsigned i = 0; i < CMDLINE_MAX && s[i]; i++)
            put_char(s[i] == '\n' ? ' ' : s[i]);
    }
    put("\n");
    report_acpi_rsdp(bp->acpi_rsdp_addr);
    // What the real-mode setup asked the BIOS: the keyboard's shift flags
    // and the IST answer, as they came back.
    key_hex("kbd_status", bp->kbd_status);
    key_hex("ist.signature", bp->ist_info.signature);
    key_hex("ist.command", bp->ist_info.command);
    key_hex("ist.event", bp->ist_info.event);
    key_hex("ist.perf_level", bp->ist_info.perf_level);
    unsigned entries = boot_params_e820_count(bp);
    put("e820_entries=");
    put_dec(entries);
    put("\n");
    for (unsigned i = 0; i < entries; i++) {
        const boot_e820_entry& e = bp->e820_table[i];
        put("e820.");
        put_dec(i);
        put("=");
        put_hex(e.addr);
        put(",");
        put_hex(e.size);
        put(",");
        put_dec(e.type);
        put("\n");
    }
}

void put_hex_bytes(const u8* p, u64 n)
{
    for (u64 i = 0; i < n; i++) {
        put_char("0123456789abcdef"[p[i] >> 4]);
        put_char("0123456789abcdef"[p[i] & 15]);
    }
}

// Configuration-table GUIDs in their in-memory form.
constexpr u8 RANDOM_SEED_GUID[16] = {0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42,
                                     0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b};
constexpr u8 TPM_EVENTLOG_GUID[16] = {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
                                      0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa};
constexpr u8 TPM_FINAL_EVENTS_GUID[16] = {0x96, 0xd0, 0x2e, 0x1e, 0xe2, 0x30, 0x54, 0x42,
                                          0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25};
// How much of the firmware's final-events table is shown: room for far
// more events than are logged after the copy.
constexpr u64 FINAL_EVENTS_SHOWN = 16 + 8192;
constexpr u64 TPM_LOG_SHOWN_MAX = 1 << 20;
constexpr unsigned PCRS_READ = 10;

bool same_guid(const u8* a, const u8* b)
{
    for (unsigned i = 0; i < 16; i++)
        if (a[i] != b[i])
            return false;
    return true;
}

// The tables the firmware stub installed for the kernel: the random seed
// (each one, with its bytes) and the TPM event log with the final-events
// table it refers to; with a log, the TPM's own SHA-256 PCRs to hold it
// against.
void report_config_tables(u64 systab)
{
    u64 count = *(const u64*)(uintptr_t)(systab + 0x68);
    u64 tables = *(const u64*)(uintptr_t)(systab + 0x70);
    key_hex("efi_config_tables", count);
    if (!tables || count > 1024)
        return;
    unsigned seeds = 0;
    bool tpm_log = false;
    for (u64 i = 0; i < count; i++) {
        const u8* entry = (const u8*)(uintptr_t)(tables + i * 24);
        const u8* table = (const u8*)(uintptr_t)*(const u64*)(entry + 16);
        if (same_guid(entry, RANDOM_SEED_GUID)) {
            seeds++;
            u32 size = *(const u32*)table;
            key_hex("efi_seed.size", size);
            put("efi_seed.bits=");
            put_hex_bytes(table + 4, size <= 256 ? size : 256);
            put("\n");
        } else if (same_guid(entry, TPM_EVENTLOG_GUID)) {
            tpm_log = true;
            u32 size = *(const u32*)table;
            key_hex("tpm_log.size", size);
            key_hex("tpm_log.final_events_preboot_size", *(const u32*)(table + 4));
            key_hex("tpm_log.version", table[8]);
            put("tpm_log.log=");
            put_hex_bytes(table + 9, size <= TPM_LOG_SHOWN_MAX ? size : TPM_LOG_SHOWN_MAX);
            put("\n");
        } else if (same_guid(entry, TPM_FINAL_EVENTS_GUID)) {
            put("tpm_final_events=");
            put_hex_bytes(table, FINAL_EVENTS_SHOWN);
            put("\n");
        }
    }
    key_hex("efi_seed_tables", seeds);
    if (!tpm_log)
        return;
    for (unsigned pcr = 0; pcr < PCRS_READ; pcr++) {
        u8 digest[32];
        put("tpm.pcr");
        put_dec(pcr);
        put("=");
        if (tpm_crb_pcr_read_sha256(pcr, digest))
            put_hex_bytes(digest, 32);
        else
            put("unread");
        put("\n");
    }
}

// What firmware handed over, when a firmware stub started the kernel: the
// efi_info record, whether the boot services are gone from the system
// table, the firmware's memory map, and the initrd.  The map and E820 are
// compared by the boot tests, outside the guest.
void report_firmware_hand_over(const boot_params* bp)
{
    u64 ramdisk = boot_params_ramdisk_image(bp), ramdisk_size = boot_params_ramdisk_size(bp);
    key_hex("initrd_addr", ramdisk);
    key_hex("initrd_size", ramdisk_size);
    if (ramdisk && ramdisk_size)
        key_hex("initrd_adler32", adler32((const u8*)(uintptr_t)ramdisk, ramdisk_size));
    key_hex("secure_boot", bp->secure_boot);

    const efi_info& efi = bp->efi_info;
    key_hex("efi_loader_signature", efi.efi_loader_signature);
    if (efi.efi_loader_signature != LOADER_SIGNATURE_EL64)
        return;
    u64 systab = efi.efi_systab | (u64)efi.efi_systab_hi << 32;
    key_hex("efi_systab", systab);
    // EFI_SYSTEM_TABLE.BootServices, which ExitBootServices clears.
    if (systab) {
        key_hex("efi_boot_services", *(const u64*)(uintptr_t)(systab + 0x60));
        report_config_tables(systab);
    }
    u64 map = efi.efi_memmap | (u64)efi.efi_memmap_hi << 32;
    u64 desc_size = efi.efi_memdesc_size;
    key_hex("efi_memdesc_size", desc_size);
    key_hex("efi_memmap_size", efi.efi_memmap_size);
    if (!map || desc_size < 40)
        return;
    u64 count = efi.efi_memmap_size / desc_size;
    for (u64 i = 0; i < count && i < 1024; i++) {
        const u8* d = (const u8*)(uintptr_t)(map + i * desc_size);
        put("efimap.");
        put_dec(i);
        put("=");
        put_dec(*(const u32*)d);  // type
        put(",");
        put_hex(*(const u64*)(d + 8));  // physical start
        put(",");
        put_hex(*(const u64*)(d + 24));  // pages
        put(",");
        put_hex(*(const u64*)(d + 32));  // attributes
        put("\n");
    }
}

// The tables the kernel was entered on: the top table's address, its
// entry 0, how many entries are in use, and entry 0 of the table under it.
// The boot tests compare these between boots in 4-level and 5-level paging.
void report_entry_paging()
{
    constexpr u64 ADDR_MASK = 0x000ffffffffff000ull;
    u64 top = kernel_entry_cr3 & ADDR_MASK;
    key_hex("entry_cr3", kernel_entry_cr3);
    if (top >= (4ull << 30))
        return;
    const u64* t = (const u64*)(uintptr_t)top;
    unsigned used = 0;
    for (unsigned i = 0; i < 512; i++)
        used += t[i] != 0;
    key_hex("entry_top0", t[0]);
    key_hex("entry_top_used", used);
    u64 next = t[0] & ADDR_MASK;
    if ((t[0] & 1) && next < (4ull << 30))
        key_hex("entry_next0", *(const u64*)(uintptr_t)next);
}

// The setup_data list: each record's type and length, and for option ROMs
// the device and a hash of the ROM bytes, which the tests compare with the
// ROM file QEMU was given.
void report_setup_data(const boot_params* bp)
{
    constexpr unsigned MAX_RECORDS = 64;
    constexpr u64 IDENTITY_LIMIT = 8ull << 30;
    u64 addr = bp->hdr.setup_data;
    unsigned n = 0;
    for (; addr && n < MAX_RECORDS && addr < IDENTITY_LIMIT; n++) {
        const setup_data* r = (const setup_data*)(uintptr_t)addr;
        put("setup_data.");
        put_dec(n);
        put("=");
        put_dec(r->type);
        put(",");
        put_hex(r->len);
        put("\n");
        if (r->type == SETUP_DATA_PCI_ROM && r->len >= 0x30) {
            const u8* p = r->data;
            auto u16_at = [p](unsigned off) { return (u64)(p[off] | p[off + 1] << 8); };
            auto u64_at = [p](unsigned off) { return *(const u64*)(p + off); };
            u64 pcilen = u64_at(0x08);
            put("pci_rom.");
            put_dec(n);
            put("=");
            const u64 fields[] = {u16_at(0), u16_at(2), u64_at(0x10), u64_at(0x18), u64_at(0x20), u64_at(0x28), pcilen};
            for (u64 v : fields) {
                put_hex(v);
                put(",");
            }
            put_hex(pcilen <= r->len - 0x30 ? fnv1a64(p + 0x30, pcilen) : 0);
            put("\n");
        }
        addr = r->next;
    }
    key_hex("setup_data_count", n);
}

}  // namespace

extern "C" [[noreturn]] void kernel_main(const boot_params* bp, u64 entry_phys, u64 phys_base, u64 virt_base)
{
    bool bss_zero = bss_reads_zero();
    verdicts v{};

    put("kernel: running\n");
    key_hex("entry_phys", entry_phys);
    key_hex("phys_base", phys_base);
    key_hex("virt_base", virt_base);
    key_hex("la57", kernel_la57_enabled());
    key_hex("kernel_size", RIP_ADDRESS(_end) - RIP_ADDRESS(_text));
    key_hex("low_adler32", adler32((const u8*)LOW_BORROWED_START, LOW_BORROWED_END - LOW_BORROWED_START));
    report_boot_params(bp);
    report_screen(bp->screen_info);
    report_disks(bp);
    report_screen_info(bp);
    paint_framebuffer(bp);
    report_firmware_hand_over(bp);
    report_entry_paging();
    report_setup_data(bp);

    u64 text = RIP_ADDRESS(_text);
    verdict(&v, "virt_base", text == virt_base && virt_base % 0x200000 == 0);
    verdict(&v, "reloc64",
            reloc_text_virt == text && reloc_high_entry == RIP_ADDRESS(kernel_high) &&
                reloc_data_64 == RIP_ADDRESS(reloc_target_rodata) &&
                reloc_data_64_bss == RIP_ADDRESS(kernel_bss_probe) &&
                reloc_data_64_tags == RIP_ADDRESS(kernel_tags_data_end) - 8);
    verdict(&v, "reloc32s",
            sign_extend(reloc_rodata_32s) == RIP_ADDRESS(reloc_target_data) &&
                sign_extend(reloc_data_32s_text) == RIP_ADDRESS(kernel_entry) &&
                sign_extend(reloc_data_32s_rodata) == RIP_ADDRESS(reloc_target_rodata) + 0x10);
    // A PC-relative reference to an absolute symbol: field + its own address.
    verdict(&v, "inverse",
            (u32)(reloc_rodata_inverse + RIP_ADDRESS(reloc_rodata_inverse)) == ABS_MARKER &&
                (u32)(reloc_data_inverse + RIP_ADDRESS(reloc_data_inverse)) == ABS_MARKER);
    verdict(&v, "absolute", reloc_data_absolute64 == ABS_MARKER && reloc_data_absolute32 == ABS_MARKER);
    verdict(&v, "tags",
            tag_area_intact(RIP_ADDRESS(kernel_tags_text), RIP_ADDRESS(kernel_tags_text_end), 1) &&
                tag_area_intact(RIP_ADDRESS(kernel_tags_rodata), RIP_ADDRESS(kernel_tags_rodata_end), 2) &&
                tag_area_intact(RIP_ADDRESS(kernel_tags_data), RIP_ADDRESS(kernel_tags_data_end), 3));
    verdict(&v, "bss", bss_zero);
    if (RIP_ADDRESS(kernel_bulk_sums_end) - RIP_ADDRESS(kernel_bulk_sums) >= 8)
        verdict(&v, "bulk", bulk_intact());

    put("report: ");
    if (v.failed_count == 0) {
        put("ok\n");
        outb(KERNEL_EXIT_OK, DEBUG_EXIT_PORT);
    } else {
        put("FAIL");
        for (unsigned i = 0; i < v.failed_count; i++) {
            put(" ");
            put(v.failed[i]);
        }
        put("\n");
        outb(KERNEL_EXIT_FAILED, DEBUG_EXIT_PORT);
    }
    for (;;)
        asm volatile("cli; hlt");
}
