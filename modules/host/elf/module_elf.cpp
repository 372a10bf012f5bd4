// ELF64 relocatable objects for x86-64: header checks, section placement,
// symbol resolution and the relocations the small code model produces.
#include "modules/host/elf/module_elf.h"

#include <elf.h>
#include <string.h>
#include <sys/mman.h>

#include "modules/host/api/host_types.h"

namespace {

// Both the page size of the mapping and the highest section alignment accepted. Because every area
// starts on a page boundary, aligning an offset inside the mapping to at most a page gives a truly
// aligned address.
constexpr size_t PAGE = 4096;
constexpr size_t MAX_SECTION_ALIGN = PAGE;

// Indexes the section header table with no bounds check. Callers pass indices below shnum, which
// module_elf_open checked, and open also checked the table's alignment, so the cast reads aligned
// headers.
const Elf64_Shdr &shdr(const module_elf &elf, unsigned i) {
    return static_cast<const Elf64_Shdr *>(elf.shdrs)[i];
}

// Checks offset first, so `total - offset` cannot wrap and nothing is added. For example, offset
// 4000, length 200 and total 4096 gives 200 > 96, which is refused.
bool fits(size_t offset, size_t length, size_t total) {
    return offset <= total && length <= total - offset;
}

// A NUL-terminated name inside a string table, or null.
const char *string_at(const char *table, size_t table_size, size_t offset) {
    // A name is returned only when its terminating NUL lies inside the table, so strcmp and
    // std::string can read it without running past the table.
    if (offset >= table_size) return nullptr;
    if (!memchr(table + offset, 0, table_size - offset)) return nullptr;
    return table + offset;
}

// Stores the reason and returns -ENOEXEC, so a check can simply `return refuse(...)`.
int refuse(std::string *why, const std::string &text) {
    *why = text;
    return -ENOEXEC;
}

// `a` must be a power of two. With a = 16, 33 becomes 48 and 32 stays 32; with a = 1 the value is
// unchanged.
size_t align_up(size_t v, size_t a) {
    return (v + a - 1) & ~(a - 1);
}

enum placement_group { TEXT, RODATA, DATA };

// An executable section goes to TEXT even when it is also writable. Otherwise the write flag alone
// decides between DATA and RODATA.
placement_group group_of(const Elf64_Shdr &s) {
    if (s.sh_flags & SHF_EXECINSTR) return TEXT;
    return (s.sh_flags & SHF_WRITE) ? DATA : RODATA;
}

}  // namespace

// Validates in a fixed order: magic, class and machine, the section table, and the name-table
// index. Then it checks every section's extent and alignment, and only after that reads names and
// the symbol table. The other functions here index sections and names without checks, so they rely
// on this having succeeded.
int module_elf_open(const void *image, size_t size, module_elf *elf, std::string *why) {
    const auto *bytes = static_cast<const unsigned char *>(image);
    if (size < sizeof(Elf64_Ehdr) || memcmp(bytes, ELFMAG, SELFMAG))
        return refuse(why, "not an ELF object");
    Elf64_Ehdr eh;
    // Copies the header to a local because the image's own alignment is only checked below.
    memcpy(&eh, bytes, sizeof eh);
    if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
        eh.e_type != ET_REL || eh.e_machine != EM_X86_64)
        return refuse(why, "not a relocatable x86-64 object");
    // The header table must lie inside the image and be aligned, and the image must start on 8
    // bytes, so later casts to section, symbol and relocation arrays are aligned. Since e_shnum is
    // 16 bits, the product cannot overflow.
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 ||
        !fits(eh.e_shoff, size_t{eh.e_shnum} * sizeof(Elf64_Shdr), size) ||
        eh.e_shoff % alignof(Elf64_Shdr) || reinterpret_cast<unsigned long>(bytes) % 8)
        return refuse(why, "bad section header table");
    if (eh.e_shstrndx >= eh.e_shnum) return refuse(why, "bad section name table index");
    *elf = {bytes, size, eh.e_shnum, bytes + eh.e_shoff, nullptr, 0, 0};

    for (unsigned i = 0; i < elf->shnum; ++i) {
        const Elf64_Shdr &s = shdr(*elf, i);
        // A NOBITS section has no bytes in the file, so its offset and size are not held against
        // the file size.
        if (s.sh_type != SHT_NOBITS && !fits(s.sh_offset, s.sh_size, size))
            return refuse(why, "section " + std::to_string(i) + " lies outside the file");
        // Accepts alignments of 0 or a power of two up to a page; module_elf_place treats 0 as 1.
        if (s.sh_addralign > MAX_SECTION_ALIGN || (s.sh_addralign & (s.sh_addralign - 1)))
            return refuse(why, "section " + std::to_string(i) + " has a bad alignment");
    }
    const Elf64_Shdr &names = shdr(*elf, eh.e_shstrndx);
    if (names.sh_type != SHT_STRTAB || names.sh_size == 0)
        return refuse(why, "bad section name table");
    elf->shstrtab = reinterpret_cast<const char *>(bytes + names.sh_offset);
    elf->shstrtab_size = names.sh_size;

    // This second pass needs the name table found above. symtab_index stays 0 until a symbol table
    // is met, and a second one is refused.
    for (unsigned i = 0; i < elf->shnum; ++i) {
        const Elf64_Shdr &s = shdr(*elf, i);
        if (!string_at(elf->shstrtab, elf->shstrtab_size, s.sh_name))
            return refuse(why, "section " + std::to_string(i) + " has a bad name");
        if (s.sh_type != SHT_SYMTAB) continue;
        if (elf->symtab_index) return refuse(why, "more than one symbol table");
        // Whole, aligned entries and a non-empty linked string table let resolve_symbols cast the
        // array and look up names through string_at.
        if (s.sh_entsize != sizeof(Elf64_Sym) || s.sh_size % sizeof(Elf64_Sym) ||
            s.sh_offset % alignof(Elf64_Sym) || s.sh_link >= elf->shnum ||
            shdr(*elf, s.sh_link).sh_type != SHT_STRTAB || shdr(*elf, s.sh_link).sh_size == 0)
            return refuse(why, "bad symbol table");
        elf->symtab_index = i;
    }
    if (!elf->symtab_index) return refuse(why, "no symbol table");
    return 0;
}

// Returns the first section with this name that has bytes in the file; a NOBITS section of the
// same name is skipped. The view is empty when there is none.
module_section_view module_elf_section(const module_elf &elf, const char *name) {
    for (unsigned i = 0; i < elf.shnum; ++i) {
        const Elf64_Shdr &s = shdr(elf, i);
        if (strcmp(elf.shstrtab + s.sh_name, name) || s.sh_type == SHT_NOBITS) continue;
        return {elf.image + s.sh_offset, s.sh_size, i};
    }
    return {nullptr, 0, 0};
}

namespace {

// Fills values and placed by symbol index. Entry 0, the null symbol, stays 0 and unplaced. A
// symbol defined in a section that was not allocated also stays unplaced, so relocate_section
// refuses any relocation against it.
int resolve_symbols(const module_elf &elf, const module_symbol_resolver &resolver,
                    module_placement *p, std::vector<unsigned long> *values,
                    std::vector<bool> *placed, std::string *why) {
    const Elf64_Shdr &symtab = shdr(elf, elf.symtab_index);
    const Elf64_Shdr &strtab = shdr(elf, symtab.sh_link);
    const auto *syms = reinterpret_cast<const Elf64_Sym *>(elf.image + symtab.sh_offset);
    const char *strings = reinterpret_cast<const char *>(elf.image + strtab.sh_offset);
    const size_t count = symtab.sh_size / sizeof(Elf64_Sym);
    values->assign(count, 0);
    placed->assign(count, false);
    for (size_t i = 1; i < count; ++i) {
        const Elf64_Sym &sym = syms[i];
        const char *name = string_at(strings, strtab.sh_size, sym.st_name);
        if (!name) return refuse(why, "symbol " + std::to_string(i) + " has a bad name");
        const unsigned bind = ELF64_ST_BIND(sym.st_info);
        // SHN_ABS and SHN_COMMON lie above any real section count, so they are tested before the
        // bounds test on st_shndx.
        if (sym.st_shndx == SHN_UNDEF) {
            // An undefined symbol with an empty name is skipped and stays unplaced.
            if (!*name) continue;
            const int error = resolver.resolve(resolver.context, name, bind == STB_WEAK, &(*values)[i], why);
            if (error) return error;
            (*placed)[i] = true;
        } else if (sym.st_shndx == SHN_ABS) {
            (*values)[i] = sym.st_value;
            (*placed)[i] = true;
        } else if (sym.st_shndx == SHN_COMMON) {
            return refuse(why, std::string("common symbol ") + name);
        } else if (sym.st_shndx >= elf.shnum) {
            return refuse(why, std::string("symbol ") + name + " in an unknown section");
        } else if (p->section_address[sym.st_shndx]) {
            // A value equal to the section size is accepted, so a symbol may mark the section's
            // end.
            if (sym.st_value > shdr(elf, sym.st_shndx).sh_size)
                return refuse(why, std::string("symbol ") + name + " lies outside its section");
            (*values)[i] = p->section_address[sym.st_shndx] + sym.st_value;
            (*placed)[i] = true;
            // Only named, non-local definitions are published to the loader.
            if (bind != STB_LOCAL && *name) p->globals.emplace_back(name, (*values)[i]);
        }
    }
    return 0;
}

// Relocations for a section that was not placed are ignored. Symbol 0 needs no placement: its
// value 0 makes S + A just the addend.
int relocate_section(const module_elf &elf, unsigned rela_index, const module_placement &p,
                     const std::vector<unsigned long> &values, const std::vector<bool> &placed,
                     std::string *why) {
    const Elf64_Shdr &rs = shdr(elf, rela_index);
    if (rs.sh_info >= elf.shnum || !p.section_address[rs.sh_info]) return 0;  // not loaded
    if (rs.sh_type == SHT_REL) return refuse(why, "REL relocations are not used on x86-64");
    if (rs.sh_entsize != sizeof(Elf64_Rela) || rs.sh_size % sizeof(Elf64_Rela) ||
        rs.sh_offset % alignof(Elf64_Rela) || rs.sh_link != elf.symtab_index)
        return refuse(why, "bad relocation section " + std::to_string(rela_index));
    const Elf64_Shdr &target = shdr(elf, rs.sh_info);
    const auto *relas = reinterpret_cast<const Elf64_Rela *>(elf.image + rs.sh_offset);
    for (size_t i = 0; i < rs.sh_size / sizeof(Elf64_Rela); ++i) {
        const Elf64_Rela &r = relas[i];
        const unsigned type = ELF64_R_TYPE(r.r_info);
        const size_t sym = ELF64_R_SYM(r.r_info);
        if (type == R_X86_64_NONE) continue;
        if (sym >= values.size() || (sym && !placed[sym]))
            return refuse(why, "relocation against a symbol that is not loaded");
        size_t width;
        // The width is how many bytes of the field are written: 8 for the 64-bit forms and 4 for
        // the others.
        switch (type) {
        case R_X86_64_64: case R_X86_64_PC64: width = 8; break;
        case R_X86_64_PC32: case R_X86_64_PLT32: case R_X86_64_32: case R_X86_64_32S: width = 4; break;
        default: return refuse(why, "unknown relocation type " + std::to_string(type));
        }
        if (target.sh_type == SHT_NOBITS || !fits(r.r_offset, width, target.sh_size))
            return refuse(why, "relocation outside its section");
        // `place` is the run-time address of the field. S + A is computed unsigned, so a negative
        // addend wraps as intended.
        const unsigned long place = p.section_address[rs.sh_info] + r.r_offset;
        const unsigned long s_plus_a = values[sym] + static_cast<unsigned long>(r.r_addend);
        unsigned long value = s_plus_a;
        bool in_range = true;
        switch (type) {
        case R_X86_64_PC64: value = s_plus_a - place; break;
        // The PC-relative displacement must fit in a signed 32-bit field. For example, S + A =
        // 0x40001000 and P = 0x40000000 gives 0x1000, which fits. A host symbol farther than 2 GiB
        // away does not fit.
        case R_X86_64_PC32:
        case R_X86_64_PLT32: {
            value = s_plus_a - place;
            const long v = static_cast<long>(value);
            in_range = v == static_cast<int>(v);
            break;
        }
        // R_X86_64_32 is zero-extended, so the value must fit in 32 bits. R_X86_64_32S is
        // sign-extended: 0x7fffffff and 0xffffffff80000000 pass, while 0x80000000 is refused.
        case R_X86_64_32: in_range = value <= 0xffffffffu; break;
        case R_X86_64_32S: in_range = static_cast<long>(value) == static_cast<int>(value); break;
        default: break;
        }
        if (!in_range)
            return refuse(why, "relocation " + std::to_string(type) + " out of range: the module cannot reach its target");
        // memcpy writes the low `width` bytes in little-endian order at any alignment. The mapping
        // is still writable here.
        memcpy(reinterpret_cast<void *>(place), &value, width);
    }
    return 0;
}

}  // namespace

// Lays out code from offset 0, then read-only data from the next page, then writable data from the
// page after, so each area can get its own protection. For example, text ending at 0x1234 puts
// rodata at 0x2000; rodata ending at 0x2010 puts data at 0x3000; data ending at 0x3008 gives
// text_end 0x2000, rodata_end 0x3000 and size 0x4000.
int module_elf_place(const module_elf &elf, const module_symbol_resolver &resolver,
                     module_placement *p, std::string *why) {
    *p = {};
    p->section_address.assign(elf.shnum, 0);
    size_t offset[3] = {0, 0, 0};
    std::vector<size_t> where(elf.shnum, 0);
    for (int group = TEXT; group <= DATA; ++group) {
        size_t cursor = group == TEXT ? 0 : align_up(offset[group - 1], PAGE);
        for (unsigned i = 0; i < elf.shnum; ++i) {
            const Elf64_Shdr &s = shdr(elf, i);
            if (!(s.sh_flags & SHF_ALLOC) || group_of(s) != group) continue;
            cursor = align_up(cursor, s.sh_addralign ? s.sh_addralign : 1);
            where[i] = cursor;
            // Capping each section at 1 GiB keeps the cursor sums far from overflow.
            if (s.sh_size > (size_t{1} << 30)) return refuse(why, "section too large");
            cursor += s.sh_size;
        }
        offset[group] = cursor;
    }
    p->text_end = align_up(offset[TEXT], PAGE);
    p->rodata_end = align_up(offset[RODATA], PAGE);
    p->size = align_up(offset[DATA], PAGE);
    if (p->size == 0) return refuse(why, "nothing to load");
    // MAP_32BIT keeps the mapping in the low 2 GiB so that absolute 32-bit relocations can reach
    // it. The anonymous mapping starts zeroed, so NOBITS sections need no copy.
    void *base = mmap(nullptr, p->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (base == MAP_FAILED) {
        *why = "no low memory for the module";
        return -ENOMEM;
    }
    p->base = static_cast<unsigned char *>(base);
    // A non-zero section_address marks a placed section. resolve_symbols and relocate_section read
    // that mark, and only SHF_ALLOC sections receive it.
    for (unsigned i = 0; i < elf.shnum; ++i) {
        const Elf64_Shdr &s = shdr(elf, i);
        if (!(s.sh_flags & SHF_ALLOC)) continue;
        p->section_address[i] = reinterpret_cast<unsigned long>(p->base + where[i]);
        if (s.sh_type != SHT_NOBITS) memcpy(p->base + where[i], elf.image + s.sh_offset, s.sh_size);
    }

    std::vector<unsigned long> values;
    std::vector<bool> placed;
    // Relocations need the resolved values, so symbols come first. On any error the mapping is
    // released before returning, leaving the caller nothing to free.
    int error = resolve_symbols(elf, resolver, p, &values, &placed, why);
    for (unsigned i = 0; !error && i < elf.shnum; ++i) {
        const unsigned type = shdr(elf, i).sh_type;
        if (type == SHT_RELA || type == SHT_REL) error = relocate_section(elf, i, *p, values, placed, why);
    }
    if (error) module_elf_unmap(p);
    return error;
}

// Code becomes read and execute, read-only data becomes read only, and data stays writable. This
// must follow module_elf_place, because relocation writes into those areas would fail afterwards.
int module_elf_protect(const module_placement &p) {
    if (p.text_end && mprotect(p.base, p.text_end, PROT_READ | PROT_EXEC)) return -ENOMEM;
    if (p.rodata_end > p.text_end &&
        mprotect(p.base + p.text_end, p.rodata_end - p.text_end, PROT_READ))
        return -ENOMEM;
    return 0;
}

// Resets base and size, so calling it again does nothing.
void module_elf_unmap(module_placement *p) {
    if (p->base) munmap(p->base, p->size);
    p->base = nullptr;
    p->size = 0;
}
