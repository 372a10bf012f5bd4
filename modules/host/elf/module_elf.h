// Reading and placing a relocatable module object.  Everything in the file
// is outside input: every offset, size, index and name is checked before it
// is used, and a bad object is refused with a message, never followed.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

struct module_section_view {
    const unsigned char *data;  // null when the object has no such section
    size_t size;
    unsigned index;
};

struct module_elf {
    const unsigned char *image;
    size_t size;
    unsigned shnum;
    const void *shdrs;  // Elf64_Shdr[shnum]
    const char *shstrtab;
    size_t shstrtab_size;
    unsigned symtab_index;
};

// Checks the headers and finds the symbol table; 0 or -ENOEXEC with *why set.
int module_elf_open(const void *image, size_t size, module_elf *elf, std::string *why);
// The bytes of a named section as stored in the file.
module_section_view module_elf_section(const module_elf &elf, const char *name);

// How the loader answers for symbols the object imports.
struct module_symbol_resolver {
    // 0 with *value set, or a negative errno with *why set.
    int (*resolve)(void *context, const char *name, bool weak, unsigned long *value, std::string *why);
    void *context;
};

struct module_placement {
    unsigned char *base;       // the mapping, in the low 2 GiB
    size_t size;
    size_t text_end;           // [0, text_end): code
    size_t rodata_end;         // [text_end, rodata_end): read-only data
    std::vector<unsigned long> section_address;  // per section; 0 when not placed
    std::vector<std::pair<std::string, unsigned long>> globals;  // defined global symbols
};

// Maps the allocated sections, resolves symbols and applies relocations.
// The mapping is writable on return; module_elf_protect seals it.
int module_elf_place(const module_elf &elf, const module_symbol_resolver &resolver,
                     module_placement *out, std::string *why);
int module_elf_protect(const module_placement &p);
void module_elf_unmap(module_placement *p);
