// The unpacker on mutated ELF and relocation-table bytes, wrapped in a gzip
// member here so that every run reaches placement and relocation.  Fields are pulled into
// the ranges where the checks decide (near the buffer's ends) more often
// than raw bytes would land there.
#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/fuzz/unpack_harness.h"

namespace {

// A gzip member of stored deflate blocks: the point here is what the bytes
// say once inflated, and zlib's deflate would cost more than the rest of
// the run together.
std::vector<u8> gzip_stored(const std::vector<u8>& data)
{
    std::vector<u8> out = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3};
    size_t at = 0;
    do {
        size_t n = std::min<size_t>(data.size() - at, 0xffff);
        bool last = at + n == data.size();
        out.push_back(last ? 1 : 0);  // BFINAL, BTYPE 00
        out.insert(out.end(), {(u8)n, (u8)(n >> 8), (u8)~n, (u8)(~n >> 8)});
        out.insert(out.end(), data.begin() + at, data.begin() + at + n);
        at += n;
    } while (at < data.size());
    out.insert(out.end(), 8, 0);  // trailer: never read
    return out;
}

u64 near(u64 raw, u64 span) { return span ? raw % span : 0; }

// Bends the header and program headers towards meaningful values when the
// control bits say so; otherwise the mutated bytes stand as they are.
void shape(std::vector<u8>& b, u8 control, u64 needed)
{
    elf64_header eh;
    memcpy(&eh, b.data(), sizeof eh);
    if (control & 1)
        memcpy(eh.e_ident, "\x7f" "ELF", 4);
    if (control & 2) {
        eh.e_phoff = ELF_HEADER_SIZE;
        eh.e_phnum %= 6;
    }
    if (control & 4)
        eh.e_entry = KERNEL_PHYS_START + near(eh.e_entry, needed + 0x1000);
    memcpy(b.data(), &eh, sizeof eh);
    if (!(control & 8) || eh.e_phoff != ELF_HEADER_SIZE)
        return;
    u64 size = b.size();
    for (unsigned i = 0; i < eh.e_phnum && ELF_HEADER_SIZE + (i + 1) * ELF_PHDR_SIZE <= size; i++) {
        elf64_phdr ph;
        u8* at = b.data() + ELF_HEADER_SIZE + i * ELF_PHDR_SIZE;
        memcpy(&ph, at, sizeof ph);
        ph.p_type = (ph.p_type & 3) ? ELF_PT_LOAD : ph.p_type;
        ph.p_offset = near(ph.p_offset, size + 64);
        ph.p_filesz = near(ph.p_filesz, size + 64);
        ph.p_paddr = KERNEL_PHYS_START - 0x1000 + near(ph.p_paddr, needed + 0x2000);
        ph.p_align = (ph.p_align & 1) ? 0 : (ph.p_align & 2) ? 0x1000 : KERNEL_SEGMENT_ALIGN;
        memcpy(at, &ph, sizeof ph);
    }
}

// Table words near the end become entries for fields around the bound.
void shape_table(std::vector<u8>& b, u8 control, u64 bound)
{
    if (!(control & 16))
        return;
    for (size_t at = b.size() >= 64 ? b.size() - 64 : 0; at + 4 <= b.size(); at += 4) {
        u32 w;
        memcpy(&w, b.data() + at, 4);
        if (w)
            w = (u32)(KERNEL_VIRT_LINK_BASE + near(w, bound + 16) - 8);
        memcpy(b.data() + at, &w, 4);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size)
{
    if (size < 4 + ELF_HEADER_SIZE)
        return 0;
    u8 control = data[0];
    u64 virt = fuzz_virt(data[1]);
    std::vector<u8> bytes(data + 4, data + size);
    kernel_payload p;
    p.unpacked_size = (u32)bytes.size();
    p.mem_size = (u64)(data[2] & 0x7f) << 8;
    p.reloc_bound = near((u64)data[3] << 6, p.mem_size + 64);
    u64 needed = kernel_needed_size(p.unpacked_size, p.mem_size);
    shape(bytes, control, needed);
    shape_table(bytes, control, p.reloc_bound);
    std::vector<u8> gz = gzip_stored(bytes);
    p.data = gz.data();
    p.size = (u32)gz.size();
    fuzz_unpack(p, virt);
    return 0;
}
