// A small hypervisor inside the test guest, for the #VC handlers on a
// processor without SEV: it sees each GHCB MSR access and VMGEXIT the
// handler makes (traced_call single-steps the handler) and performs what
// the guest asks with the real instruction: the port access, CPUID, RDTSC
// or RDTSCP on QEMU's devices and processor.
#pragma once

#include "pagetables/pt_regs.h"
#include "records/types.h"

struct vc_hypervisor {
    u64 ghcb_msr;      // the GHCB MSR: the guest's request, then the answer
    // Answers carry junk above the width the instruction defines (in the
    // upper halves of RAX..RDX and above an IN's operand size), as a
    // hypervisor that writes whole registers may; the guest must take only
    // what the instruction gives.
    bool noisy;
    unsigned exits;    // VMGEXITs taken
    // The termination request, when the guest sent one.
    bool terminated;
    u32 term_set, term_reason;
    // Why the model refused an exchange (null: none): a request no correct
    // guest makes.  The exchange is answered with an error.
    const char* refused;
    // The last GHCB exchange as the guest asked it.
    u64 exit_code, exit_info_1, exit_info_2;
    // The #VC being handled as the processor raised it: the exit code, the
    // instruction's bytes (null: not known) and DX.  A GHCB request that does
    // not describe that instruction is refused.
    u64 raised_exit_code;
    const u8* raised_code;
    u64 raised_dx;
};

extern vc_hypervisor hv;

void hv_reset(bool noisy);

// Runs `handler` (do_vc_no_ghcb or vc_main_handler) on `regs` with the model
// standing in for the hypervisor.  False when the guest sent a termination
// request (the handler would halt for ever; the model takes control back).
bool hv_run_handler(void (*handler)(pt_regs*, u64), pt_regs* regs, u64 exit_code);

// Loads an IDT whose debug trap is the model's and whose other traps
// report on COM1 and end the run.
void hv_install_traps();
