// The unpacker on raw bytes as its gzip member: header parsing, inflate's
// errors and, when a stream does inflate, whatever ELF and table it gives.
#include "tests/fuzz/unpack_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size)
{
    if (size < 4)
        return 0;
    // First bytes: placement and the unpacked size (up to 64 KiB), the rest
    // the member itself.
    kernel_payload p;
    p.unpacked_size = 64 + ((data[1] | data[2] << 8) & 0xffff);
    p.mem_size = (u64)(data[3] & 0x3f) << 12;
    p.reloc_bound = p.mem_size;
    p.data = data + 4;
    p.size = (u32)(size - 4);
    fuzz_unpack(p, fuzz_virt(data[0]));
    return 0;
}
