// verify_processor on QEMU's default processor model (qemu64): the host build
// against the fake CPUID table made from that model, and the 64-bit guest on
// the emulated processor itself, where the routine's 32-bit code runs in
// 64-bit mode, as its instructions are chosen to allow.  The real-mode setup
// has its own check and does not carry this one.
#include "tests/cases/case_sink.h"

#if !defined(BOOT_FLAVOUR_REALMODE)

#include "image/verify_processor.h"

void verify_processor_cases_run(const case_sink* sink)
{
    case_report(sink, "verify", "qemu64 can run a 64-bit kernel", verify_processor() == 0);
    case_report(sink, "verify", "the answer is the same the second time", verify_processor() == 0);
}

#endif
