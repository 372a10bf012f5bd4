// The SEV hooks as they behave on a machine that is not an SEV guest:
// nothing is encrypted, no page changes hands, there is no GHCB.
#include "confidential/sev/sev.h"

#include "hw/hw.h"

void snp_page_make_shared(u64) {}
void snp_page_make_private(u64) {}
void sev_prepare_page_tables(u64) {}
void snp_refuse_unsupported() {}
bool is_ghcb_page(u64) { return false; }
void ghcb_teardown() {}

// Outside SEV-ES no #VC is ever raised; if one arrives anyway, nothing can
// emulate the instruction, and returning would repeat it for ever.
extern "C" void do_vc_no_ghcb(pt_regs*, u64) { hw_halt_forever(); }
extern "C" void vc_main_handler(pt_regs*, u64) { hw_halt_forever(); }
