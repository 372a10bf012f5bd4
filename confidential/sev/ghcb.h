// The guest side of the GHCB protocol: the MSR messages, the GHCB page, the
// exchange through it, and the CPUID record every emulation passes through.
#pragma once

#include <stddef.h>

#include "records/types.h"

struct pt_regs;

// ---- MSR protocol ---------------------------------------------------------

constexpr u32 GHCB_MSR = 0xc0010130;

// Message codes (bits 11:0 of the MSR value).
enum : u64 {
    MSG_CODE_MASK = 0xfff,
    MSG_SEV_INFO_REQUEST = 0x002,
    MSG_SEV_INFO_ANSWER = 0x001,
    MSG_CPUID_REQUEST = 0x004,
    MSG_CPUID_ANSWER = 0x005,
    MSG_GHCB_REGISTER_REQUEST = 0x012,
    MSG_GHCB_REGISTER_ANSWER = 0x013,
    MSG_PAGE_STATE_REQUEST = 0x014,
    MSG_PAGE_STATE_ANSWER = 0x015,
    MSG_HV_FEATURES_REQUEST = 0x080,
    MSG_HV_FEATURES_ANSWER = 0x081,
    MSG_TERMINATE_REQUEST = 0x100,
};

// Termination reasons: set 0 is the general set of the GHCB protocol, set 1
// this image's own.
enum : u32 {
    TERM_SET_GENERAL = 0,
    TERM_SET_BOOT = 1,
};
enum : u32 {  // set 0
    TERM_GENERAL = 0,         // any #VC failure
    TERM_PROTOCOL_RANGE = 1,  // no common GHCB protocol version
    TERM_SNP_FEATURES = 2,    // SEV-SNP features not supported
};
enum : u32 {  // set 1
    TERM_GHCB_REGISTRATION = 0,
    TERM_PAGE_STATE = 1,
    TERM_PVALIDATE = 2,
    TERM_NOT_VMPL0 = 3,
    TERM_CPUID_TABLE = 4,
    TERM_CPUID_HV = 5,
};

// One request over the GHCB MSR: write, VMGEXIT, read the answer back.
u64 ghcb_msr_exchange(u64 request);

[[noreturn]] void sev_es_terminate(u32 set, u32 reason);

// ---- CPUID ----------------------------------------------------------------

struct cpuid_leaf {
    u32 fn, subfn;
    u32 eax, ebx, ecx, edx;
};
static_assert(sizeof(cpuid_leaf) == 24);

// The leaves whose answer depends on the subleaf in ECX.
bool cpuid_leaf_is_indexed(u32 fn);

constexpr int CPUID_EINVAL = -22;
constexpr int CPUID_EIO = -5;
constexpr int CPUID_EOPNOTSUPP = -95;

// CPUID over the MSR protocol: 0, CPUID_EINVAL (an indexed leaf with a
// subleaf other than 0: nothing sent) or CPUID_EIO (an answer with the
// wrong code; the registers filled before it keep their new values).
extern "C" int __sev_cpuid_hv_msr(cpuid_leaf* leaf);

// ---- GHCB page ------------------------------------------------------------

struct ghcb_save_area {
    u8 reserved_0[0x1f8];
    u64 rax;
    u8 reserved_1[0x308 - 0x200];
    u64 rcx;
    u64 rdx;
    u64 rbx;
    u8 reserved_2[0x390 - 0x320];
    u64 sw_exit_code;
    u64 sw_exit_info_1;
    u64 sw_exit_info_2;
    u64 sw_scratch;
    u8 reserved_3[0x3e8 - 0x3b0];
    u64 xcr0;
    u64 valid_bitmap[2];
    u8 reserved_4[8];
};
static_assert(sizeof(ghcb_save_area) == 1032);
static_assert(offsetof(ghcb_save_area, rax) == 0x1f8);
static_assert(offsetof(ghcb_save_area, rcx) == 0x308);
static_assert(offsetof(ghcb_save_area, rdx) == 0x310);
static_assert(offsetof(ghcb_save_area, rbx) == 0x318);
static_assert(offsetof(ghcb_save_area, sw_exit_code) == 0x390);
static_assert(offsetof(ghcb_save_area, sw_exit_info_1) == 0x398);
static_assert(offsetof(ghcb_save_area, sw_exit_info_2) == 0x3a0);
static_assert(offsetof(ghcb_save_area, sw_scratch) == 0x3a8);
static_assert(offsetof(ghcb_save_area, xcr0) == 0x3e8);
static_assert(offsetof(ghcb_save_area, valid_bitmap) == 0x3f0);

constexpr u32 GHCB_BUFFER_SIZE = 2032;

struct ghcb {
    ghcb_save_area save;
    u8 reserved_save[1016];
    u8 shared_buffer[GHCB_BUFFER_SIZE];
    u8 reserved_1[10];
    u16 protocol_version;
    u32 ghcb_usage;
};
static_assert(sizeof(ghcb) == 4096);
static_assert(offsetof(ghcb, shared_buffer) == 0x800);
static_assert(offsetof(ghcb, protocol_version) == 0xffa);
static_assert(offsetof(ghcb, ghcb_usage) == 0xffc);

// A save-area member is valid when the bit of its 8-byte slot is set.
constexpr unsigned ghcb_valid_bit(size_t save_offset) { return (unsigned)(save_offset / 8); }
#define GHCB_BIT(member) ghcb_valid_bit(offsetof(ghcb_save_area, member))

void ghcb_mark_valid(ghcb* g, unsigned bit);
// Sets a member and its valid bit.
void ghcb_set(ghcb* g, u64* member, unsigned bit, u64 value);
// The member's value as the hypervisor left it, read once.
u64 ghcb_read(const u64* member);
// The valid bitmap as the hypervisor left it, read once.
struct ghcb_valid_snapshot {
    u64 words[2];
    bool has(unsigned bit) const { return (words[bit / 64] >> (bit % 64)) & 1; }
};
ghcb_valid_snapshot ghcb_valid_read(const ghcb* g);
// Clears the exit code and the valid bitmap before a new request.
void ghcb_invalidate(ghcb* g);

enum es_result : int {
    ES_OK = 0,
    ES_VMM_ERROR = 2,
    ES_EXCEPTION = 4,
};

struct es_fault_info {
    u64 vector, error_code, cr2;
};

// The emulation context of one #VC.
struct es_em_ctxt {
    pt_regs* regs;
    es_fault_info fi;
};

// Exit codes of the requests the image makes.
constexpr u64 EXIT_RDTSC = 0x6e;
constexpr u64 EXIT_CPUID = 0x72;
constexpr u64 EXIT_IOIO = 0x7b;
constexpr u64 EXIT_RDTSCP = 0x87;
constexpr u64 EXIT_TERMINATE = 0x8000fffe;

// The GHCB page of the boot image and the pointer to the one in use.
extern u8 stage2_ghcb_page[4096];
extern ghcb* stage2_ghcb;

bool ghcb_setup();
es_result sev_es_ghcb_hv_call(ghcb* g, es_em_ctxt* ctxt, u64 exit_code, u64 exit_info_1, u64 exit_info_2);
// CPUID through the page (or the MSR protocol when `g` is null).
int sev_cpuid_hv(ghcb* g, es_em_ctxt* ctxt, cpuid_leaf* leaf);
// XCR0 as a CPUID request carries it: XGETBV(0) under CR4.OSXSAVE, else 1.
u64 cpuid_request_xcr0();

// ---- CPUID table ------------------------------------------------------------

int snp_cpuid(ghcb* g, es_em_ctxt* ctxt, cpuid_leaf* leaf);
[[noreturn]] void snp_cpuid_fail();
