// The payload's build constants, in the read-only data where the unpacker
// and the build tool find them.
#include "records/types.h"

#include PAYLOAD_CONSTANTS_HEADER

extern "C" {
extern const u32 payload_size;
extern const u32 payload_unpacked_size;
extern const u64 kernel_mem_size;
extern const u64 kernel_reloc_bound;
const u32 payload_size = PAYLOAD_SIZE;
const u32 payload_unpacked_size = PAYLOAD_UNPACKED_SIZE;
const u64 kernel_mem_size = KERNEL_MEM_SIZE;
// A stand-in payload is never unpacked; it has no relocations.
const u64 kernel_reloc_bound = 0;
}
