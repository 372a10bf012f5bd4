// The boot-protocol road from the 64-bit entry's first call to the jump into
// the kernel, run on the fake machine as a plain guest, an SEV-ES guest, an
// SEV-SNP guest and a TDX guest, on a processor with 4-level paging only and
// on one with LA57.  The steps run in the order the entry code calls them:
// early IDT, SEV set-up, paging depth, main IDT, identity maps, then the
// extraction driver itself, which unpacks the test kernel's payload (linked
// in as the image links its own).
//
// Under SEV-ES and SNP every CPUID and port instruction raises #VC through
// the gate the run itself loaded, and the fake hypervisor makes the access;
// under TDX the port routines make TDVMCALLs and a port instruction would
// be a failure.  Whatever the road, the UART and the screen must see the
// same accesses and the same text as on the plain machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "confidential/sev/cc_blob.h"
#include "confidential/sev/ghcb.h"
#include "confidential/sev/sev.h"
#include "confidential/tdx/tdx.h"
#include "decompressor/active_boot_params.h"
#include "decompressor/console.h"
#include "decompressor/cpu_features.h"
#include "decompressor/extract.h"
#include "decompressor/payload_format.h"
#include "decompressor/unpack.h"
#include "pagetables/boot_idt.h"
#include "pagetables/ident_maps.h"
#include "pagetables/paging_mode.h"
#include "placement/kaslr.h"
#include "placement/kaslr_state.h"
#include "tests/unit/acpi_builder.h"
#include "tests/unit/sev_guest.h"
#include "tests/unit/vc_processor.h"

extern "C" {
extern u8 guest_page_table_area[];
extern const u8 __executable_start[];
}

namespace {

constexpr u64 MiB = 1ull << 20;
constexpr unsigned CBIT = 51;
constexpr u64 C_BIT = 1ull << CBIT;
constexpr u64 ENTRY_ADDRESS_BITS = 0x000ffffffffff000ull & ~C_BIT;
constexpr u64 RSDP_ADDRESS = 0xf0000;
// The firmware's CC blob in low memory and its CPUID table higher up: the
// set-up maps neither with the image, only for the SNP guest's handlers.
constexpr u64 CC_BLOB_ADDRESS = 0x10000;
constexpr u64 CPUID_TABLE_ADDRESS = 0x7f000000;
constexpr const char* COMMAND_LINE = "earlyprintk=serial,ttyS0,115200 nokaslr";

enum class guest { plain, sev_es, snp, tdx };

const char* name_of(guest g)
{
    switch (g) {
    case guest::plain: return "Plain";
    case guest::sev_es: return "SevEs";
    case guest::snp: return "Snp";
    case guest::tdx: return "Tdx";
    }
    return "?";
}

// What the loader and the firmware leave below 4 GiB (the test binary is
// linked low, as a loader would place these): boot_params, the command
// line and the setup_data record of the CC blob; the first MiB with the
// BIOS data area, the text screen, the RSDP and the blob; and the blob's
// CPUID table.
alignas(4096) boot_params guest_bp;
char guest_cmdline[128];
alignas(4096) u8 guest_cpuid_table[4096];
cc_setup_data guest_cc_record;
alignas(4096) u8 guest_low_memory[MiB];
u8 guest_loader_tables[2 * 4096] __attribute__((aligned(4096)));

// An EPYC-like processor with SEV, SEV-ES and SNP, the encryption bit at 51.
const fake_cpuid_entry amd_processor[] = {
    {0x00000000, 0, true, {0x0000000d, 0x68747541, 0x444d4163, 0x69746e65}},
    {0x00000001, 0, true, {0x00800f12, 0x00000800, 0xf6d8320b, 0x078bfbfd}},
    {0x00000007, 0, false, {0x00000000, 0x009801a9, 0x00000000, 0x00000000}},
    {0x80000000, 0, true, {0x8000001f, 0x68747541, 0x444d4163, 0x69746e65}},
    {0x80000001, 0, true, {0x00800f12, 0x00000000, 0x00000075, 0x2dd3fbfd}},
    {0x8000001f, 0, true, {0x0000001f, CBIT, 0x00000000, 0x00000000}},
};
// An Intel processor inside a trust domain: leaf 0x21 says "IntelTDX    ".
const fake_cpuid_entry tdx_processor[] = {
    {0x00000000, 0, true, {0x00000021, 0x756e6547, 0x6c65746e, 0x49656e69}},
    {0x00000001, 0, true, {0x000806f8, 0x00000800, 0xfffa3223, 0x1f8bfbff}},
    {0x00000007, 0, false, {0x00000000, 0x009801a9, 0x00000000, 0x00000000}},
    {0x00000021, 0, true, {0x00000000, 0x65746e49, 0x20202020, 0x5844546c}},
    {0x80000000, 0, true, {0x80000008, 0x00000000, 0x00000000, 0x00000000}},
    {0x80000001, 0, true, {0x00000000, 0x00000000, 0x00000121, 0x2c100800}},
};

// The processor with 5-level paging (LA57) or without.
std::vector<fake_cpuid_entry> processor_of(guest g, bool five_level)
{
    std::vector<fake_cpuid_entry> cpu;
    if (g == guest::tdx)
        cpu.assign(std::begin(tdx_processor), std::end(tdx_processor));
    else
        cpu.assign(std::begin(amd_processor), std::end(amd_processor));
    for (auto& e : cpu)
        if (e.leaf == 7 && five_level)
            e.regs.ecx |= CPUID_7_ECX_LA57;
    return cpu;
}

// The processor's walk at the depth CR4 says: the indexes from the top,
// levels 5 (under LA57) to 1.
std::vector<unsigned> walk_shifts()
{
    if (fake_hw_state().cr4 & CR4_LA57)
        return {48, 39, 30, 21, 12};
    return {39, 30, 21, 12};
}

// The leaf entry that maps `va` (level 1 after a split, else level 2), or
// 0 when a table on the way is missing.
u64 leaf_entry(u64 top, u64 va)
{
    const u64* t = reinterpret_cast<const u64*>((uintptr_t)top);
    for (unsigned shift : walk_shifts()) {
        u64 e = t[(va >> shift) & 511];
        if (shift == 12 || (e & 0x80))
            return e;
        if (!(e & 1))
            return 0;
        t = reinterpret_cast<const u64*>((uintptr_t)(e & ENTRY_ADDRESS_BITS));
    }
    return 0;
}
// The table entries on the way to `va`: each must carry the encryption bit
// of the tables themselves.
std::vector<u64> table_entries(u64 top, u64 va)
{
    std::vector<u64> out;
    const u64* t = reinterpret_cast<const u64*>((uintptr_t)top);
    for (unsigned shift : walk_shifts()) {
        if (shift < 30)
            break;
        u64 e = t[(va >> shift) & 511];
        out.push_back(e);
        if (!(e & 1) || (e & 0x80))
            break;
        t = reinterpret_cast<const u64*>((uintptr_t)(e & ENTRY_ADDRESS_BITS));
    }
    return out;
}

// What every road must show alike.
struct transcript {
    std::string serial;
    std::vector<fake_port_access> ports;
    std::string screen;  // the character bytes of the first lines
    u64 entry_offset = 0;
    u64 acpi_rsdp_addr = 0;
    u8 loadflags = 0;
};

// What the run looked like from the platform's side.
struct observed {
    bool halted = false;
    bool halted_without_stack = false;  // the C-bit check's end
    termination last_word = no_termination;
    unsigned cpuid_exits = 0, ioio_exits = 0;
    size_t tdcalls = 0;
    u64 mask = 0;
    // Leaf entries after the set-up, by what they map.
    std::vector<std::pair<const char*, u64>> leaves;
    std::vector<u64> tables;
    u64 ghcb_entry_in_use = 0;  // at the first exchange through the page
    u64 ghcb_entry_at_entry = 0;  // when the kernel would be entered
    unsigned ghcb_exchanges = 0;
    idt_desc_ptr idt_at_entry = {};
    bool la57_at_entry = false;
    fake_rmp_page ghcb_rmp;
    std::vector<std::string> violations;
};

// The image's globals as a fresh boot finds them: initialised data at its
// first values, the bss cleared by the relocated copy.
void reset_image_state()
{
    reset_sev_globals();
    reset_page_table_globals();
    std::memset(boot_idt_table, 0, sizeof boot_idt_table);
    boot_idt_pointer = {BOOT_IDT_ENTRIES * sizeof(gate_struct) - 1, 0};
    cpu_feature_record_filled = 0;
    tdx_hypercall_failing = false;
    active_boot_params = nullptr;
    serial_console_base = 0;
    screen_cols = screen_lines = 0;
    kaslr_state_reset();
    trampoline_base = 0;
}

void lay_out_firmware(guest g, const std::vector<fake_cpuid_entry>& cpu)
{
    std::memset(&guest_bp, 0, sizeof guest_bp);
    std::memset(guest_low_memory, 0, sizeof guest_low_memory);
    std::strcpy(guest_cmdline, COMMAND_LINE);
    guest_bp.hdr.cmd_line_ptr = (u32)(uintptr_t)guest_cmdline;
    guest_bp.hdr.loadflags = LOADFLAG_KASLR;  // "nokaslr" must clear it
    guest_bp.screen_info.orig_video_mode = 3;
    guest_bp.screen_info.orig_video_cols = 80;
    guest_bp.screen_info.orig_video_lines = 25;
    guest_bp.screen_info.orig_y = 24;  // the warning scrolls the screen
    acpi_table_rsdp rsdp = make_rsdp(0, 0xe0000, 0);
    std::memcpy(guest_low_memory + RSDP_ADDRESS, &rsdp, sizeof rsdp);
    auto& windows = fake_hw_state().phys_windows;
    windows.push_back({0, guest_low_memory, sizeof guest_low_memory});
    windows.push_back({CPUID_TABLE_ADDRESS, guest_cpuid_table, sizeof guest_cpuid_table});

    if (g != guest::snp)
        return;
    // The firmware's validated CPUID table: the processor's own answers.
    std::memset(guest_cpuid_table, 0, sizeof guest_cpuid_table);
    auto* table = reinterpret_cast<snp_cpuid_table*>(guest_cpuid_table);
    for (const auto& e : cpu)
        table->fn[table->count++] = {e.leaf, e.subleaf, 0, 0, e.regs.eax, e.regs.ebx, e.regs.ecx, e.regs.edx, 0};
    cc_blob_sev_info blob = {CC_BLOB_MAGIC, 2, 0, 0, 0, 0, CPUID_TABLE_ADDRESS, sizeof guest_cpuid_table, 0};
    std::memcpy(guest_low_memory + CC_BLOB_ADDRESS, &blob, sizeof blob);
    guest_cc_record = {0, SETUP_DATA_CC_BLOB, 4, (u32)CC_BLOB_ADDRESS};
    guest_bp.hdr.setup_data = (u64)(uintptr_t)&guest_cc_record;
}

void set_up_platform(guest g, const std::vector<fake_cpuid_entry>& cpu, vc_processor& vc)
{
    auto& hw = fake_hw_state();
    hw.rdrand_values = {0x0123456789abcdefull, 0x1111111111111111ull, 0x2222222222222222ull};
    bool sev = g == guest::sev_es || g == guest::snp;
    // The loader's tables, left in CR3 (with the encryption bit an SEV
    // guest's CR3 carries).
    std::memset(guest_loader_tables, 0, sizeof guest_loader_tables);
    hw.cr3 = (u64)(uintptr_t)guest_loader_tables | (sev ? C_BIT : 0);

    fake_hw_set_cpuid(cpu.data(), cpu.size());
    if (g == guest::tdx) {
        hw.port_vc = [](fake_port_op, unsigned, u16 port, u32) -> u32 {
            ADD_FAILURE() << "a port instruction in a TDX guest (port " << std::hex << port << ")";
            return 0xff;
        };
        return;
    }
    u64 status = g == guest::plain ? 0 : g == guest::sev_es ? SEV_STATUS_SEV | SEV_STATUS_SEV_ES : SEV_STATUS_ALL_LEVELS;
    hw.msrs[SEV_STATUS_MSR] = status;
    hw.sev.snp = g == guest::snp;
    hw.sev.cbit = CBIT;
    // Memory read through a mapping without the encryption bit is the
    // ciphertext, not the value: the C-bit check must see the difference.
    hw.read_through_tables = [](u64 top, u64 word, u64 current) {
        u64 e = leaf_entry(top, word);
        return (e & 1) && (e & C_BIT) ? current : ~current;
    };
    if (sev)
        vc.attach();
}

struct extraction_run {
    transcript seen;
    observed platform;
};

extraction_run run_extraction(guest g, bool five_level)
{
    extraction_run run;
    reset_image_state();
    console_capture console;  // a fresh fake machine with COM1 and the CRTC
    serial_console_base = 0;  // the run's own early console sets it
    vc_processor vc;
    const std::vector<fake_cpuid_entry> cpu = processor_of(g, five_level);
    lay_out_firmware(g, cpu);
    set_up_platform(g, cpu, vc);

    auto& hw = fake_hw_state();
    const u64 ghcb_page = (u64)(uintptr_t)stage2_ghcb_page;
    hw.sev.ghcb_answer = [&](u8*) {
        if (run.platform.ghcb_exchanges++ == 0)
            run.platform.ghcb_entry_in_use = leaf_entry(top_level_table, ghcb_page);
    };

    const u64 needed = kernel_needed_size(payload_unpacked_size, kernel_mem_size);
    void* output_buffer = std::aligned_alloc(2 * MiB, needed);
    const u64 output = (u64)(uintptr_t)output_buffer;
    const u64 head = (u64)(uintptr_t)__executable_start;
    const u64 area = (u64)(uintptr_t)guest_page_table_area;
    u64 entry = 0;

    run.platform.halted = fake_hw_runs_to_halt([&] {
        idt_load_early();
        sev_guest_setup(&guest_bp);
        address_limit_record();
        // The copy's page 17 takes the top-level table of a depth switch.
        paging_mode_configure(&guest_bp, area + 17 * 4096);
        idt_load_main();
        ident_maps_setup_at(&guest_bp, head, area);
        const std::pair<const char*, u64> mapped[] = {
            {"image", head},
            {"boot_params", (u64)(uintptr_t)&guest_bp},
            {"command line", (u64)(uintptr_t)guest_cmdline},
            {"GHCB page", ghcb_page},
            {"page-table area", area},
            {"CC blob", CC_BLOB_ADDRESS},
            {"CPUID table", CPUID_TABLE_ADDRESS},
        };
        for (const auto& [what, va] : mapped)
            run.platform.leaves.emplace_back(what, leaf_entry(top_level_table, va));
        run.platform.tables = table_entries(top_level_table, head);
        entry = decompressor_main(&guest_bp, output);
    });

    run.platform.last_word = last_termination();
    run.platform.halted_without_stack = hw.halted_without_stack;
    run.platform.cpuid_exits = vc.cpuid_exits;
    run.platform.ioio_exits = vc.ioio_exits;
    run.platform.tdcalls = hw.tdx.calls.size();
    run.platform.mask = encryption_mask;
    run.platform.ghcb_entry_at_entry = leaf_entry(top_level_table, ghcb_page);
    run.platform.idt_at_entry = hw.idt;
    run.platform.la57_at_entry = hw.cr4 & CR4_LA57;
    run.platform.ghcb_rmp = fake_rmp_entry(ghcb_page);
    run.platform.violations = hw.sev.violations;

    run.seen.serial = console.text();
    run.seen.ports = hw.port_log;
    for (unsigned cell = 0; cell < 80 * 25; cell++)
        run.seen.screen += (char)guest_low_memory[0xb8000 + 2 * cell];
    run.seen.entry_offset = entry - output;
    run.seen.acpi_rsdp_addr = guest_bp.acpi_rsdp_addr;
    run.seen.loadflags = guest_bp.hdr.loadflags;

    std::free(output_buffer);
    hw.cpuid_vc = nullptr;
    hw.port_vc = nullptr;
    hw.sev.ghcb_answer = nullptr;
    hw.read_through_tables = nullptr;
    reset_image_state();
    return run;
}

struct guest_case {
    guest g;
    bool five_level;    // the processor has LA57: the road switches depth
    u64 mask;           // the encryption bit every identity-map entry carries
    bool vc;            // CPUID and port instructions arrive as #VC
    bool tdvmcalls;     // port accesses go out as TDVMCALLs
    bool ghcb;          // a GHCB page was set up and must be gone at the end
};

std::string name_of(const guest_case& c) { return std::string(name_of(c.g)) + (c.five_level ? "FiveLevel" : "FourLevel"); }
void PrintTo(const guest_case& c, std::ostream* os) { *os << name_of(c); }

class ExtractionGuestRun : public ::testing::TestWithParam<guest_case> {};

TEST_P(ExtractionGuestRun, GivesThePlainMachinesTranscriptThroughItsOwnRoad)
{
    const guest_case& c = GetParam();
    ASSERT_LT((u64)(uintptr_t)stage2_ghcb_page, (u64)(uintptr_t)guest_page_table_area)
        << "the link put the page-table area before the bss";

    extraction_run plain = run_extraction(guest::plain, c.five_level);
    ASSERT_FALSE(plain.platform.halted) << plain.seen.serial;
    extraction_run run = run_extraction(c.g, c.five_level);
    ASSERT_FALSE(run.platform.halted) << run.platform.last_word << (run.platform.halted_without_stack ? ", C-bit check failed" : "")
                                      << "\n"
                                      << run.seen.serial;
    EXPECT_EQ(run.platform.last_word, no_termination);
    EXPECT_EQ(run.platform.violations, std::vector<std::string>{});

    // The same text, the same register accesses, the same kernel entry.
    EXPECT_NE(plain.seen.serial.find(KASLR_NOKASLR_MESSAGE), std::string::npos) << plain.seen.serial;
    EXPECT_EQ(run.seen.serial, plain.seen.serial);
    EXPECT_EQ(run.seen.ports, plain.seen.ports);
    EXPECT_EQ(run.seen.screen, plain.seen.screen);
    EXPECT_EQ(run.seen.entry_offset, plain.seen.entry_offset);
    EXPECT_EQ(run.seen.acpi_rsdp_addr, RSDP_ADDRESS);
    EXPECT_EQ(run.seen.loadflags & LOADFLAG_KASLR, 0);

    // Which road the accesses took: every port access of the transcript
    // was one #VC or one TDVMCALL.
    EXPECT_EQ(run.platform.ioio_exits, c.vc ? run.seen.ports.size() : 0u);
    EXPECT_EQ(c.vc, run.platform.cpuid_exits > 0);
    EXPECT_EQ(run.platform.tdcalls, c.tdvmcalls ? run.seen.ports.size() : 0u);

    // The identity map carries the encryption bit in every entry, leaf and
    // table alike, and nothing else changes.
    EXPECT_EQ(run.platform.mask, c.mask);
    for (auto [what, e] : run.platform.leaves) {
        SCOPED_TRACE(what);
        // The blob and its table are mapped for the SNP guest's handlers
        // alone; nothing else maps them before the kernel is unpacked.
        bool snp_only = !std::strcmp(what, "CC blob") || !std::strcmp(what, "CPUID table");
        if (snp_only && c.g != guest::snp)
            EXPECT_EQ(e & 1, 0u) << std::hex << e;
        else
            EXPECT_EQ(e & ~ENTRY_ADDRESS_BITS, LEAF_ENTRY_FLAGS | c.mask) << std::hex << e;
    }
    for (u64 e : run.platform.tables)
        EXPECT_EQ(e & ~ENTRY_ADDRESS_BITS, TABLE_ENTRY_FLAGS | c.mask) << std::hex << e;

    // The GHCB: shared while in use, encrypted again and unmapped before
    // the kernel is entered, with no IDT left to deliver anything.
    EXPECT_EQ(c.ghcb, run.platform.ghcb_exchanges > 0);
    if (c.ghcb) {
        EXPECT_EQ(run.platform.ghcb_entry_in_use & (C_BIT | 0x81), 0x1u) << std::hex << run.platform.ghcb_entry_in_use;
        EXPECT_EQ(run.platform.ghcb_entry_at_entry & (C_BIT | 0x81), C_BIT) << std::hex << run.platform.ghcb_entry_at_entry;
    }
    if (c.g == guest::snp) {
        EXPECT_FALSE(run.platform.ghcb_rmp.shared);
        EXPECT_TRUE(run.platform.ghcb_rmp.validated);
    }
    EXPECT_EQ(run.platform.idt_at_entry.size, 0);
    EXPECT_EQ(run.platform.idt_at_entry.address, 0u);
    EXPECT_EQ(run.platform.la57_at_entry, c.five_level);
    EXPECT_EQ(run.platform.tables.size(), c.five_level ? 3u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Guests, ExtractionGuestRun,
                         ::testing::Values(guest_case{guest::plain, false, 0, false, false, false},
                                           guest_case{guest::sev_es, false, C_BIT, true, false, true},
                                           guest_case{guest::snp, false, C_BIT, true, false, true},
                                           guest_case{guest::tdx, false, 0, false, true, false},
                                           guest_case{guest::sev_es, true, C_BIT, true, false, true},
                                           guest_case{guest::snp, true, C_BIT, true, false, true},
                                           guest_case{guest::tdx, true, 0, false, true, false}),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
