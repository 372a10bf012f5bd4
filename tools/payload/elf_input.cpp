/*
 * Opens a kernel ELF with libelf, checks that it is a 64-bit x86-64 executable, then copies each
 * PT_LOAD header with its file bytes into a kernel_segment and each RELA entry that patches an
 * allocated section into a kernel_relocation. read_kernel_elf owns the descriptor and the Elf
 * handle through elf_file, whose destructor releases both on every return path, so the helpers
 * only borrow the handle. Segments are read before relocations, and the first failure stops the
 * run with *error set.
 */
#include "tools/payload/elf_input.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstring>

namespace {

// The destructor calls elf_end before close, so the handle is released before the descriptor it
// reads from.
struct elf_file {
    int fd = -1;
    Elf* elf = nullptr;
    ~elf_file()
    {
        if (elf)
            elf_end(elf);
        if (fd >= 0)
            close(fd);
    }
};

bool fail(std::string* error, std::string text)
{
    *error = std::move(text);
    return false;
}

bool read_segments(Elf* elf, size_t file_size, kernel_input* out, std::string* error)
{
    size_t phnum;
    if (elf_getphdrnum(elf, &phnum) != 0)
        return fail(error, std::string("no program headers: ") + elf_errmsg(-1));
    size_t raw_size;
    const char* raw = elf_rawfile(elf, &raw_size);
    for (size_t i = 0; i < phnum; i++) {
        GElf_Phdr ph;
        if (!gelf_getphdr(elf, (int)i, &ph))
            return fail(error, std::string("bad program header: ") + elf_errmsg(-1));
        if (ph.p_type != PT_LOAD)
            continue;
        // Checks the offset first and then the remaining length, so no sum can overflow: in a
        // 100-byte file, offset 90 with filesz 20 fails because 100 - 90 = 10 < 20.
        if (ph.p_offset > file_size || file_size - ph.p_offset < ph.p_filesz)
            return fail(error, "a PT_LOAD's bytes lie outside the file");
        kernel_segment s;
        s.vaddr = ph.p_vaddr;
        s.paddr = ph.p_paddr;
        s.memsz = ph.p_memsz;
        s.align = ph.p_align;
        s.flags = ph.p_flags;
        // Only the file-backed bytes are copied; the memsz - filesz remainder stays implicit as
        // bss.
        s.bytes.assign(raw + ph.p_offset, raw + ph.p_offset + ph.p_filesz);
        out->segments.push_back(std::move(s));
    }
    (void)raw_size;
    return true;
}

bool read_relocations(Elf* elf, kernel_input* out, std::string* error)
{
    bool kept = false;
    for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn));) {
        GElf_Shdr sh;
        gelf_getshdr(scn, &sh);
        if (sh.sh_type == SHT_REL)
            return fail(error, "REL relocations are not supported; x86-64 kernels carry RELA");
        if (sh.sh_type != SHT_RELA)
            continue;
        // Only relocations of loaded sections change the kernel in memory.
        Elf_Scn* target = elf_getscn(elf, sh.sh_info);
        GElf_Shdr tsh;
        if (!target || !gelf_getshdr(target, &tsh))
            return fail(error, "relocation section for a missing section");
        if (!(tsh.sh_flags & SHF_ALLOC))
            continue;
        kept = true;
        Elf_Scn* symscn = elf_getscn(elf, sh.sh_link);
        Elf_Data* syms = symscn ? elf_getdata(symscn, nullptr) : nullptr;
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!syms || !data)
            return fail(error, "relocation section without symbols or entries");
        // An sh_entsize of zero yields no entries rather than a division by zero.
        size_t count = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
        for (size_t i = 0; i < count; i++) {
            GElf_Rela r;
            GElf_Sym sym;
            if (!gelf_getrela(data, (int)i, &r) || !gelf_getsym(syms, (int)GELF_R_SYM(r.r_info), &sym))
                return fail(error, "unreadable relocation entry");
            kernel_relocation kr;
            kr.type = (u32)GELF_R_TYPE(r.r_info);
            kr.field = r.r_offset;
            kr.target_absolute = sym.st_shndx == SHN_ABS;
            // Symbol index 0 means no symbol at all, so such entries count as defined rather than
            // as references to an undefined symbol.
            kr.target_defined = GELF_R_SYM(r.r_info) == 0 || sym.st_shndx != SHN_UNDEF;
            out->relocations.push_back(kr);
        }
    }
    // Without them the kernel could not move: refuse rather than build a
    // payload that breaks when placed elsewhere.
    if (!kept)
        return fail(error, "no relocations kept: link the kernel with --emit-relocs");
    return true;
}

}  // namespace

bool read_kernel_elf(const std::string& path, kernel_input* out, std::string* error)
{
    *out = {};
    // elf_version must be called before any other libelf call; EV_NONE means the library cannot
    // handle the current ELF version.
    if (elf_version(EV_CURRENT) == EV_NONE)
        return fail(error, "libelf is too old");
    elf_file f;
    f.fd = open(path.c_str(), O_RDONLY);
    if (f.fd < 0)
        return fail(error, std::string("cannot open: ") + strerror(errno));
    // The file size bounds every PT_LOAD's bytes in read_segments.
    off_t file_size = lseek(f.fd, 0, SEEK_END);
    f.elf = elf_begin(f.fd, ELF_C_READ, nullptr);
    if (!f.elf || elf_kind(f.elf) != ELF_K_ELF)
        return fail(error, "not an ELF file");
    GElf_Ehdr eh;
    if (!gelf_getehdr(f.elf, &eh) || gelf_getclass(f.elf) != ELFCLASS64)
        return fail(error, "not a 64-bit ELF file");
    if (eh.e_machine != EM_X86_64 || eh.e_type != ET_EXEC)
        return fail(error, "not an x86-64 executable");
    out->entry = eh.e_entry;
    // Relocations are read only when the segments were read without error.
    return read_segments(f.elf, (size_t)file_size, out, error) && read_relocations(f.elf, out, error);
}
