// The TPM event log is firmware input: any bytes, any last-entry address,
// any final-events table.  The log and the table lie in memory of exactly
// their own size, nothing else is mapped, and every walk is told that it
// may follow the log only as far as those bytes: it must never read beyond
// them, must end, and its sizes must stay inside what it was given.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hw/fake/fake_hw.h"
#include "uefi_stub/phys.h"
#include "uefi_stub/tpm_event_log.h"

namespace {
constexpr u64 LOG_BASE = 0x40000000;
constexpr u64 FINAL_BASE = 0x80000000;

u16 le16(const u8* p) { return (u16)(p[0] | p[1] << 8); }

// A well-formed log-header first entry listing `n` algorithms whose ids and
// digest sizes come from the input, so the fuzzer starts past the header's
// checks and spends its time on the events.
std::vector<u8> spec_id_entry(const u8* algs, unsigned n)
{
    std::vector<u8> e(32, 0);
    e[4] = 3;  // EV_NO_ACTION
    u32 event_size = 28 + 4 * n;
    std::memcpy(&e[28], &event_size, 4);
    const char signature[16] = "Spec ID Event03";
    e.insert(e.end(), signature, signature + 16);
    e.insert(e.end(), 8, 0);
    u32 num_algs = n;
    e.insert(e.end(), (const u8*)&num_algs, (const u8*)&num_algs + 4);
    for (unsigned i = 0; i < n; i++) {
        // ids 0..3, sizes up to 63: the events' digests can match them.
        e.push_back(algs[2 * i] & 3);
        e.push_back(0);
        e.push_back(algs[2 * i + 1] & 63);
        e.push_back(0);
    }
    return e;
}

// Reads every byte, as the copy will: ASan proves the range is memory.
unsigned touch(u64 addr, u64 size)
{
    unsigned sum = 0;
    if (!size)
        return 0;
    const u8* p = phys_at<u8>(addr, size);
    if (!p)
        std::abort();
    for (u64 i = 0; i < size; i++)
        sum += p[i];
    return sum;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size)
{
    // flags, last-entry offset (u16), log length (u16), three algorithms
    // (id, size), log bytes, then the final-events table.  Flag bit 0: TPM
    // 1.2 format; bit 1: the last entry lies before the log; bit 2: no last
    // entry at all; bits 3-4: a well-formed log-header entry with that many
    // algorithms goes in front of the log bytes.
    if (size < 11)
        return 0;
    u8 flags = data[0];
    u64 last_off = le16(data + 1);
    size_t log_len = le16(data + 3);
    const u8* algs = data + 5;
    data += 11;
    size -= 11;
    if (log_len > size)
        log_len = size;
    std::vector<u8> log;
    if (unsigned n = (flags >> 3) & 3)
        log = spec_id_entry(algs, n);
    log.insert(log.end(), data, data + log_len);
    std::vector<u8> final_table(data + log_len, data + size);

    fake_hw_reset();
    fake_hw_state().phys_identity = false;
    fake_hw_state().phys_windows.push_back({LOG_BASE, log.data(), log.size()});
    fake_hw_state().phys_windows.push_back({FINAL_BASE, final_table.data(), final_table.size()});

    u8 version = flags & 1 ? EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 : EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    u64 last = flags & 4 ? 0 : flags & 2 ? LOG_BASE - 1 - last_off : LOG_BASE + last_off;

    u64 log_size = ~0ull;
    if (tpm_event_log_size(version, LOG_BASE, last, log.size(), &log_size)) {
        if (log_size > log.size() || (last && log_size < last - LOG_BASE))
            std::abort();
        touch(LOG_BASE, log_size);
    } else if (last == 0 || (last >= LOG_BASE && last - LOG_BASE <= log.size() && version == 2)) {
        // An empty log and a crypto-agile log with its last entry inside
        // the span are always sized (an unsizable last entry adds nothing).
        std::abort();
    }

    phys_span header = tpm_log_header(LOG_BASE, last, log.size());
    if (header.base != LOG_BASE || header.size > log.size())
        std::abort();
    u32 preboot = tpm_final_events_size(FINAL_BASE, final_table.size(), header);
    if (preboot && preboot > final_table.size() - TCG_FINAL_EVENTS_HEAD_SIZE)
        std::abort();
    touch(FINAL_BASE + TCG_FINAL_EVENTS_HEAD_SIZE, preboot);
    return 0;
}
