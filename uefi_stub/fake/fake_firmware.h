// A fake UEFI firmware for host tests of the stub.
//
// The stub code is built for the host and its call slot points at
// fake_firmware_call(), which dispatches on the function "addresses" that
// the fake writes into its tables.  The tables (system table, boot and
// runtime services, ConOut, configuration tables) and every pool buffer
// live in "physical" memory: a window of host memory at
// FAKE_FIRMWARE_PHYS_BASE, reached by the stub through hw_phys_ptr like
// real memory.  The tables are laid out from the firmware's own field
// order, independently of the stub's slot table, so a wrong slot in the
// stub reaches the wrong service here.
//
// Besides answering, the fake checks how it is used: every allocation is
// tracked, and calls that the firmware would not accept (a boot service
// after ExitBootServices, a FreePool of an unknown buffer, ...) are listed
// in `misuse`.  Later stub steps extend it through `handlers`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "uefi_stub/firmware.h"

enum class fake_efi_service : u8 {
    AllocatePages,
    FreePages,
    GetMemoryMap,
    AllocatePool,
    FreePool,
    HandleProtocol,
    LocateHandle,
    InstallConfigurationTable,
    Exit,
    ExitBootServices,
    LocateProtocol,
    GetVariable,
    OutputString,
    RngGetRNG,
    MemAttrClearMemoryAttributes,
    DxeGetMemorySpaceDescriptor,
    DxeSetMemorySpaceAttributes,
    count
};
constexpr unsigned FAKE_EFI_SERVICES = (unsigned)fake_efi_service::count;

const char* fake_efi_service_name(fake_efi_service s);

// A stretch of the scripted memory map.
struct fake_efi_region {
    u32 type;
    u64 phys;
    u64 pages;
    u64 attribute;
};

struct fake_efi_call {
    fake_efi_service service;
    u64 args[6];
    efi_status_t result;
};

// One memory-space descriptor of the fake's DXE services.
struct fake_gcd_descriptor {
    u64 base;
    u64 length;
    u64 attributes;
    u32 type;  // EfiGcdMemoryType
};

struct fake_efi_page_allocation {
    u64 pages;
    u32 memory_type;
};

// Where the fake's memory sits: in the host's address space this range is
// never a host pointer (under AddressSanitizer it is the shadow gap), and
// it lies below 4 GiB so that 32-bit tables can point into it.
constexpr u64 FAKE_FIRMWARE_PHYS_BASE = 0x90000000;
constexpr u64 FAKE_FIRMWARE_PHYS_SIZE = 2u << 20;
constexpr u64 FAKE_FIRMWARE_IMAGE_HANDLE = 0x7e570000;
// The "function addresses" in the fake's tables.
constexpr u64 FAKE_FIRMWARE_FUNCTION_BASE = 0xfeed0000;

struct fake_firmware {
    bool is64 = true;
    u64 system_table = 0, boot_services = 0, runtime_services = 0, con_out = 0;
    u64 config_tables = 0;
    unsigned config_table_count = 0;

    // ---- memory map ----
    // The map reported is `memory` with the page allocations carved out of
    // the conventional regions they lie in.
    std::vector<fake_efi_region> memory;
    u32 desc_size = 48;  // as Debian's OVMF reports
    u32 desc_version = 1;
    u64 map_key = 1;     // changes with every allocation and release
    // ExitBootServices finds the key stale this many times, as when an
    // event changes the map between GetMemoryMap and the exit.
    unsigned stale_exit_keys = 0;
    // Sees (and may change) the map size and descriptor size that a
    // GetMemoryMap call is about to report.
    std::function<void(u64& map_size, u64& desc_size)> tamper_memory_map;

    // ---- allocations ----
    std::map<u64, u64> pool;  // live pool buffers: address -> bytes
    std::map<u64, fake_efi_page_allocation> pages;  // live page allocations
    u64 pool_next = 0;

    // ---- scripting and logs ----
    struct failure {
        fake_efi_service service;
        unsigned nth;  // 1 = the first call of that service
        efi_status_t status;
    };
    std::vector<failure> failures;
    unsigned counts[FAKE_EFI_SERVICES] = {};
    std::vector<fake_efi_call> calls;
    std::function<void(fake_efi_service)> before_call;
    // Replaces the built-in behaviour of a service.
    std::function<efi_status_t(const u64* args)> handlers[FAKE_EFI_SERVICES];
    std::vector<std::string> misuse;

    // ---- leaving ----
    bool exit_boot_services_called = false;
    // A refused ExitBootServices leaves the firmware whole, as real firmware
    // gives its boot services back (its timer runs again): a report and
    // Exit still work.  Only a successful one ends them.
    bool boot_services_exited = false;
    bool exit_called = false;
    efi_status_t exit_status = 0;

    // ---- protocols found by GUID alone ----
    // What LocateProtocol finds, first match wins.
    std::vector<std::pair<efi_guid_t, u64>> located_protocols;
    // GetRNG hands these out in turn, from the start again when used up;
    // with none it hands out a counter.
    std::vector<u8> rng_bytes;
    size_t rng_next = 0;
    // GetMemorySpaceDescriptor answers with the descriptor that holds the
    // address asked about.
    std::vector<fake_gcd_descriptor> gcd;

    // ---- console ----
    std::vector<std::u16string> output_strings;  // one per OutputString call

    std::vector<u8> ram;  // backing of the window

    // ---- protocols ----
    // What HandleProtocol answers: interfaces installed on handles.
    struct protocol {
        u64 handle;
        efi_guid_t guid;
        u64 interface;
    };
    std::vector<protocol> protocols;
    // Protocol members added by fakes of firmware drivers, by address.
    struct function {
        std::function<efi_status_t(const u64* args)> fn;
        u8 cut_args;  // bit i: argument i reaches 32-bit firmware cut to 32 bits
    };
    std::map<u64, function> functions;
    u64 record_next = 0;  // firmware-owned records in the window
    // Host memory behind the RAM that fake_firmware_add_ram adds.
    std::vector<std::unique_ptr<u8[]>> ram_blocks;
};

fake_firmware& fake_firmware_state();

// A fresh firmware of the given width: resets the fake hardware, maps the
// window, builds the tables, fills the matching firmware_config record and
// selects it for the stub (stub_firmware_config, stub_system_table).
void fake_firmware_reset(bool is64 = true);

// The dispatcher behind the call slot.
u64 fake_firmware_call(u64 function, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6);

// The fake's "address" of a service, as written in its tables.
u64 fake_firmware_function(fake_efi_service s);

// Makes the nth call of `service` fail with `status`, without effect.
void fake_firmware_fail(fake_efi_service service, unsigned nth, efi_status_t status);

// Adds a configuration table entry.
void fake_firmware_add_config_table(const efi_guid_t& guid, u64 table);

// Makes LocateProtocol find `interface` under `guid`.
void fake_firmware_add_protocol(const efi_guid_t& guid, u64 interface);
// The RNG protocol (GetRNG from rng_bytes); returns its instance.
u64 fake_firmware_install_rng();
// The Memory Attribute protocol; returns its instance.
u64 fake_firmware_install_memory_attribute();
// The DXE services table, listed as a configuration table, answering from
// `gcd`; `signature` is its header's first eight bytes.  Returns the table.
u64 fake_firmware_install_dxe_services(u64 signature = 0x565245535f455844 /* "DXE_SERV" */);
// The system table's header revision and vendor text.  The text is placed
// so that its terminating NUL is the window's last unit: whoever reads past
// it reads outside the firmware's memory.  A null `vendor` leaves the
// system table without one.
void fake_firmware_set_vendor(const char16_t* vendor, u32 revision);

// Pool buffers and page allocations not given back.
size_t fake_firmware_outstanding();

// True when one live pool buffer holds all of [addr, addr + bytes): what
// a firmware function may fill when the caller offers it that much room.
bool fake_firmware_pool_holds(u64 addr, u64 bytes);

// Calls of one service, in order.
std::vector<fake_efi_call> fake_firmware_calls(fake_efi_service service);

// Everything printed through OutputString, units below 0x80 as text and
// anything else as '?'.
std::string fake_firmware_console_text();

// The descriptors GetMemoryMap would report now.
std::vector<fake_efi_region> fake_firmware_memory_map();

// Host memory behind a window address.
u8* fake_firmware_mem(u64 phys, u64 len);

// Installs `interface` under `guid` on `handle` for HandleProtocol.
void fake_firmware_install_protocol(u64 handle, const efi_guid_t& guid, u64 interface);

// The `cut_args` mask naming arguments by position: fake_firmware_cut(0, 2)
// cuts the first and the third.
template <typename... I>
constexpr u8 fake_firmware_cut(I... i)
{
    return (u8)((0u | ... | (1u << i)));
}

// A new firmware function (a protocol member): the address to put in the
// protocol's record.  Calls of it after ExitBootServices count as misuse.
// On 32-bit firmware, argument i arrives cut to its low 32 bits when bit i
// of `cut_args` is set, as the call bridge passes it (numbers, the
// firmware's own handles and addresses); pointers to the caller's
// variables stay whole.
u64 fake_firmware_add_function(std::function<efi_status_t(const u64* args)> fn, u8 cut_args = 0);

// Zeroed firmware-owned memory in the window for a protocol record or the
// data it points to (never given back, not counted as outstanding).
u64 fake_firmware_alloc_record(u64 bytes);

// Conventional memory at `phys` that the stub can also read and write:
// backed by host memory, so what it loads there can be checked.
void fake_firmware_add_ram(u64 phys, u64 pages);
