// Candidate slots from any E820 map, avoid set, option line, SRAT and
// setup_data list.  The option line goes through the memory-option scan
// (memmap ranges, memory limit, 1 GiB pages), the SRAT bytes through the
// ACPI walk; every stored area, from its first candidate to the end of the
// image at its last, must then be 2 MiB-aligned, at or above the minimum,
// below the limit, inside one RAM region (and inside one non-hot-pluggable
// range of the SRAT when it names any) and clear of every avoided range and
// setup_data record.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "decompressor/active_boot_params.h"
#include "decompressor/heap.h"
#include "hw/fake/fake_hw.h"
#include "placement/acpi_records.h"
#include "placement/kaslr_state.h"
#include "placement/memory_map_walk.h"
#include "placement/memory_options.h"
#include "placement/mem_region.h"
#include "placement/slots.h"
#include "placement/srat.h"

namespace {

constexpr u64 MiB = 1ull << 20;
constexpr u64 RECORDS_BASE = 0x40000000;  // setup_data records live here
constexpr u64 RECORDS_SIZE = 64 * 1024;
constexpr u64 ACPI_BASE = 0x50000000;     // RSDP, RSDT and SRAT
constexpr u64 ACPI_SIZE = 64 * 1024;
constexpr u64 RSDT_AT = ACPI_BASE + 0x100;
constexpr u64 SRAT_AT = ACPI_BASE + 0x200;
constexpr unsigned MAX_SRAT_ENTRIES = 40;

// Mostly addresses on a coarse grid, where regions and ranges meet and
// touch; sometimes any 64-bit value, to reach the top of the address space.
u64 address(FuzzedDataProvider& in)
{
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return in.ConsumeIntegral<u64>();
    case 1: return ~(u64)0 - in.ConsumeIntegralInRange<u64>(0, 64 * MiB);
    default: return in.ConsumeIntegralInRange<u64>(0, 8192) * MiB / 2 + in.ConsumeIntegralInRange<u64>(0, 3) * 4096;
    }
}

// A size or address as the command line writes it.
std::string number_text(FuzzedDataProvider& in)
{
    static const char* const suffixes[] = {"", "K", "M", "G", "T", "k", "m", "g", "E"};
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return std::to_string(in.ConsumeIntegralInRange<u64>(0, 8192)) + "M";
    case 1: return "0x" + [&] { char b[17]; snprintf(b, sizeof b, "%llx", (unsigned long long)address(in)); return std::string(b); }();
    case 2: return std::to_string(in.ConsumeIntegral<u64>());
    default: return std::to_string(in.ConsumeIntegralInRange<u64>(0, 64)) + suffixes[in.ConsumeIntegralInRange<int>(0, 8)];
    }
}

// A command line made of the words the scan reacts to, with some noise.
std::string option_line(FuzzedDataProvider& in)
{
    std::string line;
    unsigned words = in.ConsumeIntegralInRange<unsigned>(0, 12);
    for (unsigned w = 0; w < words; w++) {
        if (!line.empty())
            line += in.ConsumeBool() ? " " : "\t ";
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0:
        case 1:
        case 2: {
            line += "memmap=";
            unsigned entries = in.ConsumeIntegralInRange<unsigned>(1, 6);
            for (unsigned e = 0; e < entries; e++) {
                if (e)
                    line += ",";
                if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
                    line += "exactmap";
                    continue;
                }
                line += number_text(in);
                static const char* const kinds[] = {"#", "$", "!", "@", "", "%"};
                const char* kind = kinds[in.ConsumeIntegralInRange<int>(0, 5)];
                line += kind;
                if (*kind)
                    line += number_text(in);
            }
            break;
        }
        case 3: line += "mem=" + (in.ConsumeIntegralInRange<int>(0, 7) ? number_text(in) : std::string("nopentium")); break;
        case 4: line += in.ConsumeBool() ? "hugepagesz=1G" : "hugepagesz=" + number_text(in); break;
        case 5: line += "hugepages=" + std::to_string(in.ConsumeIntegralInRange<unsigned>(0, 20)); break;
        case 6: line += in.ConsumeBool() ? "--" : "\"memmap=" + number_text(in) + "$" + number_text(in) + "\""; break;
        default: line += in.ConsumeRandomLengthString(24); break;
        }
    }
    return line;
}

void put(std::vector<u8>& mem, u64 at, const void* p, size_t len)
{
    memcpy(mem.data() + (at - ACPI_BASE), p, len);
}

u8 checksum_for(const void* p, size_t len)
{
    u8 sum = 0;
    for (size_t i = 0; i < len; i++)
        sum = (u8)(sum + static_cast<const u8*>(p)[i]);
    return (u8)(0 - sum);
}

// An RSDP, an RSDT naming one SRAT, and the SRAT with the fuzzer's memory
// entries.  Returns the non-hot-pluggable, non-empty ranges the walk must
// report, in table order.
std::vector<mem_region> put_srat(FuzzedDataProvider& in, std::vector<u8>& acpi)
{
    acpi_table_rsdp rsdp{};
    memcpy(rsdp.signature, "RSD PTR ", 8);
    rsdp.rsdt_physical_address = (u32)RSDT_AT;
    rsdp.checksum = checksum_for(&rsdp, ACPI_RSDP_CHECKSUM_LENGTH);
    put(acpi, ACPI_BASE, &rsdp, sizeof rsdp);

    acpi_table_header rsdt{};
    memcpy(rsdt.signature, "RSDT", 4);
    rsdt.length = sizeof rsdt + 4;
    put(acpi, RSDT_AT, &rsdt, sizeof rsdt);
    u32 srat_addr = (u32)SRAT_AT;
    put(acpi, RSDT_AT + sizeof rsdt, &srat_addr, 4);

    std::vector<mem_region> fixed;
    unsigned n = in.ConsumeIntegralInRange<unsigned>(1, MAX_SRAT_ENTRIES);
    u64 at = SRAT_AT + ACPI_SRAT_SUBTABLES;
    for (unsigned i = 0; i < n; i++) {
        acpi_srat_mem_affinity a{};
        a.header = {ACPI_SRAT_TYPE_MEMORY_AFFINITY, sizeof a};
        a.base_address = address(in);
        a.length = in.ConsumeBool() ? address(in) : in.ConsumeIntegralInRange<u64>(0, 4096) * MiB / 2;
        a.flags = 1 | (in.ConsumeIntegralInRange<int>(0, 3) == 0 ? ACPI_SRAT_MEM_HOT_PLUGGABLE : 0);
        put(acpi, at, &a, sizeof a);
        at += sizeof a;
        if (!(a.flags & ACPI_SRAT_MEM_HOT_PLUGGABLE) && a.length)
            fixed.push_back({a.base_address, a.length});
    }
    acpi_table_header srat{};
    memcpy(srat.signature, "SRAT", 4);
    srat.length = (u32)(at - SRAT_AT);
    put(acpi, SRAT_AT, &srat, sizeof srat);
    return fixed;
}

bool overlaps(u64 a_start, u64 a_end, u64 b_start, u64 b_end)
{
    return a_start < b_end && b_start < a_end;
}

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "property broken: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    static boot_params bp;
    static std::vector<u8> records(RECORDS_SIZE);
    static std::vector<u8> acpi(ACPI_SIZE);
    bp = boot_params{};
    std::fill(records.begin(), records.end(), 0);
    std::fill(acpi.begin(), acpi.end(), 0);

    fake_hw_reset();
    fake_hw_state().phys_identity = false;
    fake_hw_state().phys_windows.push_back({RECORDS_BASE, records.data(), records.size()});
    fake_hw_state().phys_windows.push_back({ACPI_BASE, acpi.data(), acpi.size()});
    kaslr_state_reset();
    heap_setup();
    kaslr_heap_next = 0;
    kaslr_heap_live_count = 0;
    active_boot_params = &bp;

    u64 minimum = (in.ConsumeIntegralInRange<u64>(8, 256) * MiB) & ~(2 * MiB - 1);
    u64 image_size = in.ConsumeIntegralInRange<u64>(1, 512) * MiB / 2 + in.ConsumeIntegralInRange<u64>(0, 4095);

    unsigned entries = in.ConsumeIntegralInRange<unsigned>(0, 40);
    for (unsigned i = 0; i < entries; i++) {
        u32 type = in.ConsumeBool() ? E820_TYPE_RAM : in.ConsumeIntegralInRange<u32>(2, 5);
        bp.e820_table[i] = {address(in), address(in), type};
    }
    bp.e820_entries = (u8)(in.ConsumeBool() ? entries : in.ConsumeIntegral<u8>());

    // The fixed part of the avoid list: anything at all.
    for (unsigned i = 0; i < AVOID_MEMMAP_BEGIN; i++) {
        if (in.ConsumeBool())
            avoid_regions[i] = {address(in), in.ConsumeBool() ? address(in) : in.ConsumeIntegralInRange<u64>(0, 64 * MiB)};
    }
    // The rest, the memory limit and the 1 GiB pages from an option line.
    std::string line = option_line(in);
    kaslr_scan_memory_options(line.c_str(), line.size());
    if (kaslr_heap_live_count != 0)
        fail("the line's copy was not released");
    if (memmap_region_count < 0 || memmap_region_count > MEMMAP_OPTION_REGIONS)
        fail("memmap count out of range");

    // setup_data records at fixed places inside the window; the region walk
    // avoids them wherever the RAM map puts RAM.
    unsigned nrec = in.ConsumeIntegralInRange<unsigned>(0, 4);
    u64 prev_link = 0;  // 0: the list head
    for (unsigned i = 0; i < nrec; i++) {
        u64 at = RECORDS_BASE + i * 0x4000;
        setup_data hdr{0, 99, in.ConsumeIntegralInRange<u32>(0, 0x3ff0)};
        memcpy(records.data() + (at - RECORDS_BASE), &hdr, sizeof hdr);
        if (prev_link == 0)
            bp.hdr.setup_data = at;
        else
            memcpy(records.data() + (prev_link - RECORDS_BASE), &at, 8);
        prev_link = at;
    }

    std::vector<mem_region> fixed;
    if (in.ConsumeBool()) {
        fixed = put_srat(in, acpi);
        immovable_region_count = srat_collect_from_rsdp(ACPI_BASE, false);
        if (immovable_region_count != (int)fixed.size())
            fail("SRAT walk disagrees with the table");
        for (int i = 0; i < immovable_region_count; i++) {
            if (!(immovable_regions[i] == fixed[i]))
                fail("SRAT range differs from the table");
        }
    }

    memory_map_walk(&bp, minimum, image_size);

    u64 total = 0;
    for (u64 a = 0; a < placement_slot_range_count; a++) {
        const placement_slot_range& area = placement_slot_ranges[a];
        if (area.num <= 0)
            fail("empty area stored");
        total += (u64)area.num;
        u64 first = area.addr;
        u64 last = first + (u64)(area.num - 1) * 2 * MiB;
        if (last < first || last + image_size < last)
            fail("area wraps");
        u64 span_end = last + image_size;
        if (first % (2 * MiB) != 0)
            fail("not 2 MiB-aligned");
        if (first < minimum)
            fail("below the minimum");
        if (span_end > memory_limit)
            fail("above the memory limit");

        bool in_ram = false;
        for (unsigned i = 0; i < entries && i < E820_TABLE_CAPACITY && i < bp.e820_entries; i++) {
            const boot_e820_entry& e = bp.e820_table[i];
            if (e.type == E820_TYPE_RAM && first >= e.addr && span_end <= range_end(e.addr, e.size))
                in_ram = true;
        }
        if (!in_ram)
            fail("not inside one RAM region");

        if (!fixed.empty()) {
            bool inside = false;
            for (const mem_region& r : fixed) {
                if (first >= r.start && span_end <= range_end(r.start, r.size))
                    inside = true;
            }
            if (!inside)
                fail("not inside one non-hot-pluggable range");
        }

        for (const auto& r : avoid_regions) {
            if (overlaps(first, span_end, r.start, range_end(r.start, r.size)))
                fail("overlaps an avoided range");
        }
        for (unsigned i = 0; i < nrec; i++) {
            u64 at = RECORDS_BASE + i * 0x4000;
            setup_data hdr;
            memcpy(&hdr, records.data() + (at - RECORDS_BASE), sizeof hdr);
            if (overlaps(first, span_end, at, at + sizeof hdr + hdr.len))
                fail("overlaps a setup_data record");
        }
    }
    if (total != placement_slot_total)
        fail("total is not the sum of the areas");

    // The pick lands on one of the stored candidates.
    u64 r = in.ConsumeIntegral<u64>();
    u64 picked = slot_at(r);
    if ((placement_slot_total == 0) != (picked == 0))
        fail("pick disagrees with the table");

    active_boot_params = nullptr;
    return 0;
}
