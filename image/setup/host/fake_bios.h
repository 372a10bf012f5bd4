// Host tests of the setup's BIOS-calling code: bios_int_call hands every
// call to a scripted BIOS, which answers through the output record.
#pragma once

#include <functional>
#include <vector>

#include "image/setup/bios.h"

struct fake_bios_call {
    u8 number;
    bios_regs in;
};

struct fake_bios {
    // Fills `out` (which starts as a copy of `in`) for one call.
    std::function<void(u8 number, const bios_regs& in, bios_regs& out)> handler;
    std::vector<fake_bios_call> calls;
};

fake_bios& fake_bios_state();
// Forgets the handler and the call log.
void fake_bios_reset();
