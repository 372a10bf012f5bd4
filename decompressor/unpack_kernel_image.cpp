// The image's own payload: the blob and its constants are linked in per
// image (payload_blob.S).
#include "decompressor/unpack.h"

s64 unpack_kernel_image(u64 output, u64 virt_addr, unpack_error_fn error)
{
    kernel_payload p;
    p.data = payload_data;
    p.size = payload_size;
    p.unpacked_size = payload_unpacked_size;
    p.mem_size = kernel_mem_size;
    p.reloc_bound = kernel_reloc_bound;
    return unpack_payload(&p, output, virt_addr, error);
}
