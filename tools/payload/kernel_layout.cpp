/*
 * Builds the unpacked payload from a kernel_input held in memory. build_unpacked_payload checks
 * each segment's addresses and sizes, runs segments_apart and collect_relocations, lays out an ELF
 * header, the program headers and the segment bytes shifted up by the header space rounded to
 * KERNEL_SEGMENT_ALIGN, appends the three relocation lists, and then verifies the result with
 * check_unpacked_layout. check_unpacked_layout reads nothing but the bytes it is given.
 * placed_image gives the memory image the unpacker would produce before relocation.
 */
#include "tools/payload/kernel_layout.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The # flag adds a 0x prefix to nonzero values only: 255 prints as 0xff, but 0 prints as 0.
std::string hex(u64 v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%#llx", (unsigned long long)v);
    return buf;
}

bool fail(std::string* error, std::string text)
{
    *error = std::move(text);
    return false;
}

// Sorting first puts repeats next to each other so that unique can drop them: {5, 3, 5} becomes
// {3, 5, 5} and then {3, 5}.
void sort_unique(std::vector<u32>* v)
{
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
}

// Appends the value least significant byte first: 0x01020304 becomes 04 03 02 01.
void put_u32(std::vector<u8>* out, u32 v)
{
    for (int i = 0; i < 4; i++)
        out->push_back((u8)(v >> (8 * i)));
}

// Each segment is copied to its own place: two that share memory would
// overwrite each other's bytes, whichever the unpacker moved last winning.
bool segments_apart(const std::vector<kernel_segment>& segments, std::string* error)
{
    std::vector<const kernel_segment*> by_address;
    for (const kernel_segment& s : segments)
        by_address.push_back(&s);
    // Once the segments are sorted by paddr, comparing neighbours is enough: if an earlier segment
    // reached past a later one, it would also reach the segment that starts between them.
    std::sort(by_address.begin(), by_address.end(),
              [](const kernel_segment* a, const kernel_segment* b) { return a->paddr < b->paddr; });
    for (size_t i = 1; i < by_address.size(); i++) {
        const kernel_segment& lower = *by_address[i - 1];
        const kernel_segment& upper = *by_address[i];
        if (lower.paddr == upper.paddr)
            return fail(error, "two loadable segments at the same address " + hex(upper.vaddr));
        // Worked case: lower at 0x1000000 with memsz 0x300000 and upper at 0x1200000 gives a
        // distance of 0x200000, which is below 0x300000, so the pair is rejected.
        if (upper.paddr - lower.paddr < lower.memsz)
            return fail(error, "loadable segments at " + hex(lower.vaddr) + " and " + hex(upper.vaddr) + " overlap");
    }
    return true;
}

}  // namespace

// Sorts each relocation into abs64, abs32 or inverse32 by its type and by whether its target moves
// with the kernel. Types that need no change are dropped, but most of them still pass the
// undefined-symbol check first; RELOC_NONE and a PC64 to a moving target skip it.
bool collect_relocations(const kernel_input& in, u64 reloc_bound, reloc_lists* out, std::string* error)
{
    *out = {};
    for (const kernel_relocation& r : in.relocations) {
        std::vector<u32>* list = nullptr;
        unsigned width = 4;
        switch (r.type) {
        case RELOC_NONE:
            continue;
        case RELOC_64:
            width = 8;
            // A field that holds an absolute symbol keeps its value when the kernel moves, so it
            // gets no list.
            list = r.target_absolute ? nullptr : &out->abs64;
            break;
        case RELOC_32:
        case RELOC_32S:
            list = r.target_absolute ? nullptr : &out->abs32;
            break;
        case RELOC_PC32:
        case RELOC_PLT32:
            // Kernel to kernel moves together; kernel to a fixed address
            // must shrink by the distance the kernel moves.
            list = r.target_absolute ? &out->inverse32 : nullptr;
            break;
        case RELOC_PC64:
            if (r.target_absolute)
                return fail(error, "64-bit PC-relative reference to an absolute symbol at " + hex(r.field) +
                                       ": the relocation table has no list for it");
            continue;
        default:
            return fail(error, "unknown relocation type " + std::to_string(r.type) + " at " + hex(r.field));
        }
        if (!r.target_defined)
            return fail(error, "relocation at " + hex(r.field) + " refers to an undefined symbol");
        if (!list)
            continue;
        u64 offset = r.field - in.virt_base;
        // The offset is used only once r.field >= virt_base holds. With a bound of 0x100 and width
        // 4, offset 0xfc passes (0x100 - 0xfc = 4), while 0xfd fails.
        if (r.field < in.virt_base || offset > reloc_bound || reloc_bound - offset < width)
            return fail(error, "relocated field at " + hex(r.field) + " lies outside the kernel's initialised image [" +
                                   hex(in.virt_base) + ", " + hex(in.virt_base + reloc_bound) + ")");
        // Only the low 32 bits of the field's link-time virtual address are stored.
        list->push_back((u32)r.field);
    }
    sort_unique(&out->abs64);
    sort_unique(&out->inverse32);
    sort_unique(&out->abs32);
    return true;
}

bool build_unpacked_payload(const kernel_input& in, unpacked_payload* out, std::string* error)
{
    *out = {};
    if (in.segments.empty())
        return fail(error, "no loadable segment");
    // e_phnum is a 16-bit field, so the segment count cannot exceed 0xffff.
    if (in.segments.size() > 0xffff)
        return fail(error, "too many loadable segments");

    // Memory size and the start of the zero-initialised data.
    u64 mem_end = 0, bss_start = UINT64_MAX;
    for (const kernel_segment& s : in.segments) {
        if (s.paddr < KERNEL_PHYS_START)
            return fail(error, "segment at physical " + hex(s.paddr) + " lies below " + hex(KERNEL_PHYS_START));
        // The virtual and physical offsets must be equal, so the single offset `off` serves for
        // both addresses.
        if (s.vaddr - in.virt_base != s.paddr - KERNEL_PHYS_START)
            return fail(error, "segment at " + hex(s.vaddr) + ": virtual and physical link addresses differ by more than the base");
        if (s.bytes.size() > s.memsz)
            return fail(error, "segment at " + hex(s.vaddr) + " has more file bytes than memory");
        u64 off = s.paddr - KERNEL_PHYS_START;
        // Checked before anything is sized from it: a segment near the top
        // of the address space would otherwise ask for gigabytes of zeros.
        if (off > KERNEL_MAX_MEMORY || s.memsz > KERNEL_MAX_MEMORY - off || s.vaddr + s.memsz < s.vaddr)
            return fail(error, "segment at " + hex(s.vaddr) + " of " + hex(s.memsz) +
                                   " bytes ends beyond the 1 GiB kernel mapping area (the kernel may take " +
                                   hex(KERNEL_MAX_MEMORY) + " bytes above " + hex(in.virt_base) + ")");
        mem_end = std::max(mem_end, off + s.memsz);
        if (s.bytes.size() < s.memsz)
            bss_start = std::min(bss_start, off + s.bytes.size());
    }
    if (!segments_apart(in.segments, error))
        return false;
    out->mem_size = mem_end;
    // A kernel with no bss keeps bss_start at UINT64_MAX, so the bound falls back to mem_end.
    out->reloc_bound = std::min(bss_start, mem_end);
    // The entry is physical and must lie in [KERNEL_PHYS_START, KERNEL_PHYS_START + mem_end).
    if (in.entry < KERNEL_PHYS_START || in.entry - KERNEL_PHYS_START >= mem_end)
        return fail(error, "entry point " + hex(in.entry) + " lies outside the kernel");
    out->entry_offset = in.entry - KERNEL_PHYS_START;

    if (!collect_relocations(in, out->reloc_bound, &out->relocs, error))
        return false;

    // Each segment's bytes sit one 2 MiB step above where they go, so every
    // move is downward and, in address order, never reaches a later source.
    u64 headers = ELF_HEADER_SIZE + ELF_PHDR_SIZE * in.segments.size();
    // Rounds the header space up to a whole alignment step: with 176 header bytes and a 2 MiB
    // step, (176 + 0x1fffff) & ~0x1fffff = 0x200000.
    u64 shift = (headers + KERNEL_SEGMENT_ALIGN - 1) & ~(KERNEL_SEGMENT_ALIGN - 1);
    out->elf_size = shift + mem_end;
    std::vector<u8>& b = out->bytes;
    // Zero-filled up front, so the bss and any gaps between segments need no separate writes.
    b.assign(out->elf_size, 0);

    elf64_header eh{};
    // The ident bytes not listed here are zero-initialised.
    const u8 ident[16] = {0x7f, 'E', 'L', 'F', 2 /* 64-bit */, 1 /* little-endian */, 1 /* version */};
    memcpy(eh.e_ident, ident, sizeof ident);
    eh.e_type = 2;        // executable
    eh.e_machine = 62;    // x86-64
    eh.e_version = 1;
    eh.e_entry = in.entry;
    eh.e_phoff = ELF_HEADER_SIZE;
    eh.e_ehsize = ELF_HEADER_SIZE;
    eh.e_phentsize = ELF_PHDR_SIZE;
    eh.e_phnum = (u16)in.segments.size();
    memcpy(b.data(), &eh, sizeof eh);

    for (size_t i = 0; i < in.segments.size(); i++) {
        const kernel_segment& s = in.segments[i];
        elf64_phdr ph{};
        ph.p_type = ELF_PT_LOAD;
        ph.p_flags = s.flags;
        // Each segment's file offset lies exactly `shift` bytes above its destination offset.
        ph.p_offset = shift + (s.paddr - KERNEL_PHYS_START);
        ph.p_vaddr = s.vaddr;
        ph.p_paddr = s.paddr;
        // check_unpacked_layout rejects any segment whose filesz differs from its memsz.
        ph.p_filesz = ph.p_memsz = s.memsz;  // the bss travels as zeros
        ph.p_align = s.align;
        memcpy(b.data() + ELF_HEADER_SIZE + i * ELF_PHDR_SIZE, &ph, sizeof ph);
        if (!s.bytes.empty())
            memcpy(b.data() + ph.p_offset, s.bytes.data(), s.bytes.size());
    }

    // reloc_table, read backwards by the unpacker: 32-bit list last.
    put_u32(&b, 0);
    for (u32 e : out->relocs.abs64)
        put_u32(&b, e);
    put_u32(&b, 0);
    for (u32 e : out->relocs.inverse32)
        put_u32(&b, e);
    put_u32(&b, 0);
    for (u32 e : out->relocs.abs32)
        put_u32(&b, e);
    if (b.size() > UINT32_MAX)
        return fail(error, "unpacked payload of " + hex(b.size()) + " bytes does not fit in 32 bits");

    // Re-checks the finished bytes against the same rules that any payload must meet.
    return check_unpacked_layout(b, out->elf_size, error);
}

bool check_unpacked_layout(const std::vector<u8>& bytes, u64 elf_size, std::string* error)
{
    // Ensures the header bytes lie inside `bytes` before they are copied out.
    if (elf_size > bytes.size() || elf_size < ELF_HEADER_SIZE)
        return fail(error, "ELF file size " + hex(elf_size) + " does not fit the payload");
    elf64_header eh;
    memcpy(&eh, bytes.data(), sizeof eh);
    if (memcmp(eh.e_ident, "\x7f" "ELF", 4) != 0)
        return fail(error, "not an ELF file");
    // Divides instead of multiplying e_phnum by ELF_PHDR_SIZE, so the check cannot overflow.
    if (eh.e_phoff > elf_size || (elf_size - eh.e_phoff) / ELF_PHDR_SIZE < eh.e_phnum)
        return fail(error, "program headers lie outside the ELF file");

    std::vector<elf64_phdr> loads;
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        elf64_phdr ph;
        memcpy(&ph, bytes.data() + eh.e_phoff + i * ELF_PHDR_SIZE, sizeof ph);
        if (ph.p_type == ELF_PT_LOAD)
            loads.push_back(ph);
    }
    for (size_t i = 0; i < loads.size(); i++) {
        const elf64_phdr& p = loads[i];
        std::string which = "LOAD segment " + std::to_string(i) + " (physical " + hex(p.p_paddr) + ")";
        if (p.p_align % KERNEL_SEGMENT_ALIGN)
            return fail(error, which + ": alignment " + hex(p.p_align) + " is not a multiple of 2 MiB");
        if (p.p_filesz != p.p_memsz)
            return fail(error, which + ": zero-initialised data not carried as bytes");
        if (p.p_offset > elf_size || elf_size - p.p_offset < p.p_filesz)
            return fail(error, which + ": bytes lie outside the ELF file");
        if (p.p_paddr < KERNEL_PHYS_START)
            return fail(error, which + " lies below " + hex(KERNEL_PHYS_START));
        u64 dest = p.p_paddr - KERNEL_PHYS_START;
        // A destination above its source would make the move upward, which the layout forbids.
        if (dest > p.p_offset)
            return fail(error, which + " moves upward, from " + hex(p.p_offset) + " to " + hex(dest));
        // Ending at or below elf_size keeps every placed segment clear of reloc_table.
        if (dest + p.p_filesz > elf_size)
            return fail(error, which + " ends above the start of reloc_table");
        for (size_t j = i + 1; j < loads.size(); j++) {
            const elf64_phdr& later = loads[j];
            // Half-open overlap test against every later source, since later segments move
            // afterwards: destination [0, 0x100) against source [0x80, 0x180) overlaps.
            if (dest < later.p_offset + later.p_filesz && later.p_offset < dest + p.p_filesz)
                return fail(error, which + " overwrites the source of LOAD segment " + std::to_string(j) + " before it moves");
        }
    }
    return true;
}

// Copies each segment's file bytes to paddr - KERNEL_PHYS_START inside a zeroed buffer of mem_size
// bytes; a segment that does not fit is skipped rather than reported.
std::vector<u8> placed_image(const kernel_input& in, u64 mem_size)
{
    std::vector<u8> image(mem_size, 0);
    for (const kernel_segment& s : in.segments) {
        u64 off = s.paddr - KERNEL_PHYS_START;
        // Compares against the remaining length, so off + size is never computed and cannot
        // overflow; empty segments copy nothing.
        if (off <= mem_size && mem_size - off >= s.bytes.size() && !s.bytes.empty())
            memcpy(image.data() + off, s.bytes.data(), s.bytes.size());
    }
    return image;
}
