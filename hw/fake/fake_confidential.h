// The confidential-guest platforms of the fake machine: an SEV hypervisor
// that speaks the GHCB protocol (MSR messages and the GHCB page), the
// reverse map table behind PVALIDATE, and a TDX module with its VMM.
//
// Each model answers as a correct platform would, keeps a log of what the
// guest asked, and records as a violation whatever a real platform would
// catch or punish (a page validated twice, a validated page made shared, a
// GHCB exchange through a page the hypervisor cannot read).  In a hostile
// mode each model answers wrongly or at random from fake_hostile_source,
// which a fuzzer can feed with its input.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hw/hw.h"

enum class fake_hostility : u8 {
    none,    // answers as the published protocols say
    wrong,   // every answer carries its expected code, with its fields changed
    random,  // any answer: right, wrong, garbage, missing valid bits
};

// Where the hostile answers come from: the bytes first (a fuzzer's input),
// then a generator seeded with `seed`.
struct fake_hostile_source {
    std::vector<u8> bytes;
    size_t next = 0;
    u64 seed = 0x9e3779b97f4a7c15ull;
};
u64 fake_hostile_next();

// One entry of the reverse map table: a 4 KiB page, or with `large` at a
// 2 MiB-aligned address one entry for the 2 MiB from there.  Pages not
// listed are private, validated 4 KiB entries, as guest memory is after
// launch.
struct fake_rmp_page {
    bool shared = false;
    bool validated = true;
    bool large = false;
};

// One PVALIDATE or RMPADJUST as the guest issued it: RAX, RCX and RDX.
struct fake_rmp_insn {
    u64 vaddr, page_size, rdx;
    bool operator==(const fake_rmp_insn&) const = default;
};

struct fake_sev_platform {
    // MSR-protocol answers.
    u16 min_version = 1, max_version = 2;
    u8 cbit = 51;             // carried in the SEV-information answer
    u64 features = 1;         // hypervisor features; bit 0 = SEV-SNP
    bool snp = false;         // GHCB registration and the RMP are enforced
    unsigned vmpl = 0;        // RMPADJUST succeeds only at VMPL0
    u64 tsc_aux = 0;          // RDTSCP's auxiliary value
    fake_hostility hostility = fake_hostility::none;
    // Returns from every GHCB-page exchange as done (exit information 0)
    // without carrying it out or returning any value.
    bool ghcb_answers_nothing = false;

    // Log: every MSR-protocol request, and every GHCB exchange's exit code.
    std::vector<u64> msr_requests;
    std::vector<u64> ghcb_exit_codes;
    unsigned vmgexits = 0;

    // Registration (SNP): the frame number the hypervisor accepted.
    bool ghcb_registered = false;
    u64 ghcb_gfn = 0;

    // The guest's last word: a termination request.
    bool terminated = false;
    bool terminated_through_ghcb = false;
    u32 term_set = 0, term_reason = 0;
    u64 term_details = 0;

    std::map<u64, fake_rmp_page> rmp;
    std::vector<fake_rmp_insn> pvalidates;
    std::vector<fake_rmp_insn> rmpadjusts;
    std::vector<std::string> violations;

    // Test hooks.  msr_answer sees each MSR request before the model and may
    // answer it instead (return true).  ghcb_answer runs after the model has
    // answered a GHCB exchange and may change the page (4096 bytes).
    std::function<bool(u64 request, u64* response)> msr_answer;
    std::function<void(u8* ghcb)> ghcb_answer;
    // The processor's side of the #VC being handled: when set, it names what
    // in a GHCB request does not describe the instruction the exception was
    // raised for (null: nothing).  Such a request is refused and recorded in
    // violations.
    std::function<const char*(u64 exit_code, u64 exit_info_1)> request_mismatch;
};

// The entry of the 4 KiB page at `page` (made when missing).
fake_rmp_page& fake_rmp_entry(u64 page);

// Whether the guest has encrypted register state (SEV-ES or SNP in the SEV
// status MSR) and with it the GHCB protocol.  A machine whose status MSR a
// test never set counts as such a guest.  In any other guest VMGEXIT is a
// plain VMMCALL: the hypervisor answers nothing and records a violation.
bool fake_guest_has_ghcb_protocol();

struct fake_tdx_call {
    tdx_hypercall_args args;
    bool sti;
};

struct fake_tdx_module {
    u64 module_status = 0;  // RAX after TDCALL; non-zero: the module refused
    int refusals = -1;      // how many calls module_status refuses (-1: all)
    fake_hostility hostility = fake_hostility::none;
    std::vector<fake_tdx_call> calls;
    // The VMM.  Default: the I/O-instruction TDVMCALL (R11 = 30) performs
    // the access on the fake ports; anything else answers status 1.
    std::function<void(tdx_hypercall_args& regs)> vmm;
};
