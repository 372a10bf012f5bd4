// The faulting instruction's bytes turned into what the #VC handler needs.
#pragma once

#include "confidential/sev/vc_emulate.h"

constexpr unsigned VC_INSN_MAX = 15;

// Decodes the 64-bit instruction at the start of `bytes`; false when it
// cannot be decoded.  The decoder's index arrays must have been filled
// (the GHCB set-up does it).
bool vc_decode(const u8 bytes[VC_INSN_MAX], vc_insn* out);
