#include "image/setup/host/fake_bios.h"

#include "hw/hw.h"

namespace {
fake_bios g_bios;
}

fake_bios& fake_bios_state() { return g_bios; }

void fake_bios_reset() { g_bios = fake_bios{}; }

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
