// Unpacks the kernel proper in place: inflate the payload to the output
// address, move each loadable segment down to its place, and, when the
// kernel runs at another virtual address than it was linked for, adjust
// every address its relocation table lists.
#pragma once

#include "records/types.h"

// Receives a failure's message; may return (the firmware path prints and
// gives up) or not (halt_with_message).
typedef void (*unpack_error_fn)(const char* message);

// One payload and the build constants that describe it.
struct kernel_payload {
    const u8* data;   // the gzip member
    u32 size;         // payload_size
    u32 unpacked_size;  // payload_unpacked_size: ELF file plus reloc_table
    u64 mem_size;     // kernel_mem_size
    u64 reloc_bound;  // highest offset a relocated field may have
};

// The image's own payload and its build constants, in its read-only data
// (decompressor/payload_blob.S, built per image from the generated header).
#define PAYLOAD_SYMBOL extern "C" __attribute__((visibility("hidden")))
PAYLOAD_SYMBOL const u8 payload_data[];
PAYLOAD_SYMBOL const u32 payload_size;
PAYLOAD_SYMBOL const u32 payload_unpacked_size;
PAYLOAD_SYMBOL const u64 kernel_mem_size;
PAYLOAD_SYMBOL const u64 kernel_reloc_bound;

// Unpacks the image's payload: output is the physical address of a buffer
// of the needed size (kernel_needed_size), virt_addr the kernel's virtual
// placement (KERNEL_PHYS_START = as linked).  Returns the entry point's
// offset from output, or -1 after a gzip-stage failure reported through
// `error`.  ELF and relocation failures stop the machine.
s64 unpack_kernel_image(u64 output, u64 virt_addr, unpack_error_fn error);

// The same for any payload: the image calls it through unpack_kernel_image,
// tests with payloads of their own.
s64 unpack_payload(const kernel_payload* payload, u64 output, u64 virt_addr, unpack_error_fn error);

// The input-refill hook: the whole payload is in memory from the start, so
// there is never more input.
int input_refill_none(u8* buffer, long size);

// Workspace handed to inflate for its state.  zlib 1.2.13 needs about 7 KiB
// on x86-64; the stream record, this and the program-header copy stay well
// inside the 64 KiB heap.
constexpr u32 UNPACK_WORKSPACE_SIZE = 0x2548;
