/*
 * A fake UEFI firmware for host tests. A byte vector, registered as a physical window, holds the
 * system table, the boot and runtime service tables, con_out, the configuration tables, protocol
 * records and a pool, all laid out at the firmware's width. Service slots hold made-up function
 * addresses. fake_firmware_call, placed in the firmware_config record's call slot, maps each
 * address back to a scripted failure, a test's handler, a built-in service or a function added at
 * run time. Before doing so it cuts the arguments as 32-bit firmware would receive them. Each
 * known service call is logged with its result, and uses the stub should not make go into the
 * misuse list. fake_firmware_reset must run before anything else: it rebuilds all of this state
 * and points the stub's globals at the new tables.
 */
#include "uefi_stub/fake/fake_firmware.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/fake/fake_hw.h"
#include "uefi_stub/fake/fake_variables.h"

namespace {

// The one firmware instance. fake_firmware_reset replaces it whole, including the RAM that the
// window points into.
fake_firmware g_fw;

// Window layout.
constexpr u64 SYSTEM_TABLE_OFF = 0x0000;
constexpr u64 VENDOR_OFF = 0x0400;
constexpr u64 BOOT_SERVICES_OFF = 0x1000;
constexpr u64 RUNTIME_SERVICES_OFF = 0x2000;
constexpr u64 CON_OUT_OFF = 0x3000;
constexpr u64 CONFIG_TABLES_OFF = 0x4000;
// 64 entries of 16 + 8 bytes take 1536 bytes, which fits in the 0x1000 between CONFIG_TABLES_OFF
// and RECORDS_OFF.
constexpr unsigned CONFIG_TABLES_MAX = 64;
// Records grow upward from here and must stay below POOL_OFF; pool buffers grow from POOL_OFF to
// the window's end.
constexpr u64 RECORDS_OFF = 0x5000;  // up to the pool
constexpr u64 POOL_OFF = 0x10000;

// The UEFI table header: the u64 signature and then four u32 fields (revision, header size, CRC32,
// reserved).
constexpr u64 TABLE_HEADER_SIZE = 24;

// Positions in the firmware's own field order, counted in pointer-sized
// words after the 24-byte table header.
enum boot_service_index : unsigned {
    BS_RaiseTPL, BS_RestoreTPL, BS_AllocatePages, BS_FreePages, BS_GetMemoryMap, BS_AllocatePool,
    BS_FreePool, BS_CreateEvent, BS_SetTimer, BS_WaitForEvent, BS_SignalEvent, BS_CloseEvent,
    BS_CheckEvent, BS_InstallProtocolInterface, BS_ReinstallProtocolInterface,
    BS_UninstallProtocolInterface, BS_HandleProtocol, BS_Reserved, BS_RegisterProtocolNotify,
    BS_LocateHandle, BS_LocateDevicePath, BS_InstallConfigurationTable, BS_LoadImage,
    BS_StartImage, BS_Exit, BS_UnloadImage, BS_ExitBootServices, BS_GetNextMonotonicCount,
    BS_Stall, BS_SetWatchdogTimer, BS_ConnectController, BS_DisconnectController,
    BS_OpenProtocol, BS_CloseProtocol, BS_OpenProtocolInformation, BS_ProtocolsPerHandle,
    BS_LocateHandleBuffer, BS_LocateProtocol, BS_count
};
enum runtime_service_index : unsigned {
    RT_GetTime, RT_SetTime, RT_GetWakeupTime, RT_SetWakeupTime, RT_SetVirtualAddressMap,
    RT_ConvertPointer, RT_GetVariable, RT_count
};
// EFI_SYSTEM_TABLE after its header; the 32-bit revision takes a whole
// word in either width because a pointer follows it.
enum system_table_index : unsigned {
    // Example: ST_BootServices is word 9, so it sits at 24 + 9 * 8 = 96 in 64-bit firmware and at
    // 24 + 9 * 4 = 60 in 32-bit firmware.
    ST_FirmwareVendor, ST_FirmwareRevision, ST_ConsoleInHandle, ST_ConIn, ST_ConsoleOutHandle,
    ST_ConOut, ST_StandardErrorHandle, ST_StdErr, ST_RuntimeServices, ST_BootServices,
    ST_NumberOfTableEntries, ST_ConfigurationTable, ST_count
};
// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL has no header.
enum con_out_index : unsigned { CO_Reset, CO_OutputString };

// Indexed by fake_efi_service, so the order must follow that enum, as CUT_ARGS's order must too.
const char* const SERVICE_NAMES[FAKE_EFI_SERVICES] = {
    "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool",
    "HandleProtocol", "LocateHandle", "InstallConfigurationTable", "Exit",
    "ExitBootServices", "LocateProtocol", "GetVariable", "OutputString", "RngGetRNG",
    "MemAttrClearMemoryAttributes", "DxeGetMemorySpaceDescriptor", "DxeSetMemorySpaceAttributes"};

u64 word_size() { return g_fw.is64 ? 8 : 4; }

// The arguments of each service that 32-bit firmware receives cut to their
// low 32 bits, as the call bridge passes them: numbers, and handles and
// addresses of the firmware's own.  Pointers to the caller's variables stay
// whole: in a host process they lie above 4 GiB, where the image's lie
// below.
constexpr u8 CUT_ARGS[FAKE_EFI_SERVICES] = {
    fake_firmware_cut(0, 1, 2),     // AllocatePages(type, memory type, pages, &address)
    fake_firmware_cut(0, 1),        // FreePages(address, pages)
    0,                              // GetMemoryMap(&size, map, &key, &desc size, &version)
    fake_firmware_cut(0, 1),        // AllocatePool(type, size, &buffer)
    fake_firmware_cut(0),           // FreePool(buffer)
    fake_firmware_cut(0),           // HandleProtocol(handle, &guid, &interface)
    fake_firmware_cut(0, 2),        // LocateHandle(search, &guid, key, &size, buffer)
    fake_firmware_cut(1),           // InstallConfigurationTable(&guid, table)
    fake_firmware_cut(0, 1, 2),     // Exit(handle, status, data size, data)
    fake_firmware_cut(0, 1),        // ExitBootServices(handle, map key)
    fake_firmware_cut(1),           // LocateProtocol(&guid, registration, &interface)
    0,                              // GetVariable(&name, &guid, &attributes, &size, data)
    fake_firmware_cut(0),           // OutputString(con out, &text)
    fake_firmware_cut(0, 2),        // GetRNG(rng, &algorithm, size, buffer)
    fake_firmware_cut(0, 1, 2, 3),  // ClearMemoryAttributes(protocol, base, length, attributes)
    fake_firmware_cut(0),           // GetMemorySpaceDescriptor(base, &descriptor)
    fake_firmware_cut(0, 1, 2),     // SetMemorySpaceAttributes(base, length, attributes)
};

// What the firmware receives of `args`.
void cut_for_firmware(u64* args, u8 cut)
{
    // 64-bit firmware gets every argument whole. For 32-bit firmware, each of the six arguments
    // whose flag is set in `cut` keeps only its low 32 bits.
    if (g_fw.is64)
        return;
    for (unsigned i = 0; i < 6; i++)
        if (cut & fake_firmware_cut(i))
            args[i] = (u32)args[i];
}

u64 window_phys(u64 off) { return FAKE_FIRMWARE_PHYS_BASE + off; }

// hw_phys_ptr finds the address in any registered window, whether the fake's own or a RAM block
// added by a test. The const is dropped because the fake writes through it.
void* at(u64 phys, u64 len) { return const_cast<void*>(hw_phys_ptr(phys, len)); }

// memcpy keeps these accessors free of any alignment demand on the physical address.
void put_u64(u64 phys, u64 v) { std::memcpy(at(phys, 8), &v, 8); }
void put_u32(u64 phys, u32 v) { std::memcpy(at(phys, 4), &v, 4); }
u64 get_u64(u64 phys) { u64 v; std::memcpy(&v, at(phys, 8), 8); return v; }
u32 get_u32(u64 phys) { u32 v; std::memcpy(&v, at(phys, 4), 4); return v; }

// UINTN and pointers: the firmware's width.
void put_word(u64 phys, u64 v)
{
    // A UINTN is 4 bytes in 32-bit firmware; writing 8 bytes there would overwrite the next field.
    if (g_fw.is64)
        put_u64(phys, v);
    else
        put_u32(phys, (u32)v);
}
u64 get_word(u64 phys) { return g_fw.is64 ? get_u64(phys) : get_u32(phys); }

void put_table_word(u64 table, unsigned index, u64 v, bool header = true)
{
    // header is false for tables without the 24-byte header, such as con_out and protocol records.
    put_word(table + (header ? TABLE_HEADER_SIZE : 0) + index * word_size(), v);
}

bool is_boot_service(fake_efi_service s)
{
    // Paired at the call site with OutputString, so every service except GetVariable is reported
    // when called after ExitBootServices.
    return s != fake_efi_service::GetVariable && s != fake_efi_service::OutputString;
}

// Each change to allocations moves the key, so a key taken from GetMemoryMap before an allocation
// or a free no longer matches in ExitBootServices.
void map_changed() { g_fw.map_key++; }

u64 region_end(const fake_efi_region& r) { return r.phys + r.pages * EFI_PAGE_SIZE; }

// The conventional region that holds [addr, addr + bytes) whole, or null.
const fake_efi_region* conventional_region_holding(u64 addr, u64 bytes)
{
    // Comparing `bytes` with end - addr avoids the wrap of addr + bytes. For example, a region at
    // 0x100000 of 16 pages ends at 0x110000, so 0x10f000 holds one page but not two.
    for (const auto& r : g_fw.memory) {
        if (r.type == EfiConventionalMemory && addr >= r.phys && addr <= region_end(r) &&
            bytes <= region_end(r) - addr)
            return &r;
    }
    return nullptr;
}

bool overlaps_allocation(u64 addr, u64 bytes)
{
    // A half-open overlap test: a range that starts exactly where an allocation ends does not
    // overlap it.
    for (const auto& [a, alloc] : g_fw.pages) {
        u64 end = a + alloc.pages * EFI_PAGE_SIZE;
        if (addr < end && a < addr + bytes)
            return true;
    }
    return false;
}

efi_status_t allocate_pages(const u64* args)
{
    u32 type = (u32)args[0], memory_type = (u32)args[1];
    u64 pages = args[2], memory = args[3];
    // The cap keeps pages * EFI_PAGE_SIZE from wrapping: 2^40 pages of 4096 bytes are 2^52 bytes.
    if (pages == 0 || pages > (1ull << 40) || !memory)
        return EFI_INVALID_PARAMETER;
    u64 bytes = pages * EFI_PAGE_SIZE;
    // The address is read as a full u64 in either width, as UEFI's physical addresses are always
    // 64-bit.
    u64 addr = get_u64(memory);
    if (type == AllocateAddress) {
        // A fixed address must be page-aligned, lie whole in one conventional region and stay
        // clear of every existing page allocation; otherwise the call answers EFI_NOT_FOUND.
        if (addr % EFI_PAGE_SIZE || !conventional_region_holding(addr, bytes) ||
            overlaps_allocation(addr, bytes))
            return EFI_NOT_FOUND;
    } else if (type == AllocateAnyPages || type == AllocateMaxAddress) {
        // The highest free fit, below the maximum when one is given.
        u64 max = type == AllocateMaxAddress ? addr : ~0ull;
        u64 best = 0;
        bool found = false;
        // The split map shows pages already allocated as their own type, so the type test below
        // skips them and only free pieces are searched.
        for (const auto& r : fake_firmware_memory_map()) {
            if (r.type != EfiConventionalMemory || r.pages < pages)
                continue;
            // max + 1 makes the maximum inclusive; all ones is kept as it is so it does not wrap
            // to 0. Example: a region from 0x100000 to 0x200000 with max 0x17ffff and 2 pages
            // gives end 0x180000 and candidate 0x17e000.
            u64 end = std::min<u64>(region_end(r), max == ~0ull ? ~0ull : max + 1);
            // end < r.phys when the maximum lies below the region, and then nothing in it
            // qualifies.
            if (end < r.phys || end - r.phys < bytes)
                continue;
            // Rounding down to a page can only move the candidate lower, hence the check that it
            // is still inside the region.
            u64 cand = (end - bytes) & ~(EFI_PAGE_SIZE - 1);
            if (cand >= r.phys && (!found || cand > best)) {
                best = cand;
                found = true;
            }
        }
        if (!found)
            return EFI_NOT_FOUND;
        addr = best;
    } else {
        return EFI_INVALID_PARAMETER;
    }
    // Recorded by its start address; FreePages must name that exact start and the same page count.
    g_fw.pages[addr] = {pages, memory_type};
    put_u64(memory, addr);
    map_changed();
    return EFI_SUCCESS;
}

efi_status_t free_pages(const u64* args)
{
    auto it = g_fw.pages.find(args[0]);
    // Freeing part of an allocation, or with a different count, counts as misuse and frees
    // nothing.
    if (it == g_fw.pages.end() || it->second.pages != args[1]) {
        g_fw.misuse.push_back("FreePages of memory that was not allocated so");
        return EFI_NOT_FOUND;
    }
    g_fw.pages.erase(it);
    map_changed();
    return EFI_SUCCESS;
}

efi_status_t get_memory_map(const u64* args)
{
    u64 size_ptr = args[0], buffer = args[1], key_ptr = args[2], desc_size_ptr = args[3],
        version_ptr = args[4];
    if (!size_ptr || !desc_size_ptr)
        return EFI_INVALID_PARAMETER;
    std::vector<fake_efi_region> map = fake_firmware_memory_map();
    u64 offered = get_word(size_ptr);
    u64 needed = map.size() * (u64)g_fw.desc_size;
    // Only a buffer large enough for every descriptor is filled; otherwise nothing is written to
    // it.
    efi_status_t status = offered < needed ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;

    if (status == EFI_SUCCESS) {
        auto* out = static_cast<u8*>(at(buffer, needed));
        if (!out)
            return EFI_INVALID_PARAMETER;
        for (size_t i = 0; i < map.size(); i++) {
            u8* d = out + i * g_fw.desc_size;
            // Bytes beyond the record are noise: a reader that steps by the
            // record's own size lands in them.
            std::memset(d, 0x5a, g_fw.desc_size);
            // Descriptors are spaced by desc_size, which may exceed the record; the record is cut
            // when desc_size is smaller.
            efi_memory_desc_t rec{map[i].type, 0, map[i].phys, 0, map[i].pages, map[i].attribute};
            std::memcpy(d, &rec, std::min<u64>(sizeof rec, g_fw.desc_size));
        }
        // The key is written only on success, so a failed call leaves the caller's old key
        // unchanged.
        if (key_ptr)
            put_word(key_ptr, g_fw.map_key);
    }
    // Size and descriptor size are written back in both outcomes, so a caller told
    // EFI_BUFFER_TOO_SMALL learns what to allocate. tamper_memory_map lets a test report values
    // other than the ones actually laid out.
    u64 reported_size = needed, reported_desc = g_fw.desc_size;
    if (g_fw.tamper_memory_map)
        g_fw.tamper_memory_map(reported_size, reported_desc);
    put_word(size_ptr, reported_size);
    put_word(desc_size_ptr, reported_desc);
    if (version_ptr)
        put_u32(version_ptr, g_fw.desc_version);
    return status;
}

efi_status_t allocate_pool(const u64* args)
{
    u64 size = args[1], out = args[2];
    if (!out)
        return EFI_INVALID_PARAMETER;
    // Buffers are 16-byte aligned, and pool_next only grows: freed buffers are never reused, so a
    // stale pointer never aliases a later buffer.
    u64 addr = (g_fw.pool_next + 15) & ~15ull;
    // size is checked alone first, so addr + size cannot wrap in the second test.
    if (size > FAKE_FIRMWARE_PHYS_SIZE || addr + size > window_phys(FAKE_FIRMWARE_PHYS_SIZE))
        return EFI_OUT_OF_RESOURCES;
    g_fw.pool_next = addr + size;
    // New buffers are filled with a fixed non-zero byte, so code that assumes zeroed pool memory
    // reads something else.
    std::memset(fake_firmware_mem(addr, size), 0xaf, size);
    g_fw.pool[addr] = size;
    put_word(out, addr);
    map_changed();
    return EFI_SUCCESS;
}

efi_status_t free_pool(const u64* args)
{
    auto it = g_fw.pool.find(args[0]);
    if (it == g_fw.pool.end()) {
        g_fw.misuse.push_back("FreePool of a buffer that is not allocated");
        return EFI_INVALID_PARAMETER;
    }
    // Freed bytes get a different fill, so reads after FreePool see neither the old data nor the
    // fresh-buffer pattern.
    std::memset(fake_firmware_mem(it->first, it->second), 0xdd, it->second);
    g_fw.pool.erase(it);
    map_changed();
    return EFI_SUCCESS;
}

efi_status_t exit_boot_services(const u64* args)
{
    // Set before any check, so a test sees even attempts that fail.
    g_fw.exit_boot_services_called = true;
    if (args[0] != FAKE_FIRMWARE_IMAGE_HANDLE)
        return EFI_INVALID_PARAMETER;
    // Each pending stale key moves map_key before the compare, so the caller's freshest key still
    // fails. With stale_exit_keys at 2, the first two attempts fail even if GetMemoryMap was
    // called just before each.
    if (g_fw.stale_exit_keys) {
        g_fw.stale_exit_keys--;
        map_changed();
    }
    if (args[1] != g_fw.map_key)
        return EFI_INVALID_PARAMETER;
    g_fw.boot_services_exited = true;
    return EFI_SUCCESS;
}

efi_status_t exit_image(const u64* args)
{
    g_fw.exit_called = true;
    // Kept in the 64-bit form: 32-bit firmware has its error bit at 31.
    u64 status = args[1];
    // The error bit moves from bit 31 to EFI_ERROR_BIT. For example, 32-bit EFI_NOT_FOUND,
    // 0x8000000e, is kept as EFI_ERROR_BIT | 0xe.
    if (!g_fw.is64)
        status = (status & 0x7fffffff) | (status & 0x80000000 ? EFI_ERROR_BIT : 0);
    g_fw.exit_status = status;
    return EFI_SUCCESS;
}

efi_status_t output_string(const u64* args)
{
    // A call on the wrong instance is recorded as misuse, but its text is still captured.
    if (args[0] != g_fw.con_out)
        g_fw.misuse.push_back("OutputString on something other than ConOut");
    std::u16string text;
    // Reads until the terminator, or at most 4096 units if none comes sooner.
    for (u64 p = args[1]; text.size() < 4096; p += 2) {
        u16 unit;
        std::memcpy(&unit, at(p, 2), 2);
        if (!unit)
            break;
        text.push_back((char16_t)unit);
    }
    g_fw.output_strings.push_back(text);
    return EFI_SUCCESS;
}

efi_status_t handle_protocol(const u64* args)
{
    u64 handle = args[0], guid = args[1], out = args[2];
    if (!guid || !out)
        return EFI_INVALID_PARAMETER;
    // The first installation of the GUID on the handle wins.
    for (const auto& p : g_fw.protocols) {
        if (p.handle == handle && std::memcmp(&p.guid, at(guid, 16), 16) == 0) {
            put_word(out, p.interface);
            return EFI_SUCCESS;
        }
    }
    return EFI_UNSUPPORTED;
}

// ByProtocol: the handles that carry the protocol, in installation order.
efi_status_t locate_handle(const u64* args)
{
    u64 search = args[0], guid = args[1], size_ptr = args[3], buffer = args[4];
    constexpr u64 BY_PROTOCOL = 2;
    if (search != BY_PROTOCOL || !guid || !size_ptr)
        return EFI_INVALID_PARAMETER;
    std::vector<u64> handles;
    // A handle that carries the protocol more than once is listed only once.
    for (const auto& p : g_fw.protocols)
        if (std::memcmp(&p.guid, at(guid, 16), 16) == 0 &&
            std::find(handles.begin(), handles.end(), p.handle) == handles.end())
            handles.push_back(p.handle);
    if (handles.empty())
        return EFI_NOT_FOUND;
    u64 needed = handles.size() * word_size();
    u64 offered = get_word(size_ptr);
    // The needed size is written before the compare, so an answer of EFI_BUFFER_TOO_SMALL carries
    // the size to allocate.
    put_word(size_ptr, needed);
    if (offered < needed)
        return EFI_BUFFER_TOO_SMALL;
    if (!buffer)
        return EFI_INVALID_PARAMETER;
    for (size_t i = 0; i < handles.size(); i++)
        put_word(buffer + i * word_size(), handles[i]);
    return EFI_SUCCESS;
}

efi_status_t locate_protocol(const u64* args)
{
    u64 guid = args[0], out = args[2];
    if (!guid || !out)
        return EFI_INVALID_PARAMETER;
    // Only entries from fake_firmware_add_protocol are searched, not the per-handle installations
    // that HandleProtocol and LocateHandle use.
    for (const auto& [g, interface] : g_fw.located_protocols) {
        if (std::memcmp(&g, at(guid, 16), 16) == 0) {
            put_word(out, interface);
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}

efi_status_t rng_get_rng(const u64* args)
{
    u64 size = args[2], out = args[3];
    if (!out || size > FAKE_FIRMWARE_PHYS_SIZE)
        return EFI_INVALID_PARAMETER;
    auto* p = static_cast<u8*>(at(out, size));
    // With no scripted bytes, each byte follows a fixed sequence of rng_next. With scripted bytes
    // they repeat in a cycle. Either way, rng_next carries on across calls.
    for (u64 i = 0; i < size; i++) {
        if (g_fw.rng_bytes.empty()) {
            p[i] = (u8)(g_fw.rng_next++ * 0x9d + 0x31);
            continue;
        }
        p[i] = g_fw.rng_bytes[g_fw.rng_next++ % g_fw.rng_bytes.size()];
    }
    return EFI_SUCCESS;
}

// Adds, replaces or (with a null table) removes the entry under a GUID.
efi_status_t install_configuration_table(const u64* args)
{
    u64 guid = args[0], table = args[1];
    if (!guid)
        return EFI_INVALID_PARAMETER;
    // An entry is a GUID and a pointer: 24 bytes in 64-bit firmware, 20 in 32-bit.
    u64 entry_size = 16 + word_size();
    for (unsigned i = 0; i < g_fw.config_table_count; i++) {
        u64 entry = g_fw.config_tables + i * entry_size;
        if (std::memcmp(at(entry, 16), at(guid, 16), 16) != 0)
            continue;
        if (table) {
            put_word(entry + 16, table);
            return EFI_SUCCESS;
        }
        // Removal shifts every later entry down one slot. For the last entry, last - entry is 0
        // and nothing moves.
        u64 last = g_fw.config_tables + (g_fw.config_table_count - 1) * entry_size;
        std::memmove(at(entry, entry_size), at(entry + entry_size, last - entry), last - entry);
        g_fw.config_table_count--;
        put_table_word(g_fw.system_table, ST_NumberOfTableEntries, g_fw.config_table_count);
        return EFI_SUCCESS;
    }
    // Removing a GUID that is not present answers EFI_NOT_FOUND.
    if (!table)
        return EFI_NOT_FOUND;
    if (g_fw.config_table_count == CONFIG_TABLES_MAX)
        return EFI_OUT_OF_RESOURCES;
    efi_guid_t g;
    std::memcpy(&g, at(guid, 16), 16);
    // The append also updates NumberOfTableEntries in the system table.
    fake_firmware_add_config_table(g, table);
    return EFI_SUCCESS;
}

efi_status_t dxe_get_memory_space_descriptor(const u64* args)
{
    u64 addr = args[0], out = args[1];
    // Comparing addr - d.base with the length avoids the wrap of base + length.
    for (const auto& d : g_fw.gcd) {
        if (addr < d.base || addr - d.base >= d.length)
            continue;
        // EFI_GCD_MEMORY_SPACE_DESCRIPTOR: four u64, the type, then two
        // handles of the firmware's width.
        u64 size = 0x24 + 2 * word_size();
        // Capabilities at 0x10 and both handles stay 0 from the memset.
        u8* p = static_cast<u8*>(at(out, size));
        std::memset(p, 0, size);
        std::memcpy(p + 0x00, &d.base, 8);
        std::memcpy(p + 0x08, &d.length, 8);
        std::memcpy(p + 0x18, &d.attributes, 8);
        std::memcpy(p + 0x20, &d.type, 4);
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

efi_status_t builtin(fake_efi_service s, const u64* args)
{
    switch (s) {
    case fake_efi_service::HandleProtocol: return handle_protocol(args);
    case fake_efi_service::AllocatePages: return allocate_pages(args);
    case fake_efi_service::FreePages: return free_pages(args);
    case fake_efi_service::GetMemoryMap: return get_memory_map(args);
    case fake_efi_service::AllocatePool: return allocate_pool(args);
    case fake_efi_service::FreePool: return free_pool(args);
    case fake_efi_service::ExitBootServices: return exit_boot_services(args);
    case fake_efi_service::Exit: return exit_image(args);
    case fake_efi_service::OutputString: return output_string(args);
    case fake_efi_service::LocateProtocol: return locate_protocol(args);
    case fake_efi_service::InstallConfigurationTable: return install_configuration_table(args);
    case fake_efi_service::GetVariable: return fake_variables_get(args);
    case fake_efi_service::LocateHandle: return locate_handle(args);
    case fake_efi_service::RngGetRNG: return rng_get_rng(args);
    case fake_efi_service::DxeGetMemorySpaceDescriptor: return dxe_get_memory_space_descriptor(args);
    // These two only succeed; they change nothing the fake can later report.
    case fake_efi_service::MemAttrClearMemoryAttributes:
    case fake_efi_service::DxeSetMemorySpaceAttributes: return EFI_SUCCESS;
    default: return EFI_UNSUPPORTED;
    }
}

void build_tables()
{
    u64 base = FAKE_FIRMWARE_PHYS_BASE;
    g_fw.system_table = base + SYSTEM_TABLE_OFF;
    g_fw.boot_services = base + BOOT_SERVICES_OFF;
    g_fw.runtime_services = base + RUNTIME_SERVICES_OFF;
    g_fw.con_out = base + CON_OUT_OFF;
    g_fw.config_tables = base + CONFIG_TABLES_OFF;
    g_fw.pool_next = base + POOL_OFF;
    g_fw.record_next = base + RECORDS_OFF;

    // Every slot first holds a function that does not exist here, so a
    // call through a wrong slot is seen as an unknown function.
    for (unsigned i = 0; i < BS_count; i++)
        put_table_word(g_fw.boot_services, i, FAKE_FIRMWARE_FUNCTION_BASE + 0x100 + i);
    for (unsigned i = 0; i < RT_count; i++)
        put_table_word(g_fw.runtime_services, i, FAKE_FIRMWARE_FUNCTION_BASE + 0x200 + i);
    put_table_word(g_fw.con_out, CO_Reset, FAKE_FIRMWARE_FUNCTION_BASE + 0x300, false);

    using S = fake_efi_service;
    // Only these eleven boot services are wired; the remaining slots keep their unknown-function
    // addresses.
    auto bs = [](unsigned index, S s) { put_table_word(g_fw.boot_services, index, fake_firmware_function(s)); };
    bs(BS_AllocatePages, S::AllocatePages);
    bs(BS_FreePages, S::FreePages);
    bs(BS_GetMemoryMap, S::GetMemoryMap);
    bs(BS_AllocatePool, S::AllocatePool);
    bs(BS_FreePool, S::FreePool);
    bs(BS_HandleProtocol, S::HandleProtocol);
    bs(BS_LocateHandle, S::LocateHandle);
    bs(BS_InstallConfigurationTable, S::InstallConfigurationTable);
    bs(BS_Exit, S::Exit);
    bs(BS_ExitBootServices, S::ExitBootServices);
    bs(BS_LocateProtocol, S::LocateProtocol);
    put_table_word(g_fw.runtime_services, RT_GetVariable, fake_firmware_function(S::GetVariable));
    put_table_word(g_fw.con_out, CO_OutputString, fake_firmware_function(S::OutputString), false);

    put_u64(g_fw.system_table, 0x5453595320494249ull);  // "IBI SYST"
    put_u32(g_fw.system_table + 8, (2u << 16) | 70);     // revision 2.70
    // HeaderSize is 24 bytes plus 12 words: 120 bytes in 64-bit firmware, 72 in 32-bit.
    put_u32(g_fw.system_table + 12, TABLE_HEADER_SIZE + ST_count * (u32)word_size());
    const char16_t vendor[] = u"Fake firmware";
    std::memcpy(fake_firmware_mem(base + VENDOR_OFF, sizeof vendor), vendor, sizeof vendor);
    put_table_word(g_fw.system_table, ST_FirmwareVendor, base + VENDOR_OFF);
    put_table_word(g_fw.system_table, ST_FirmwareRevision, 0x10000);
    put_table_word(g_fw.system_table, ST_ConOut, g_fw.con_out);
    put_table_word(g_fw.system_table, ST_RuntimeServices, g_fw.runtime_services);
    put_table_word(g_fw.system_table, ST_BootServices, g_fw.boot_services);
    put_table_word(g_fw.system_table, ST_NumberOfTableEntries, 0);
    put_table_word(g_fw.system_table, ST_ConfigurationTable, g_fw.config_tables);
}

}  // namespace

fake_firmware& fake_firmware_state() { return g_fw; }

const char* fake_efi_service_name(fake_efi_service s)
{
    return (unsigned)s < FAKE_EFI_SERVICES ? SERVICE_NAMES[(unsigned)s] : "?";
}

// The service's enum index above FAKE_FIRMWARE_FUNCTION_BASE; fake_firmware_call subtracts the
// base to get the service back.
u64 fake_firmware_function(fake_efi_service s) { return FAKE_FIRMWARE_FUNCTION_BASE + (u64)s; }

u8* fake_firmware_mem(u64 phys, u64 len)
{
    // Written to avoid wrapping; it returns null if any byte of the range falls outside the
    // window.
    if (phys < FAKE_FIRMWARE_PHYS_BASE || phys - FAKE_FIRMWARE_PHYS_BASE > g_fw.ram.size() ||
        len > g_fw.ram.size() - (phys - FAKE_FIRMWARE_PHYS_BASE))
        return nullptr;
    return g_fw.ram.data() + (phys - FAKE_FIRMWARE_PHYS_BASE);
}

void fake_firmware_reset(bool is64)
{
    fake_hw_reset();
    g_fw = fake_firmware{};
    fake_variables_reset();
    g_fw.is64 = is64;
    // The window below holds ram's data pointer, so ram must not be resized or reassigned until
    // the next reset.
    g_fw.ram.assign(FAKE_FIRMWARE_PHYS_SIZE, 0);
    fake_hw_state().phys_windows.push_back({FAKE_FIRMWARE_PHYS_BASE, g_fw.ram.data(), FAKE_FIRMWARE_PHYS_SIZE});
    // The table writes go through hw_phys_ptr, so the window has to be registered before
    // build_tables runs.
    build_tables();

    // Only the record for the chosen width is filled and made current. The stub's globals are set
    // here in place of the entry code.
    firmware_config* rec = is64 ? &firmware_config_64 : &firmware_config_32;
    *rec = firmware_config{};
    rec->is64 = is64 ? 1 : 0;
    rec->image_handle = FAKE_FIRMWARE_IMAGE_HANDLE;
    rec->system_table = g_fw.system_table;
    rec->boot_services = g_fw.boot_services;
    rec->runtime_services = g_fw.runtime_services;
    rec->con_out = g_fw.con_out;
    // The call slot points at fake_firmware_call, so every call the stub makes through the record
    // lands here.
    rec->call = (u64)(uintptr_t)&fake_firmware_call;
    firmware_config_current = (u64)(uintptr_t)rec;
    stub_firmware_config = rec;
    stub_system_table = g_fw.system_table;
    firmware_boot_services_ended = 0;
}

u64 fake_firmware_call(u64 function, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6)
{
    u64 args[6] = {a1, a2, a3, a4, a5, a6};
    // Added functions are tried first with their own cut flags. After ExitBootServices they are
    // flagged as misuse but still run, and they are not logged in calls.
    if (auto added = g_fw.functions.find(function); added != g_fw.functions.end()) {
        if (g_fw.boot_services_exited)
            g_fw.misuse.push_back("protocol call after ExitBootServices");
        cut_for_firmware(args, added->second.cut_args);
        return added->second.fn(args);
    }
    // Addresses outside the service range, such as the placeholders in unwired slots, are reported
    // and answer EFI_UNSUPPORTED.
    if (function < FAKE_FIRMWARE_FUNCTION_BASE ||
        function >= FAKE_FIRMWARE_FUNCTION_BASE + FAKE_EFI_SERVICES) {
        g_fw.misuse.push_back("call of an unknown firmware function " + std::to_string(function));
        return EFI_UNSUPPORTED;
    }
    auto s = (fake_efi_service)(function - FAKE_FIRMWARE_FUNCTION_BASE);
    if (g_fw.boot_services_exited && (is_boot_service(s) || s == fake_efi_service::OutputString))
        g_fw.misuse.push_back(std::string(fake_efi_service_name(s)) + " after ExitBootServices");

    // Cut before before_call, handlers and the log, so all of them see what 32-bit firmware would
    // receive.
    cut_for_firmware(args, CUT_ARGS[(unsigned)s]);
    if (g_fw.before_call)
        g_fw.before_call(s);
    // Counts are per service and start at 1: fake_firmware_fail(AllocatePool, 2, ...) fails only
    // the second AllocatePool.
    unsigned n = ++g_fw.counts[(unsigned)s];
    efi_status_t result;
    auto failure = std::find_if(g_fw.failures.begin(), g_fw.failures.end(),
                                [&](const fake_firmware::failure& f) { return f.service == s && f.nth == n; });
    // A scripted failure takes precedence over a handler, which takes precedence over the
    // built-in; a scripted failure leaves the fake's state unchanged.
    if (failure != g_fw.failures.end())
        result = failure->status;
    else if (g_fw.handlers[(unsigned)s])
        result = g_fw.handlers[(unsigned)s](args);
    else
        result = builtin(s, args);
    g_fw.calls.push_back({s, {args[0], args[1], args[2], args[3], args[4], args[5]}, result});
    return result;
}

void fake_firmware_fail(fake_efi_service service, unsigned nth, efi_status_t status)
{
    g_fw.failures.push_back({service, nth, status});
}

void fake_firmware_add_config_table(const efi_guid_t& guid, u64 table)
{
    // A full table silently drops the entry, whereas InstallConfigurationTable answers
    // EFI_OUT_OF_RESOURCES first.
    if (g_fw.config_table_count == CONFIG_TABLES_MAX)
        return;
    u64 entry_size = 16 + word_size();
    u64 entry = g_fw.config_tables + g_fw.config_table_count * entry_size;
    std::memcpy(fake_firmware_mem(entry, 16), &guid, 16);
    put_word(entry + 16, table);
    g_fw.config_table_count++;
    put_table_word(g_fw.system_table, ST_NumberOfTableEntries, g_fw.config_table_count);
}

void fake_firmware_add_protocol(const efi_guid_t& guid, u64 interface)
{
    g_fw.located_protocols.push_back({guid, interface});
}

namespace {

// A protocol record of `words` function slots, every one first pointing at
// a function that does not exist, and one slot filled.
u64 protocol_record(unsigned words, unsigned index, fake_efi_service s)
{
    // 8 bytes per slot is enough for either width.
    u64 rec = fake_firmware_alloc_record(words * 8);
    for (unsigned i = 0; i < words; i++)
        put_table_word(rec, i, FAKE_FIRMWARE_FUNCTION_BASE + 0x400 + i, false);
    put_table_word(rec, index, fake_firmware_function(s), false);
    return rec;
}

}  // namespace

u64 fake_firmware_install_rng()
{
    // EFI_RNG_PROTOCOL: GetInfo, GetRNG.
    u64 rng = protocol_record(2, 1, fake_efi_service::RngGetRNG);
    fake_firmware_add_protocol(
        efi_guid_t{{0xa5, 0xbc, 0x52, 0x31, 0xde, 0xea, 0x3d, 0x43, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}}, rng);
    return rng;
}

u64 fake_firmware_install_memory_attribute()
{
    // EFI_MEMORY_ATTRIBUTE_PROTOCOL: Get, Set, ClearMemoryAttributes.
    u64 memattr = protocol_record(3, 2, fake_efi_service::MemAttrClearMemoryAttributes);
    fake_firmware_add_protocol(
        efi_guid_t{{0xf6, 0x0c, 0x56, 0xf4, 0xec, 0x40, 0x4a, 0x4b, 0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}},
        memattr);
    return memattr;
}

u64 fake_firmware_install_dxe_services(u64 signature)
{
    // Header, then AddMemorySpace, AllocateMemorySpace, FreeMemorySpace,
    // RemoveMemorySpace, GetMemorySpaceDescriptor, SetMemorySpaceAttributes
    // and more that the stub never calls.
    constexpr unsigned FUNCTIONS = 16;
    u64 dxe = fake_firmware_alloc_record(TABLE_HEADER_SIZE + FUNCTIONS * 8);
    put_u64(dxe, signature);
    for (unsigned i = 0; i < FUNCTIONS; i++)
        put_table_word(dxe, i, FAKE_FIRMWARE_FUNCTION_BASE + 0x500 + i);
    // Word 4 (GetMemorySpaceDescriptor) and word 5 (SetMemorySpaceAttributes) after the header are
    // the two slots that are wired.
    put_table_word(dxe, 4, fake_firmware_function(fake_efi_service::DxeGetMemorySpaceDescriptor));
    put_table_word(dxe, 5, fake_firmware_function(fake_efi_service::DxeSetMemorySpaceAttributes));
    fake_firmware_add_config_table(
        efi_guid_t{{0xba, 0x34, 0xad, 0x05, 0x02, 0x6f, 0x14, 0x42, 0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}}, dxe);
    return dxe;
}

void fake_firmware_set_vendor(const char16_t* vendor, u32 revision)
{
    // The revision is set even when the vendor is null, which leaves the FirmwareVendor pointer at
    // 0.
    put_u32(g_fw.system_table + 8, revision);
    if (!vendor) {
        put_table_word(g_fw.system_table, ST_FirmwareVendor, 0);
        return;
    }
    std::u16string text(vendor);
    u64 bytes = (text.size() + 1) * 2;
    // The string is placed so its terminator ends at the window's last byte.
    u64 addr = FAKE_FIRMWARE_PHYS_BASE + FAKE_FIRMWARE_PHYS_SIZE - bytes;
    std::memcpy(fake_firmware_mem(addr, bytes), text.c_str(), bytes);
    put_table_word(g_fw.system_table, ST_FirmwareVendor, addr);
}

size_t fake_firmware_outstanding() { return g_fw.pool.size() + g_fw.pages.size(); }

bool fake_firmware_pool_holds(u64 addr, u64 bytes)
{
    // Finds the last buffer starting at or below addr and checks that [addr, addr + bytes) lies
    // inside it. Example: a 0x40-byte buffer at 0x1000 holds (0x1010, 0x30) but not (0x1010,
    // 0x31).
    auto it = g_fw.pool.upper_bound(addr);
    if (it == g_fw.pool.begin())
        return false;
    --it;
    u64 off = addr - it->first;
    return off <= it->second && bytes <= it->second - off;
}

std::vector<fake_efi_call> fake_firmware_calls(fake_efi_service service)
{
    std::vector<fake_efi_call> out;
    for (const auto& c : g_fw.calls)
        if (c.service == service)
            out.push_back(c);
    return out;
}

std::string fake_firmware_console_text()
{
    std::string text;
    // Units outside ASCII are shown as '?'.
    for (const auto& s : g_fw.output_strings)
        for (char16_t u : s)
            text.push_back(u < 0x80 ? (char)u : '?');
    return text;
}

// Splits each conventional region around the page allocations that lie wholly inside it. Example:
// a 16-page region at 0x100000 with 2 pages allocated at 0x104000 yields 4 conventional pages, the
// 2 allocated pages and 10 conventional pages.
std::vector<fake_efi_region> fake_firmware_memory_map()
{
    std::vector<fake_efi_region> out;
    for (const auto& r : g_fw.memory) {
        if (r.type != EfiConventionalMemory) {
            out.push_back(r);
            continue;
        }
        u64 cursor = r.phys, end = region_end(r);
        for (const auto& [a, alloc] : g_fw.pages) {
            u64 a_end = a + alloc.pages * EFI_PAGE_SIZE;
            // Allocations that start before this region or end after it belong elsewhere and are
            // skipped here.
            if (a < r.phys || a_end > end)
                continue;
            if (a > cursor)
                out.push_back({EfiConventionalMemory, cursor, (a - cursor) / EFI_PAGE_SIZE, r.attribute});
            out.push_back({alloc.memory_type, a, alloc.pages, r.attribute});
            cursor = a_end;
        }
        if (cursor < end)
            out.push_back({EfiConventionalMemory, cursor, (end - cursor) / EFI_PAGE_SIZE, r.attribute});
    }
    return out;
}

void fake_firmware_install_protocol(u64 handle, const efi_guid_t& guid, u64 interface)
{
    g_fw.protocols.push_back({handle, guid, interface});
}

u64 fake_firmware_add_function(std::function<efi_status_t(const u64* args)> fn, u8 cut_args)
{
    // Far from the built-in services and from anything a wrong slot holds.
    u64 address = FAKE_FIRMWARE_FUNCTION_BASE + 0x10000 + g_fw.functions.size();
    // The address grows with the number of functions added, so each one is unique until the next
    // reset.
    g_fw.functions[address] = {std::move(fn), cut_args};
    return address;
}

u64 fake_firmware_alloc_record(u64 bytes)
{
    u64 addr = (g_fw.record_next + 15) & ~15ull;
    // Records may not run into the pool. Callers use the address directly with no status to check,
    // so running out aborts the run.
    if (addr + bytes > window_phys(POOL_OFF)) {
        std::fprintf(stderr, "fake firmware: out of record space\n");
        std::abort();
    }
    g_fw.record_next = addr + bytes;
    std::memset(fake_firmware_mem(addr, bytes), 0, bytes);
    return addr;
}

void fake_firmware_add_ram(u64 phys, u64 pages)
{
    // A test's RAM block outside the window: it is registered with hw and listed as conventional
    // write-back memory that the allocators may hand out. Its bytes are left uninitialized.
    u64 bytes = pages * EFI_PAGE_SIZE;
    g_fw.ram_blocks.push_back(std::unique_ptr<u8[]>(new u8[bytes]));
    fake_hw_state().phys_windows.push_back({phys, g_fw.ram_blocks.back().get(), bytes});
    g_fw.memory.push_back({EfiConventionalMemory, phys, pages, EFI_MEMORY_WB});
}
