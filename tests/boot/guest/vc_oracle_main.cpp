// The #VC handlers against the instructions they emulate.  Each case is
// one intercepted instruction with a register set: it runs natively on the
// emulated processor against QEMU's devices (twice, to show that the
// devices answer the same way each time), then through the handler, as an
// SEV-ES guest's #VC would present it (a pt_regs frame, ip at the
// instruction, the exit code), with the in-guest hypervisor model
// performing the request with the real instruction once it has checked
// that the request describes that instruction.  All 64 bits of every
// register, RFLAGS, the I/O memory, the devices' state afterwards and ip
// must match.  A case the handler cannot emulate must end in the termination
// request (0, 0), with nothing asked of the hypervisor before it.
//
// One line per case on COM1 ("case vc: NAME: ok|FAIL"), differences on
// the lines before it, the count at the end; isa-debug-exit status 0 when
// every case passed.
#include "confidential/sev/ghcb.h"
#include "confidential/sev/sev.h"
#include "decompressor/console.h"
#include "decompressor/port_io.h"
#include "decompressor/string.h"
#include "hw/hw.h"
#include "tests/boot/guest/guest_page_tables.h"
#include "tests/boot/guest/vc_hypervisor.h"
#include "tests/cases/case_report_text.h"

namespace {

constexpr u16 COM1 = 0x3f8;
constexpr u16 DEBUG_EXIT_PORT = 0xf4;
constexpr u64 FLAGS_DF = 1ull << 10;
constexpr u64 FLAGS_RESERVED_1 = 1ull << 1;
// Carry, zero, sign and overflow: no intercepted instruction changes them,
// so both runs must hand them back as they were set.
constexpr u64 FLAGS_STATUS = 0x8c1;
constexpr u32 TSC_AUX_MSR = 0xc0000103;
constexpr u32 TSC_AUX_VALUE = 0x2a5;

// ---- the machine's state as one run sees it --------------------------------

struct vc_native_state {
    u64 ax, bx, cx, dx, si, di, flags;
};
static_assert(sizeof(vc_native_state) == 56);

extern "C" void native_run(vc_native_state* state, const void* code);

constexpr u32 AREA_SIZE = 16384;
constexpr u32 PROBE_SIZE = 1024;

alignas(4096) u8 io_area[AREA_SIZE];
alignas(64) u8 code_page[64];
alignas(4096) u8 table_pages[8 * 4096];

struct run_result {
    vc_native_state regs;
    u64 ip;
    u8 area[AREA_SIZE];
    u8 probe[PROBE_SIZE];
};
run_result native_a, native_b, emulated;

// ---- QEMU's devices ---------------------------------------------------------

// CMOS: index 0x70, data 0x71; 0x40-0x47 are RAM nobody uses.
constexpr u8 CMOS_SCRATCH = 0x40;
void cmos_write(u8 index, u8 v)
{
    hw_outb(index, 0x70);
    hw_outb(v, 0x71);
}
u8 cmos_read(u8 index)
{
    hw_outb(index, 0x70);
    return hw_inb(0x71);
}
void cmos_setup()
{
    for (u8 i = 0; i < 8; i++)
        cmos_write(CMOS_SCRATCH + i, (u8)(0x30 + 0x11 * i));
    hw_outb(CMOS_SCRATCH + 1, 0x70);
}
void cmos_probe(u8* out)
{
    for (u8 i = 0; i < 8; i++)
        out[i] = cmos_read(CMOS_SCRATCH + i);
}

// The interrupt controllers' mask registers (interrupts stay off).
void pic_setup()
{
    hw_outb(0x5a, 0x21);
    hw_outb(0xc3, 0xa1);
}
void pic_probe(u8* out)
{
    out[0] = hw_inb(0x21);
    out[1] = hw_inb(0xa1);
}

// PCI configuration address register: reads back the last address written;
// the data port reads the host bridge's registers.
void pci_setup() { hw_outl(0x80000000, 0xcf8); }
void pci_probe(u8* out)
{
    u32 v = hw_inl(0xcf8);
    memcpy(out, &v, 4);
}

// The VGA palette: reads and writes walk through its 768 bytes.
constexpr u16 DAC_READ_INDEX = 0x3c7, DAC_WRITE_INDEX = 0x3c8, DAC_DATA = 0x3c9;
void dac_setup()
{
    hw_outb(0, DAC_WRITE_INDEX);
    for (u32 i = 0; i < 768; i++)
        hw_outb((u8)((i * 37 + 11) & 0x3f), DAC_DATA);
    hw_outb(0, DAC_WRITE_INDEX);
    hw_outb(0, DAC_READ_INDEX);
}
void dac_probe(u8* out)
{
    hw_outb(0, DAC_READ_INDEX);
    for (u32 i = 0; i < 768; i++)
        out[i] = hw_inb(DAC_DATA);
}

// The firmware configuration device: after a selector write the data port
// reads the item byte by byte; the multiboot image item is long and varied.
constexpr u16 FW_CFG_SELECTOR = 0x510, FW_CFG_DATA = 0x511;
constexpr u16 FW_CFG_KERNEL_DATA = 0x11;
void fw_cfg_setup() { hw_outw(FW_CFG_KERNEL_DATA, FW_CFG_SELECTOR); }

// ---- the cases ---------------------------------------------------------------

enum class expect : u8 {
    same,       // the handler's result equals the instruction's
    terminate,  // the handler ends the boot with (0, 0)
    same_or_terminate_on_sev_probe,  // early handler: the SEV probe's two checks
    tsc,        // RDTSC/RDTSCP: a time between the runs, the rest exact
};

struct vc_case {
    const char* name;
    u8 code[15];
    u8 length;  // the instruction's length: where ip must end
    u64 exit_code;
    expect want;
    bool early;  // do_vc_no_ghcb rather than vc_main_handler
    void (*setup)();
    void (*probe)(u8* out);
    u64 ax, bx, cx, dx;
    u32 si_off, di_off;  // offsets into io_area
    u64 index_high;      // ORed into RSI and RDI
    bool df;
    // Bytes put into io_area at data_off before each run (else its pattern).
    const u8* data = nullptr;
    u32 data_len = 0, data_off = 0;
};

constexpr u64 CPUID = EXIT_CPUID, IOIO = EXIT_IOIO, RDTSC = EXIT_RDTSC, RDTSCP = EXIT_RDTSCP;
constexpr u64 UPPER = 0x1122334455667788ull;  // upper halves to be kept or cleared
constexpr u64 HIGH = 0xdead00000000ull;        // above what 32-bit addressing sees

// CMOS index and data pairs for OUTSW to 0x70; index 0x41 twice, so that
// the order of the writes shows.
const u8 cmos_pairs[] = {0x40, 0x11, 0x41, 0x22, 0x42, 0x33, 0x41, 0x44};
// Three PCI configuration addresses for OUTSD to 0xcf8: the last one stays.
const u8 pci_addresses[] = {0x00, 0x00, 0x00, 0x80, 0x04, 0x08, 0x00, 0x80, 0x40, 0x00, 0x00, 0x80};

// clang-format off
const vc_case cases[] = {
    // IN and OUT, immediate port.
    {"in al, 0x71 keeps the rest of rax", {0xe4, 0x71}, 2, IOIO, expect::same, false, cmos_setup, cmos_probe, UPPER, 0, 0, 0, 0, 0, 0, false},
    {"in al, 0xa1 (port above 0x7f)", {0xe4, 0xa1}, 2, IOIO, expect::same, false, pic_setup, pic_probe, UPPER, 0, 0, 0, 0, 0, 0, false},
    {"in ax, 0x70", {0x66, 0xe5, 0x70}, 3, IOIO, expect::same, false, cmos_setup, cmos_probe, UPPER, 0, 0, 0, 0, 0, 0, false},
    {"in eax, 0x70 clears the upper half", {0xe5, 0x70}, 2, IOIO, expect::same, false, cmos_setup, cmos_probe, UPPER, 0, 0, 0, 0, 0, 0, false},
    {"out 0x71, al", {0xe6, 0x71}, 2, IOIO, expect::same, false, cmos_setup, cmos_probe, 0xffffffffffffff9cull, 0, 0, 0, 0, 0, 0, false},
    {"out 0xa1, al (port above 0x7f)", {0xe6, 0xa1}, 2, IOIO, expect::same, false, pic_setup, pic_probe, UPPER, 0, 0, 0, 0, 0, 0, false},
    {"out 0x70, ax", {0x66, 0xe7, 0x70}, 3, IOIO, expect::same, false, cmos_setup, cmos_probe, 0xdead000000007743ull, 0, 0, 0, 0, 0, 0, false},
    {"out 0x70, eax", {0xe7, 0x70}, 2, IOIO, expect::same, false, cmos_setup, cmos_probe, 0xdead000000006644ull, 0, 0, 0, 0, 0, 0, false},
    // IN and OUT, port in DX (upper bits of RDX are not part of the port).
    {"in al, dx", {0xec}, 1, IOIO, expect::same, false, cmos_setup, cmos_probe, UPPER, 0, 0, 0xabcd000000000071ull, 0, 0, 0, false},
    {"in ax, dx", {0x66, 0xed}, 2, IOIO, expect::same, false, pci_setup, pci_probe, UPPER, 0, 0, 0xcfe, 0, 0, 0, false},
    {"in eax, dx", {0xed}, 1, IOIO, expect::same, false, pci_setup, pci_probe, UPPER, 0, 0, 0xffffffff00000cfcull, 0, 0, 0, false},
    {"in eax, dx with rex.w", {0x48, 0xed}, 2, IOIO, expect::same, false, pci_setup, pci_probe, UPPER, 0, 0, 0xcf8, 0, 0, 0, false},
    {"rep in al, dx", {0xf3, 0xec}, 2, IOIO, expect::same, false, cmos_setup, cmos_probe, UPPER, 0, 7, 0x71, 0, 0, 0, false},
    {"out dx, al", {0xee}, 1, IOIO, expect::same, false, cmos_setup, cmos_probe, 0x5a, 0, 0, 0x71, 0, 0, 0, false},
    {"out dx, ax", {0x66, 0xef}, 2, IOIO, expect::same, false, cmos_setup, cmos_probe, UPPER, 0, 0, 0x70, 0, 0, 0, false},
    {"out dx, eax", {0xef}, 1, IOIO, expect::same, false, pci_setup, pci_probe, 0xffffffff80001234ull, 0, 0, 0xcf8, 0, 0, 0, false},
    {"out dx, eax with 66 and rex.w", {0x66, 0x48, 0xef}, 3, IOIO, expect::same, false, pci_setup, pci_probe, 0x80000a08ull, 0, 0, 0xcf8, 0, 0, 0, false},
    // INS and OUTS: with and without REP, both directions, 8/16/32-bit
    // elements; a count above one buffer (2032 bytes) takes several #VCs.
    {"insb", {0x6c}, 1, IOIO, expect::same, false, dac_setup, dac_probe, UPPER, 0, 9, DAC_DATA, 0, 100, 0, false},
    {"insb downward", {0x6c}, 1, IOIO, expect::same, false, dac_setup, dac_probe, UPPER, 0, 9, DAC_DATA, 0, 100, 0, true},
    {"rep insb 5000", {0xf3, 0x6c}, 2, IOIO, expect::same, false, fw_cfg_setup, nullptr, 0, 0, 5000, FW_CFG_DATA, 0, 1000, 0, false},
    {"rep insb 5000 downward", {0xf3, 0x6c}, 2, IOIO, expect::same, false, fw_cfg_setup, nullptr, 0, 0, 5000, FW_CFG_DATA, 0, 9000, 0, true},
    {"rep insb with rcx 0", {0xf3, 0x6c}, 2, IOIO, expect::same, false, dac_setup, dac_probe, 0, 0, 0, DAC_DATA, 0, 100, 0, false},
    {"insw", {0x66, 0x6d}, 2, IOIO, expect::same, false, dac_setup, dac_probe, 0, 0, 0, DAC_DATA, 0, 101, 0, false},
    {"rep insw 1200", {0x66, 0xf3, 0x6d}, 3, IOIO, expect::same, false, dac_setup, dac_probe, 0, 0, 1200, DAC_DATA, 0, 64, 0, false},
    {"rep insw 3 downward", {0xf3, 0x66, 0x6d}, 3, IOIO, expect::same, false, dac_setup, dac_probe, 0, 0, 3, DAC_DATA, 0, 300, 0, true},
    {"insd", {0x6d}, 1, IOIO, expect::same, false, pci_setup, pci_probe, 0, 0, 0, 0xcfc, 0, 100, 0, false},
    {"rep insd 600", {0xf3, 0x6d}, 2, IOIO, expect::same, false, dac_setup, dac_probe, 0, 0, 600, DAC_DATA, 0, 40, 0, false},
    {"rep insd 600 downward", {0xf3, 0x6d}, 2, IOIO, expect::same, false, dac_setup, dac_probe, 0, 0, 600, DAC_DATA, 0, 12000, 0, true},
    {"insd with rex.w", {0x48, 0x6d}, 2, IOIO, expect::same, false, pci_setup, pci_probe, 0, 0, 0, 0xcfc, 0, 100, 0, false},
    {"outsb", {0x6e}, 1, IOIO, expect::same, false, dac_setup, dac_probe, 0, 0, 9, DAC_DATA, 200, 0, 0, false},
    {"outsb downward", {0x6e}, 1, IOIO, expect::same, false, dac_setup, dac_probe, 0, 0, 9, DAC_DATA, 200, 0, 0, true},
    {"rep outsb 1000", {0xf3, 0x6e}, 2, IOIO, expect::same, false, dac_setup, dac_probe, 0, 0, 1000, DAC_DATA, 2000, 0, 0, false},
    {"rep outsb 2500 downward", {0xf3, 0x6e}, 2, IOIO, expect::same, false, dac_setup, dac_probe, 0, 0, 2500, DAC_DATA, 8000, 0, 0, true},
    {"rep outsw (cmos index and data)", {0x66, 0xf3, 0x6f}, 3, IOIO, expect::same, false, cmos_setup, cmos_probe, 0, 0, 4, 0x70, 500, 0, 0, false, cmos_pairs, sizeof cmos_pairs, 500},
    {"rep outsw downward", {0x66, 0xf3, 0x6f}, 3, IOIO, expect::same, false, cmos_setup, cmos_probe, 0, 0, 4, 0x70, 506, 0, 0, true, cmos_pairs, sizeof cmos_pairs, 500},
    {"outsd", {0x6f}, 1, IOIO, expect::same, false, pci_setup, pci_probe, 0, 0, 3, 0xcf8, 504, 0, 0, false, pci_addresses, sizeof pci_addresses, 500},
    {"rep outsd", {0xf3, 0x6f}, 2, IOIO, expect::same, false, pci_setup, pci_probe, 0, 0, 3, 0xcf8, 500, 0, 0, false, pci_addresses, sizeof pci_addresses, 500},
    {"rep outsd downward", {0xf3, 0x6f}, 2, IOIO, expect::same, false, pci_setup, pci_probe, 0, 0, 3, 0xcf8, 508, 0, 0, true, pci_addresses, sizeof pci_addresses, 500},
    {"rep insb 2033 (one past a buffer)", {0xf3, 0x6c}, 2, IOIO, expect::same, false, fw_cfg_setup, nullptr, 0, 0, 2033, FW_CFG_DATA, 0, 3000, 0, false},
    {"rep outsb with an fs prefix", {0x64, 0xf3, 0x6e}, 3, IOIO, expect::same, false, dac_setup, dac_probe, 0, 0, 40, DAC_DATA, 700, 0, 0, false},
    {"rep outsb 600 to the dac with rep prefix f2", {0xf2, 0x6e}, 2, IOIO, expect::same, false, dac_setup, dac_probe, 0, 0, 600, DAC_DATA, 3000, 0, 0, false},
    // 32-bit addressing (67 prefix): ECX, ESI and EDI, written back as
    // 32-bit registers; the upper halves set here must not steer the copy.
    // (16-bit addressing cannot be encoded in 64-bit mode.)
    {"rep insb a32", {0x67, 0xf3, 0x6c}, 3, IOIO, expect::same, false, dac_setup, dac_probe, 0, 0, HIGH | 5, DAC_DATA, 0, 100, HIGH, false},
    {"rep insd a32 downward", {0x67, 0xf3, 0x6d}, 3, IOIO, expect::same, false, dac_setup, dac_probe, 0, 0, HIGH | 700, DAC_DATA, 0, 6000, HIGH, true},
    {"rep outsb a32 over two buffers", {0x67, 0xf3, 0x6e}, 3, IOIO, expect::same, false, dac_setup, dac_probe, 0, 0, HIGH | 2100, DAC_DATA, 3000, 0, HIGH, false},
    {"outsw a32", {0x67, 0x66, 0x6f}, 3, IOIO, expect::same, false, cmos_setup, cmos_probe, 0, 0, 0, 0x70, 500, 0, HIGH, false, cmos_pairs, sizeof cmos_pairs, 500},
    {"rep insb a32 with ecx 0", {0x67, 0xf3, 0x6c}, 3, IOIO, expect::same, false, dac_setup, dac_probe, 0, 0, HIGH, DAC_DATA, 0, 100, HIGH, false},
    {"rep outsd a32 without upper halves", {0x67, 0xf3, 0x6f}, 3, IOIO, expect::same, false, pci_setup, pci_probe, 0, 0, 3, 0xcf8, 500, 0, 0, false, pci_addresses, sizeof pci_addresses, 500},
    // CPUID through the GHCB; upper halves of RAX and RCX are not part of the request.
    {"cpuid 0", {0x0f, 0xa2}, 2, CPUID, expect::same, false, nullptr, nullptr, UPPER << 32, UPPER, UPPER, UPPER, 0, 0, 0, false},
    {"cpuid 1", {0x0f, 0xa2}, 2, CPUID, expect::same, false, nullptr, nullptr, 0xffffffff00000001ull, 0, 0, 0, 0, 0, 0, false},
    {"cpuid 7.0", {0x0f, 0xa2}, 2, CPUID, expect::same, false, nullptr, nullptr, 7, 0, 0xffffffff00000000ull, 0, 0, 0, 0, false},
    {"cpuid 4.1", {0x0f, 0xa2}, 2, CPUID, expect::same, false, nullptr, nullptr, 4, 0, 1, 0, 0, 0, 0, false},
    {"cpuid 0xd.0", {0x0f, 0xa2}, 2, CPUID, expect::same, false, nullptr, nullptr, 0xd, 0, 0, 0, 0, 0, 0, false},
    {"cpuid 0xd.1", {0x0f, 0xa2}, 2, CPUID, expect::same, false, nullptr, nullptr, 0xd, 0, 1, 0, 0, 0, 0, false},
    {"cpuid 0x80000000", {0x0f, 0xa2}, 2, CPUID, expect::same, false, nullptr, nullptr, 0x80000000, 0, 0, 0, 0, 0, 0, false},
    {"cpuid 0x80000001", {0x0f, 0xa2}, 2, CPUID, expect::same, false, nullptr, nullptr, 0x80000001, 0, 0, 0, 0, 0, 0, false},
    {"cpuid 0x8000001f (no SEV: stored unchanged)", {0x0f, 0xa2}, 2, CPUID, expect::same, false, nullptr, nullptr, 0x8000001f, 0, 0, 0, 0, 0, 0, false},
    {"cpuid 0x8000001d.1", {0x0f, 0xa2}, 2, CPUID, expect::same, false, nullptr, nullptr, 0x8000001d, 0, 1, 0, 0, 0, 0, false},
    {"cpuid 0x8000001e", {0x0f, 0xa2}, 2, CPUID, expect::same, false, nullptr, nullptr, 0x8000001e, 0, 0, 0, 0, 0, 0, false},
    {"cpuid beyond the highest leaf", {0x0f, 0xa2}, 2, CPUID, expect::same, false, nullptr, nullptr, 0x4fffffff, 0, 0, 0, 0, 0, 0, false},
    // CPUID through the early handler and the MSR protocol.
    {"early cpuid 0", {0x0f, 0xa2}, 2, CPUID, expect::same, true, nullptr, nullptr, UPPER << 32, UPPER, UPPER, UPPER, 0, 0, 0, false},
    {"early cpuid 1 (subleaf ignored)", {0x0f, 0xa2}, 2, CPUID, expect::same, true, nullptr, nullptr, 1, 0, 5, 0, 0, 0, 0, false},
    {"early cpuid 7.0", {0x0f, 0xa2}, 2, CPUID, expect::same, true, nullptr, nullptr, 7, 0, 0, 0, 0, 0, 0, false},
    {"early cpuid 0xd.0", {0x0f, 0xa2}, 2, CPUID, expect::same, true, nullptr, nullptr, 0xd, 0, 0, 0, 0, 0, 0, false},
    {"early cpuid 0x80000001", {0x0f, 0xa2}, 2, CPUID, expect::same, true, nullptr, nullptr, 0x80000001, 0, 0, 0, 0, 0, 0, false},
    {"early cpuid 0xd.1 cannot travel over the MSR", {0x0f, 0xa2}, 2, CPUID, expect::terminate, true, nullptr, nullptr, 0xd, 0, 1, 0, 0, 0, 0, false},
    {"early cpuid 0x8000001d.1 cannot travel over the MSR", {0x0f, 0xa2}, 2, CPUID, expect::terminate, true, nullptr, nullptr, 0x8000001d, 0, 1, 0, 0, 0, 0, false},
    {"early cpuid 0x80000000 (SEV probe check)", {0x0f, 0xa2}, 2, CPUID, expect::same_or_terminate_on_sev_probe, true, nullptr, nullptr, 0x80000000, 0, 0, 0, 0, 0, 0, false},
    {"early cpuid 0x8000001f (SEV probe check)", {0x0f, 0xa2}, 2, CPUID, expect::same_or_terminate_on_sev_probe, true, nullptr, nullptr, 0x8000001f, 0, 0, 0, 0, 0, 0, false},
    // RDTSC and RDTSCP.
    {"rdtsc", {0x0f, 0x31}, 2, RDTSC, expect::tsc, false, nullptr, nullptr, UPPER, UPPER, UPPER, UPPER, 0, 0, 0, false},
    {"rdtscp", {0x0f, 0x01, 0xf9}, 3, RDTSCP, expect::tsc, false, nullptr, nullptr, UPPER, UPPER, UPPER, UPPER, 0, 0, 0, false},
    // What the handlers cannot emulate.
    {"ioio exit on a nop", {0x90}, 1, IOIO, expect::terminate, false, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, false},
    {"cpuid exit on rdtsc", {0x0f, 0x31}, 2, CPUID, expect::terminate, false, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, false},
    {"rdtscp exit on rdtsc", {0x0f, 0x31}, 2, RDTSCP, expect::terminate, false, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, false},
    {"msr exit", {0x0f, 0x32}, 2, 0x7c, expect::terminate, false, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, false},
    {"intercepted exception", {0x0f, 0xa2}, 2, 0x41, expect::terminate, false, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, false},
    {"vex vpaddsb under the ioio exit", {0xc5, 0xf9, 0xec, 0xc0}, 4, IOIO, expect::terminate, false, nullptr, nullptr, 0, 0, 0, 0x71, 0, 0, 0, false},
    {"vex vmovd under the ioio exit", {0xc5, 0xf9, 0x6e, 0xc0}, 4, IOIO, expect::terminate, false, nullptr, nullptr, 0, 0, 1, 0x71, 0, 0, 0, false},
    {"three-byte vex vpxor under the ioio exit", {0xc4, 0xe1, 0x79, 0xef, 0xc0}, 5, IOIO, expect::terminate, false, nullptr, nullptr, 0, 0, 0, 0x71, 0, 0, 0, false},
    {"evex vpaddsb under the ioio exit", {0x62, 0xf1, 0x7d, 0x08, 0xec, 0xc0}, 6, IOIO, expect::terminate, false, nullptr, nullptr, 0, 0, 0, 0x71, 0, 0, 0, false},
    {"emulation marker before in al, dx", {0x0f, 0x0b, 0x6b, 0x76, 0x6d, 0xec}, 6, IOIO, expect::terminate, false, nullptr, nullptr, 0, 0, 0, 0x71, 0, 0, 0, false},
    {"fifteen prefixes: undecodable", {0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3}, 15, IOIO, expect::terminate, false, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, false},
    {"early: rdtsc under the cpuid exit", {0x0f, 0x31}, 2, CPUID, expect::terminate, true, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, false},
    {"early: ioio exit", {0xec}, 1, IOIO, expect::terminate, true, nullptr, nullptr, 0, 0, 0, 0x71, 0, 0, 0, false},
};
// clang-format on

// ---- running one case ---------------------------------------------------------

void fill_area(const vc_case& c)
{
    for (u32 i = 0; i < AREA_SIZE; i++)
        io_area[i] = (u8)((i * 7 + 3) ^ (i >> 8));
    if (c.data)
        memcpy(io_area + c.data_off, c.data, c.data_len);
}

vc_native_state initial_state(const vc_case& c)
{
    u64 base = (u64)(uintptr_t)io_area;
    return {c.ax, c.bx, c.cx, c.dx, (base + c.si_off) | c.index_high, (base + c.di_off) | c.index_high,
            FLAGS_RESERVED_1 | FLAGS_STATUS | (c.df ? FLAGS_DF : 0)};
}

void prepare(const vc_case& c)
{
    fill_area(c);
    if (c.setup)
        c.setup();
}

void finish(const vc_case& c, run_result* r)
{
    memcpy(r->area, io_area, AREA_SIZE);
    memset(r->probe, 0, PROBE_SIZE);
    if (c.probe)
        c.probe(r->probe);
}

void run_native(const vc_case& c, run_result* r)
{
    memset(code_page, 0xcc, sizeof code_page);
    memcpy(code_page, c.code, c.length);
    code_page[c.length] = 0xc3;  // ret
    prepare(c);
    r->regs = initial_state(c);
    native_run(&r->regs, code_page);
    r->ip = (u64)(uintptr_t)code_page + c.length;
    finish(c, r);
}

// Registers outside the instruction's reach, distinct so that a handler
// writing the wrong member shows.
constexpr u64 OTHER_REGS[] = {0xf15, 0xf14, 0xf13, 0xf12, 0xb9, 0, 0xf11, 0xf10, 0xf09, 0xf08};

struct emulation {
    bool terminated;
    unsigned rounds;  // #VC exceptions the instruction took
};

emulation run_handler(const vc_case& c, bool noisy, run_result* r, pt_regs* regs)
{
    memset(code_page, 0xcc, sizeof code_page);
    memcpy(code_page, c.code, c.length);
    code_page[c.length] = 0xc3;
    prepare(c);
    vc_native_state s = initial_state(c);
    memset(regs, 0, sizeof *regs);
    regs->r15 = OTHER_REGS[0], regs->r14 = OTHER_REGS[1], regs->r13 = OTHER_REGS[2], regs->r12 = OTHER_REGS[3];
    regs->bp = OTHER_REGS[4];
    regs->r11 = OTHER_REGS[6], regs->r10 = OTHER_REGS[7], regs->r9 = OTHER_REGS[8], regs->r8 = OTHER_REGS[9];
    regs->ax = s.ax, regs->bx = s.bx, regs->cx = s.cx, regs->dx = s.dx, regs->si = s.si, regs->di = s.di;
    regs->orig_ax = c.exit_code;
    regs->ip = (u64)(uintptr_t)code_page;
    regs->cs = 0x08, regs->flags = s.flags, regs->sp = 0x5000, regs->ss = 0x10;

    hv_reset(noisy);
    hv.raised_exit_code = c.exit_code;
    hv.raised_code = code_page;
    hv.raised_dx = s.dx;
    emulation e = {false, 0};
    void (*handler)(pt_regs*, u64) = c.early ? do_vc_no_ghcb : vc_main_handler;
    // A REP string form leaves ip on the instruction until the count runs
    // out: the processor runs it again and takes the next #VC.
    do {
        e.rounds++;
        e.terminated = !hv_run_handler(handler, regs, c.exit_code);
    } while (!e.terminated && regs->ip == (u64)(uintptr_t)code_page && e.rounds < 64);
    r->regs = {regs->ax, regs->bx, regs->cx, regs->dx, regs->si, regs->di, regs->flags};
    r->ip = regs->ip;
    finish(c, r);
    return e;
}

// ---- comparing -----------------------------------------------------------------

struct checker {
    const char* name;
    bool ok = true;

    void fail(const char* what)
    {
        if (ok) {
            console_write("vc ");
            console_write(name);
            console_write(":\n");
        }
        ok = false;
        console_write("  ");
        console_write(what);
        console_write("\n");
    }
    void value(const char* what, u64 want, u64 got)
    {
        if (want == got)
            return;
        fail(what);
        console_write("    want ");
        console_write_hex(want);
        console_write("\n    got  ");
        console_write_hex(got);
        console_write("\n");
    }
    void bytes(const char* what, const u8* want, const u8* got, u32 n)
    {
        for (u32 i = 0; i < n; i++) {
            if (want[i] != got[i]) {
                fail(what);
                console_write("    first difference at byte ");
                console_write_hex(i);
                console_write(": want ");
                console_write_hex(want[i]);
                console_write(" got ");
                console_write_hex(got[i]);
                console_write("\n");
                return;
            }
        }
    }
};

void compare_runs(checker* k, const run_result& want, const run_result& got, bool tsc)
{
    if (!tsc) {
        k->value("rax", want.regs.ax, got.regs.ax);
        k->value("rdx", want.regs.dx, got.regs.dx);
        k->value("rcx", want.regs.cx, got.regs.cx);
    }
    k->value("rbx", want.regs.bx, got.regs.bx);
    k->value("rsi", want.regs.si, got.regs.si);
    k->value("rdi", want.regs.di, got.regs.di);
    k->value("rflags", want.regs.flags, got.regs.flags);
    k->value("ip", want.ip, got.ip);
    k->bytes("memory", want.area, got.area, AREA_SIZE);
    k->bytes("device state", want.probe, got.probe, PROBE_SIZE);
}

void check_untouched(checker* k, const pt_regs& r, u64 exit_code)
{
    const u64 got[] = {r.r15, r.r14, r.r13, r.r12, r.bp, 0, r.r11, r.r10, r.r9, r.r8};
    for (unsigned i = 0; i < sizeof got / sizeof got[0]; i++)
        k->value("a register outside the instruction", OTHER_REGS[i], got[i]);
    k->value("orig_ax", exit_code, r.orig_ax);
    k->value("cs", 0x08, r.cs);
    k->value("sp", 0x5000, r.sp);
    k->value("ss", 0x10, r.ss);
}

bool sev_probe_fails(const vc_case& c, const run_result& native)
{
    if (c.ax == 0x80000000)
        return (u32)native.regs.ax < 0x8000001f;
    return !(native.regs.ax & 2);
}

pt_regs frame;

bool run_case(const vc_case& c, bool noisy)
{
    checker k{c.name};
    // What the handlers must refuse is judged without the instruction (some
    // of it would fault natively).
    if (c.want != expect::terminate) {
        run_native(c, &native_a);
        run_native(c, &native_b);
        if (c.want != expect::tsc)
            compare_runs(&k, native_a, native_b, false);
        if (!k.ok)
            k.fail("the instruction itself gives different results: the case is not deterministic");
    }

    u64 before = hw_rdtsc();
    emulation e = run_handler(c, noisy, &emulated, &frame);
    u64 after = hw_rdtsc();

    bool want_termination = c.want == expect::terminate ||
                            (c.want == expect::same_or_terminate_on_sev_probe && sev_probe_fails(c, native_a));
    if (hv.refused) {
        k.fail("the hypervisor model refused a request:");
        k.fail(hv.refused);
    }
    if (want_termination) {
        if (!e.terminated)
            k.fail("not terminated");
        k.value("termination reason set", 0, hv.term_set);
        k.value("termination reason code", 0, hv.term_reason);
        // The termination request is the only thing the hypervisor hears,
        // but for the SEV probe's leaves: they are asked for (four MSR
        // exchanges) before their answer is judged.
        k.value("hypervisor exits", c.want == expect::same_or_terminate_on_sev_probe ? 5 : 1, hv.exits);
        return k.ok;
    }
    if (e.terminated) {
        k.fail("terminated");
        k.value("termination reason set", 0, hv.term_set);
        k.value("termination reason code", 0, hv.term_reason);
        return false;
    }
    // Each #VC asked the hypervisor at least once.
    if (hv.exits < e.rounds)
        k.value("hypervisor exits", e.rounds, hv.exits);
    compare_runs(&k, native_a, emulated, c.want == expect::tsc);
    check_untouched(&k, frame, c.exit_code);
    if (c.want == expect::tsc) {
        u64 t = ((u64)(u32)emulated.regs.dx << 32) | (u32)emulated.regs.ax;
        k.value("rax upper half", 0, emulated.regs.ax >> 32);
        k.value("rdx upper half", 0, emulated.regs.dx >> 32);
        if (t < before || t > after)
            k.fail("the time is not between the readings before and after the handler");
        if (c.exit_code == EXIT_RDTSCP) {
            k.value("rcx (TSC_AUX)", native_a.regs.cx, emulated.regs.cx);
            k.value("rcx is TSC_AUX", TSC_AUX_VALUE, emulated.regs.cx);
        } else {
            k.value("rcx", native_a.regs.cx, emulated.regs.cx);
        }
    }
    return k.ok;
}

}  // namespace

extern "C" void guest_main()
{
    port_io_use_defaults();
    serial_console_base = COM1;
    console_write("vc oracle: start\n");
    hv_install_traps();
    // The GHCB set-up splits the page's 2 MiB mapping.
    guest_page_tables_use(table_pages, sizeof table_pages);
    hw_wrmsr(TSC_AUX_MSR, TSC_AUX_VALUE);

    case_text_tally t{console_write, 0, 0};
    case_sink sink{case_report_text, &t};
    static const char* const modes[] = {"clean", "noisy"};
    for (unsigned m = 0; m < 2; m++) {
        for (const vc_case& c : cases) {
            char name[160];
            u32 n = 0;
            for (const char* p = c.name; *p && n < sizeof name - 10; p++)
                name[n++] = *p;
            name[n++] = ' ';
            name[n++] = '[';
            for (const char* p = modes[m]; *p; p++)
                name[n++] = *p;
            name[n++] = ']';
            name[n] = 0;
            case_report(&sink, "vc", name, run_case(c, m == 1));
        }
    }
    case_write_summary(&t, "vc oracle");
    port_io_table.outb(t.failed ? 1 : 0, DEBUG_EXIT_PORT);
}
