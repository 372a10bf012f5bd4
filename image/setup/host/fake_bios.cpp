#include "image/setup/host/fake_bios.h"

#include "hw/hw.h"
#include "image/setup/far_copy.h"
#include "image/setup/heap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
fake_bios g_bios;
}

fake_bios& fake_bios_state() { return g_bios; }

// Copied from a pristine record, so that the 64 KiB memory keeps its
// allocation from one reset to the next (a fuzz target resets per input).
void fake_bios_reset()
{
    static const fake_bios pristine;
    g_bios = pristine;
}

// As the real routine: the output record holds the registers as the handler
// left them; registers it does not touch keep their input values.
void bios_int_call(u8 number, const bios_regs* in, bios_regs* out)
{
    g_bios.calls.push_back({number, *in});
    bios_regs result = *in;
    if (g_bios.handler)
        g_bios.handler(number, *in, result);
    if (out)
        *out = result;
}

extern "C" [[noreturn]] void halt_forever() { hw_halt_forever(); }

u16 setup_segment() { return g_bios.segment; }
u16 setup_end_offset() { return g_bios.end; }
void* setup_pointer(u16 offset) { return g_bios.memory.data() + offset; }
// Objects outside the stand-in segment (the setup's globals) go by the low
// bits of their address, which is what a test compares a register with.
u16 setup_offset(const void* p)
{
    auto* b = static_cast<const u8*>(p);
    if (b >= g_bios.memory.data() && b < g_bios.memory.data() + g_bios.memory.size())
        return (u16)(b - g_bios.memory.data());
    return (u16)(uintptr_t)p;
}

namespace {
void* far_memory(u16 segment, u16 offset, u16 length)
{
    u64 addr = ((u64)segment << 4) + offset;
    void* p = hw_phys_ptr_rw(addr, length ? length : 1);
    if (!p) {
        std::fprintf(stderr, "fake BIOS: far copy of unbacked %#llx+%u\n", (unsigned long long)addr, length);
        std::abort();
    }
    return p;
}
}  // namespace

void far_copy_from(void* dest, u16 segment, u16 offset, u16 length)
{
    std::memcpy(dest, far_memory(segment, offset, length), length);
}

void far_copy_to(u16 segment, u16 offset, const void* src, u16 length)
{
    std::memcpy(far_memory(segment, offset, length), src, length);
}
