// ACPI bytes from firmware: any RSDP, RSDT, XSDT and SRAT contents.  The
// walks must end, read only memory that is there, and report either no
// restriction or at most 2047 non-empty, non-hot-pluggable ranges, each one
// the base and length of a memory-affinity record in the bytes; the RSDP
// scan must return exactly the first paragraph that holds a whole, valid
// root pointer.
//
// Random bytes almost never hold an "RSD PTR " with a right checksum, a
// root table that lists a table signed "SRAT", and a sub-table walk behind
// it.  So most inputs are laid out: a header places the root pointer, the
// root table and the SRAT inside the bytes, and the harness writes the
// signatures, the addresses, lengths that stay inside the bytes and the
// checksums over whatever the input put there.  One input in eight is
// taken as it is, and the header can break each checksum on its own.
//
// Input: [0] [1] RSDP offset (12 bits), [1] & 0x80 force the RSDT,
//        [2] layout flags, [3] [4] root offset, [5] [6] SRAT offset (12 bits
//        each), [7] index of the root entry that names the SRAT, then the
//        memory at BASE.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "hw/fake/fake_hw.h"
#include "placement/acpi_records.h"
#include "placement/rsdp.h"
#include "placement/srat.h"

namespace {

// Low, so that table pointers the fuzzer writes can land inside the bytes.
constexpr u64 BASE = 0x1000;
constexpr size_t HEADER = 8;

enum : u8 {
    AS_GIVEN = 0x07,          // all three clear: no layout at all
    BREAK_CHECKSUM = 0x08,    // the 20-byte sum left as it falls
    BREAK_XCHECKSUM = 0x10,   // the 36-byte sum left as it falls
    LENGTHS_AS_GIVEN = 0x20,  // root and SRAT lengths not cut to the bytes
};

struct memory {
    std::vector<u8>& bytes;

    bool fits(u64 offset, u64 len) const { return offset <= bytes.size() && len <= bytes.size() - offset; }
    void put(u64 offset, const void* p, u64 len)
    {
        if (fits(offset, len))
            std::memcpy(bytes.data() + offset, p, len);
    }
    u32 get32(u64 offset) const
    {
        u32 v = 0;
        if (fits(offset, 4))
            std::memcpy(&v, bytes.data() + offset, 4);
        return v;
    }
    // A table length that ends inside the bytes (at least its header).
    void cut_length(u64 table)
    {
        if (!fits(table, sizeof(acpi_table_header)))
            return;
        u64 room = bytes.size() - table;
        u32 length = get32(table + 4);
        if (length > room)
            length = (u32)(sizeof(acpi_table_header) + (length - sizeof(acpi_table_header)) % (room - sizeof(acpi_table_header) + 1));
        put(table + 4, &length, 4);
    }
};

u8 byte_sum(const u8* p, size_t n)
{
    u8 s = 0;
    for (size_t i = 0; i < n; i++)
        s = (u8)(s + p[i]);
    return s;
}

void lay_out(memory m, const u8* header, u64 rsdp, bool force_rsdt)
{
    u8 flags = header[2];
    u64 root = header[3] | (header[4] & 0x0f) << 8;
    u64 srat = header[5] | (header[6] & 0x0f) << 8;

    m.put(rsdp, "RSD PTR ", 8);
    u32 root32 = (u32)(BASE + root);
    u64 root64 = BASE + root;
    m.put(rsdp + offsetof(acpi_table_rsdp, rsdt_physical_address), &root32, 4);
    m.put(rsdp + offsetof(acpi_table_rsdp, xsdt_physical_address), &root64, 8);
    bool xsdt = !force_rsdt && m.fits(rsdp, 16) && m.bytes[rsdp + offsetof(acpi_table_rsdp, revision)] > 1;

    if (!(flags & LENGTHS_AS_GIVEN))
        m.cut_length(root);
    u32 entry_size = xsdt ? 8 : 4;
    u32 root_length = m.get32(root + 4);
    if (root_length >= sizeof(acpi_table_header) + entry_size) {
        u32 entries = (root_length - (u32)sizeof(acpi_table_header)) / entry_size;
        u64 at = root + sizeof(acpi_table_header) + (u64)(header[7] % entries) * entry_size;
        u64 target = BASE + srat;
        m.put(at, &target, entry_size);
    }
    m.put(srat, "SRAT", 4);
    if (!(flags & LENGTHS_AS_GIVEN))
        m.cut_length(srat);

    // Last, over whatever the tables above wrote into the root pointer.
    if (!(flags & BREAK_CHECKSUM) && m.fits(rsdp, ACPI_RSDP_CHECKSUM_LENGTH)) {
        u8* p = m.bytes.data() + rsdp;
        p[offsetof(acpi_table_rsdp, checksum)] -= byte_sum(p, ACPI_RSDP_CHECKSUM_LENGTH);
    }
    if (!(flags & BREAK_XCHECKSUM) && m.fits(rsdp, ACPI_RSDP_XCHECKSUM_LENGTH)) {
        u8* p = m.bytes.data() + rsdp;
        p[offsetof(acpi_table_rsdp, extended_checksum)] -= byte_sum(p, ACPI_RSDP_XCHECKSUM_LENGTH);
    }
}

// The root pointer rule, written out once more: signature, the 20-byte sum,
// and for revision 2 and later the 36-byte sum, all bytes inside memory.
bool valid_root_pointer(const std::vector<u8>& mem, size_t at)
{
    if (at + ACPI_RSDP_CHECKSUM_LENGTH > mem.size())
        return false;
    const u8* p = mem.data() + at;
    if (std::memcmp(p, "RSD PTR ", 8) != 0 || byte_sum(p, ACPI_RSDP_CHECKSUM_LENGTH) != 0)
        return false;
    if (p[offsetof(acpi_table_rsdp, revision)] <= 1)
        return true;
    return at + ACPI_RSDP_XCHECKSUM_LENGTH <= mem.size() && byte_sum(p, ACPI_RSDP_XCHECKSUM_LENGTH) == 0;
}

// Every range a memory-affinity record anywhere in the bytes names as not
// hot-pluggable, sorted.
std::vector<std::pair<u64, u64>> ranges_in_bytes(const std::vector<u8>& mem)
{
    std::vector<std::pair<u64, u64>> out;
    for (size_t at = 0; at + sizeof(acpi_srat_mem_affinity) <= mem.size(); at++) {
        acpi_srat_mem_affinity ma;
        std::memcpy(&ma, mem.data() + at, sizeof ma);
        if (ma.header.type == ACPI_SRAT_TYPE_MEMORY_AFFINITY && !(ma.flags & ACPI_SRAT_MEM_HOT_PLUGGABLE))
            out.push_back({ma.base_address, ma.length});
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size)
{
    if (size < HEADER + 1)
        return 0;
    u64 rsdp = data[0] | (data[1] & 0x0f) << 8;
    bool force_rsdt = data[1] & 0x80;
    std::vector<u8> mem(data + HEADER, data + size);
    if (data[2] & AS_GIVEN)
        lay_out(memory{mem}, data, rsdp, force_rsdt);

    fake_hw_reset();
    fake_hw_state().phys_identity = false;
    fake_hw_state().phys_windows.push_back({BASE, mem.data(), mem.size()});

    int n = srat_collect_from_rsdp(BASE + rsdp, force_rsdt);
    if (n < 0 || n > 2047)
        abort();
    if (n > 0) {
        auto named = ranges_in_bytes(mem);
        for (int i = 0; i < n; i++) {
            const mem_region& r = immovable_regions[i];
            if (r.size == 0 || !std::binary_search(named.begin(), named.end(), std::pair<u64, u64>{r.start, r.size}))
                abort();
        }
    }

    u64 expected = 0;
    for (size_t at = 0; at < mem.size() && !expected; at += 16) {
        if (valid_root_pointer(mem, at))
            expected = BASE + at;
    }
    if (rsdp_scan(BASE, (u32)mem.size()) != expected)
        abort();
    return 0;
}
