// The firmware's TPM event log, handed to the kernel as a configuration
// table of its own: the log's bytes, its format, and how much of the
// firmware's final-events table the copy already covers.
#pragma once

#include "records/efi.h"
#include "records/types.h"

// The hand-over table under KOVRA_EFI_TPM_EVENTLOG_GUID; `log` holds
// `size` bytes, followed by zeroes up to the end of the allocation.
struct BOOT_PACKED kovra_efi_tpm_eventlog {
    u32 size;
    u32 final_events_preboot_size;
    u8 version;
    u8 log[];
};
static_assert(offsetof(kovra_efi_tpm_eventlog, final_events_preboot_size) == 4);
static_assert(offsetof(kovra_efi_tpm_eventlog, version) == 8);
static_assert(offsetof(kovra_efi_tpm_eventlog, log) == 9);
// What the allocation holds besides the log.
constexpr u64 TPM_EVENTLOG_FIXED_SIZE = 12;

constexpr efi_guid_t KOVRA_EFI_TPM_EVENTLOG_GUID =
    efi_guid(0xb7799cb0, 0xeca2, 0x4943, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa);
constexpr efi_guid_t EFI_TCG2_FINAL_EVENTS_TABLE_GUID =
    efi_guid(0x1e2ed096, 0x30e2, 0x4254, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25);

// Log formats, as GetEventLog takes them and the table's `version` says.
constexpr u8 EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
constexpr u8 EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;

// Fixed parts of the log's records.
constexpr u64 TCG_PCR_EVENT_HEAD_SIZE = 32;   // TPM 1.2 form, up to the event data
constexpr u64 TCG_PCR_EVENT2_HEAD_SIZE = 12;  // crypto-agile form, up to the digests
constexpr u64 TCG_FINAL_EVENTS_HEAD_SIZE = 16;

// How far past its start the stub follows a log: no firmware log comes
// near it, and it keeps every size that the firmware's records claim far
// from wrapping and from the u32 of the hand-over table.
constexpr u64 TPM_EVENT_LOG_MAX_SPAN = 16ull << 20;
// More hash algorithms than a TPM has PCR banks: a log-header event that
// lists more is not believed.
constexpr u32 TPM_SPECID_MAX_ALGS = 64;

// A stretch of physical memory that a walk may read; nothing outside it is
// touched.
struct phys_span {
    u64 base;
    u64 size;
};

// Where the log's first entry, the log-header event of a crypto-agile log,
// may lie: the log from `location` up to its last entry at `last`.
phys_span tpm_log_header(u64 location, u64 last, u64 limit);

// Size of the crypto-agile event at `event.base`, its digests sized by the
// log-header event entry at `header.base`; 0 when the header is not a valid
// log-header event, the event's digests do not match its algorithm table, or
// the event does not fit in `event`.
u64 tpm2_event_size(phys_span event, phys_span header);

// Bytes from the log's first entry at `location` to the end of its last
// entry at `last` (0: an empty log), following the log no further than
// `limit` bytes from its start.  False when the firmware's addresses or
// sizes do not describe a log inside that limit.
bool tpm_event_log_size(u8 version, u64 location, u64 last, u64 limit, u64* size);

// Total size of the events in the final-events table at `table`, walked
// no further than `limit` bytes from the table's start, sized by the log's
// log-header event.
u32 tpm_final_events_size(u64 table, u64 limit, phys_span header);
