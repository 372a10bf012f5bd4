// The hypervisor, reverse map table and TDX module of the fake machine.
// Written from the platform's side of the GHCB and TDX guest-hypervisor
// interfaces: the offsets below are the hypervisor's view of the page, kept
// apart from the guest's record so that a layout mistake on either side
// shows up as a failed exchange.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/fake/fake_hw.h"

namespace {

constexpr u32 GHCB_MSR = 0xc0010130;

// GHCB page, hypervisor's view.
constexpr size_t OFF_RAX = 0x1f8, OFF_RCX = 0x308, OFF_RDX = 0x310, OFF_RBX = 0x318;
constexpr size_t OFF_EXIT_CODE = 0x390, OFF_EXIT_INFO_1 = 0x398, OFF_EXIT_INFO_2 = 0x3a0;
constexpr size_t OFF_SCRATCH = 0x3a8, OFF_XCR0 = 0x3e8, OFF_VALID = 0x3f0;
constexpr size_t OFF_BUFFER = 0x800, BUFFER_SIZE = 2032;

u64 load64(const u8* page, size_t off)
{
    u64 v;
    std::memcpy(&v, page + off, 8);
    return v;
}
void store64(u8* page, size_t off, u64 v) { std::memcpy(page + off, &v, 8); }
bool is_valid(const u8* page, size_t off)
{
    size_t bit = off / 8;
    return (page[OFF_VALID + bit / 8] >> (bit % 8)) & 1;
}
void set_valid(u8* page, size_t off)
{
    size_t bit = off / 8;
    page[OFF_VALID + bit / 8] |= (u8)(1u << (bit % 8));
}
void answer(u8* page, size_t off, u64 v)
{
    store64(page, off, v);
    set_valid(page, off);
}

fake_sev_platform& sev() { return fake_hw_state().sev; }

void violation(const char* what, u64 where)
{
    char text[128];
    std::snprintf(text, sizeof text, "%s at %#llx", what, (unsigned long long)where);
    sev().violations.emplace_back(text);
}

// ---- MSR protocol -------------------------------------------------------

u64 msr_protocol_answer(u64 request)
{
    auto& p = sev();
    switch (request & 0xfff) {
    case 0x002:  // SEV information
        return ((u64)p.max_version << 48) | ((u64)p.min_version << 32) | ((u64)p.cbit << 24) | 0x001;
    case 0x004: {  // CPUID, one register per request
        cpuid_regs r = fake_hw_cpuid_answer((u32)(request >> 32), 0);
        const u32 regs[] = {r.eax, r.ebx, r.ecx, r.edx};
        return ((u64)regs[(request >> 30) & 3] << 32) | 0x005;
    }
    case 0x012:  // GHCB registration
        p.ghcb_registered = true;
        p.ghcb_gfn = request >> 12;
        return (p.ghcb_gfn << 12) | 0x013;
    case 0x014: {  // page-state change
        u64 page = ((request >> 12) & ((1ull << 40) - 1)) << 12;
        u64 op = (request >> 52) & 0xf;
        if (request >> 56)
            return (1ull << 32) | 0x015;
        fake_rmp_page& e = fake_rmp_entry(page);
        if (op == 2) {
            if (e.validated)
                violation("validated page made shared", page);
            e.shared = true;
            e.validated = false;
        } else if (op == 1) {
            if (e.shared)
                e.validated = false;
            e.shared = false;
        } else {
            return (1ull << 32) | 0x015;
        }
        return 0x015;
    }
    case 0x080:  // hypervisor features
        return (p.features << 12) | 0x081;
    case 0x100:  // termination
        p.terminated = true;
        p.term_set = (u32)((request >> 12) & 0xf);
        p.term_reason = (u32)((request >> 16) & 0xff);
        return request;
    default:
        return 0;  // unknown request: no valid code
    }
}

u64 hostile_msr_answer(u64 request, u64 honest)
{
    if ((request & 0xfff) == 0x100)
        return honest;
    u64 r = fake_hostile_next();
    if (sev().hostility == fake_hostility::wrong)
        return (honest & 0xfff) | ((honest ^ (r | 1ull << 40)) & ~0xfffull);
    switch (r & 3) {
    case 0:
        return fake_hostile_next();
    case 1:
        return (honest & 0xfff) | (fake_hostile_next() & ~0xfffull);
    default:
        return honest;
    }
}

void msr_exchange(u64 request)
{
    auto& p = sev();
    p.msr_requests.push_back(request);
    u64 response;
    if (p.msr_answer && p.msr_answer(request, &response)) {
    } else {
        response = msr_protocol_answer(request);
        if (p.hostility != fake_hostility::none)
            response = hostile_msr_answer(request, response);
    }
    fake_hw_state().msrs[GHCB_MSR] = response;
}

// ---- GHCB page ----------------------------------------------------------

unsigned io_width(u64 info)
{
    if (info & 0x10)
        return 1;
    if (info & 0x20)
        return 2;
    return 4;
}

// Answers the exchange; false when the request itself is malformed.
bool ghcb_serve(u8* page, u64 gpa)
{
    auto& p = sev();
    if (!is_valid(page, OFF_EXIT_CODE))
        return false;
    u64 exit_code = load64(page, OFF_EXIT_CODE);
    u64 info1 = load64(page, OFF_EXIT_INFO_1);
    u64 info2 = load64(page, OFF_EXIT_INFO_2);
    p.ghcb_exit_codes.push_back(exit_code);
    if (const char* why = p.request_mismatch ? p.request_mismatch(exit_code, info1) : nullptr) {
        violation(why, info1);
        return false;
    }

    // What the guest sent.  Its bits stay as they are: the hypervisor only
    // adds the valid bit of each value it returns, so a guest that took its
    // own request bits for answers would not be caught by a clean slate.
    u8 sent[16];
    std::memcpy(sent, page + OFF_VALID, 16);
    auto was_sent = [&](size_t off) { return (sent[off / 64] >> ((off / 8) % 8)) & 1; };

    switch (exit_code) {
    case 0x72: {  // CPUID
        if (!was_sent(OFF_RAX) || !was_sent(OFF_RCX) || !was_sent(OFF_XCR0))
            return false;
        cpuid_regs r = fake_hw_cpuid_answer((u32)load64(page, OFF_RAX), (u32)load64(page, OFF_RCX));
        answer(page, OFF_RAX, r.eax);
        answer(page, OFF_RBX, r.ebx);
        answer(page, OFF_RCX, r.ecx);
        answer(page, OFF_RDX, r.edx);
        return true;
    }
    case 0x7b: {  // IOIO
        u16 port = (u16)(info1 >> 16);
        unsigned width = io_width(info1);
        bool in = info1 & 1;
        if (!(info1 & 4)) {
            if (in) {
                answer(page, OFF_RAX, fake_hw_port_read(port, width));
            } else {
                if (!was_sent(OFF_RAX))
                    return false;
                u64 mask = width == 4 ? 0xffffffffull : (1ull << (8 * width)) - 1;
                fake_hw_port_write(port, width, (u32)(load64(page, OFF_RAX) & mask));
            }
            return true;
        }
        u64 scratch = load64(page, OFF_SCRATCH);
        if (!was_sent(OFF_SCRATCH) || scratch != gpa + OFF_BUFFER || info2 > BUFFER_SIZE / width)
            return false;
        for (u64 i = 0; i < info2; i++) {
            u8* element = page + OFF_BUFFER + i * width;
            u32 v = 0;
            if (in) {
                v = fake_hw_port_read(port, width);
                std::memcpy(element, &v, width);
            } else {
                std::memcpy(&v, element, width);
                fake_hw_port_write(port, width, v);
            }
        }
        return true;
    }
    case 0x6e:  // RDTSC
    case 0x87: {  // RDTSCP
        u64 tsc = hw_rdtsc();
        answer(page, OFF_RAX, (u32)tsc);
        answer(page, OFF_RDX, tsc >> 32);
        if (exit_code == 0x87)
            answer(page, OFF_RCX, (u32)p.tsc_aux);
        return true;
    }
    case 0x8000fffe:  // termination through the page
        p.terminated = true;
        p.terminated_through_ghcb = true;
        p.term_set = (u32)(info1 & 0xf);
        p.term_reason = (u32)((info1 >> 4) & 0xff);
        p.term_details = info2;
        return true;
    default:
        return false;
    }
}

void hostile_ghcb(u8* page)
{
    u64 r = fake_hostile_next();
    if (sev().hostility == fake_hostility::wrong) {
        // A plausible answer with every returned value changed.
        for (size_t off : {OFF_RAX, OFF_RBX, OFF_RCX, OFF_RDX})
            if (is_valid(page, off))
                store64(page, off, load64(page, off) ^ (r | 1ull << 63));
        return;
    }
    switch (r % 6) {
    case 0:
        store64(page, OFF_EXIT_INFO_1, fake_hostile_next());
        break;
    case 1:
        store64(page, OFF_EXIT_INFO_1, 1);
        store64(page, OFF_EXIT_INFO_2, fake_hostile_next());
        break;
    case 2: {
        u64 bits = fake_hostile_next();
        page[OFF_VALID + 7] &= (u8)bits;
        page[OFF_VALID + 12] &= (u8)(bits >> 8);
        page[OFF_VALID + 15] &= (u8)(bits >> 16);
        break;
    }
    case 3:
        for (size_t off : {OFF_RAX, OFF_RBX, OFF_RCX, OFF_RDX})
            store64(page, off, fake_hostile_next());
        break;
    case 4:
        for (size_t i = 0; i < BUFFER_SIZE; i += 8)
            store64(page, OFF_BUFFER + i, fake_hostile_next());
        break;
    default:
        break;
    }
}

void ghcb_exchange(u64 gpa)
{
    auto& p = sev();
    u8* page = static_cast<u8*>(hw_phys_ptr_rw(gpa, 4096));
    if (!page || (gpa & 0xfff)) {
        std::fprintf(stderr, "fake hypervisor: GHCB address %#llx is not a page of guest memory\n",
                     (unsigned long long)gpa);
        std::abort();
    }
    if (p.snp) {
        if (!p.ghcb_registered || p.ghcb_gfn != gpa >> 12)
            violation("GHCB exchange through an unregistered page", gpa);
        if (!fake_rmp_entry(gpa).shared)
            violation("GHCB exchange through a private page", gpa);
    }
    if (p.ghcb_answers_nothing) {
        p.ghcb_exit_codes.push_back(load64(page, OFF_EXIT_CODE));
        store64(page, OFF_EXIT_INFO_1, 0);
        return;
    }
    bool ok = ghcb_serve(page, gpa);
    store64(page, OFF_EXIT_INFO_1, ok ? 0 : 2);
    if (ok && p.hostility != fake_hostility::none)
        hostile_ghcb(page);
    if (p.ghcb_answer)
        p.ghcb_answer(page);
}

}  // namespace

u64 fake_hostile_next()
{
    auto& h = fake_hw_state().hostile;
    if (h.next + 8 <= h.bytes.size()) {
        u64 v;
        std::memcpy(&v, h.bytes.data() + h.next, 8);
        h.next += 8;
        return v;
    }
    // splitmix64
    u64 z = (h.seed += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

fake_rmp_page& fake_rmp_entry(u64 page) { return sev().rmp[page & ~0xfffull]; }

bool fake_guest_has_ghcb_protocol()
{
    constexpr u32 SEV_STATUS_MSR = 0xc0010131;
    constexpr u64 SEV_ES_OR_SNP = 0x6;
    const auto& msrs = fake_hw_state().msrs;
    auto status = msrs.find(SEV_STATUS_MSR);
    return status == msrs.end() || (status->second & SEV_ES_OR_SNP);
}

void hw_vmgexit()
{
    auto& p = sev();
    p.vmgexits++;
    if (!fake_guest_has_ghcb_protocol()) {
        // Without encrypted register state the instruction is a plain
        // VMMCALL: the hypervisor reads no GHCB and answers nothing.
        violation("VMGEXIT in a guest without SEV-ES (a plain VMMCALL)", fake_hw_state().msrs[GHCB_MSR]);
        return;
    }
    u64 msr = fake_hw_state().msrs[GHCB_MSR];
    if (msr & 0xfff)
        msr_exchange(msr);
    else
        ghcb_exchange(msr);
}

namespace {

// Results of PVALIDATE and RMPADJUST in EAX, as the processor gives them.
constexpr u32 RMP_FAIL_INPUT = 1;
constexpr u32 RMP_FAIL_PERMISSION = 2;
constexpr u32 RMP_FAIL_SIZEMISMATCH = 6;

constexpr u64 SIZE_4K = 0x1000, SIZE_2M = 0x200000;

// The RMP entry an instruction of page size `size` (RCX: 0 = 4 KiB,
// 1 = 2 MiB) at `vaddr` works on, or the failure it ends with: a size the
// instruction does not know or an address not aligned to the size is bad
// input; a request whose size differs from the entry's (2 MiB over pages
// the RMP keeps as 4 KiB entries, or 4 KiB inside one 2 MiB entry) is a
// size mismatch.
u32 rmp_operand(u64 vaddr, u64 size, fake_rmp_page** entry)
{
    if (size > 1)
        return RMP_FAIL_INPUT;
    u64 bytes = size ? SIZE_2M : SIZE_4K;
    if (vaddr & (bytes - 1))
        return RMP_FAIL_INPUT;
    u64 region = vaddr & ~(SIZE_2M - 1);
    auto large = sev().rmp.find(region);
    bool in_large_entry = large != sev().rmp.end() && large->second.large;
    if (in_large_entry != (size == 1))
        return RMP_FAIL_SIZEMISMATCH;
    *entry = &fake_rmp_entry(vaddr);
    return 0;
}

}  // namespace

pvalidate_result hw_pvalidate(u64 vaddr, u64 page_size, bool validate)
{
    sev().pvalidates.push_back({vaddr, page_size, validate});
    fake_rmp_page* e = nullptr;
    if (u32 fail = rmp_operand(vaddr, page_size, &e))
        return {fail, false};
    if (e->shared) {
        violation("PVALIDATE of a shared page", vaddr);
        return {RMP_FAIL_INPUT, false};
    }
    if (e->validated == validate) {
        if (validate)
            violation("page validated twice", vaddr);
        return {0, true};
    }
    e->validated = validate;
    return {0, false};
}

u32 hw_rmpadjust(u64 vaddr, u64 page_size, u64 attrs)
{
    // RDX: target VMPL in bits 7:0, its permission mask (read, write,
    // user execute, supervisor execute) in bits 11:8, the VMSA flag in bit
    // 16; every other bit is reserved.
    constexpr u64 VMSA = 1ull << 16;
    constexpr u64 RESERVED = ~(0xffull | 0xf00ull | VMSA);
    constexpr unsigned VMPL_COUNT = 4;
    auto& p = sev();
    p.rmpadjusts.push_back({vaddr, page_size, attrs});
    fake_rmp_page* e = nullptr;
    if (u32 fail = rmp_operand(vaddr, page_size, &e))
        return fail;
    unsigned target = attrs & 0xff;
    if ((attrs & RESERVED) || target >= VMPL_COUNT || ((attrs & VMSA) && page_size != 0))
        return RMP_FAIL_INPUT;
    if (e->shared) {
        violation("RMPADJUST of a shared page", vaddr);
        return RMP_FAIL_INPUT;
    }
    // Only a more privileged VMPL may set another's rights.
    if (target <= p.vmpl)
        return RMP_FAIL_PERMISSION;
    return 0;
}

// ---- TDX ----------------------------------------------------------------

namespace {

void tdx_default_vmm(tdx_hypercall_args& r)
{
    constexpr u64 EXIT_REASON_IO = 30;
    if (r.r10 != 0 || r.r11 != EXIT_REASON_IO || (r.r12 != 1 && r.r12 != 2 && r.r12 != 4) || r.r13 > 1) {
        r.r10 = 1;
        return;
    }
    unsigned width = (unsigned)r.r12;
    u64 mask = width == 4 ? 0xffffffffull : (1ull << (8 * width)) - 1;
    if (r.r13 == 0)
        r.r11 = fake_hw_port_read((u16)r.r14, width);
    else
        fake_hw_port_write((u16)r.r14, width, (u32)(r.r15 & mask));
    r.r10 = 0;
}

}  // namespace

u64 hw_tdcall_vmcall(const tdx_hypercall_args* in, tdx_hypercall_args* out, bool sti)
{
    auto& t = fake_hw_state().tdx;
    t.calls.push_back({*in, sti});
    tdx_hypercall_args r = *in;
    u64 status = t.refusals != 0 ? t.module_status : 0;
    if (status != 0 && t.refusals > 0)
        t.refusals--;
    if (status == 0) {
        if (t.vmm)
            t.vmm(r);
        else
            tdx_default_vmm(r);
        if (t.hostility == fake_hostility::wrong) {
            r.r10 ^= fake_hostile_next() & 1;
            r.r11 ^= fake_hostile_next() | 1;
        } else if (t.hostility == fake_hostility::random) {
            u64 pick = fake_hostile_next();
            u64* regs = &r.r8;
            for (int i = 0; i < 12; i++)
                if (pick & (1ull << i))
                    regs[i] = fake_hostile_next();
            if ((pick >> 12) % 16 == 0)
                status = fake_hostile_next() | 1;
        }
    }
    *out = r;
    return status;
}
