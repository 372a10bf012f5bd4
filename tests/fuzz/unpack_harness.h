// What both unpacker fuzz targets share: one output buffer of exactly the
// needed size (so ASan sees any byte outside it), a fresh heap per run, and
// a halt that comes back to the harness.
#pragma once

#include <cstdlib>
#include <vector>

#include "decompressor/heap.h"
#include "decompressor/payload_format.h"
#include "decompressor/unpack.h"
#include "hw/fake/fake_hw.h"

inline void fuzz_ignore_message(const char*) {}

// Runs one unpack; a run that returns must leave the heap as it found it.
inline void fuzz_unpack(const kernel_payload& p, u64 virt)
{
    static std::vector<u8> out;
    u64 needed = kernel_needed_size(p.unpacked_size, p.mem_size);
    if (out.size() != needed)
        out.assign(needed, 0);
    fake_hw_reset();
    heap_setup();
    heap_next = 0;
    heap_live_count = 0;
    bool returned = false;
    fake_hw_runs_to_halt([&] {
        unpack_payload(&p, (u64)(uintptr_t)out.data(), virt, fuzz_ignore_message);
        returned = true;
    });
    if (returned && heap_live_count != 0)
        abort();
}

// A virtual placement from one byte: as linked, or some 2 MiB steps away.
inline u64 fuzz_virt(u8 b) { return KERNEL_PHYS_START + (u64)(b & 0x0f) * KERNEL_SEGMENT_ALIGN; }
