// The module loader's reading of an object file: any bytes go through the
// header checks, placement, symbol resolution and relocation; a bad object
// must be refused, never followed outside the file or the placed image.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "modules/host/elf/module_elf.h"

namespace {

// Every import resolves to a low address the small code model can reach.
int resolve_anything(void *, const char *name, bool, unsigned long *value, std::string *why) {
    if (!strcmp(name, "missing")) {
        *why = "missing";
        return -2;
    }
    *value = 0x10000 + strlen(name);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // the loader reads files into 8-aligned buffers
    std::vector<uint64_t> aligned((size + 7) / 8);
    if (size) memcpy(aligned.data(), data, size);
    module_elf elf;
    std::string why;
    if (module_elf_open(aligned.data(), size, &elf, &why)) return 0;
    module_section_view modinfo = module_elf_section(elf, ".modinfo");
    if (modinfo.data && modinfo.size) {
        volatile unsigned char sink = modinfo.data[modinfo.size - 1];
        (void)sink;
    }
    module_placement placement;
    if (module_elf_place(elf, {resolve_anything, nullptr}, &placement, &why) == 0) {
        module_elf_protect(placement);
        module_elf_unmap(&placement);
    }
    return 0;
}
