// Copies the firmware's TPM event log into a table for the kernel.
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
