// Builds ACPI tables (RSDP, RSDT/XSDT, SRAT) byte by byte into a
// placement_machine, with correct checksums unless a test breaks them.
#pragma once

#include <vector>

#include "placement/acpi_records.h"
#include "placement_machine.h"

inline u8 acpi_checksum_for(const void* p, size_t len)
{
    u8 sum = 0;
    for (size_t i = 0; i < len; i++)
        sum = (u8)(sum + static_cast<const u8*>(p)[i]);
    return (u8)(0 - sum);
}

// The plain checksum is stored before the extended one is summed, so its byte counts in the
// extended sum; each checksum field is still zero from value-initialization while its own sum is
// taken.
inline acpi_table_rsdp make_rsdp(u8 revision, u32 rsdt, u64 xsdt)
{
    acpi_table_rsdp r{};
    std::memcpy(r.signature, "RSD PTR ", 8);
    std::memcpy(r.oem_id, "KOVRA ", 6);
    r.revision = revision;
    r.rsdt_physical_address = rsdt;
    r.length = sizeof r;
    r.xsdt_physical_address = xsdt;
    r.checksum = acpi_checksum_for(&r, ACPI_RSDP_CHECKSUM_LENGTH);
    r.extended_checksum = acpi_checksum_for(&r, ACPI_RSDP_XCHECKSUM_LENGTH);
    return r;
}

// Only the signature and length are set; every other header field, the checksum included, stays
// zero.
inline acpi_table_header make_header(const char* sig, u32 length)
{
    acpi_table_header h{};
    std::memcpy(h.signature, sig, 4);
    h.length = length;
    return h;
}

// A root table (RSDT with 4-byte entries, XSDT with 8-byte ones).
inline void put_root(placement_machine& m, u64 at, const char* sig, const std::vector<u64>& entries, unsigned entry_size)
{
    // The length covers the header plus the entries, so two RSDT entries give
    // sizeof(acpi_table_header) + 8.
    auto h = make_header(sig, (u32)(sizeof(acpi_table_header) + entries.size() * entry_size));
    m.put_value(at, h);
    // Each entry copies the first entry_size bytes of its u64, which on a little-endian host are
    // the low bytes, so an RSDT keeps only the low 32 bits of each address.
    for (size_t i = 0; i < entries.size(); i++)
        m.put(at + sizeof h + i * entry_size, &entries[i], entry_size);
}

inline acpi_srat_mem_affinity mem_affinity(u64 base, u64 length, u32 flags)
{
    acpi_srat_mem_affinity a{};
    a.header = {ACPI_SRAT_TYPE_MEMORY_AFFINITY, sizeof a};
    a.base_address = base;
    a.length = length;
    // Bit 0 is forced on whatever flags the caller passes.
    a.flags = flags | 1;  // enabled
    return a;
}

// SRAT bytes: header, 12 reserved bytes, then the sub-tables as given.
struct srat_bytes {
    // The vector starts as ACPI_SRAT_SUBTABLES zero bytes, room for the header and reserved bytes,
    // so add appends sub-tables after them.
    std::vector<u8> bytes = std::vector<u8>(ACPI_SRAT_SUBTABLES);

    template <typename T>
    srat_bytes& add(const T& sub)
    {
        auto p = reinterpret_cast<const u8*>(&sub);
        bytes.insert(bytes.end(), p, p + sizeof sub);
        return *this;
    }
    srat_bytes& add_raw(std::vector<u8> raw)
    {
        bytes.insert(bytes.end(), raw.begin(), raw.end());
        return *this;
    }
    void put(placement_machine& m, u64 at, u32 length_override = 0)
    {
        // A nonzero length_override lets a test declare a length that differs from the bytes
        // actually written; the header is copied over the front of the buffer at put time, so
        // sub-tables may be added up to that point.
        auto h = make_header("SRAT", length_override ? length_override : (u32)bytes.size());
        std::memcpy(bytes.data(), &h, sizeof h);
        m.put(at, bytes.data(), bytes.size());
    }
};
