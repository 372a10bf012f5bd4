// How the stub reaches the firmware.
//
// Every firmware call goes through the `call` slot of the selected
// firmware_config: a bridge that calls a firmware function in the
// firmware's own convention and processor mode.  Table slots are read at
// their 64-bit or 32-bit position according to `is64`, so the same stub
// code serves both firmware widths.
#pragma once

#include "records/types.h"
#include "records/efi.h"

struct BOOT_PACKED firmware_config {
    u64 image_handle;
    u64 system_table;
    u64 runtime_services;
    u64 boot_services;
    u64 con_out;
    u64 call;  // address of the bridge, u64 (function, arguments 1..6)
    u8 is64;
};
static_assert(sizeof(firmware_config) == 49);
static_assert(offsetof(firmware_config, system_table) == 0x08);
static_assert(offsetof(firmware_config, runtime_services) == 0x10);
static_assert(offsetof(firmware_config, boot_services) == 0x18);
static_assert(offsetof(firmware_config, con_out) == 0x20);
static_assert(offsetof(firmware_config, call) == 0x28);
static_assert(offsetof(firmware_config, is64) == 0x30);

// The shape of the `call` slot: the firmware function first, then up to six
// arguments in our own calling convention.
typedef u64 (*firmware_call_t)(u64 function, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6);

extern "C" {
// Initialised data (firmware_records.S), back to back.  The 32-bit handover
// entry writes fields at their fixed offsets.
extern u64 firmware_config_current;  // address of the selected record, 0 before an entry runs
extern firmware_config firmware_config_32;
extern firmware_config firmware_config_64;

// Bridge for 64-bit firmware: the UEFI x64 convention (RCX, RDX, R8, R9,
// then stack words above 32 bytes of shadow space, stack 16-byte aligned).
u64 call_firmware_64(u64 function, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6);

#if defined(BOOT_FLAVOUR_IMAGE64)
// Bridge for 32-bit firmware: leaves long mode, calls with five 32-bit stack
// words, comes back; the 32-bit status is widened so its error bit becomes
// bit 63.  Needs page tables that identity-map its code and stack below
// 4 GiB.
u64 call_firmware_32(u64 function, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6);

// What the 32-bit handover entry records of the firmware, for
// call_firmware_32: the firmware's GDT and selectors.
struct BOOT_PACKED desc_ptr {
    u16 limit;
    u64 base;
};
extern desc_ptr firmware_gdt_save;
extern u16 firmware_cs_save;
extern u16 firmware_ds_save;
extern u8 thunk_gdt[48];
#endif
}

// Stub globals (bss): the record every stub routine uses and the system
// table.  Set by the code that builds boot_params and again by the main
// sequence after it clears the bss.
extern firmware_config* stub_firmware_config;
extern u64 stub_system_table;

// Set once ExitBootServices has been called, whatever it answered.  From
// then on only the memory map and ExitBootServices itself may be asked of
// the boot services, and nothing of the firmware console: failures are
// reported on the serial console and stop the machine.
extern u8 firmware_boot_services_ended;

// Makes `rec` the selected record and points its call slot at the bridge
// for its width.  The slot is written with the bridge's run-time address,
// never adjusted in place, so selecting twice cannot relocate it twice.
void firmware_config_select(firmware_config* rec);

firmware_config* efi_config_get();

// ---- table slots -------------------------------------------------------------

// A position in a firmware table: one offset per firmware width.
struct firmware_slot {
    u16 off64;
    u16 off32;
};

namespace efi_bs {  // EFI_BOOT_SERVICES
constexpr firmware_slot AllocatePages{0x28, 0x20};
constexpr firmware_slot FreePages{0x30, 0x24};
constexpr firmware_slot GetMemoryMap{0x38, 0x28};
constexpr firmware_slot AllocatePool{0x40, 0x2c};
constexpr firmware_slot FreePool{0x48, 0x30};
constexpr firmware_slot HandleProtocol{0x98, 0x58};
constexpr firmware_slot LocateHandle{0xb0, 0x64};
constexpr firmware_slot InstallConfigurationTable{0xc0, 0x6c};
constexpr firmware_slot Exit{0xd8, 0x78};
constexpr firmware_slot ExitBootServices{0xe8, 0x80};
constexpr firmware_slot LocateProtocol{0x140, 0xac};
}  // namespace efi_bs

namespace efi_rt {  // EFI_RUNTIME_SERVICES
constexpr firmware_slot GetVariable{0x48, 0x30};
}

namespace efi_st {  // EFI_SYSTEM_TABLE
constexpr firmware_slot Signature{0x00, 0x00};  // u64 in both widths
constexpr firmware_slot Revision{0x08, 0x08};   // u32
constexpr firmware_slot FirmwareVendor{0x18, 0x18};
constexpr firmware_slot ConOut{0x40, 0x2c};
constexpr firmware_slot RuntimeServices{0x58, 0x38};
constexpr firmware_slot BootServices{0x60, 0x3c};
constexpr firmware_slot NumberOfTableEntries{0x68, 0x40};  // read as a 32-bit count
constexpr firmware_slot ConfigurationTable{0x70, 0x44};
}  // namespace efi_st

namespace efi_conout {  // EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL
constexpr firmware_slot OutputString{0x08, 0x04};
}

// A pointer-sized slot of the table at `table`: 8 bytes for 64-bit firmware,
// 4 bytes zero-extended for 32-bit firmware.
u64 firmware_read_slot(u64 table, firmware_slot slot);
// A 32-bit field at the slot's position.
u32 firmware_read_u32(u64 table, firmware_slot slot);
// A 64-bit field (u64 in both layouts) at the slot's position.
u64 firmware_read_u64(u64 table, firmware_slot slot);

// True when 32-bit firmware would receive `value` whole: its call bridge
// passes only the low 32 bits of each argument, so a size that does not
// fit would reach it cut short.  Always true on 64-bit firmware.
bool firmware_word_fits(u64 value);

// A status as the firmware's own width has it: 32-bit firmware sees the
// error bit as bit 31.
u64 firmware_status(efi_status_t status);

// Calls the function in `slot` of `table` through the call slot.
u64 efi_call_slot(u64 table, firmware_slot slot, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0,
                  u64 a5 = 0, u64 a6 = 0);

// Calls a boot service.  Once the boot services have ended only
// GetMemoryMap and ExitBootServices get through; anything else stops the
// machine with a message on the serial console instead of calling into
// firmware that is gone.
efi_status_t efi_bs_call(firmware_slot slot, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0,
                         u64 a5 = 0, u64 a6 = 0);

// Address of a stub variable as the firmware receives it (identity-mapped).
template <typename T>
inline u64 efi_addr(T* p)
{
    return (u64)(uintptr_t)p;
}

// ---- configuration tables and leaving ----------------------------------------

// The table the system table lists under `guid`, or 0.
u64 efi_find_config_table(u64 system_table, const efi_guid_t* guid);

// Hands control back to the firmware with `status` through Exit.
[[noreturn]] void firmware_exit(u64 image_handle, efi_status_t status);

constexpr u64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;  // "IBI SYST"

// Selects `config` for every stub routine (stub_firmware_config,
// stub_system_table) and copies the firmware's table pointers into it.  A
// system table without its signature ends the run at once through Exit with
// EFI_INVALID_PARAMETER, printing nothing.
void efi_adopt_firmware_config(firmware_config* config);
