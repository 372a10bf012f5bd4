// Walks of the firmware's TPM event log: the log-header event, the size of a
// crypto-agile event, the log's extent and the final-events table.  Every
// size in the log is the firmware's word: each read is checked against the
// span the log can occupy, so no claim in it makes the stub read beyond.
#include "decompressor/string.h"
#include "uefi_stub/phys.h"
#include "uefi_stub/tpm_event_log.h"

namespace {

constexpr u32 EV_NO_ACTION = 3;
constexpr u8 SPEC_ID_SIGNATURE[16] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ',
                                      'E', 'v', 'e', 'n', 't', '0', '3', 0};

// The log-header event's data, after the 32-byte head of the first entry.
constexpr u64 SPECID_SIGNATURE = 0;
constexpr u64 SPECID_NUM_ALGS = 24;
constexpr u64 SPECID_ALGS = 28;
constexpr u64 SPECID_ALG_SIZE = 4;

// The span cut at the top of the address space: firmware addresses near
// 2^64 would otherwise carry reads and sizes round into low memory.
phys_span below_top(phys_span span)
{
    u64 room = 0 - span.base;  // bytes up to the top; base 0 has them all
    if (span.base != 0 && span.size > room)
        span.size = room;
    return span;
}

// `n` bytes at `off` of `span`, when they lie inside it.
bool span_read(phys_span span, u64 off, u64 n, void* out)
{
    if (off > span.size || n > span.size - off)
        return false;
    memcpy(out, phys_at<u8>(span.base + off, n), n);
    return true;
}

struct spec_id_alg {
    u16 alg_id;
    u16 digest_size;
};

struct spec_id {
    u32 num_algs;
    spec_id_alg algs[TPM_SPECID_MAX_ALGS];
};

// The algorithm table of the log-header entry, or false when the entry
// is not one.  The table must lie inside the entry's own event data.
bool read_spec_id(phys_span header, spec_id* out)
{
    struct BOOT_PACKED {
        u32 pcr_idx;
        u32 event_type;
        u8 digest[20];
        u32 event_size;
    } head;
    static_assert(sizeof(head) == TCG_PCR_EVENT_HEAD_SIZE);
    if (!span_read(header, 0, sizeof head, &head))
        return false;
    if (head.pcr_idx != 0 || head.event_type != EV_NO_ACTION)
        return false;
    static constexpr u8 ZERO_DIGEST[20] = {};
    if (memcmp(head.digest, ZERO_DIGEST, sizeof ZERO_DIGEST) != 0)
        return false;

    u64 avail = header.size - TCG_PCR_EVENT_HEAD_SIZE;
    if (head.event_size < avail)
        avail = head.event_size;
    phys_span data{header.base + TCG_PCR_EVENT_HEAD_SIZE, avail};
    u8 signature[16];
    if (!span_read(data, SPECID_SIGNATURE, sizeof signature, signature) ||
        memcmp(signature, SPEC_ID_SIGNATURE, sizeof signature) != 0)
        return false;
    if (!span_read(data, SPECID_NUM_ALGS, 4, &out->num_algs))
        return false;
    if (out->num_algs == 0 || out->num_algs > TPM_SPECID_MAX_ALGS)
        return false;
    return span_read(data, SPECID_ALGS, out->num_algs * SPECID_ALG_SIZE, out->algs);
}

}  // namespace

phys_span tpm_log_header(u64 location, u64 last, u64 limit)
{
    // The first entry ends before the last one begins, unless it is the
    // last one itself.
    return below_top({location, last > location && last - location < limit ? last - location : limit});
}

u64 tpm2_event_size(phys_span event, phys_span header)
{
    event = below_top(event);
    header = below_top(header);
    spec_id id;
    if (!read_spec_id(header, &id))
        return 0;

    struct BOOT_PACKED {
        u32 pcr_idx;
        u32 event_type;
        u32 count;
    } head;
    static_assert(sizeof(head) == TCG_PCR_EVENT2_HEAD_SIZE);
    if (!span_read(event, 0, sizeof head, &head) || head.count != id.num_algs)
        return 0;

    // Digests follow one another unaligned, each sized by its algorithm's
    // entry in the header's table.
    u64 off = TCG_PCR_EVENT2_HEAD_SIZE;
    for (u32 i = 0; i < head.count; i++) {
        u16 alg_id;
        if (!span_read(event, off, sizeof alg_id, &alg_id))
            return 0;
        off += sizeof alg_id;
        u32 j = 0;
        while (j < id.num_algs && id.algs[j].alg_id != alg_id)
            j++;
        if (j == id.num_algs)
            return 0;
        off += id.algs[j].digest_size;
    }
    u32 event_size;
    if (!span_read(event, off, sizeof event_size, &event_size))
        return 0;
    if (head.event_type == 0 && event_size == 0)
        return 0;
    u64 size = off + sizeof event_size + event_size;
    return size <= event.size ? size : 0;
}

bool tpm_event_log_size(u8 version, u64 location, u64 last, u64 limit, u64* size)
{
    *size = 0;
    if (last == 0)
        return true;
    // A last entry before the start, or beyond where a log can reach, is
    // not a log.
    if (last < location || last - location > limit)
        return false;
    // The last entry ends below the top: the log then never wraps.
    phys_span rest = below_top({last, limit - (last - location)});
    u64 last_size;
    if (version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) {
        u32 event_size;
        if (!span_read(rest, TCG_PCR_EVENT_HEAD_SIZE - 4, sizeof event_size, &event_size))
            return false;
        last_size = TCG_PCR_EVENT_HEAD_SIZE + event_size;
        if (last_size > rest.size)
            return false;
    } else {
        phys_span header = tpm_log_header(location, last, limit);
        // A last entry whose size cannot be told adds nothing: the copy
        // ends where it begins.
        last_size = tpm2_event_size(rest, header);
    }
    *size = last - location + last_size;
    return true;
}

u32 tpm_final_events_size(u64 table, u64 limit, phys_span header)
{
    phys_span whole = below_top({table, limit});
    u64 nr_events;
    if (!span_read(whole, 8, sizeof nr_events, &nr_events))
        return 0;
    // The count is taken as a signed 32-bit number: anything not positive
    // means no events.
    s32 count = (s32)(u32)nr_events;
    phys_span events{table + TCG_FINAL_EVENTS_HEAD_SIZE, whole.size - TCG_FINAL_EVENTS_HEAD_SIZE};
    u64 total = 0;
    for (s32 i = 0; i < count; i++) {
        u64 size = tpm2_event_size({events.base + total, events.size - total}, header);
        // An event that cannot be sized would be sized again, in the same
        // place, on every later step: nothing more can be added.
        if (size == 0)
            break;
        total += size;
    }
    return (u32)total;
}

