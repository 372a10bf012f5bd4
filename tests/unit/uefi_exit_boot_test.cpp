// The whole exit: extension record, final map, ExitBootServices and the
// E820 hand-over, against the fake firmware in both widths.
#include "tests/unit/uefi_test_support.h"

#include <cstring>
#include <functional>
#include <memory>

#include "uefi_stub/console.h"
#include "uefi_stub/memory_map.h"

namespace {

// One E820 entry read back from boot_params; it can be compared and printed, so a mismatched table
// shows every entry.
struct e820 {
    u64 addr, size;
    u32 type;
    bool operator==(const e820&) const = default;
};

std::ostream& operator<<(std::ostream& os, const e820& e)
{
    // Printed in hex, since the tables hold addresses and page-sized lengths.
    return os << "{" << std::hex << e.addr << ", " << e.size << ", " << e.type << "}";
}

class ExitBoot : public UefiTest {
protected:
    void SetUp() override
    {
        UefiTest::SetUp();
        // A zeroed heap copy for each test; tests that run the exit twice zero it again
        // themselves.
        params = std::make_unique<boot_params>();
        std::memset(params.get(), 0, sizeof(boot_params));
    }

    efi_status_t run() { return exit_boot(params.get(), FAKE_FIRMWARE_IMAGE_HANDLE, fw().is64); }

    // Runs the exit expecting it to stop the machine.
    bool run_to_halt()
    {
        return fake_hw_runs_to_halt([&] { run(); });
    }

    // Reads only the first e820_entries slots; entries beyond 128 are read from the extension
    // instead.
    std::vector<e820> table() const
    {
        std::vector<e820> v;
        for (unsigned i = 0; i < params->e820_entries; i++)
            v.push_back({params->e820_table[i].addr, params->e820_table[i].size, params->e820_table[i].type});
        return v;
    }

    // The first record of the setup_data list, looked up in fake firmware memory; null when the
    // list is empty.
    const setup_data* extension() const
    {
        if (!params->hdr.setup_data)
            return nullptr;
        return reinterpret_cast<const setup_data*>(fake_firmware_mem(params->hdr.setup_data, sizeof(setup_data)));
    }

    std::unique_ptr<boot_params> params;
};

TEST_F(ExitBoot, DescribesTheFinalMapInBothFirmwareWidths)
{
    for (bool is64 : {true, false}) {
        // The reset switches the fake to the loop's width and drops the previous run's state.
        uefi_test_reset(is64);
        std::memset(params.get(), 0, sizeof(boot_params));
        // 16 pages at 0 give 0x10000 bytes of RAM, 4 ACPI-reclaim pages give 0x4000 bytes, and 256
        // pages at 1 MiB give 0x100000 bytes.
        fw().memory = {conventional(0, 16), {EfiACPIReclaimMemory, 0x10000, 4, 0}, conventional(0x100000, 256)};
        ASSERT_EQ(run(), EFI_SUCCESS) << (is64 ? "64-bit" : "32-bit");
        EXPECT_TRUE(fw().boot_services_exited);
        const efi_info& info = params->efi_info;
        // The signature differs with the firmware width.
        EXPECT_EQ(info.efi_loader_signature, is64 ? LOADER_SIGNATURE_EL64 : LOADER_SIGNATURE_EL32);
        // Addresses are split into low 32 bits and a _hi field; the two halves are joined here.
        EXPECT_EQ(info.efi_systab | (u64)info.efi_systab_hi << 32, fw().system_table);
        EXPECT_EQ(info.efi_memdesc_size, 48u);
        EXPECT_EQ(info.efi_memdesc_version, 1u);
        // Three descriptors of 48 bytes each.
        EXPECT_EQ(info.efi_memmap_size, 3u * 48);
        u64 map = info.efi_memmap | (u64)info.efi_memmap_hi << 32;
        // The map's pool allocation is not freed, because the kernel reads it after the exit.
        EXPECT_EQ(fw().pool.count(map), 1u) << "the final map stays allocated for the kernel";
        EXPECT_EQ(params->alt_mem_k, 0x8000u);
        EXPECT_EQ(table(), (std::vector<e820>{{0, 0x10000, E820_TYPE_RAM},
                                              {0x10000, 0x4000, E820_TYPE_ACPI},
                                              {0x100000, 0x100000, E820_TYPE_RAM}}));
        // Three entries fit the table, so no extension record is linked.
        EXPECT_EQ(params->hdr.setup_data, 0u);
        // Calls the fake finds out of order are recorded as misuse; none is expected.
        EXPECT_EQ(fw().misuse, std::vector<std::string>{});
    }
}

TEST_F(ExitBoot, AStaleKeyOnceLeavesTheSecondMapInEfiInfo)
{
    fw().memory = {conventional(0, 16)};
    // The first ExitBootServices call is refused, as it would be with a stale key.
    fw().stale_exit_keys = 1;
    // The event that made the key stale also changed the map.
    fw().before_call = [](fake_efi_service s) {
        // Guarded on the map size, so the region is added only once, before the first exit
        // attempt.
        if (s == fake_efi_service::ExitBootServices && fw().memory.size() == 1)
            fw().memory.push_back({EfiRuntimeServicesData, 0x200000, 1, 0});
    };
    ASSERT_EQ(run(), EFI_SUCCESS);
    // Two 48-byte descriptors: efi_info describes the map read after the refusal.
    EXPECT_EQ(params->efi_info.efi_memmap_size, 2u * 48);
    // The runtime services data page becomes a one-page reserved E820 entry.
    EXPECT_EQ(table(), (std::vector<e820>{{0, 0x10000, E820_TYPE_RAM}, {0x200000, 0x1000, E820_TYPE_RESERVED}}));
}

// ---- failures: while the firmware is there, and after ----------------------------

struct failure_case {
    const char* name;
    std::function<void()> script;
    efi_status_t status;  // returned; 0 = the exit stops the machine instead
};

class ExitBootFailure : public ExitBoot, public ::testing::WithParamInterface<failure_case> {};

TEST_P(ExitBootFailure, ReturnsWithNothingAllocatedOrStopsOnSerial)
{
    const failure_case& c = GetParam();
    // 140 separate regions exceed the 128-entry table, so an extension record is needed.
    fw().memory = separate_regions(140);  // big enough for an extension record
    c.script();
    if (c.status) {
        // Back to efi_main with the firmware still there: a report reaches
        // its console, not the serial port, and Exit reaches the firmware.
        EXPECT_EQ(run(), c.status);
        EXPECT_EQ(fake_firmware_outstanding(), 0u);
        EXPECT_FALSE(fw().boot_services_exited);
        // A stale key is retried once at most, so no failure path calls ExitBootServices more than
        // twice.
        EXPECT_LE(fake_firmware_calls(fake_efi_service::ExitBootServices).size(), 2u);
        // Boot services are still present, so printing must reach the firmware console.
        efi_print_ascii(fw().system_table, "report\n");
        EXPECT_EQ(fake_firmware_console_text(), "report\r\n");
        EXPECT_EQ(serial_text(), "");
        // This fake's Exit comes back, which stops the machine.
        EXPECT_TRUE(fake_hw_runs_to_halt([&] { firmware_exit(FAKE_FIRMWARE_IMAGE_HANDLE, c.status); }));
        EXPECT_TRUE(fw().exit_called);
        EXPECT_EQ(fw().exit_status, c.status);
    } else {
        // Once ExitBootServices has succeeded, a failure can be reported only on the serial port,
        // and the machine is stopped instead of calling Exit.
        EXPECT_TRUE(run_to_halt());
        EXPECT_NE(serial_text().find("exit_boot() failed!"), std::string::npos) << serial_text();
        EXPECT_TRUE(fw().output_strings.empty());
        EXPECT_FALSE(fw().exit_called);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ExitBootFailure,
    ::testing::Values(
        failure_case{"sizing_map_fails", [] { fake_firmware_fail(fake_efi_service::GetMemoryMap, 1, EFI_DEVICE_ERROR); },
                     EFI_DEVICE_ERROR},
        // Pool calls: sizing buffer (too small), sizing buffer, extension.
        failure_case{"extension_allocation_fails",
                     [] { fake_firmware_fail(fake_efi_service::AllocatePool, 3, EFI_OUT_OF_RESOURCES); },
                     EFI_OUT_OF_RESOURCES},
        failure_case{"final_map_fails",
                     [] { fake_firmware_fail(fake_efi_service::GetMemoryMap, 3, EFI_DEVICE_ERROR); },
                     EFI_DEVICE_ERROR},
        failure_case{"final_map_descriptor_size_zero",
                     [] {
                         // From the third GetMemoryMap call on, the fake reports a descriptor size
                         // of zero.
                         fw().tamper_memory_map = [](u64&, u64& d) {
                             if (fake_firmware_calls(fake_efi_service::GetMemoryMap).size() >= 3)
                                 d = 0;
                         };
                     },
                     EFI_INVALID_PARAMETER},
        // ExitBootServices refused: a stale key twice (no third attempt),
        // another refusal at once, or the map not read again after the
        // first refusal.
        failure_case{"stale_key_twice", [] { fw().stale_exit_keys = 2; }, EFI_INVALID_PARAMETER},
        failure_case{"exit_fails_otherwise",
                     [] { fake_firmware_fail(fake_efi_service::ExitBootServices, 1, EFI_DEVICE_ERROR); },
                     EFI_DEVICE_ERROR},
        failure_case{"refetch_after_stale_key_fails",
                     [] {
                         fw().stale_exit_keys = 1;
                         // With one stale key queued, the fifth GetMemoryMap call fails, and the
                         // row expects that status back.
                         fake_firmware_fail(fake_efi_service::GetMemoryMap, 5, EFI_DEVICE_ERROR);
                     },
                     EFI_DEVICE_ERROR},
        failure_case{"refetch_claims_more_than_the_buffer",
                     [] {
                         fw().stale_exit_keys = 1;
                         fw().tamper_memory_map = [](u64& s, u64&) {
                             // Once ExitBootServices has been called, the fake claims a 1 MiB map,
                             // more than the buffer holds.
                             if (fw().exit_boot_services_called)
                                 s = 1u << 20;
                         };
                     },
                     EFI_INVALID_PARAMETER},
        // The map grows past what the extension was sized for, after the
        // exit: the conversion cannot hold it.
        failure_case{"map_outgrows_the_extension",
                     [] {
                         fw().before_call = [](fake_efi_service s) {
                             // When the fake has recorded three AllocatePool calls, 60 more
                             // separate regions appear 1 GiB higher, so the final map has more
                             // entries than the extension was sized for.
                             if (s == fake_efi_service::AllocatePool &&
                                 fake_firmware_calls(fake_efi_service::AllocatePool).size() == 3)
                                 for (auto& r : separate_regions(60))
                                     fw().memory.push_back({r.type, r.phys + 0x40000000, r.pages, 0});
                         };
                     },
                     0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExitBoot, NothingReachesTheFirmwareOnceItHasExited)
{
    fw().memory = {conventional(0, 16)};
    ASSERT_EQ(run(), EFI_SUCCESS);
    // The calls recorded so far; every call made below must stop before it reaches the fake.
    size_t calls = fw().calls.size();

    efi_print_ascii(fw().system_table, "late\n");
    // After the exit, console output goes to the serial port, with \n turned into \r\n.
    EXPECT_EQ(serial_text(), "late\r\n");
    EXPECT_TRUE(fake_hw_runs_to_halt([] { firmware_exit(FAKE_FIRMWARE_IMAGE_HANDLE, EFI_ABORTED); }));
    u64 buffer = 0;
    // A boot service call made after the exit halts instead of reaching the firmware.
    EXPECT_TRUE(fake_hw_runs_to_halt(
        [&] { efi_bs_call(efi_bs::AllocatePool, EfiLoaderData, 64, efi_addr(&buffer)); }));

    EXPECT_EQ(fw().calls.size(), calls);
    EXPECT_FALSE(fw().exit_called);
}

// ---- the E820 conversion ----------------------------------------------------------

struct conversion_case {
    const char* name;
    std::vector<fake_efi_region> map;
    bool nosoftreserve;
    std::vector<e820> expected;
};

class E820Conversion : public ExitBoot, public ::testing::WithParamInterface<conversion_case> {};

TEST_P(E820Conversion, TypesAndMerging)
{
    const conversion_case& c = GetParam();
    fw().memory = c.map;
    opt_nosoftreserve = c.nosoftreserve;
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(table(), c.expected);
}

// MiB as a u64; 1 << 20 is computed as an int and fits.
constexpr u64 MiB = 1 << 20;

// 16 pages at 0 and 16 BootServicesData pages at 0x10000 become one 0x20000-byte RAM entry, while
// a one-page gap keeps them apart. A type-15 descriptor gives no entry and, though listed between
// them, does not stop the pages at 0 and 0x1000 from merging. In every_type the descriptor of type
// 0x80000000 also leaves no entry.
INSTANTIATE_TEST_SUITE_P(
    Rows, E820Conversion,
    ::testing::Values(
        conversion_case{"touching_ram_types_merge",
                        {conventional(0, 16), {EfiBootServicesData, 0x10000, 16, 0}},
                        false,
                        {{0, 0x20000, E820_TYPE_RAM}}},
        conversion_case{"a_gap_keeps_them_apart",
                        {conventional(0, 16), {EfiBootServicesData, 0x11000, 16, 0}},
                        false,
                        {{0, 0x10000, E820_TYPE_RAM}, {0x11000, 0x10000, E820_TYPE_RAM}}},
        conversion_case{"another_type_between_keeps_them_apart",
                        {conventional(0, 1), {EfiACPIMemoryNVS, 0x1000, 1, 0}, conventional(0x2000, 1)},
                        false,
                        {{0, 0x1000, E820_TYPE_RAM}, {0x1000, 0x1000, E820_TYPE_NVS}, {0x2000, 0x1000, E820_TYPE_RAM}}},
        conversion_case{"special_purpose_is_soft_reserved",
                        {conventional(0, 1), conventional(0x1000, 1, EFI_MEMORY_WB | EFI_MEMORY_SP), conventional(0x2000, 1)},
                        false,
                        {{0, 0x1000, E820_TYPE_RAM},
                         {0x1000, 0x1000, E820_TYPE_SOFT_RESERVED},
                         {0x2000, 0x1000, E820_TYPE_RAM}}},
        conversion_case{"nosoftreserve_makes_it_ram",
                        {conventional(0, 1), conventional(0x1000, 1, EFI_MEMORY_WB | EFI_MEMORY_SP), conventional(0x2000, 1)},
                        true,
                        {{0, 0x3000, E820_TYPE_RAM}}},
        conversion_case{"type_15_leaves_no_entry_and_does_not_stop_merging",
                        {conventional(0, 1), {15, 0x40000000, 1, 0}, conventional(0x1000, 1)},
                        false,
                        {{0, 0x2000, E820_TYPE_RAM}}},
        conversion_case{"every_type",
                        {{EfiReservedMemoryType, 0 * MiB, 1, 0}, {EfiLoaderCode, 1 * MiB, 1, 0},
                         {EfiRuntimeServicesCode, 2 * MiB, 1, 0}, {EfiUnusableMemory, 3 * MiB, 1, 0},
                         {EfiMemoryMappedIO, 4 * MiB, 1, 0}, {EfiMemoryMappedIOPortSpace, 5 * MiB, 1, 0},
                         {EfiPalCode, 6 * MiB, 1, 0}, {EfiPersistentMemory, 7 * MiB, 1, 0},
                         {0x80000000, 8 * MiB, 1, 0}},
                        false,
                        {{0 * MiB, 0x1000, E820_TYPE_RESERVED}, {1 * MiB, 0x1000, E820_TYPE_RAM},
                         {2 * MiB, 0x1000, E820_TYPE_RESERVED}, {3 * MiB, 0x1000, E820_TYPE_UNUSABLE},
                         {4 * MiB, 0x1000, E820_TYPE_RESERVED}, {5 * MiB, 0x1000, E820_TYPE_RESERVED},
                         {6 * MiB, 0x1000, E820_TYPE_RESERVED}, {7 * MiB, 0x1000, E820_TYPE_PMEM}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- beyond 128 entries --------------------------------------------------------------

TEST_F(ExitBoot, ExactlyOneHundredTwentyEightEntriesNeedNoExtension)
{
    // separate_regions(n) gives n one-page regions that do not touch; the 128th lies at 128 MiB,
    // as the check on entry 127 shows.
    fw().memory = separate_regions(128);
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(params->e820_entries, 128u);
    EXPECT_EQ(params->hdr.setup_data, 0u);
    EXPECT_EQ(params->e820_table[127].addr, 128 * MiB);
}

TEST_F(ExitBoot, TheHundredTwentyNinthGoesToTheExtension)
{
    fw().memory = separate_regions(129);
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(params->e820_entries, 128u);
    const setup_data* ext = extension();
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->type, SETUP_DATA_E820_EXT);
    // One 20-byte entry: 129 regions, of which 128 fill the table.
    EXPECT_EQ(ext->len, 20u);
    EXPECT_EQ(ext->next, 0u);
    boot_e820_entry entry;
    std::memcpy(&entry, ext->data, sizeof entry);
    EXPECT_EQ(entry.addr, 129 * MiB);
    EXPECT_EQ(entry.size, 0x1000u);
    EXPECT_EQ(entry.type, E820_TYPE_RAM);
    EXPECT_EQ(fake_firmware_outstanding(), 2u) << "the final map and the extension stay for the kernel";
}

TEST_F(ExitBoot, TheExtensionIsAppendedAtTheEndOfTheList)
{
    fw().memory = separate_regions(130);
    // A record already in the list, in firmware memory.
    u64 first = 0;
    // A record allocated through the same boot services, so the exit can reach it in fake memory.
    ASSERT_EQ(efi_bs_call(efi_bs::AllocatePool, EfiLoaderData, sizeof(setup_data), efi_addr(&first)), EFI_SUCCESS);
    auto* rec = reinterpret_cast<setup_data*>(fake_firmware_mem(first, sizeof(setup_data)));
    *rec = setup_data{0, 99, 0};
    params->hdr.setup_data = first;
    ASSERT_EQ(run(), EFI_SUCCESS);
    // The extension is linked after the existing record.
    ASSERT_NE(rec->next, 0u);
    auto* ext = reinterpret_cast<const setup_data*>(fake_firmware_mem(rec->next, sizeof(setup_data)));
    EXPECT_EQ(ext->type, SETUP_DATA_E820_EXT);
    // 130 regions leave two entries beyond the table: 2 × 20 bytes.
    EXPECT_EQ(ext->len, 40u);
}

TEST_F(ExitBoot, MergingCrossesTheTableBoundary)
{
    // The 129th descriptor touches the 128th: it joins the table's last entry
    // and the (allocated) extension stays out of the list.
    fw().memory = separate_regions(128);
    // The 128th region is one page at 128 MiB, so a page at 128 MiB + 0x1000 touches it.
    fw().memory.push_back(conventional(128 * MiB + 0x1000, 1));
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(params->e820_entries, 128u);
    // 0x1000 + 0x1000, merged into the table's last entry.
    EXPECT_EQ(params->e820_table[127].size, 0x2000u);
    EXPECT_EQ(params->hdr.setup_data, 0u);

    // Past the boundary: the 130th joins the first entry of the extension.
    uefi_test_reset();
    std::memset(params.get(), 0, sizeof(boot_params));
    fw().memory = separate_regions(129);
    // Two pages from 129 MiB + 0x1000 touch the 129th region's page, which is the extension's
    // first entry.
    fw().memory.push_back(conventional(129 * MiB + 0x1000, 2));
    ASSERT_EQ(run(), EFI_SUCCESS);
    const setup_data* ext = extension();
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->len, 20u);
    boot_e820_entry entry;
    std::memcpy(&entry, ext->data, sizeof entry);
    // 0x1000 + 0x2000.
    EXPECT_EQ(entry.size, 0x3000u);
}

}  // namespace
