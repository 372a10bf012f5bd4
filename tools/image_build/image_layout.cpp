/*
 * Plans and writes the bootable image. plan_image runs its checks in a fixed order: setup, entry
 * offsets, part layout, payload, then margins. Each check fills layout fields that later checks
 * read; check_payload needs code_start, and check_margins needs the payload sizes and pm_mem_size.
 * The first failure stops the run and leaves its message in *error. write_image expects a layout
 * that plan_image accepted for the same inputs: it places the setup at offset 0 and the part at
 * setup_size, overwrites the file head with the PE headers and the setup header, and stores a CRC
 * over everything before the file's last word in that word.
 */
#include "tools/image_build/image_layout.h"

#include <cstring>

#include "records/boot_params.h"
#include "tools/image_build/crc32.h"
#include "tools/image_build/pe_records.h"

namespace {

// a must be a power of two; align_up(0x3400, 0x1000) is 0x4000, and an exact multiple comes back
// unchanged.
constexpr u64 align_up(u64 v, u64 a) { return (v + a - 1) & ~(a - 1); }

// Always returns false, so a check can end with return fail(...).
bool fail(std::string* error, std::string msg)
{
    *error = std::move(msg);
    return false;
}

std::string hex(u64 v)
{
    char b[24];
    // The # flag adds the 0x prefix to nonzero values only; 0 prints as plain "0".
    snprintf(b, sizeof b, "%#llx", (unsigned long long)v);
    return b;
}

// Reads four bytes in host byte order; the caller must keep off + 4 inside b.
u32 get_u32(const std::vector<u8>& b, u64 off)
{
    u32 v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

bool check_setup(const std::vector<u8>& setup, image_layout* l, std::string* error)
{
    // The setup must reach past the header's end (0x268), so a setup of exactly 0x268 bytes is
    // refused.
    if (setup.size() <= SETUP_HEADER_END)
        return fail(error, "the real-mode setup is too small to hold the setup header");
    // Example: a 0x3400-byte setup gives setup_size 0x4000, which is also the part's file offset
    // and RVA.
    l->setup_size = (u32)align_up(setup.size(), PAGE_SIZE);  // sections start on pages
    // The bound is SETUP_HEAP_END_PTR + 0x200 = 0x6120, so a page-rounded size of 0x6000 passes
    // and 0x7000 fails.
    if (l->setup_size > SETUP_HEAP_END_PTR + 0x200u)
        return fail(error, "the real-mode setup (" + hex(setup.size()) + " bytes) reaches past its heap end " +
                               hex(SETUP_HEAP_END_PTR + 0x200u));
    // Counts the sectors after the first: 0x4000 / 512 - 1 = 31.
    l->setup_sects = (u8)(l->setup_size / SECTOR_SIZE - 1);

    // The release text is the setup's own; its header field says where.
    u16 kv;
    std::memcpy(&kv, setup.data() + SETUP_HEADER_OFFSET + offsetof(setup_header, kernel_version), 2);
    // The field is relative to 0x200. Example: kv 0x3000 points at setup offset 0x3200, which must
    // lie after the header and inside the file.
    u64 text = (u64)kv + 0x200;
    if (kv == 0 || text < SETUP_HEADER_END || text >= setup.size())
        return fail(error, "kernel_version of the real-mode setup does not point into it");
    const void* nul = std::memchr(setup.data() + text, 0, setup.size() - text);
    // memchr scans only to the end of the setup. The text must have a NUL there, and its first
    // byte must not be that NUL.
    if (!nul || nul == setup.data() + text)
        return fail(error, "the release text of the real-mode setup is empty or not NUL-terminated");
    l->kernel_version = kv;
    return true;
}

// Each entry symbol must sit exactly at its fixed constant, because put_pe_headers and
// put_setup_header write those constants into the headers, not the symbol values.
bool check_entries(const linked_part& part, std::string* error)
{
    const struct {
        const char* name;
        u32 offset;
    } entries[] = {
        {"_head", 0},
        {"boot_entry_32", PART_BOOT_ENTRY_32},
        {"firmware_handover_32", PART_FIRMWARE_HANDOVER_32},
        {"boot_entry_64", PART_BOOT_ENTRY_64},
        {"pe_image_entry", PART_PE_IMAGE_ENTRY},
        {"firmware_handover_64", PART_FIRMWARE_HANDOVER_64},
    };
    for (const auto& e : entries) {
        u64 v;
        if (!part_symbol(part, e.name, &v, error))
            return false;
        if (v != e.offset)
            return fail(error, std::string(e.name) + " is at part offset " + hex(v) + ", not " + hex(e.offset));
    }
    return true;
}

bool check_part_layout(const linked_part& part, image_layout* l, std::string* error)
{
    u64 data_start, bss_start, end, crc, code_start, pt;
    if (!part_symbol(part, "_data_start", &data_start, error) || !part_symbol(part, "_bss_start", &bss_start, error) ||
        !part_symbol(part, "_end", &end, error) || !part_symbol(part, "image_crc32", &crc, error) ||
        !part_symbol(part, "_code_start", &code_start, error) || !part_symbol(part, "page_table_area", &pt, error))
        return false;
    // With end page-aligned and at most 0xfffeffff, the largest accepted end is 0xfffef000.
    if (data_start % PAGE_SIZE || bss_start % PAGE_SIZE || end % PAGE_SIZE || data_start >= bss_start ||
        bss_start > end || end > 0xffffffffu - 0x10000)
        return fail(error, "the part's data, bss and end are not page-aligned and in order");
    // File contents may stop short of the bss; write_image zero-fills the gap up to pm_copy_size.
    if (part.bytes.size() > bss_start)
        return fail(error, "the part has file contents beyond the start of its bss");
    // Because pm_copy_size is bss_start, this word is the image's last four bytes, and write_image
    // stores the CRC exactly there.
    if (crc != bss_start - 4)
        return fail(error, "image_crc32 is not the last word of the initialised data");
    // 18 pages is 0x12000 bytes, which must end exactly at _end.
    if (pt % PAGE_SIZE || pt + PAGE_TABLE_AREA_PAGES * PAGE_SIZE != end)
        return fail(error, "page_table_area is not the last 18 pages of the part");
    l->data_start = (u32)data_start;
    l->pm_copy_size = (u32)bss_start;
    l->pm_mem_size = (u32)end;
    l->code_start = (u32)code_start;
    return true;
}

bool read_constant(const linked_part& part, const char* name, unsigned width, u64* value, std::string* error)
{
    u64 at;
    if (!part_symbol(part, name, &at, error))
        return false;
    // The symbol's address is used as an offset into the part's contents; the subtraction form
    // keeps at + width from wrapping.
    if (at > part.bytes.size() || width > part.bytes.size() - at)
        return fail(error, std::string("the constant ") + name + " lies outside the part's file contents");
    *value = 0;
    std::memcpy(value, part.bytes.data() + at, width);
    return true;
}

// One gzip member as the unpacker takes it: deflate, no optional field but a
// name, ISIZE at the end.
bool check_payload(const linked_part& part, image_layout* l, std::string* error)
{
    u64 start, end, size, unpacked, mem;
    if (!part_symbol(part, "payload_start", &start, error) || !part_symbol(part, "payload_end", &end, error) ||
        !read_constant(part, "payload_size", 4, &size, error) ||
        !read_constant(part, "payload_unpacked_size", 4, &unpacked, error) ||
        !read_constant(part, "kernel_mem_size", 8, &mem, error))
        return false;
    // The payload must end no later than code_start, which check_part_layout has already set.
    if (start > end || end > part.bytes.size() || end > l->code_start)
        return fail(error, "the payload does not lie between the entries and the code");
    const u8* p = part.bytes.data() + start;
    u64 len = end - start;
    // 18 bytes is the smallest gzip member: a 10-byte header and an 8-byte trailer. Bytes 0-1 are
    // the gzip ID and byte 2 is method 8, deflate.
    if (len < 18 || p[0] != 0x1f || p[1] != 0x8b || p[2] != 8)
        return fail(error, "the payload is not a gzip member with deflate data");
    // Per gzip, 0x16 covers FHCRC (0x02), FEXTRA (0x04) and FCOMMENT (0x10). FNAME (0x08) and
    // FTEXT (0x01) are allowed.
    if (p[3] & 0x16)
        return fail(error, "the payload's gzip header carries an extra field, header CRC or comment");
    if (len != size)
        return fail(error, "payload_size " + hex(size) + " is not the payload's length " + hex(len));
    // ISIZE is the last four bytes of the member: the unpacked length modulo 2^32.
    u32 isize = get_u32(part.bytes, end - 4);
    if (isize != unpacked)
        return fail(error, "payload_unpacked_size " + hex(unpacked) + " is not the gzip ISIZE " + hex(isize));
    l->payload_offset = (u32)start;
    l->payload_length = (u32)len;
    l->payload_unpacked_size = (u32)unpacked;
    l->kernel_mem_size = mem;
    return true;
}

// The window [output, output + init_size) holds the kernel at its bottom and
// the copy of the part at its top.  Inflate's output stays below the unread
// rest of the payload by the margin's construction; what the margin does not
// cover by itself is the running kernel's own size.
bool check_margins(image_layout* l, std::string* error)
{
    u64 margin = extraction_margin(l->payload_unpacked_size, l->payload_length);
    u64 init_size = l->pm_mem_size + margin;
    if (init_size > 0xffffffffu)
        return fail(error, "init_size " + hex(init_size) + " does not fit the header's 32 bits");
    // Worked case: unpacked 0x1000000 and compressed 0x600000 give a margin of 0xa20000. With
    // code_start 0x601000, copy_code is 0x1021000, which covers kernel 0x1000000, so the check
    // passes.
    u64 kernel = l->kernel_mem_size > l->payload_unpacked_size ? l->kernel_mem_size : l->payload_unpacked_size;
    u64 copy_code = margin + l->code_start;  // from the output address
    if (kernel > copy_code)
        return fail(error, "the kernel needs " + hex(kernel) + " bytes from the output address but the copy's code "
                               "starts at " + hex(copy_code) + ": it would run over the copy's code, stack and "
                               "page tables");
    l->init_size = (u32)init_size;
    return true;
}

void put_pe_headers(std::vector<u8>& img, const image_layout& l)
{
    // Overwrites the setup bytes already copied into the head, so it must run after write_image's
    // setup memcpy.
    std::memset(img.data(), 0, PE_HEADERS_END);

    mz_header mz{};
    mz.signature[0] = 'M';
    mz.signature[1] = 'Z';
    mz.image_pe_magic = IMAGE_PE_MAGIC;
    mz.e_lfanew = COFF_HEADER_OFFSET;
    std::memcpy(img.data() + MZ_HEADER_OFFSET, &mz, sizeof mz);

    coff_file_header coff{};
    std::memcpy(coff.pe_signature, "PE\0\0", 4);
    coff.machine = PE_MACHINE_X86_64;
    coff.number_of_sections = PE_SECTIONS;
    coff.number_of_symbols = 1;
    coff.size_of_optional_header = sizeof(pe32plus_optional_header);
    coff.characteristics = PE_CHARACTERISTICS;
    std::memcpy(img.data() + COFF_HEADER_OFFSET, &coff, sizeof coff);

    // .text covers part offsets 0 to data_start. .data runs from data_start to pm_mem_size in
    // memory, so it includes the bss and the page tables.
    const u32 text_size = l.data_start;
    const u32 data_mem = l.pm_mem_size - l.data_start;
    pe32plus_optional_header opt{};
    opt.magic = PE32PLUS_MAGIC;
    opt.major_linker_version = 0x02;
    opt.minor_linker_version = 0x14;
    opt.size_of_code = text_size;
    opt.size_of_initialized_data = data_mem;
    // The part is mapped at RVA setup_size, so the entry RVA is setup_size + 0x2d0.
    opt.address_of_entry_point = l.setup_size + PART_PE_IMAGE_ENTRY;
    opt.base_of_code = l.setup_size;
    opt.section_alignment = PAGE_SIZE;
    opt.file_alignment = SECTOR_SIZE;
    // Includes the bss and the page-table area, not just the stored bytes.
    opt.size_of_image = l.setup_size + l.pm_mem_size;
    opt.size_of_headers = PAGE_SIZE;
    opt.subsystem = PE_SUBSYSTEM_EFI_APPLICATION;
    opt.dll_characteristics = PE_DLL_NX_COMPAT;
    opt.number_of_rva_and_sizes = PE_DATA_DIRECTORIES;
    std::memcpy(img.data() + OPTIONAL_HEADER_OFFSET, &opt, sizeof opt);

    // Fields in record order: name, virtual size, virtual address, raw size, raw pointer. RVA
    // equals file offset throughout. .setup skips the first page, which size_of_headers covers.
    // .data has only pm_copy_size - data_start bytes in the file, but data_mem in memory.
    const pe_section_header sections[PE_SECTIONS] = {
        {".setup", l.setup_size - PAGE_SIZE, PAGE_SIZE, l.setup_size - PAGE_SIZE, PAGE_SIZE, 0, 0, 0, 0, PE_SCN_SETUP},
        {".text", text_size, l.setup_size, text_size, l.setup_size, 0, 0, 0, 0, PE_SCN_TEXT},
        {".data", data_mem, l.setup_size + l.data_start, l.pm_copy_size - l.data_start, l.setup_size + l.data_start,
         0, 0, 0, 0, PE_SCN_DATA},
    };
    std::memcpy(img.data() + SECTION_TABLE_OFFSET, sections, sizeof sections);

    // 0xff up to the header: a loader that copies the whole first sector
    // leaves a non-zero boot_params.sentinel behind.
    std::memset(img.data() + PE_HEADERS_END, 0xff, SETUP_HEADER_OFFSET - PE_HEADERS_END);
}

void put_setup_header(std::vector<u8>& img, const image_layout& l)
{
    setup_header h{};
    h.setup_sects = l.setup_sects;
    h.root_flags = 1;
    // syssize counts 16-byte units; for example, pm_copy_size 0x80000 gives 0x8000.
    h.syssize = l.pm_copy_size / 16;
    h.vid_mode = 0xffff;
    h.boot_flag = BOOT_FLAG_SIGNATURE;
    h.jump = 0x66eb;  // jmp short to 0x268, the first byte behind the header
    h.header = SETUP_HEADER_MAGIC;
    h.version = 0x020d;
    h.start_sys_seg = 0x1000;
    h.kernel_version = l.kernel_version;
    h.loadflags = LOADFLAG_LOADED_HIGH;
    h.setup_move_size = 0x8000;
    h.code32_start = 0x100000;
    h.heap_end_ptr = SETUP_HEAP_END_PTR;
    h.initrd_addr_max = 0x7fffffff;
    h.kernel_alignment = 0x200000;
    h.relocatable_kernel = 1;
    h.min_alignment = 21;
    h.xloadflags = XLOADFLAG_ENTRY_64 | XLOADFLAG_ABOVE_4G | XLOADFLAG_HANDOVER_32 | XLOADFLAG_HANDOVER_64 | 0x10;
    h.cmdline_size = 2047;
    h.payload_offset = l.payload_offset;
    h.payload_length = l.payload_length;
    h.pref_address = 0x1000000;
    h.init_size = l.init_size;
    // Points loaders at the 32-bit handover entry that check_entries pinned at 0x190.
    h.handover_offset = PART_FIRMWARE_HANDOVER_32;
    std::memcpy(img.data() + SETUP_HEADER_OFFSET, &h, sizeof h);
}

}  // namespace

// Example: unpacked 0x1000000 and compressed 0x600000 give grow 0x1020000 and margin 0xa20000.
// Unpacked 0x1000 with compressed 0x20000 gives grow 0x11010, which is below the compressed size,
// so the margin is 0.
u64 extraction_margin(u32 unpacked_size, u32 compressed_size)
{
    u64 u = unpacked_size;
    u64 grow = u + (u >> 8) + 65536;
    // A payload that compresses badly needs no more than the look-ahead.
    u64 m = grow > compressed_size ? grow - compressed_size : 0;
    return align_up(m, PAGE_SIZE);
}

bool plan_image(const std::vector<u8>& setup, const linked_part& part, image_layout* l, std::string* error)
{
    *l = image_layout{};
    // && runs the checks left to right and stops at the first false, so each check sees only
    // fields from the checks before it.
    return check_setup(setup, l, error) && check_entries(part, error) && check_part_layout(part, l, error) &&
           check_payload(part, l, error) && check_margins(l, error);
}

std::vector<u8> write_image(const std::vector<u8>& setup, const linked_part& part, const image_layout& l)
{
    // Zero-filled, so the setup's padding to a page and any part bytes short of bss_start stay 0.
    // The checks keep both memcpys inside this buffer.
    std::vector<u8> img(l.setup_size + l.pm_copy_size, 0);
    std::memcpy(img.data(), setup.data(), setup.size());
    std::memcpy(img.data() + l.setup_size, part.bytes.data(), part.bytes.size());
    put_pe_headers(img, l);
    put_setup_header(img, l);

    // The CRC covers everything before its own word, with the certificate
    // directory zero (it is, as built; a signing step fills it later).
    const size_t crc_at = img.size() - 4;
    u32 crc = image_crc32_update(IMAGE_CRC32_INIT, img.data(), crc_at);
    // memcpy stores the value in host byte order.
    std::memcpy(img.data() + crc_at, &crc, 4);
    return img;
}
