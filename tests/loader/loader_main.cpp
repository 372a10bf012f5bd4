// The project's own boot-protocol loader, for boot tests and `make run`.
//
// QEMU's -kernel starts it as a multiboot program with bootimage as its
// first module (-initrd) and the command line from -append.  Words before a
// lone "---" are the loader's own options; everything after it is the
// kernel command line (without "---", all of it is).  Options:
//   load=ADDR          where the protected-mode part goes (default: pref_address)
//   entry=32|64        which protocol entry to use (default 32)
//   bootparams=header|sector
//                      a zeroed block plus the header copy, or the image's
//                      whole first sector and header copied in (stale bytes
//                      that the image must scrub)
//   cmdline=none       hand over no command line at all (address 0)
//   poison=on|full|off on (default): fill the image's windows (init_size bytes
//                      from the load address and from the output) with a
//                      pattern, and the first and last quadword of every
//                      other free 4 KiB page below 4 GiB; full: fill every
//                      free byte below 4 GiB, for a test that looks for
//                      stray writes anywhere; off: leave memory as it is
//   stale=on           with bootparams=sector: also plant values in fields a
//                      loader that copies the sector never clears
//   dump=on            write the whole block as handed over, as hex
//   screen=text        clear the 80 x 25 colour text screen and describe it
//                      in screen_info, so the image prints there too
//   paging=5           enter the 64-bit entry with 5-level paging in force
//   lowpattern=on      fill 0x80000-0x9f000, where the image may borrow low
//                      memory, with a pattern the kernel's report checksums
//   cmdline_at=ADDR    put the kernel command line at ADDR (below 8 GiB); at
//                      or above 8 GiB the address is handed over, nothing
//                      written or mapped there
//   setup_data=A,B,... a setup_data list of records at A, B, ...; a record
//                      at or above 8 GiB is linked but not written (there is
//                      no memory there to write)
//   e820=A:S:T,...     the E820 table to hand over instead of the firmware's
//   e820_entries=N     the E820 count to hand over, whatever the table holds
//   kaslr_flag=on|off  LOADFLAG_KASLR set as a careless loader leaves it
//                      (these three: tests/loader/record_options.h)
//   initrd_at=ADDR     where the initrd goes (QEMU's second module:
//                      -initrd "bootimage,initrd"); without it, at the top
//                      of RAM below 4 GiB, as QEMU's own loader puts it,
//                      whatever the image's window (the image must notice)
//
// It refuses (a message, isa-debug-exit 0x7f) an image whose memory from
// the load address or whose window is not all RAM: the image would find
// out only by resetting the machine.
//
// The loader is linked at 15 MiB, between the lowest load address the tests
// use (1 MiB, for a part of up to 14 MiB) and the 16 MiB where the image's
// working area starts, so that guests of 64 MiB boot through it.  QEMU puts
// the command lines and the image right behind it: all of that is read
// before the protected-mode part is copied, which may run over it.
//
// It writes one "loader: ..." line with its choices on COM1 before it jumps.
#include "decompressor/console.h"
#include "decompressor/port_io.h"
#include "decompressor/string.h"
#include "records/boot_params.h"
#include "tests/loader/multiboot_info.h"
#include "tests/loader/record_options.h"

extern "C" u32 multiboot_magic, multiboot_info;
extern "C" u8 __load_start[], __bss_end[];
extern "C" [[noreturn]] void loader_enter64(u64 entry, u64 boot_params, u64 cr3);
extern "C" [[noreturn]] void loader_enter64_5level(u64 entry, u64 boot_params, u64 cr3);
extern "C" [[noreturn]] void loader_enter32(u32 entry, u32 boot_params);

namespace {

constexpr u16 COM1 = 0x3f8;
constexpr u64 BOOT_PARAMS_ADDR = 0x10000;
constexpr u64 CMDLINE_ADDR = 0x11000;
constexpr u64 CMDLINE_MAX = 0x1000;
constexpr u64 POISON_QWORD = 0xdeadbeefdeadbeefull;
constexpr u64 MIB = 1 << 20;
constexpr u64 PAGE = 4096;
constexpr u64 TWO_MIB = 2 * MIB;
constexpr u64 FOUR_GIB = 4ull << 30;
// What this loader maps and writes: records and the command line may lie
// anywhere below it.
constexpr u64 LOADER_REACH = 8ull << 30;
constexpr u64 LOW_PATTERN_START = 0x80000;
constexpr u64 LOW_PATTERN_END = 0x9f000;
constexpr unsigned SETUP_DATA_MAX = 8;
constexpr u32 SETUP_DATA_TEST_TYPE = 0x7e57;
constexpr u32 SETUP_DATA_TEST_LEN = 64;
constexpr u64 KERNEL_PHYS_START = 0x1000000;
constexpr u32 IMAGE_HEADER_OFFSET = 0x1f1;
constexpr u32 IMAGE_HEADER_END = 0x268;

[[noreturn]] void fail(const char* why)
{
    console_write("loader: error: ");
    console_write(why);
    console_write("\n");
    port_io_table.outb(0x7f, 0xf4);  // a status no test kernel uses
    for (;;)
        asm volatile("hlt");
}

void write_hex(u64 v)
{
    console_write("0x");
    console_write_hex(v);
}

u64 parse_number(const char* s, const char* end)
{
    u64 v = 0;
    unsigned base = 10;
    if (end - s > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    if (s == end)
        fail("empty number in an option");
    for (; s < end; s++) {
        unsigned d;
        if (*s >= '0' && *s <= '9')
            d = *s - '0';
        else if (*s >= 'a' && *s <= 'f')
            d = *s - 'a' + 10;
        else if (*s >= 'A' && *s <= 'F')
            d = *s - 'A' + 10;
        else
            fail("bad number in an option");
        if (d >= base)
            fail("bad number in an option");
        if (v > (~0ull - d) / base)
            fail("number in an option beyond 64 bits");
        v = v * base + d;
    }
    return v;
}

bool word_is(const char* w, const char* end, const char* text)
{
    size_t n = strlen(text);
    return (size_t)(end - w) == n && memcmp(w, text, n) == 0;
}

enum class poison_mode { off, on, full };

struct options {
    bool have_load = false;
    u64 load = 0;
    int entry = 32;
    bool sector = false;
    bool no_cmdline = false;
    poison_mode poison = poison_mode::on;
    bool stale = false;
    bool dump = false;
    bool screen = false;
    bool five_level = false;
    bool low_pattern = false;
    u64 cmdline_at = CMDLINE_ADDR;
    bool have_initrd_at = false;
    u64 initrd_at = 0;
    u64 setup_data[SETUP_DATA_MAX] = {};
    unsigned setup_data_count = 0;
    const char* kernel_cmdline = "";
    record_options records;
};

void parse_list(options* o, const char* v, const char* end)
{
    while (v < end) {
        const char* comma = v;
        while (comma < end && *comma != ',')
            comma++;
        if (o->setup_data_count == SETUP_DATA_MAX)
            fail("too many setup_data records");
        o->setup_data[o->setup_data_count++] = parse_number(v, comma);
        v = comma < end ? comma + 1 : end;
    }
}

void apply_option(options* o, const char* w, const char* end)
{
    const char* eq = w;
    while (eq < end && *eq != '=')
        eq++;
    if (eq == end)
        fail("loader option without a value");
    const char* v = eq + 1;
    if (word_is(w, eq, "load")) {
        o->have_load = true;
        o->load = parse_number(v, end);
    } else if (word_is(w, eq, "entry")) {
        o->entry = word_is(v, end, "64") ? 64 : word_is(v, end, "32") ? 32 : (fail("entry must be 32 or 64"), 0);
    } else if (word_is(w, eq, "bootparams")) {
        o->sector = word_is(v, end, "sector");
    } else if (word_is(w, eq, "cmdline")) {
        o->no_cmdline = word_is(v, end, "none");
    } else if (word_is(w, eq, "poison")) {
        o->poison = word_is(v, end, "on")     ? poison_mode::on
                    : word_is(v, end, "full") ? poison_mode::full
                    : word_is(v, end, "off")  ? poison_mode::off
                                              : (fail("poison must be on, full or off"), poison_mode::off);
    } else if (word_is(w, eq, "stale")) {
        o->stale = word_is(v, end, "on");
    } else if (word_is(w, eq, "dump")) {
        o->dump = word_is(v, end, "on");
    } else if (word_is(w, eq, "screen")) {
        o->screen = word_is(v, end, "text");
    } else if (word_is(w, eq, "paging")) {
        o->five_level = word_is(v, end, "5") ? true : word_is(v, end, "4") ? false : (fail("paging must be 4 or 5"), false);
    } else if (word_is(w, eq, "lowpattern")) {
        o->low_pattern = word_is(v, end, "on");
    } else if (word_is(w, eq, "cmdline_at")) {
        o->cmdline_at = parse_number(v, end);
    } else if (word_is(w, eq, "setup_data")) {
        parse_list(o, v, end);
    } else if (word_is(w, eq, "initrd_at")) {
        o->have_initrd_at = true;
        o->initrd_at = parse_number(v, end);
    } else if (!apply_record_option(&o->records, w, eq, end, parse_number, fail)) {
        fail("unknown loader option");
    }
}

// QEMU puts the program's file name first; the rest is what -append gave.
// Loader options come first when a lone "---" word follows them.
options parse_command_line(const char* line)
{
    options o;
    const char* p = strchr(line, ' ');
    p = p ? p + 1 : "";
    const char* sep = nullptr;
    for (const char* w = p; *w;) {
        const char* e = w;
        while (*e && *e != ' ')
            e++;
        if (word_is(w, e, "---")) {
            sep = w;
            o.kernel_cmdline = *e ? e + 1 : e;
            break;
        }
        w = *e ? e + 1 : e;
    }
    if (!sep) {
        o.kernel_cmdline = p;
        return o;
    }
    while (p < sep) {
        const char* w = p;
        while (p < sep && *p != ' ')
            p++;
        if (p > w)
            apply_option(&o, w, p);
        while (p < sep && *p == ' ')
            p++;
    }
    return o;
}

u64 align_up(u64 v, u64 a) { return (v + a - 1) & ~(a - 1); }
u64 align_down(u64 v, u64 a) { return v & ~(a - 1); }

bool overlaps(u64 a, u64 a_end, u64 b, u64 b_end) { return a < b_end && b < a_end; }

u64 fill_poison(u64 start, u64 end)
{
    start = align_up(start, 8);
    end = align_down(end, 8);
    if (end <= start)
        return 0;
    u64 words = (end - start) / 8;
    void* d = (void*)(uintptr_t)start;
    asm volatile("rep stosq" : "+D"(d), "+c"(words) : "a"(POISON_QWORD) : "memory");
    return end - start;
}

// The first and the last quadword of every whole page in [start, end): a
// region the image should have cleared and did not (a kernel's bss placed
// anywhere) still shows the pattern at its page edges, for a store per
// 2 KiB instead of a fill of all memory.
void mark_pages(u64 start, u64 end)
{
    for (u64 p = align_up(start, PAGE); p + PAGE <= end; p += PAGE) {
        *(volatile u64*)(uintptr_t)p = POISON_QWORD;
        *(volatile u64*)(uintptr_t)(p + PAGE - 8) = POISON_QWORD;
    }
}

struct span {
    u64 start, end;
};

u64 poison_range(u64 start, u64 end, poison_mode mode, const span* windows, unsigned count)
{
    if (mode == poison_mode::full)
        return fill_poison(start, end);
    mark_pages(start, end);
    u64 filled = 0;
    for (unsigned i = 0; i < count; i++)
        filled += fill_poison(start > windows[i].start ? start : windows[i].start,
                              end < windows[i].end ? end : windows[i].end);
    return filled;
}

// Poisons free RAM below 4 GiB (above 1 MiB, where the BIOS keeps its data),
// so that nothing the image does can rely on zeroed memory: all of it, or
// the image's windows whole and the rest at page edges.
u64 poison_free_memory(const multiboot_info_block* mbi, u64 keep_start, u64 keep_end, poison_mode mode,
                       span load_window, span output_window)
{
    // One span where the two windows overlap, so no byte is counted twice.
    span windows[2] = {load_window, output_window};
    unsigned count = 2;
    if (overlaps(load_window.start, load_window.end, output_window.start, output_window.end)) {
        windows[0] = {load_window.start < output_window.start ? load_window.start : output_window.start,
                      load_window.end > output_window.end ? load_window.end : output_window.end};
        count = 1;
    }
    u64 poisoned = 0;
    u64 off = 0;
    while (off + sizeof(multiboot_mmap_entry) <= mbi->mmap_length) {
        auto* e = (const multiboot_mmap_entry*)(uintptr_t)(mbi->mmap_addr + off);
        off += e->size + 4;
        if (e->type != 1)
            continue;
        u64 start = e->base_addr < MIB ? MIB : e->base_addr;
        u64 end = e->base_addr + e->length > FOUR_GIB ? FOUR_GIB : e->base_addr + e->length;
        if (end <= start)
            continue;
        if (overlaps(start, end, keep_start, keep_end)) {
            poisoned += poison_range(start, keep_start > start ? keep_start : start, mode, windows, count);
            poisoned += poison_range(keep_end < end ? keep_end : end, end, mode, windows, count);
        } else {
            poisoned += poison_range(start, end, mode, windows, count);
        }
    }
    return poisoned;
}

// Whether RAM entries of the firmware's map cover [start, end) whole, in
// whatever order they come; a pass that moves nothing found a hole.
bool ram_covers(const multiboot_info_block* mbi, u64 start, u64 end)
{
    for (bool moved = true; start < end && moved;) {
        moved = false;
        for (u64 off = 0; off + sizeof(multiboot_mmap_entry) <= mbi->mmap_length;) {
            auto* e = (const multiboot_mmap_entry*)(uintptr_t)(mbi->mmap_addr + off);
            off += e->size + 4;
            u64 e_end = e->base_addr + e->length;
            if (e->type == 1 && e_end > e->base_addr && e->base_addr <= start && start < e_end) {
                start = e_end;
                moved = true;
            }
        }
    }
    return start >= end;
}

// The top of RAM below `limit`, as QEMU's own loader places an initrd:
// the highest page-aligned start from which `size` bytes fit in one RAM
// entry; 0 when none holds it.
u64 top_of_ram(const multiboot_info_block* mbi, u64 size, u64 limit)
{
    u64 best = 0;
    for (u64 off = 0; off + sizeof(multiboot_mmap_entry) <= mbi->mmap_length;) {
        auto* e = (const multiboot_mmap_entry*)(uintptr_t)(mbi->mmap_addr + off);
        off += e->size + 4;
        u64 top = e->base_addr + e->length < limit ? e->base_addr + e->length : limit;
        if (e->type != 1 || top < e->base_addr + size || top < size)
            continue;
        u64 at = align_down(top - size, PAGE);
        if (at >= e->base_addr && at > best)
            best = at;
    }
    return best;
}

// The BIOS's colour text mode 3, emptied, with the cursor at the top left.
void describe_text_screen(screen_info* si)
{
    constexpr u64 COLOUR_TEXT = 0xb8000;
    constexpr u8 COLS = 80, LINES = 25;
    u16* cells = (u16*)(uintptr_t)COLOUR_TEXT;
    for (unsigned i = 0; i < COLS * LINES; i++)
        cells[i] = 0x0720;  // a space, grey on black
    si->orig_x = 0;
    si->orig_y = 0;
    si->orig_video_mode = 3;
    si->orig_video_cols = COLS;
    si->orig_video_lines = LINES;
    si->orig_video_isVGA = 1;
    si->orig_video_points = 16;
}

void fill_e820(boot_params* bp, const multiboot_info_block* mbi)
{
    unsigned n = 0;
    u64 off = 0;
    while (off + sizeof(multiboot_mmap_entry) <= mbi->mmap_length && n < E820_TABLE_CAPACITY) {
        auto* e = (const multiboot_mmap_entry*)(uintptr_t)(mbi->mmap_addr + off);
        off += e->size + 4;
        u32 type = e->type;
        if (type != E820_TYPE_RAM && type != E820_TYPE_ACPI && type != E820_TYPE_NVS && type != E820_TYPE_UNUSABLE)
            type = E820_TYPE_RESERVED;
        bp->e820_table[n++] = {e->base_addr, e->length, type};
    }
    bp->e820_entries = (u8)n;
}

// Page tables for the 64-bit entry: 2 MiB identity pages over only what the
// protocol asks to be mapped (and this loader, which is still running when
// the new tables take over).  Everything else stays unmapped, so an image
// that touches memory it was not given faults instead of working by luck.
alignas(4096) u64 pml4[512];
alignas(4096) u64 pdpt[512];
alignas(4096) u64 pd[LOADER_REACH >> 30][512];
alignas(4096) u64 pml5[512];

void map_range(u64 start, u64 end)
{
    for (u64 a = align_down(start, TWO_MIB); a < end; a += TWO_MIB) {
        if (a >= LOADER_REACH)
            fail("64-bit entry range above 8 GiB");
        pd[a >> 30][(a >> 21) & 511] = a | 0x83;
    }
}

u64 build_entry64_tables(u64 load, u64 init_size, u64 window_start, u64 window_end)
{
    memset(pml4, 0, sizeof pml4);
    memset(pdpt, 0, sizeof pdpt);
    memset(pd, 0, sizeof pd);
    pml4[0] = (u64)(uintptr_t)pdpt | 0x3;
    for (u64 i = 0; i < (LOADER_REACH >> 30); i++)
        pdpt[i] = (u64)(uintptr_t)pd[i] | 0x3;
    map_range(0, MIB);  // low memory: BIOS data, boot_params, command line, trampoline
    map_range(load, load + init_size);  // the image, bss and page tables included
    map_range(window_start, window_end);
    map_range((u64)(uintptr_t)__load_start, (u64)(uintptr_t)__bss_end);
    return (u64)(uintptr_t)pml4;
}

// The running tables of this program map 4 GiB; records and a command line
// above that need the next 4 GiB too, as 2 MiB pages.
alignas(4096) u64 reach_pd[(LOADER_REACH - FOUR_GIB) >> 30][512];

void map_loader_reach()
{
    u64 cr3;
    asm volatile("mov %%cr3, %0" : "=r"(cr3));
    auto* top = (u64*)(uintptr_t)(cr3 & ~0xfffull);
    auto* third = (u64*)(uintptr_t)(top[0] & 0x000ffffffffff000ull);
    for (u64 g = 0; g < ((LOADER_REACH - FOUR_GIB) >> 30); g++) {
        for (u64 i = 0; i < 512; i++)
            reach_pd[g][i] = (FOUR_GIB + (g << 30) + i * TWO_MIB) | 0x83;
        third[4 + g] = (u64)(uintptr_t)reach_pd[g] | 0x3;
    }
    asm volatile("mov %0, %%cr3" : : "r"(cr3) : "memory");
}

u8 low_pattern_byte(u64 addr) { return (u8)(addr * 7 + (addr >> 8) + 3); }

// The setup_data list, in the order given; each record written carries 64
// bytes of data.
void link_setup_data(boot_params* bp, const options& o)
{
    setup_data* last = nullptr;
    for (unsigned i = 0; i < o.setup_data_count; i++) {
        u64 a = o.setup_data[i];
        if (last)
            last->next = a;
        else
            bp->hdr.setup_data = a;
        if (a >= LOADER_REACH)
            return;  // nothing to write there, and nothing can follow it
        last = (setup_data*)(uintptr_t)a;
        last->next = 0;
        last->type = SETUP_DATA_TEST_TYPE;
        last->len = SETUP_DATA_TEST_LEN;
        memset((u8*)last + sizeof *last, (int)(0xa0 + i), SETUP_DATA_TEST_LEN);
    }
}

}  // namespace

extern "C" void guest_main()
{
    port_io_use_defaults();
    serial_console_base = COM1;
    if (multiboot_magic != MULTIBOOT_BOOTLOADER_MAGIC)
        fail("not started by a multiboot loader");
    auto* mbi = (const multiboot_info_block*)(uintptr_t)multiboot_info;
    if (!(mbi->flags & MULTIBOOT_INFO_MODS) || mbi->mods_count < 1)
        fail("no image: pass bootimage with -initrd");
    if (!(mbi->flags & MULTIBOOT_INFO_MMAP))
        fail("no memory map");
    const char* line = (mbi->flags & MULTIBOOT_INFO_CMDLINE) ? (const char*)(uintptr_t)mbi->cmdline : "";
    options opt = parse_command_line(line);

    auto* mod = (const multiboot_module*)(uintptr_t)mbi->mods_addr;
    const u8* image = (const u8*)(uintptr_t)mod->mod_start;
    u64 image_size = mod->mod_end - mod->mod_start;
    if (image_size < IMAGE_HEADER_END)
        fail("image too small");
    setup_header hdr;
    memcpy(&hdr, image + IMAGE_HEADER_OFFSET, sizeof hdr);
    if (hdr.header != SETUP_HEADER_MAGIC)
        fail("image has no setup header");
    u64 setup_size = ((u64)(hdr.setup_sects ? hdr.setup_sects : 4) + 1) * 512;
    u64 part_size = (u64)hdr.syssize * 16;
    if (setup_size + part_size > image_size)
        fail("image shorter than its header says");

    u64 load = opt.have_load ? opt.load : hdr.pref_address;
    u64 align = hdr.kernel_alignment ? hdr.kernel_alignment : TWO_MIB;
    u64 output = align_up(load, align);
    if (output < KERNEL_PHYS_START)
        output = KERNEL_PHYS_START;
    u64 window_end = output + hdr.init_size;
    // The image must not land on this loader, whose code and page tables
    // are still in use when the image starts.  The command lines and the
    // image behind it are only read before the part is copied.
    u64 loader_start = (u64)(uintptr_t)__load_start;
    u64 loader_end = align_up((u64)(uintptr_t)__bss_end, 4096);
    if (overlaps(load, load + part_size, loader_start, loader_end) ||
        overlaps(output, window_end, loader_start, loader_end))
        fail("image or its window overlaps the loader; give more memory or another load=");
    if (window_end > FOUR_GIB)
        fail("window above 4 GiB");
    if (!ram_covers(mbi, load, load + hdr.init_size) || !ram_covers(mbi, output, window_end))
        fail("the image's memory or its window is not all RAM; give more memory or another load=");

    // The initrd, where the options or the top of RAM say; the image's
    // windows are the image's to check.
    u64 initrd = 0, initrd_size = 0;
    const u8* initrd_from = nullptr;
    u64 modules_end = mod->mod_end;
    if (mbi->mods_count >= 2) {
        auto* m = mod + 1;
        initrd_from = (const u8*)(uintptr_t)m->mod_start;
        initrd_size = m->mod_end - m->mod_start;
        modules_end = m->mod_end > modules_end ? m->mod_end : modules_end;
        u64 limit = (u64)hdr.initrd_addr_max + 1 < FOUR_GIB ? (u64)hdr.initrd_addr_max + 1 : FOUR_GIB;
        initrd = opt.have_initrd_at ? opt.initrd_at : top_of_ram(mbi, initrd_size, limit);
        if (initrd == 0 || initrd + initrd_size > FOUR_GIB || !ram_covers(mbi, initrd, initrd + initrd_size))
            fail("the initrd does not fit in RAM below 4 GiB there");
        if (overlaps(initrd, initrd + initrd_size, loader_start, loader_end) ||
            overlaps(initrd, initrd + initrd_size, load, load + part_size) ||
            overlaps(initrd, initrd + initrd_size, BOOT_PARAMS_ADDR, BOOT_PARAMS_ADDR + PAGE) ||
            overlaps(initrd, initrd + initrd_size, opt.cmdline_at, opt.cmdline_at + CMDLINE_MAX))
            fail("the initrd would lie over the loader, the image, boot_params or the command line");
    } else if (opt.have_initrd_at) {
        fail("initrd_at= without an initrd module");
    }

    u64 poisoned = opt.poison == poison_mode::off
                       ? 0
                       : poison_free_memory(mbi, loader_start, align_up(modules_end, 4096), opt.poison, {load, load + hdr.init_size},
                                            {output, window_end});
    map_loader_reach();
    if (opt.low_pattern)
        for (u64 a = LOW_PATTERN_START; a < LOW_PATTERN_END; a++)
            *(volatile u8*)(uintptr_t)a = low_pattern_byte(a);

    auto* bp = (boot_params*)(uintptr_t)BOOT_PARAMS_ADDR;
    memset(bp, 0, sizeof *bp);
    if (opt.sector)
        memcpy(bp, image, IMAGE_HEADER_END);  // the first sector and the header, stale bytes included
    else
        memcpy(&bp->hdr, &hdr, sizeof hdr);
    bp->hdr.type_of_loader = 0xff;
    bp->hdr.code32_start = (u32)load;
    fill_e820(bp, mbi);
    apply_record_options(bp, opt.records);
    if (opt.screen)
        describe_text_screen(&bp->screen_info);
    if (opt.stale) {
        if (!opt.sector)
            fail("stale=on needs bootparams=sector");
        // What an older block could still hold: all outside the fields the
        // image keeps, and each harmful if it were believed.
        bp->acpi_rsdp_addr = 0xdead000;
        bp->ext_ramdisk_image = 0x5a;
        bp->ext_ramdisk_size = 0x5b;
        bp->ext_cmd_line_ptr = 0x5c;
        bp->kbd_status = 0x5d;
        memset(bp->_pad4, 0xa5, sizeof bp->_pad4);
    }
    bool cmdline_written = !opt.no_cmdline && opt.cmdline_at < LOADER_REACH;
    if (!opt.no_cmdline) {
        if (cmdline_written && opt.cmdline_at + CMDLINE_MAX > LOADER_REACH)
            fail("cmdline_at beyond what the loader can write");
        if (cmdline_written) {
            size_t n = strnlen(opt.kernel_cmdline, CMDLINE_MAX - 1);
            memmove((void*)(uintptr_t)opt.cmdline_at, opt.kernel_cmdline, n);
            ((char*)(uintptr_t)opt.cmdline_at)[n] = 0;
        }
        bp->hdr.cmd_line_ptr = (u32)opt.cmdline_at;
        // Only a line above 4 GiB needs the upper half; a planted stale
        // one stays for the image to ignore.
        if (opt.cmdline_at >> 32)
            bp->ext_cmd_line_ptr = (u32)(opt.cmdline_at >> 32);
    }

    // Everything is read from behind the loader now; the copies may run
    // over it, the initrd first unless it would land on the image's module.
    bool initrd_first = !overlaps(initrd, initrd + initrd_size, mod->mod_start, mod->mod_end);
    if (initrd_size && !initrd_first && overlaps(load, load + part_size, (u64)(uintptr_t)initrd_from,
                                                 (u64)(uintptr_t)initrd_from + initrd_size))
        fail("the initrd and the image cannot both be moved into place; choose another initrd_at= or load=");
    if (initrd_size && initrd_first)
        memmove((void*)(uintptr_t)initrd, initrd_from, initrd_size);
    memmove((void*)(uintptr_t)load, image + setup_size, part_size);
    if (initrd_size && !initrd_first)
        memmove((void*)(uintptr_t)initrd, initrd_from, initrd_size);
    bp->hdr.ramdisk_image = (u32)initrd;
    bp->hdr.ramdisk_size = (u32)initrd_size;
    link_setup_data(bp, opt);

    console_write("loader: entry=");
    console_write(opt.entry == 64 ? "64" : "32");
    console_write(" load=");
    write_hex(load);
    console_write(" output=");
    write_hex(output);
    console_write(" init_size=");
    write_hex(hdr.init_size);
    console_write(" boot_params=");
    write_hex(BOOT_PARAMS_ADDR);
    console_write(" cmdline=");
    write_hex(opt.no_cmdline ? 0 : opt.cmdline_at);
    console_write(" bootparams=");
    console_write(opt.sector ? "sector" : "header");
    console_write(" poisoned=");
    write_hex(poisoned);
    console_write(" paging=");
    console_write(opt.five_level ? "5" : "4");
    if (initrd_size) {
        console_write(" initrd=");
        write_hex(initrd);
        console_write(" initrd_size=");
        write_hex(initrd_size);
    }
    console_write("\n");
    if (opt.dump) {
        console_write("loader: boot_params=");
        const u8* b = (const u8*)bp;
        for (size_t i = 0; i < sizeof *bp; i++) {
            char hex[3] = {"0123456789abcdef"[b[i] >> 4], "0123456789abcdef"[b[i] & 15], 0};
            console_write(hex);
        }
        console_write("\n");
    }

    if (opt.entry == 64) {
        u64 top = build_entry64_tables(load, hdr.init_size, output, window_end);
        // The protocol asks the loader to map the command line.
        if (cmdline_written)
            map_range(opt.cmdline_at, opt.cmdline_at + CMDLINE_MAX);
        if (!opt.five_level)
            loader_enter64(load + 0x200, BOOT_PARAMS_ADDR, top);
        memset(pml5, 0, sizeof pml5);
        pml5[0] = top | 0x3;
        loader_enter64_5level(load + 0x200, BOOT_PARAMS_ADDR, (u64)(uintptr_t)pml5);
    }
    if (opt.five_level)
        fail("paging=5 needs entry=64");
    loader_enter32((u32)load, (u32)BOOT_PARAMS_ADDR);
}
