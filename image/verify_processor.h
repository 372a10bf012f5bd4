// Processor verification of the protocol entries: 0 when the processor can
// run a 64-bit kernel, 1 when it cannot.  On Intel processors it also clears
// the firmware's "XD bit disable" setting.  Flags are restored on return.
#pragma once

extern "C" int verify_processor();
