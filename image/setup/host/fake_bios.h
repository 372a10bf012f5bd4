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
    // The setup's segment: its value (DS), where its zero-initialised data
    // ends, and 64 KiB standing in for its memory (heap offsets point here).
    u16 segment = 0x1000;
    u16 end = 0x5d20;
    std::vector<u8> memory = std::vector<u8>(0x10000);
};

fake_bios& fake_bios_state();
// Forgets the handler and the call log.
void fake_bios_reset();
