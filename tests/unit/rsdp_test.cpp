/*
 * Tests how the ACPI root pointer is found on the fake placement machine. rsdp_scan searches a
 * physical range. rsdp_from_boot_params returns the loader's acpi_rsdp_addr when it is set.
 * Otherwise, when boot_params carry the EL64 loader signature, it reads the firmware's 64-bit
 * configuration table. Otherwise it searches the EBDA and then the BIOS ROM area. The fixture
 * builds the firmware's system table and its entries in the machine's firmware memory.
 */
#include <gtest/gtest.h>

#include "acpi_builder.h"
#include "placement/rsdp.h"

namespace {

// Each test gets a fresh machine. SYSTAB and TABLES lie in the firmware window below 4 GiB, so
// their low 32 bits are enough for efi_systab.
struct Rsdp : ::testing::Test {
    placement_machine m;
    static constexpr u64 SYSTAB = placement_machine::FW_BASE + 0x10000;
    static constexpr u64 TABLES = placement_machine::FW_BASE + 0x11000;

    void put_rsdp(u64 at, u8 revision = 2) { m.put_value(at, make_rsdp(revision, 0x1000, 0x2000)); }

    // Each entry is 24 bytes: a 16-byte GUID, then the 8-byte table address at +16. Every call
    // rewrites the count, so entries left over from an earlier call beyond the new count are
    // ignored.
    void firmware64(std::vector<std::pair<efi_guid_t, u64>> entries)
    {
        m.bp()->efi_info.efi_loader_signature = LOADER_SIGNATURE_EL64;
        m.bp()->efi_info.efi_systab = (u32)SYSTAB;
        m.put_value<u64>(SYSTAB + EFI64_SYSTAB_NR_TABLES, entries.size());
        m.put_value<u64>(SYSTAB + EFI64_SYSTAB_TABLES, TABLES);
        for (size_t i = 0; i < entries.size(); i++) {
            m.put_value(TABLES + i * 24, entries[i].first);
            m.put_value(TABLES + i * 24 + 16, entries[i].second);
        }
    }
};

TEST_F(Rsdp, ScanFindsOnlyValidParagraphAlignedPointers)
{
    // The scan steps through 16-byte paragraphs from its start, so this valid pointer at 0xe0008
    // lies between two checked addresses.
    put_rsdp(0xe0008);  // not on a 16-byte boundary: never looked at
    put_rsdp(0xe1230, 0);
    EXPECT_EQ(rsdp_scan(0xe0000, 0x20000), 0xe1230u);
    // A range that starts past every valid pointer yields 0, meaning nothing was found.
    EXPECT_EQ(rsdp_scan(0xe1240, 0x100), 0u);
}

TEST_F(Rsdp, RevisionTwoNeedsBothChecksums)
{
    auto r = make_rsdp(2, 0x1000, 0x2000);
    r.extended_checksum ^= 1;
    m.put_value(0xe0100, r);
    // A revision-1 pointer is valid on the 20-byte checksum alone.
    auto r1 = make_rsdp(1, 0x1000, 0x2000);
    r1.extended_checksum ^= 1;
    m.put_value(0xe0110 + 16, r1);
    // Getting 0xe0120 rather than 0xe0100 shows that the revision-2 pointer with the bad extended
    // checksum was refused.
    EXPECT_EQ(rsdp_scan(0xe0000, 0x20000), 0xe0120u);
    // A broken 20-byte checksum is refused whatever the revision.
    auto r0 = make_rsdp(0, 0x1000, 0);
    r0.checksum ^= 1;
    m.put_value(0xe0200, r0);
    EXPECT_EQ(rsdp_scan(0xe0200, 0x10), 0u);
}

// The range limits where a pointer may start, not where its bytes end. The 0xe0ff0 pointer is
// found with length 0x1000 but not with 0xff0.
TEST_F(Rsdp, LastParagraphIsCheckedWithTheBytesBeyondTheRange)
{
    put_rsdp(0xe0ff0);
    EXPECT_EQ(rsdp_scan(0xe0000, 0x1000), 0xe0ff0u);
    EXPECT_EQ(rsdp_scan(0xe0000, 0xff0), 0u);
}

TEST_F(Rsdp, ScanEndsWhereMemoryEnds)
{
    // The range runs off the top of the address space and off mapped memory.
    EXPECT_EQ(rsdp_scan(~(u64)0 - 0x40, 0x1000), 0u);
}

TEST_F(Rsdp, LoaderValueComesFirst)
{
    // The loader's value wins even though both the firmware table and the BIOS area offer a
    // pointer.
    m.bp()->acpi_rsdp_addr = 0x12345670;  // not checked for a signature
    firmware64({{EFI_ACPI_20_TABLE_GUID, 0x9000}});
    put_rsdp(0xe0000);
    EXPECT_EQ(rsdp_from_boot_params(m.bp()), 0x12345670u);
}

TEST_F(Rsdp, FirmwareTablesPreferAcpi20)
{
    struct {
        const char* name;
        std::vector<std::pair<efi_guid_t, u64>> entries;
        u64 expected;
    } cases[] = {
        {"both", {{ACPI_TABLE_GUID, 0x1111}, {EFI_ACPI_20_TABLE_GUID, 0x2222}}, 0x2222},
        {"acpi10_only", {{ACPI_TABLE_GUID, 0x1111}}, 0x1111},
        {"acpi20_zero_falls_back", {{EFI_ACPI_20_TABLE_GUID, 0}, {ACPI_TABLE_GUID, 0x1111}}, 0x1111},
        // With firmware, the BIOS areas are not searched.
        {"neither", {}, 0},
    };
    put_rsdp(0xe0000);
    // firmware64 overwrites the table each time, so every case sees only its own entries. The
    // "neither" case returns 0 despite the valid pointer placed at 0xe0000.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        firmware64(c.entries);
        EXPECT_EQ(rsdp_from_boot_params(m.bp()), c.expected);
    }
}

TEST_F(Rsdp, FirmwareWithoutTablesStops)
{
    struct {
        const char* name;
        u64 systab;
        u64 tables;
        const char* message;
    } cases[] = {
        {"no_system_table", 0, TABLES, RSDP_NO_SYSTAB_MESSAGE},
        {"no_config_table", SYSTAB, 0, RSDP_NO_CONFIG_TABLE_MESSAGE},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The serial output is cleared so that each case is compared with only its own fatal
        // message.
        m.serial.clear();
        firmware64({});
        m.bp()->efi_info.efi_systab = (u32)c.systab;
        m.put_value<u64>(SYSTAB + EFI64_SYSTAB_TABLES, c.tables);
        // Each case leaves one of the two pointers at 0, and the lookup must print the fatal
        // message and halt.
        EXPECT_TRUE(fake_hw_runs_to_halt([&] { rsdp_from_boot_params(m.bp()); }));
        EXPECT_EQ(m.serial, placement_machine::fatal(c.message));
    }
}

TEST_F(Rsdp, BiosSearchTriesTheEbdaThenTheRomArea)
{
    struct {
        const char* name;
        u16 ebda_segment;
        u64 rsdp_in_ebda;  // 0: none there
        u64 expected;
    } cases[] = {
        {"ebda_hit", 0x9fc0, 0x9fc00 + 0x40, 0x9fc40},
        {"ebda_miss_rom_hit", 0x9fc0, 0, 0xf5000},
        {"beyond_first_kib_of_ebda", 0x9fc0, 0x9fc00 + 0x400, 0xf5000},
        // Segment 0x40 is address 0x400: no EBDA, not scanned.
        {"segment_0x40_not_scanned", 0x40, 0x400, 0xf5000},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Low memory is zeroed so that pointers from an earlier case cannot satisfy the next one.
        std::fill(m.low.begin(), m.low.end(), 0);
        // The EBDA segment word is shifted left by four to get the address: segment 0x9fc0 is
        // 0x9fc00.
        m.put_value<u16>(BIOS_EBDA_SEGMENT_WORD, c.ebda_segment);
        if (c.rsdp_in_ebda)
            put_rsdp(c.rsdp_in_ebda);
        put_rsdp(0xf5000);
        EXPECT_EQ(rsdp_from_boot_params(m.bp()), c.expected);
    }
    // With low memory all zero, there is no EBDA segment and no pointer anywhere, so the result is
    // 0.
    std::fill(m.low.begin(), m.low.end(), 0);
    EXPECT_EQ(rsdp_from_boot_params(m.bp()), 0u);
}

}  // namespace
