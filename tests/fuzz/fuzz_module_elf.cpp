// The module loader's reading of an object file.  The input drives a
// generator: it builds a relocatable object that the loader accepts (code,
// read-only data, data, bss, module information, symbols of every binding
// and section kind, relocations of every type the small code model uses),
// then bends its headers, sections, symbols and relocations.  Raw bytes
// almost never get past the header checks; these objects reach placement,
// symbol resolution and relocation in every run.
//
// A bad object must be refused, never followed outside the file or the
// placed image; an object the generator built by the rules (nothing bent)
// must load, so a loader that refuses good objects fails here too.  An input
// that starts with 0xff goes to the loader as raw bytes instead.
#include <elf.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "modules/host/elf/module_elf.h"

namespace {

// Every import resolves to a low address the small code model can reach,
// except "missing".
int resolve_anything(void *, const char *name, bool, unsigned long *value, std::string *why) {
    if (!strcmp(name, "missing")) {
        *why = "missing";
        return -2;
    }
    *value = 0x10000 + strlen(name);
    return 0;
}

void load(const void *image, size_t size, bool must_load) {
    module_elf elf;
    std::string why;
    int error = module_elf_open(image, size, &elf, &why);
    module_placement placement;
    if (!error) {
        module_section_view modinfo = module_elf_section(elf, ".modinfo");
        if (modinfo.data && modinfo.size) {
            volatile unsigned char sink = modinfo.data[modinfo.size - 1];
            (void)sink;
        }
        error = module_elf_place(elf, {resolve_anything, nullptr}, &placement, &why);
    }
    if (error && must_load) {
        fprintf(stderr, "a sound object was refused: %s\n", why.c_str());
        __builtin_trap();
    }
    if (!error) {
        module_elf_protect(placement);
        module_elf_unmap(&placement);
    }
}

// The sections of the generated object, in header order.
enum : unsigned { S_NULL, S_TEXT, S_RODATA, S_DATA, S_BSS, S_MODINFO, S_RELA_TEXT, S_RELA_DATA,
                  S_SYMTAB, S_STRTAB, S_SHSTRTAB, S_EXTRA, S_COUNT };

const char *const import_names[] = {"printk", "register_netdevice", "kfree", "weak_hook", "missing", ""};
const unsigned reloc_types[] = {R_X86_64_NONE, R_X86_64_64, R_X86_64_PC32, R_X86_64_PLT32,
                                R_X86_64_32, R_X86_64_32S, R_X86_64_PC64};
const unsigned odd_reloc_types[] = {R_X86_64_GOTPCREL, R_X86_64_16, R_X86_64_TPOFF32, 0xffffffffu};
const uint64_t alignments[] = {0, 1, 4, 8, 16, 64, 4096};
const uint64_t odd_alignments[] = {3, 8192, 1ull << 40, ~0ull};

struct object {
    std::vector<Elf64_Shdr> shdrs;
    std::vector<std::vector<unsigned char>> contents;  // per section
    std::vector<Elf64_Sym> syms;
    std::string strtab{'\0'}, shstrtab{'\0'};
    bool sound = true;  // built by the loader's rules
    unsigned shnum = S_EXTRA;

    unsigned name(std::string *table, const char *text) {
        const unsigned at = static_cast<unsigned>(table->size());
        table->append(text);
        table->push_back('\0');
        return at;
    }
};

bool rare(FuzzedDataProvider &in) {
    return in.ConsumeIntegralInRange<unsigned>(0, 15) == 0;
}

uint64_t alignment(FuzzedDataProvider &in, object *o) {
    if (rare(in)) {
        o->sound = false;
        return in.PickValueInArray(odd_alignments);
    }
    return in.PickValueInArray(alignments);
}

void add_section(object *o, unsigned index, const char *name, unsigned type, uint64_t flags,
                 std::vector<unsigned char> bytes, uint64_t align, unsigned link = 0, unsigned info = 0,
                 uint64_t entsize = 0, uint64_t nobits_size = 0) {
    Elf64_Shdr &s = o->shdrs[index];
    s.sh_name = o->name(&o->shstrtab, name);
    s.sh_type = type;
    s.sh_flags = flags;
    s.sh_size = type == SHT_NOBITS ? nobits_size : bytes.size();
    s.sh_link = link;
    s.sh_info = info;
    s.sh_addralign = align;
    s.sh_entsize = entsize;
    o->contents[index] = std::move(bytes);
}

void add_symbols(FuzzedDataProvider &in, object *o) {
    o->syms.push_back({});
    for (unsigned sec : {S_TEXT, S_RODATA, S_DATA, S_BSS})  // section symbols
        o->syms.push_back({0, ELF64_ST_INFO(STB_LOCAL, STT_SECTION), 0, static_cast<uint16_t>(sec), 0, 0});
    const unsigned count = in.ConsumeIntegralInRange<unsigned>(0, 12);
    for (unsigned i = 0; i < count; ++i) {
        Elf64_Sym sym{};
        const std::string label = "sym" + std::to_string(i);
        sym.st_name = o->name(&o->strtab, label.c_str());
        const unsigned bind = in.PickValueInArray({STB_LOCAL, STB_GLOBAL, STB_WEAK});
        switch (in.ConsumeIntegralInRange<unsigned>(0, 7)) {
        case 0: case 1: case 2: {  // defined in a placed section
            const unsigned sec = in.PickValueInArray({S_TEXT, S_RODATA, S_DATA, S_BSS});
            const uint64_t size = o->shdrs[sec].sh_size;
            sym.st_shndx = static_cast<uint16_t>(sec);
            sym.st_value = in.ConsumeIntegralInRange<uint64_t>(0, size);
            if (rare(in)) {
                sym.st_value = size + 1 + in.ConsumeIntegral<uint8_t>();
                o->sound = false;
            }
            break;
        }
        case 3: case 4: {  // an import
            const char *import = in.PickValueInArray(import_names);
            sym.st_name = o->name(&o->strtab, import);
            if (!strcmp(import, "missing")) o->sound = false;
            break;
        }
        case 5:
            sym.st_shndx = SHN_ABS;
            sym.st_value = in.ConsumeIntegralInRange<uint64_t>(64, 0x7fff0000);  // reachable with any small addend
            break;
        case 6:  // not placed: symbols there stay unresolved
            sym.st_shndx = in.PickValueInArray<uint16_t>({S_MODINFO, S_STRTAB});
            break;
        default:
            sym.st_shndx = in.PickValueInArray<uint16_t>({SHN_COMMON, S_COUNT + 3, SHN_LORESERVE});
            o->sound = false;
            break;
        }
        sym.st_info = ELF64_ST_INFO(bind, in.PickValueInArray({STT_NOTYPE, STT_FUNC, STT_OBJECT}));
        o->syms.push_back(sym);
    }
}

// The symbols a relocation may name in a sound object: those with a value.
bool placed(const object &o, size_t index) {
    const Elf64_Sym &s = o.syms[index];
    return index == 0 || s.st_shndx == SHN_ABS || (s.st_shndx >= S_TEXT && s.st_shndx <= S_BSS) ||
           (s.st_shndx == SHN_UNDEF && o.strtab[s.st_name] != '\0');
}

std::vector<unsigned char> relocations(FuzzedDataProvider &in, object *o, unsigned target) {
    std::vector<unsigned char> bytes;
    const uint64_t size = o->shdrs[target].sh_size;
    const unsigned count = in.ConsumeIntegralInRange<unsigned>(0, 16);
    for (unsigned i = 0; i < count; ++i) {
        Elf64_Rela r{};
        unsigned type = in.PickValueInArray(reloc_types);
        if (rare(in)) {
            type = in.PickValueInArray(odd_reloc_types);
            o->sound = false;
        }
        const uint64_t width = (type == R_X86_64_64 || type == R_X86_64_PC64) ? 8 : 4;
        size_t sym = in.ConsumeIntegralInRange<size_t>(0, o->syms.size() - 1);
        if (rare(in)) {
            sym = o->syms.size() + in.ConsumeIntegral<uint8_t>();
            o->sound = false;
        } else if (type != R_X86_64_NONE && !placed(*o, sym)) {
            o->sound = false;
        }
        if (size >= width) {
            r.r_offset = in.ConsumeIntegralInRange<uint64_t>(0, size - width);
        } else {
            r.r_offset = 0;
            if (type != R_X86_64_NONE) o->sound = false;
        }
        if (rare(in)) {
            r.r_offset = size - width + 1 + in.ConsumeIntegral<uint8_t>();
            if (type != R_X86_64_NONE) o->sound = false;
        }
        r.r_addend = in.ConsumeIntegralInRange<int64_t>(-64, 64);
        if (rare(in)) {
            // far targets: out of range for the 32-bit kinds
            r.r_addend = in.PickValueInArray<int64_t>({INT64_MIN, 1ll << 33, -(1ll << 33), 0x7fffffff});
            if (type != R_X86_64_NONE && type != R_X86_64_64 && type != R_X86_64_PC64) o->sound = false;
        }
        if (type == R_X86_64_32 && sym == 0 && r.r_addend < 0) o->sound = false;  // below address 0
        r.r_info = ELF64_R_INFO(sym, type);
        const auto *p = reinterpret_cast<const unsigned char *>(&r);
        bytes.insert(bytes.end(), p, p + sizeof r);
    }
    return bytes;
}

std::vector<unsigned char> filler(FuzzedDataProvider &in, size_t max) {
    return in.ConsumeBytes<unsigned char>(in.ConsumeIntegralInRange<size_t>(0, max));
}

object generate(FuzzedDataProvider &in) {
    object o;
    o.shdrs.assign(S_COUNT, Elf64_Shdr{});
    o.contents.assign(S_COUNT, {});
    add_section(&o, S_TEXT, ".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, filler(in, 256), alignment(in, &o));
    add_section(&o, S_RODATA, ".rodata", SHT_PROGBITS, SHF_ALLOC, filler(in, 128), alignment(in, &o));
    add_section(&o, S_DATA, ".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, filler(in, 128), alignment(in, &o));
    add_section(&o, S_BSS, ".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, {}, alignment(in, &o), 0, 0, 0,
                in.ConsumeIntegralInRange<uint64_t>(0, 0x3000));
    const char info[] = "license=GPL\0name=fuzz\0vermagic=x";
    add_section(&o, S_MODINFO, ".modinfo", SHT_PROGBITS, in.ConsumeBool() ? SHF_ALLOC : 0,
                std::vector<unsigned char>(info, info + sizeof info), 1);
    if (o.shdrs[S_TEXT].sh_size + o.shdrs[S_RODATA].sh_size + o.shdrs[S_DATA].sh_size +
            o.shdrs[S_BSS].sh_size + (o.shdrs[S_MODINFO].sh_flags & SHF_ALLOC) ==
        0)
        o.sound = false;  // nothing to load
    add_symbols(in, &o);
    add_section(&o, S_RELA_TEXT, ".rela.text", SHT_RELA, SHF_INFO_LINK, relocations(in, &o, S_TEXT), 8, S_SYMTAB,
                S_TEXT, sizeof(Elf64_Rela));
    add_section(&o, S_RELA_DATA, ".rela.data", SHT_RELA, SHF_INFO_LINK, relocations(in, &o, S_DATA), 8, S_SYMTAB,
                S_DATA, sizeof(Elf64_Rela));
    std::vector<unsigned char> symbytes(o.syms.size() * sizeof(Elf64_Sym));
    memcpy(symbytes.data(), o.syms.data(), symbytes.size());
    add_section(&o, S_SYMTAB, ".symtab", SHT_SYMTAB, 0, std::move(symbytes), 8, S_STRTAB, 1, sizeof(Elf64_Sym));
    add_section(&o, S_STRTAB, ".strtab", SHT_STRTAB, 0, std::vector<unsigned char>(o.strtab.begin(), o.strtab.end()), 1);
    // A last section of a kind the loader must think about.
    const Elf64_Rela stray{0, ELF64_R_INFO(1, R_X86_64_64), 0};
    const auto *stray_bytes = reinterpret_cast<const unsigned char *>(&stray);
    const std::vector<unsigned char> one_rela(stray_bytes, stray_bytes + sizeof stray);
    switch (in.ConsumeIntegralInRange<unsigned>(0, 4)) {
    case 1:  // refused: x86-64 objects carry RELA
        add_section(&o, S_EXTRA, ".rel.text", SHT_REL, 0, one_rela, 8, S_SYMTAB, S_TEXT, sizeof(Elf64_Rel));
        o.sound = false;
        break;
    case 2:  // refused: one symbol table only
        add_section(&o, S_EXTRA, ".symtab2", SHT_SYMTAB, 0, o.contents[S_SYMTAB], 8, S_STRTAB, 1, sizeof(Elf64_Sym));
        o.sound = false;
        break;
    case 3:  // relocations of a section that is not loaded: skipped
        add_section(&o, S_EXTRA, ".rela.comment", SHT_RELA, 0, one_rela, 8, S_SYMTAB, S_STRTAB, sizeof(Elf64_Rela));
        break;
    case 4:
        add_section(&o, S_EXTRA, ".comment", SHT_PROGBITS, 0, filler(in, 32), 1);
        break;
    default:
        break;
    }
    if (o.shdrs[S_EXTRA].sh_type != SHT_NULL) o.shnum = S_COUNT;
    // The name table names itself, so its bytes are taken last.
    Elf64_Shdr &names = o.shdrs[S_SHSTRTAB];
    names.sh_name = o.name(&o.shstrtab, ".shstrtab");
    names.sh_type = SHT_STRTAB;
    names.sh_addralign = 1;
    o.contents[S_SHSTRTAB].assign(o.shstrtab.begin(), o.shstrtab.end());
    names.sh_size = o.shstrtab.size();
    return o;
}

// The file: ELF header, section contents (8-aligned), section headers.
// `field_at` records where each header lives for the bending step.
struct file {
    std::vector<unsigned char> bytes;
    size_t shoff;
};

file serialize(object &o) {
    file f;
    f.bytes.resize(sizeof(Elf64_Ehdr));
    for (unsigned i = 1; i < o.shnum; ++i) {
        f.bytes.resize((f.bytes.size() + 7) & ~size_t{7});
        o.shdrs[i].sh_offset = f.bytes.size();
        f.bytes.insert(f.bytes.end(), o.contents[i].begin(), o.contents[i].end());
    }
    f.bytes.resize((f.bytes.size() + 7) & ~size_t{7});
    f.shoff = f.bytes.size();
    const auto *sh = reinterpret_cast<const unsigned char *>(o.shdrs.data());
    f.bytes.insert(f.bytes.end(), sh, sh + o.shnum * sizeof(Elf64_Shdr));
    Elf64_Ehdr eh{};
    memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_REL;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_shoff = f.shoff;
    eh.e_ehsize = sizeof eh;
    eh.e_shentsize = sizeof(Elf64_Shdr);
    eh.e_shnum = static_cast<uint16_t>(o.shnum);
    eh.e_shstrndx = S_SHSTRTAB;
    memcpy(f.bytes.data(), &eh, sizeof eh);
    return f;
}

struct field {
    size_t offset, width;
};

#define FIELD(type, member) field{offsetof(type, member), sizeof(type::member)}
const field header_fields[] = {FIELD(Elf64_Ehdr, e_type), FIELD(Elf64_Ehdr, e_machine), FIELD(Elf64_Ehdr, e_shoff),
                               FIELD(Elf64_Ehdr, e_shentsize), FIELD(Elf64_Ehdr, e_shnum),
                               FIELD(Elf64_Ehdr, e_shstrndx), field{EI_CLASS, 1}, field{EI_DATA, 1}};
const field section_fields[] = {FIELD(Elf64_Shdr, sh_name), FIELD(Elf64_Shdr, sh_type), FIELD(Elf64_Shdr, sh_flags),
                                FIELD(Elf64_Shdr, sh_offset), FIELD(Elf64_Shdr, sh_size), FIELD(Elf64_Shdr, sh_link),
                                FIELD(Elf64_Shdr, sh_info), FIELD(Elf64_Shdr, sh_addralign),
                                FIELD(Elf64_Shdr, sh_entsize)};
const field symbol_fields[] = {FIELD(Elf64_Sym, st_name), FIELD(Elf64_Sym, st_info), FIELD(Elf64_Sym, st_shndx),
                               FIELD(Elf64_Sym, st_value), FIELD(Elf64_Sym, st_size)};
const field rela_fields[] = {FIELD(Elf64_Rela, r_offset), field{offsetof(Elf64_Rela, r_info), 4},
                             field{offsetof(Elf64_Rela, r_info) + 4, 4}, FIELD(Elf64_Rela, r_addend)};
#undef FIELD

// Values where the loader's checks decide: zero, one, the edges of the
// file and of the integer widths, a gigabyte, and whatever the input says.
uint64_t bent_value(FuzzedDataProvider &in, size_t file_size, uint64_t old) {
    const uint64_t values[] = {0,         1,          old + 1,         old - 1,   file_size,
                               file_size - 1, file_size + 1, file_size - 8, 0xff,  0xffff,
                               0x7fffffff, 0xffffffff, 1ull << 30,      (1ull << 30) + 1, ~0ull};
    if (in.ConsumeBool()) return in.ConsumeIntegral<uint64_t>();
    return in.PickValueInArray(values);
}

// One field of one record: the ELF header, a section header, a symbol or a
// relocation.
void bend(FuzzedDataProvider &in, const object &o, file *f) {
    size_t base;
    field which;
    switch (in.ConsumeIntegralInRange<unsigned>(0, 3)) {
    case 0:
        base = 0;
        which = in.PickValueInArray(header_fields);
        break;
    case 1:
        base = f->shoff + in.ConsumeIntegralInRange<unsigned>(0, o.shnum - 1) * sizeof(Elf64_Shdr);
        which = in.PickValueInArray(section_fields);
        break;
    case 2:
        base = o.shdrs[S_SYMTAB].sh_offset +
               in.ConsumeIntegralInRange<size_t>(0, o.syms.size() - 1) * sizeof(Elf64_Sym);
        which = in.PickValueInArray(symbol_fields);
        break;
    default: {
        const unsigned sec = in.ConsumeBool() ? S_RELA_TEXT : S_RELA_DATA;
        const size_t count = o.shdrs[sec].sh_size / sizeof(Elf64_Rela);
        if (!count) return;
        base = o.shdrs[sec].sh_offset + in.ConsumeIntegralInRange<size_t>(0, count - 1) * sizeof(Elf64_Rela);
        which = in.PickValueInArray(rela_fields);
        break;
    }
    }
    uint64_t old = 0;
    memcpy(&old, f->bytes.data() + base + which.offset, which.width);
    const uint64_t value = bent_value(in, f->bytes.size(), old);
    memcpy(f->bytes.data() + base + which.offset, &value, which.width);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size && data[0] == 0xff) {
        // the loader reads files into 8-aligned buffers
        std::vector<uint64_t> aligned((size + 7) / 8);
        memcpy(aligned.data(), data + 1, size - 1);
        load(aligned.data(), size - 1, false);
        return 0;
    }
    FuzzedDataProvider in(data, size);
    object o = generate(in);
    file f = serialize(o);
    const unsigned bends = in.ConsumeIntegralInRange<unsigned>(0, 3);
    for (unsigned i = 0; i < bends; ++i) bend(in, o, &f);
    std::vector<uint64_t> aligned((f.bytes.size() + 7) / 8);
    memcpy(aligned.data(), f.bytes.data(), f.bytes.size());
    load(aligned.data(), f.bytes.size(), o.sound && bends == 0);
    return 0;
}
