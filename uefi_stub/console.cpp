/*
 * Sends the stub's 8-bit texts to the firmware console's OutputString one UTF-16 character at a
 * time, and switches to console_write once the boot services have ended. The unpacker's error
 * callback reports through three such prints.
 */
#include "uefi_stub/console.h"

#include "decompressor/console.h"
#include "uefi_stub/firmware.h"

efi_status_t efi_output_string(u64 /*system_table*/, u64 utf16_text)
{
    // After ExitBootServices the console protocol may no longer be called, so the call is refused
    // instead of being made.
    if (firmware_boot_services_ended)
        return EFI_UNSUPPORTED;
    u64 con_out = stub_firmware_config->con_out;
    return efi_call_slot(con_out, efi_conout::OutputString, con_out, utf16_text);
}

namespace {

void output_char(u64 system_table, char c)
{
    // Widened as a signed byte, as the texts have always been.
    u16 text[2] = {(u16)(s16)(s8)c, 0};
    efi_output_string(system_table, efi_addr(text));
}

}  // namespace

void efi_print_ascii(u64 system_table, const char* text)
{
    if (firmware_boot_services_ended) {
        console_write(text);
        return;
    }
    for (const char* p = text; *p; p++) {
        if (*p == '\n')
            output_char(system_table, '\r');
        output_char(system_table, *p);
    }
}

void decompress_error_report(const char* message)
{
    efi_print_ascii(stub_system_table, "Decompression failed: ");
    efi_print_ascii(stub_system_table, message);
    efi_print_ascii(stub_system_table, "\n");
}
