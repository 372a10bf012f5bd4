// The fake firmware's TPM: a TCG2 protocol whose GetEventLog hands out logs
// that the tests build byte by byte, in the TPM 1.2 and the crypto-agile
// format, and a final-events table.  The builders write the TCG records
// (little-endian, packed) as firmware does.
#pragma once

#include <functional>
#include <vector>

#include "records/efi.h"

// What GetEventLog answers for one format.
struct fake_tcg2_log {
    efi_status_t status = EFI_UNSUPPORTED;
    u64 location = 0;
    u64 last = 0;
};

// Installs the protocol; `logs[1]` answers format 1, `logs[2]` format 2.
// Returns the instance.
u64 fake_firmware_install_tcg2(const fake_tcg2_log (&logs)[3]);
// The formats GetEventLog was asked for, in order.
std::vector<u32> fake_firmware_tcg2_formats();

// Places `bytes` in memory of exactly their size at a physical address of
// their own, far from everything else: a read past the last byte reaches
// no memory.  Returns the address.
u64 fake_firmware_place(const std::vector<u8>& bytes);
// Places `bytes` so that their last byte is the last byte of the address
// space.  The memory behind them runs on past the top into 64 KiB of low
// memory, which also answers at address 0, as address arithmetic that
// wraps would reach it: a read that wraps finds bytes instead of a fault.
// That low memory starts with `after_top`.  Once per firmware reset.
// Returns the address.
u64 fake_firmware_place_at_top(const std::vector<u8>& bytes, const std::vector<u8>& after_top = {});

// ---- TCG records ----------------------------------------------------------

constexpr u16 TPM_ALG_SHA1 = 0x0004;
constexpr u16 TPM_ALG_SHA256 = 0x000b;
constexpr u16 TPM_ALG_SHA384 = 0x000c;

struct tcg_alg {
    u16 alg_id;
    u16 digest_size;
};

// The first entry of a crypto-agile log (TPM 1.2 form, event type 3,
// PCR 0, zero digest) with a log-header event listing `algs`.
std::vector<u8> tcg_spec_id_entry(const std::vector<tcg_alg>& algs);
// Offsets in it that tests spoil.
constexpr size_t TCG_SPEC_ID_PCR = 0, TCG_SPEC_ID_TYPE = 4, TCG_SPEC_ID_DIGEST = 8,
                 TCG_SPEC_ID_EVENT_SIZE = 28, TCG_SPEC_ID_SIGNATURE = 32, TCG_SPEC_ID_NUM_ALGS = 56;

// A crypto-agile entry: `digests` are (algorithm, digest size) pairs whose
// digest bytes are filled with a pattern; `count` overrides the number
// written in front of them.
std::vector<u8> tcg_event2(u32 pcr, u32 type, const std::vector<tcg_alg>& digests, size_t event_bytes,
                           long count = -1);
// A TPM 1.2-format entry with `event_bytes` bytes of event data.
std::vector<u8> tcg_event1(u32 pcr, u32 type, size_t event_bytes);
// A final-events table: version 1, `nr_events`, then `events`.
std::vector<u8> tcg_final_events(u64 nr_events, const std::vector<u8>& events);

// Appends `more` to `to` and returns the offset it starts at.
size_t tcg_append(std::vector<u8>& to, const std::vector<u8>& more);
