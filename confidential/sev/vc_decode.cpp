#include "confidential/sev/vc_decode.h"

// No instruction decoder is in the image yet: no instruction can be
// decoded, so the main handler ends every #VC with the general termination
// request.  This file goes when the decoder arrives.
bool vc_decode(const u8*, vc_insn*) { return false; }
