/*
 * Installs a fake TCG2 protocol whose only working entry, GetEventLog, answers each log format
 * from a table the test supplies and records the formats asked for. It also builds TCG event-log
 * records byte by byte. Tests build entries with the record builders and join them with
 * tcg_append. They put the result in guest memory with fake_firmware_place or
 * fake_firmware_place_at_top, then hand the addresses to the protocol as its answers. Placed
 * memory is owned by the firmware state's block list and made visible through the hardware fake's
 * physical windows.
 */
#include "uefi_stub/fake/fake_tcg2.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "hw/fake/fake_hw.h"
#include "uefi_stub/fake/fake_firmware.h"

namespace {

constexpr efi_guid_t TCG2_PROTOCOL{
    {0x6c, 0x76, 0x7f, 0x60, 0x55, 0x74, 0xbe, 0x42, 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
// Placed blocks start here, each 32 MiB from the next: below 4 GiB, where
// 32-bit firmware tables can point, and further apart than any walk of the
// stub reaches.
constexpr u64 PLACED_BASE = 0xa0000000ull;
constexpr u64 PLACED_STRIDE = 0x2000000ull;

// Formats asked of GetEventLog since the last install; each install clears it.
std::vector<u32> g_formats;

// Appends the host representation of n bytes at p, so put32 and put16 write in the host's byte
// order.
void put(std::vector<u8>& v, const void* p, size_t n)
{
    v.insert(v.end(), static_cast<const u8*>(p), static_cast<const u8*>(p) + n);
}
void put32(std::vector<u8>& v, u32 x) { put(v, &x, 4); }
void put16(std::vector<u8>& v, u16 x) { put(v, &x, 2); }

}  // namespace

u64 fake_firmware_install_tcg2(const fake_tcg2_log (&logs)[3])
{
    g_formats.clear();
    // The lambda captures a vector copy, so the answers outlive the caller's array. Entry 0 is
    // never read, because format is checked to be 1 or 2 before indexing.
    fake_tcg2_log answers[3] = {logs[0], logs[1], logs[2]};
    std::vector<fake_tcg2_log> table(answers, answers + 3);
    u64 get_event_log = fake_firmware_add_function([table](const u64* args) -> efi_status_t {
        u32 format = (u32)args[1];
        // Recorded before any check, so calls rejected for null pointers or a bad format still
        // appear in fake_firmware_tcg2_formats.
        g_formats.push_back(format);
        if (!args[2] || !args[3] || !args[4])
            return EFI_INVALID_PARAMETER;
        if (format < 1 || format > 2)
            return EFI_INVALID_PARAMETER;
        const fake_tcg2_log& log = table[format];
        if (log.status != EFI_SUCCESS)
            return log.status;
        // EFI_PHYSICAL_ADDRESS in both widths; the truncated flag is a byte.
        std::memcpy(hw_phys_ptr_rw(args[2], 8), &log.location, 8);
        std::memcpy(hw_phys_ptr_rw(args[3], 8), &log.last, 8);
        *static_cast<u8*>(hw_phys_ptr_rw(args[4], 1)) = 0;
        return EFI_SUCCESS;
    }, fake_firmware_cut(0, 1) /* instance, format */);
    // EFI_TCG2_PROTOCOL: GetCapability, GetEventLog, HashLogExtendEvent,
    // SubmitCommand, ...; only GetEventLog does anything here.
    auto& fw = fake_firmware_state();
    // Entries are UINTN-wide function pointers, so the five-slot table is 20 bytes for 32-bit
    // firmware and 40 for 64-bit. On a little-endian host, copying `word` bytes of fn keeps its
    // low half.
    u64 word = fw.is64 ? 8 : 4;
    u64 rec = fake_firmware_alloc_record(5 * word);
    for (unsigned i = 0; i < 5; i++) {
        // Slots other than GetEventLog get distinct addresses above FAKE_FIRMWARE_FUNCTION_BASE
        // that are not registered here, such as base + 0x600 for slot 0 and base + 0x602 for slot
        // 2.
        u64 fn = i == 1 ? get_event_log : FAKE_FIRMWARE_FUNCTION_BASE + 0x600 + i;
        std::memcpy(fake_firmware_mem(rec + i * word, word), &fn, word);
    }
    fake_firmware_add_protocol(TCG2_PROTOCOL, rec);
    return rec;
}

std::vector<u32> fake_firmware_tcg2_formats() { return g_formats; }

u64 fake_firmware_place(const std::vector<u8>& bytes)
{
    // The address comes from the count of all blocks, including at-top ones. With two blocks
    // already held, the next lands at 0xa4000000.
    auto& fw = fake_firmware_state();
    // The block list lives as long as the firmware: a reset drops the
    // windows with it.
    u64 phys = PLACED_BASE + (u64)fw.ram_blocks.size() * PLACED_STRIDE;
    // Empty input still gets a one-byte zeroed allocation so the block has a real pointer, but its
    // window covers 0 bytes.
    size_t n = bytes.empty() ? 1 : bytes.size();
    fw.ram_blocks.push_back(std::unique_ptr<u8[]>(new u8[n]()));
    std::memcpy(fw.ram_blocks.back().get(), bytes.data(), bytes.size());
    // The window is exactly bytes.size() long, so the byte just past the end lies outside every
    // window placed here.
    fake_hw_state().phys_windows.push_back({phys, fw.ram_blocks.back().get(), bytes.size()});
    return phys;
}

u64 fake_firmware_place_at_top(const std::vector<u8>& bytes, const std::vector<u8>& after_top)
{
    // The allocation is the bytes plus 64 KiB. The part after the bytes stays zero unless
    // after_top fills it, and after_top beyond 64 KiB is cut off.
    constexpr u64 LOW_MEMORY = 0x10000;
    auto& fw = fake_firmware_state();
    u64 n = bytes.size();
    fw.ram_blocks.push_back(std::unique_ptr<u8[]>(new u8[n + LOW_MEMORY]()));
    u8* host = fw.ram_blocks.back().get();
    std::memcpy(host, bytes.data(), n);
    if (!after_top.empty())
        std::memcpy(host + n, after_top.data(), std::min<u64>(after_top.size(), LOW_MEMORY));
    // Unsigned wrap makes the last byte sit at the top address: for 256 bytes, phys is
    // 0xffffffffffffff00.
    u64 phys = 0 - n;
    // Both windows share one host block. The first runs from phys past the top of the address
    // space, and the second shows the same 64 KiB at address 0.
    fake_hw_state().phys_windows.push_back({phys, host, n + LOW_MEMORY});
    fake_hw_state().phys_windows.push_back({0, host + n, LOW_MEMORY});
    return phys;
}

std::vector<u8> tcg_spec_id_entry(const std::vector<tcg_alg>& algs)
{
    std::vector<u8> data;
    // The 15-character signature plus its NUL fills the 16-byte field.
    put(data, "Spec ID Event03", 16);
    put32(data, 0);  // platform class
    data.push_back(0);  // spec version minor
    data.push_back(2);  // major
    data.push_back(0);  // errata
    data.push_back(2);  // uintn size
    // Next come the algorithm count and one (id, size) pair per algorithm; for two algorithms the
    // event data is 29 + 4*2 = 37 bytes.
    put32(data, (u32)algs.size());
    for (const auto& a : algs) {
        put16(data, a.alg_id);
        put16(data, a.digest_size);
    }
    data.push_back(0);  // no vendor information

    // Wrapped in a TPM 1.2-form header of PCR, type, 20-byte zero digest and data size. This puts
    // the signature at byte 32 and the algorithm count at 56, matching the TCG_SPEC_ID_ offsets.
    std::vector<u8> e;
    put32(e, 0);
    put32(e, 3);  // EV_NO_ACTION
    e.insert(e.end(), 20, 0);
    put32(e, (u32)data.size());
    put(e, data.data(), data.size());
    return e;
}

std::vector<u8> tcg_event2(u32 pcr, u32 type, const std::vector<tcg_alg>& digests, size_t event_bytes, long count)
{
    std::vector<u8> e;
    put32(e, pcr);
    put32(e, type);
    // A non-negative count is written as given, so it may disagree with the number of digests that
    // follow.
    put32(e, count < 0 ? (u32)digests.size() : (u32)count);
    for (const auto& d : digests) {
        put16(e, d.alg_id);
        // Digest bytes count up from 0xa0 and event bytes from 0x30. Event bytes past the 208th
        // wrap through the u8 cast.
        for (u16 i = 0; i < d.digest_size; i++)
            e.push_back((u8)(0xa0 + i));
    }
    put32(e, (u32)event_bytes);
    for (size_t i = 0; i < event_bytes; i++)
        e.push_back((u8)(0x30 + i));
    return e;
}

std::vector<u8> tcg_event1(u32 pcr, u32 type, size_t event_bytes)
{
    std::vector<u8> e;
    put32(e, pcr);
    put32(e, type);
    // The 20-byte digest counts up from 0xd0 and the event data from 0x40, apart from the
    // crypto-agile builder's patterns.
    for (int i = 0; i < 20; i++)
        e.push_back((u8)(0xd0 + i));
    put32(e, (u32)event_bytes);
    for (size_t i = 0; i < event_bytes; i++)
        e.push_back((u8)(0x40 + i));
    return e;
}

std::vector<u8> tcg_final_events(u64 nr_events, const std::vector<u8>& events)
{
    std::vector<u8> t;
    // Writes a 16-byte header of two u64 fields; nr_events is written as given, independent of
    // what events holds.
    u64 version = 1;
    put(t, &version, 8);
    put(t, &nr_events, 8);
    put(t, events.data(), events.size());
    return t;
}

size_t tcg_append(std::vector<u8>& to, const std::vector<u8>& more)
{
    // The offset is taken before inserting, so it is where `more` begins: 0 for the first piece.
    size_t at = to.size();
    to.insert(to.end(), more.begin(), more.end());
    return at;
}
