/*
 * Checks that the command line and the setup_data records the loader passed lie within the
 * processor's physical address width, and refuses the input with a console message naming the
 * first out-of-reach item and its address.
 */
#include "uefi_stub/input_reach.h"

#include "decompressor/address_width.h"
#include "decompressor/cmdline_reach.h"
#include "decompressor/console.h"
#include "decompressor/setup_data_reach.h"
#include "uefi_stub/console.h"
#include "uefi_stub/firmware.h"

namespace {

efi_status_t refuse(const char* what, u64 address)
{
    // Room for a u64's 16 hex digits and a closing NUL.
    char digits[17];
    hex_digits(address, digits);
    efi_print_ascii(stub_system_table, what);
    efi_print_ascii(stub_system_table, " at 0x");
    efi_print_ascii(stub_system_table, digits);
    efi_print_ascii(stub_system_table, BEYOND_ADDRESS_WIDTH_TEXT);
    return EFI_INVALID_PARAMETER;
}

}  // namespace

efi_status_t efi_refuse_unreachable_input(const boot_params* bp)
{
    u64 line = boot_params_cmd_line_ptr(bp);
    if (!cmdline_within(line, physical_address_limit()))
        return refuse("command line", line);
    // A nonzero result is the address of a record out of reach.
    if (u64 record = setup_data_first_unreachable(bp))
        return refuse("setup_data record", record);
    return EFI_SUCCESS;
}
