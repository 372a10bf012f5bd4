// Copies the firmware's TPM event log into a table for the kernel.  Every
// size in the log is the firmware's word: each read is checked against the
// span the log can occupy, so no claim in it makes the stub read or copy
// beyond that.
#include "uefi_stub/tpm_event_log.h"

#include "decompressor/string.h"
#include "uefi_stub/console.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/handover.h"
#include "uefi_stub/phys.h"

namespace {

constexpr efi_guid_t EFI_TCG2_PROTOCOL_GUID =
    efi_guid(0x607f766c, 0x7455, 0x42be, 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f);

namespace efi_tcg2 {
constexpr firmware_slot GetEventLog{0x08, 0x04};
}

constexpr u32 EV_NO_ACTION = 3;
constexpr u8 SPEC_ID_SIGNATURE[16] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ',
                                      'E', 'v', 'e', 'n', 't', '0', '3', 0};

// The spec-ID event's data, after the 32-byte head of the first entry.
constexpr u64 SPECID_SIGNATURE = 0;
constexpr u64 SPECID_NUM_ALGS = 24;
constexpr u64 SPECID_ALGS = 28;
constexpr u64 SPECID_ALG_SIZE = 4;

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

// The algorithm table of the spec-ID header entry, or false when the entry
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

// The firmware's log: where it starts and where its last entry starts.
struct firmware_log {
    u8 version;
    u64 location;
    u64 last;
};

bool get_event_log(u64 tcg2, u8 format, firmware_log* log)
{
    // EFI_PHYSICAL_ADDRESS is 64 bits in both firmware widths.
    log->version = format;
    log->location = 0;
    log->last = 0;
    u8 truncated = 0;  // asked for, never looked at
    efi_status_t status = efi_call_slot(tcg2, efi_tcg2::GetEventLog, tcg2, format, efi_addr(&log->location),
                                        efi_addr(&log->last), efi_addr(&truncated));
    return !efi_error(status) && log->location != 0;
}

}  // namespace

phys_span tpm_log_header(u64 location, u64 last, u64 limit)
{
    // The first entry ends before the last one begins, unless it is the
    // last one itself.
    return {location, last > location && last - location < limit ? last - location : limit};
}

u64 tpm2_event_size(phys_span event, phys_span header)
{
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
    phys_span rest{last, limit - (last - location)};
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
    u64 nr_events;
    if (!span_read({table, limit}, 8, sizeof nr_events, &nr_events))
        return 0;
    // The count is taken as a signed 32-bit number: anything not positive
    // means no events.
    s32 count = (s32)(u32)nr_events;
    phys_span events{table + TCG_FINAL_EVENTS_HEAD_SIZE, limit - TCG_FINAL_EVENTS_HEAD_SIZE};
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

void efi_save_tpm_event_log(u64 system_table)
{
    u64 tcg2 = 0;  // 32-bit firmware writes only the low half
    if (efi_error(efi_bs_call(efi_bs::LocateProtocol, efi_addr(&EFI_TCG2_PROTOCOL_GUID), 0, efi_addr(&tcg2))))
        return;
    firmware_log log;
    if (!get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &log) &&
        !get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &log))
        return;

    u64 log_size;
    if (!tpm_event_log_size(log.version, log.location, log.last, TPM_EVENT_LOG_MAX_SPAN, &log_size))
        return;

    u64 table = 0;
    if (efi_error(efi_bs_call(efi_bs::AllocatePool, EfiLoaderData, log_size + TPM_EVENTLOG_FIXED_SIZE,
                              efi_addr(&table)))) {
        efi_print_ascii(system_table, "Unable to allocate memory for event log\n");
        return;
    }

    // Events the firmware logged since someone first asked for the log are
    // in its final-events table too; the kernel skips as many bytes of that
    // table as were there when this copy was made.
    u32 final_events_preboot_size = 0;
    if (log.version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
        u64 final_events = efi_find_config_table(system_table, &EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
        phys_span header = tpm_log_header(log.location, log.last, TPM_EVENT_LOG_MAX_SPAN);
        if (final_events)
            final_events_preboot_size = tpm_final_events_size(final_events, TPM_EVENT_LOG_MAX_SPAN, header);
    }

    auto* out = phys_at<kovra_efi_tpm_eventlog>(table, log_size + TPM_EVENTLOG_FIXED_SIZE);
    memset(out, 0, log_size + TPM_EVENTLOG_FIXED_SIZE);
    out->size = (u32)log_size;
    out->final_events_preboot_size = final_events_preboot_size;
    out->version = log.version;
    if (log_size)
        memcpy(out->log, phys_at<u8>(log.location, log_size), log_size);

    if (efi_error(efi_bs_call(efi_bs::InstallConfigurationTable, efi_addr(&KOVRA_EFI_TPM_EVENTLOG_GUID), table)))
        efi_bs_call(efi_bs::FreePool, table);
}
