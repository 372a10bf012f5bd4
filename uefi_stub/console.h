// The stub's messages on the firmware console.  Texts are 8-bit with "\n"
// line ends; each character goes to OutputString on its own.
#pragma once

#include "records/types.h"
#include "records/efi.h"

// OutputString on the selected record's con_out; the system-table argument
// is not used.
efi_status_t efi_output_string(u64 system_table, u64 utf16_text);

// Prints `text`, a carriage return before each line feed.  Once the boot
// services have ended the text goes to the serial console instead.
void efi_print_ascii(u64 system_table, const char* text);

// The unpacker's error callback: "Decompression failed: <message>".
void decompress_error_report(const char* message);
