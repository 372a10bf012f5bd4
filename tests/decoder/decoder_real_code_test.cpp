// Real code: every function of the image's protected-mode part and of the
// test kernel, walked instruction by instruction from its symbol, decodes
// to the lengths objdump gives for the same addresses.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "confidential/decoder/insn.h"
#include "tests/decoder/difference_classes.h"

namespace {

// Each entry describes one FUNC symbol; bytes points into the vector the test reads the file into,
// so an entry is usable only while that vector lives, and it covers exactly size bytes.
struct function {
    std::string name;
    uint64_t address;
    uint64_t size;
    const uint8_t* bytes;
};

// The FUNC symbols of a 64-bit ELF that lie inside an executable section
// with file contents.
std::vector<function> functions(const std::vector<uint8_t>& file)
{
    std::vector<function> out;
    auto* eh = (const Elf64_Ehdr*)file.data();
    // The size check comes first in the condition, so e_ident is read only from a buffer long
    // enough to hold a whole ELF header.
    if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 ||
        eh->e_ident[EI_CLASS] != ELFCLASS64)
        return out;
    auto* sh = (const Elf64_Shdr*)(file.data() + eh->e_shoff);
    for (unsigned i = 0; i < eh->e_shnum; i++) {
        if (sh[i].sh_type != SHT_SYMTAB)
            continue;
        auto* syms = (const Elf64_Sym*)(file.data() + sh[i].sh_offset);
        // A symbol table's sh_link names its string table section, and each st_name is an offset
        // into that section's contents.
        const char* names = (const char*)file.data() + sh[sh[i].sh_link].sh_offset;
        for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); k++) {
            const Elf64_Sym& s = syms[k];
            // Symbols with indices at or above e_shnum, such as SHN_ABS, name no real section
            // header, so they are dropped along with undefined and zero-sized ones.
            if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_size == 0 || s.st_shndx == SHN_UNDEF ||
                s.st_shndx >= eh->e_shnum)
                continue;
            const Elf64_Shdr& sec = sh[s.st_shndx];
            // SHT_PROGBITS excludes SHT_NOBITS sections, which occupy no bytes in the file.
            if (!(sec.sh_flags & SHF_EXECINSTR) || sec.sh_type != SHT_PROGBITS)
                continue;
            // The function must lie wholly inside its section: with a section at 0x1000 of size
            // 0x100, a symbol at 0x10f0 of size 0x20 ends at 0x1110 and is dropped.
            if (s.st_value < sec.sh_addr || s.st_value + s.st_size > sec.sh_addr + sec.sh_size)
                continue;
            // The file offset of the code is the section's file offset plus the symbol's distance
            // from the section's load address.
            out.push_back({names + s.st_name, s.st_value, s.st_size,
                           file.data() + sec.sh_offset + (s.st_value - sec.sh_addr)});
        }
    }
    return out;
}

// objdump's instruction lengths by address (its "(bad)" bytes left out).
std::map<uint64_t, int> objdump_lengths(const std::string& path)
{
    std::map<uint64_t, int> lengths;
    std::string cmd = "objdump -d -w --insn-width=16 '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return lengths;
    char line[1024];
    while (std::fgets(line, sizeof line, p)) {
        // "   1a:\t0f 01 10   \tlgdt   (%rax)"
        char* tab = std::strchr(line, '\t');
        char* colon = std::strchr(line, ':');
        // Only instruction lines have a colon before the first tab; symbol headers such as
        // "0000000000001000 <main>:" contain no tab.
        if (!tab || !colon || colon > tab)
            continue;
        char* end = nullptr;
        uint64_t address = std::strtoull(line, &end, 16);
        // strtoull skips the leading spaces, and the parsed hex address must end exactly at the
        // colon, which rejects any other line that happens to contain a colon and a tab.
        if (end != colon)
            continue;
        char* text = std::strchr(tab + 1, '\t');
        if (text && std::strstr(text, "(bad)"))
            continue;
        int n = 0;
        // This counts the hex byte pairs in the field between the first two tabs, so "0f 01 10   "
        // gives 3.
        for (char* c = tab + 1; *c && *c != '\t' && *c != '\n'; c++)
            if (std::isxdigit((unsigned char)c[0]) && std::isxdigit((unsigned char)c[1])) {
                n++;
                c++;
            }
        if (n)
            lengths[address] = n;
    }
    pclose(p);
    return lengths;
}

struct DecoderRealCode : ::testing::TestWithParam<const char*> {
    void SetUp() override { insn_attr_fill_index_arrays(); }
};

TEST_P(DecoderRealCode, EveryFunctionDecodesToObjdumpsLengths)
{
    const std::string path = GetParam();
    std::ifstream f(path, std::ios::binary);
    ASSERT_TRUE(f) << path;
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto funcs = functions(file);
    ASSERT_FALSE(funcs.empty()) << path;
    const auto theirs = objdump_lengths(path);
    ASSERT_FALSE(theirs.empty()) << path;

    long decoded = 0, mismatches = 0;
    for (const auto& fn : funcs) {
        uint64_t at = 0;
        // The walk starts at the symbol and advances by the decoder's own lengths, so every step
        // must land on an address objdump listed.
        while (at < fn.size) {
            auto it = theirs.find(fn.address + at);
            if (it == theirs.end())
                break;  // data or padding objdump does not decode: the walk stops
            insn in;
            // 15 bytes is the x86 maximum instruction length, and the cap keeps the decoder from
            // reading past the function's end.
            int left = (int)std::min<uint64_t>(fn.size - at, 15);
            int result = insn_decode(&in, fn.bytes + at, left, INSN_MODE_64);
            if (result != 0 || in.length != it->second) {
                if (++mismatches <= 20)
                    ADD_FAILURE() << fn.name << "+0x" << std::hex << at << ": decoder "
                                  << std::dec << (result ? result : in.length) << ", objdump " << it->second;
                // After a mismatch, every later address in this function would be misaligned, so
                // the walk of this function ends.
                break;
            }
            decoded++;
            at += in.length;
        }
    }
    EXPECT_EQ(0, mismatches);
    // The walk must cover real code, not stop at every function's start.
    EXPECT_GT(decoded, 1000);
    std::printf("%s: %zu functions, %ld instructions\n", path.c_str(), funcs.size(), decoded);
}

INSTANTIATE_TEST_SUITE_P(Binaries, DecoderRealCode, ::testing::Values(IMAGE_PART_ELF, TEST_KERNEL_ELF));

}  // namespace
