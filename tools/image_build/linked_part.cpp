/*
 * Reads a linked ELF64 file into a linked_part. The bytes of each allocated section that has file
 * contents are copied to its link address in one buffer. Each defined, named symbol from each
 * symbol table is recorded by name. read_at and span_ok bound file accesses before memcpy.
 * part_symbol is the lookup the image planner uses; it fails with a message when the name is
 * absent.
 */
#include "tools/image_build/linked_part.h"

#include <elf.h>

#include <cstring>

namespace {

template <typename T>
bool read_at(const std::vector<u8>& f, u64 off, T* out)
{
    // Checks off first, then compares against f.size() - off, so off + sizeof(T) can never wrap.
    if (off > f.size() || sizeof(T) > f.size() - off)
        return false;
    std::memcpy(out, f.data() + off, sizeof(T));
    return true;
}

// The parts of the file that a section's contents occupy must lie inside it.
bool span_ok(const std::vector<u8>& f, u64 off, u64 size) { return off <= f.size() && size <= f.size() - off; }

// Keep the part below 4 GiB; the image format has 32-bit fields only.
constexpr u64 PART_LIMIT = 0xffffffffu;

}  // namespace

bool read_linked_part(const std::vector<u8>& f, linked_part* out, std::string* error)
{
    Elf64_Ehdr eh;
    if (!read_at(f, 0, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_X86_64) {
        *error = "the protected-mode part is not a little-endian x86-64 ELF64 file";
        return false;
    }
    // e_shnum * 64 is computed in 64 bits. A count of 0 passes here, but it yields no symbols and
    // so fails at the end.
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || !span_ok(f, eh.e_shoff, (u64)eh.e_shnum * sizeof(Elf64_Shdr))) {
        *error = "the protected-mode part has no readable section table";
        return false;
    }
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    std::memcpy(sh.data(), f.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));

    out->bytes.clear();
    out->symbols.clear();
    for (const auto& s : sh) {
        // SHT_NOBITS sections such as bss have no file bytes; they become zero only through later
        // padding.
        if (!(s.sh_flags & SHF_ALLOC) || s.sh_type == SHT_NOBITS || s.sh_size == 0)
            continue;
        // Checks addr + size <= 0xffffffff by subtraction, so the sum cannot overflow.
        if (s.sh_addr > PART_LIMIT || s.sh_size > PART_LIMIT - s.sh_addr || !span_ok(f, s.sh_offset, s.sh_size)) {
            *error = "a section of the protected-mode part lies outside the file or above 4 GiB";
            return false;
        }
        // The buffer grows to the highest section end. Gaps between sections stay zero, and a
        // later overlapping section overwrites earlier bytes.
        if (out->bytes.size() < s.sh_addr + s.sh_size)
            out->bytes.resize(s.sh_addr + s.sh_size, 0);
        std::memcpy(out->bytes.data() + s.sh_addr, f.data() + s.sh_offset, s.sh_size);
    }

    for (const auto& s : sh) {
        if (s.sh_type != SHT_SYMTAB)
            continue;
        if (s.sh_link >= sh.size() || s.sh_entsize != sizeof(Elf64_Sym) || !span_ok(f, s.sh_offset, s.sh_size)) {
            *error = "the protected-mode part's symbol table is damaged";
            return false;
        }
        const Elf64_Shdr& strtab = sh[s.sh_link];
        if (!span_ok(f, strtab.sh_offset, strtab.sh_size)) {
            *error = "the protected-mode part's string table is damaged";
            return false;
        }
        // A trailing partial entry is ignored by the integer division.
        for (u64 i = 0; i < s.sh_size / sizeof(Elf64_Sym); i++) {
            Elf64_Sym sym;
            std::memcpy(&sym, f.data() + s.sh_offset + i * sizeof(Elf64_Sym), sizeof sym);
            if (sym.st_name == 0 || sym.st_name >= strtab.sh_size || sym.st_shndx == SHN_UNDEF)
                continue;
            const char* name = (const char*)f.data() + strtab.sh_offset + sym.st_name;
            // strnlen is bounded by the string table's end, so an unterminated name stops there.
            size_t max = strtab.sh_size - sym.st_name;
            // emplace keeps the first value when a name repeats across symbol tables.
            out->symbols.emplace(std::string(name, strnlen(name, max)), sym.st_value);
        }
    }
    if (out->symbols.empty()) {
        *error = "the protected-mode part has no symbols (was it stripped?)";
        return false;
    }
    return true;
}

bool part_symbol(const linked_part& part, const char* name, u64* value, std::string* error)
{
    auto it = part.symbols.find(name);
    if (it == part.symbols.end()) {
        *error = std::string("the protected-mode part has no symbol ") + name;
        return false;
    }
    *value = it->second;
    return true;
}
