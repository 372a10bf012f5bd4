/*
 * Tests reading EFI information out of boot_params on a placement_machine: the firmware kind from
 * the loader signature, the system table address from its two halves, the configuration table
 * address and count, and vendor table lookup by GUID. The fixture writes a system table at SYSTAB
 * and configuration entries at TABLES inside the machine's firmware area. It also chains
 * SETUP_DATA_EFI records into the setup_data list, so each test builds exactly the memory the
 * functions read.
 */
#include <gtest/gtest.h>

#include "placement/firmware_info.h"
#include "placement_machine.h"

namespace {

// Two distinct GUIDs for the lookups, compared only for equality.
constexpr efi_guid_t GUID_A = efi_guid(0x11111111, 0x2222, 0x3333, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb);
constexpr efi_guid_t GUID_B = efi_guid(0xdeadbeef, 0x0102, 0x0304, 1, 2, 3, 4, 5, 6, 7, 8);

struct FirmwareInfo : ::testing::Test {
    placement_machine m;
    static constexpr u64 SYSTAB = placement_machine::FW_BASE + 0x10000;
    static constexpr u64 TABLES = placement_machine::FW_BASE + 0x11000;

    // The 64-bit system table address is split across efi_systab and efi_systab_hi.
    void use_systab(u32 signature, u64 systab)
    {
        m.bp()->efi_info.efi_loader_signature = signature;
        m.bp()->efi_info.efi_systab = (u32)systab;
        m.bp()->efi_info.efi_systab_hi = (u32)(systab >> 32);
    }
    // A 64-bit system table whose configuration-table array has `count` entries at `tables`.
    void systab64(u64 nr, u64 tables)
    {
        use_systab(LOADER_SIGNATURE_EL64, SYSTAB);
        m.put_value(SYSTAB + EFI64_SYSTAB_NR_TABLES, nr);
        m.put_value(SYSTAB + EFI64_SYSTAB_TABLES, tables);
    }
    // A 64-bit entry is 24 bytes: a 16-byte GUID, then the 8-byte table address at offset 16.
    void entry64(unsigned i, efi_guid_t guid, u64 table)
    {
        m.put_value(TABLES + i * 24, guid);
        m.put_value(TABLES + i * 24 + 16, table);
    }
    void efi_record(u64 phys, u64 tables)
    {
        efi_setup_data d{};
        d.tables = tables;
        m.add_setup_data(phys, SETUP_DATA_EFI, &d, sizeof d);
    }
};

TEST_F(FirmwareInfo, KindFromLoaderSignature)
{
    // Only the two known signatures select a kind, and any other value, zero included, means no
    // EFI.
    struct { u32 sig; int kind; } cases[] = {
        {LOADER_SIGNATURE_EL64, EFI_KIND_64},
        {LOADER_SIGNATURE_EL32, EFI_KIND_32},
        {0, EFI_KIND_NONE},
        {0x34364c44, EFI_KIND_NONE},  // "DL64"
    };
    for (auto c : cases) {
        m.bp()->efi_info.efi_loader_signature = c.sig;
        EXPECT_EQ(efi_kind_from_boot_params(m.bp()), c.kind) << std::hex << c.sig;
    }
}

TEST_F(FirmwareInfo, SystemTableJoinsBothHalves)
{
    use_systab(0, 0x123456789abcdef0);
    // 0x123456789abcdef0 is stored as low 0x9abcdef0 and high 0x12345678, and must come back
    // whole.
    EXPECT_EQ(efi_systab_from_boot_params(m.bp()), 0x123456789abcdef0u);
}

TEST_F(FirmwareInfo, ConfigTablesRefusals)
{
    // Both outputs start at 1, so the final checks show that no refused call wrote them. The
    // refusals are a null output pointer, a zero system table address, and a zero loader
    // signature.
    u64 tables = 1;
    u32 count = 1;
    systab64(3, TABLES);
    EXPECT_EQ(efi_config_tables_from_boot_params(m.bp(), nullptr, &count), -22);
    EXPECT_EQ(efi_config_tables_from_boot_params(m.bp(), &tables, nullptr), -22);
    use_systab(LOADER_SIGNATURE_EL64, 0);
    EXPECT_EQ(efi_config_tables_from_boot_params(m.bp(), &tables, &count), -22);
    use_systab(0, SYSTAB);
    EXPECT_EQ(efi_config_tables_from_boot_params(m.bp(), &tables, &count), -22);
    EXPECT_EQ(tables, 1u);
    EXPECT_EQ(count, 1u);
}

TEST_F(FirmwareInfo, SixtyFourBitTablesComeFromTheFirstEfiRecord)
{
    // The count always comes from the system table; the address from the
    // first SETUP_DATA_EFI record when its `tables` is nonzero.
    struct {
        const char* name;
        u64 first_tables;   // ~0: no record at all
        u64 second_tables;  // ~0: no second record
        u64 expected;
    } cases[] = {
        {"no_record", ~0ull, ~0ull, TABLES},
        {"record_with_zero", 0, ~0ull, TABLES},
        {"record_replaces", 0x7f300000, ~0ull, 0x7f300000},
        {"only_first_counts", 0, 0x7f300000, TABLES},
        {"first_wins", 0x7f200000, 0x7f300000, 0x7f200000},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        // Emptying the setup_data list lets each case build its own chain.
        m.bp()->hdr.setup_data = 0;
        // The count 0x100000005 keeps only its low 32 bits, so 5 is expected.
        systab64(0x100000005, TABLES);  // only the low 32 bits count
        u8 other[4] = {1, 2, 3, 4};
        // A PCI ROM record joins the chain in every case, so the search must pass over records of
        // other types.
        m.add_setup_data(placement_machine::FW_BASE + 0x20000, SETUP_DATA_PCI_ROM, other, sizeof other);
        if (c.first_tables != ~0ull)
            efi_record(placement_machine::FW_BASE + 0x21000, c.first_tables);
        if (c.second_tables != ~0ull)
            efi_record(placement_machine::FW_BASE + 0x22000, c.second_tables);
        u64 tables = 0;
        u32 count = 0;
        ASSERT_EQ(efi_config_tables_from_boot_params(m.bp(), &tables, &count), 0);
        EXPECT_EQ(tables, c.expected);
        EXPECT_EQ(count, 5u);
    }
}

TEST_F(FirmwareInfo, EfiRecordTooShortToHoldTablesIsNotRead)
{
    // A record of 16 data bytes ends before `tables`; what follows it in
    // memory must not be taken for the address.
    systab64(2, TABLES);
    u64 rec = placement_machine::FW_BASE + 0x21000;
    efi_setup_data d{};
    d.tables = 0x7f300000;
    // The full record is also stored right after the header, so reading past the 16 declared bytes
    // would find 0x7f300000 in the tables field.
    m.put(rec + sizeof(setup_data), &d, sizeof d);
    m.add_setup_data(rec, SETUP_DATA_EFI, &d, 16);
    u64 tables = 0;
    u32 count = 0;
    ASSERT_EQ(efi_config_tables_from_boot_params(m.bp(), &tables, &count), 0);
    EXPECT_EQ(tables, TABLES);
}

TEST_F(FirmwareInfo, ThirtyTwoBitLayout)
{
    use_systab(LOADER_SIGNATURE_EL32, SYSTAB);
    m.put_value<u32>(SYSTAB + EFI32_SYSTAB_NR_TABLES, 7);
    m.put_value<u32>(SYSTAB + EFI32_SYSTAB_TABLES, (u32)TABLES);
    // For 32-bit firmware the record is ignored, and the address stays the one from the system
    // table.
    efi_record(placement_machine::FW_BASE + 0x21000, 0x7f300000);  // 64-bit firmware only
    u64 tables = 0;
    u32 count = 0;
    ASSERT_EQ(efi_config_tables_from_boot_params(m.bp(), &tables, &count), 0);
    EXPECT_EQ(tables, TABLES);
    EXPECT_EQ(count, 7u);

    // A 32-bit entry is 20 bytes: a 16-byte GUID and a 4-byte table address at offset 16.
    for (unsigned i = 0; i < 3; i++) {
        m.put_value(TABLES + i * 20, i == 2 ? GUID_B : GUID_A);
        m.put_value<u32>(TABLES + i * 20 + 16, 0x1000 + i);
    }
    EXPECT_EQ(efi_lookup_vendor_table(m.bp(), TABLES, 3, GUID_A), 0x1000u);
    EXPECT_EQ(efi_lookup_vendor_table(m.bp(), TABLES, 3, GUID_B), 0x1002u);
    // A count of 2 leaves entry 2, which holds GUID_B, outside the search.
    EXPECT_EQ(efi_lookup_vendor_table(m.bp(), TABLES, 2, GUID_B), 0u);
}

TEST_F(FirmwareInfo, LookupTakesTheFirstMatch)
{
    systab64(4, TABLES);
    entry64(0, GUID_B, 0xb0);
    entry64(1, GUID_A, 0xa1);
    entry64(2, GUID_A, 0xa2);
    // GUID_A sits in entries 1 and 2, and the first one's 0xa1 is returned.
    EXPECT_EQ(efi_lookup_vendor_table(m.bp(), TABLES, 3, GUID_A), 0xa1u);
    EXPECT_EQ(efi_lookup_vendor_table(m.bp(), TABLES, 3, GUID_B), 0xb0u);
    EXPECT_EQ(efi_lookup_vendor_table(m.bp(), TABLES, 0, GUID_B), 0u);
    // An array that runs off the end of memory ends the search.
    EXPECT_EQ(efi_lookup_vendor_table(m.bp(), placement_machine::FW_BASE + m.fw.size() - 24, 2, GUID_A), 0u);
    // Without a loader signature the lookup finds nothing, even in an array that matched before.
    m.bp()->efi_info.efi_loader_signature = 0;
    EXPECT_EQ(efi_lookup_vendor_table(m.bp(), TABLES, 3, GUID_A), 0u);
}

}  // namespace
