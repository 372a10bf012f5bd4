// The CC blob and the firmware's CPUID table: where the blob is found, what
// an installable table is, and CPUID answers from the copy with their
// fill-ins from the hypervisor and the XSAVE sizes.
#include "tests/unit/sev_guest.h"

#include <vector>

#include "placement/firmware_info.h"
#include "records/setup_data_walk.h"

namespace {

// Firmware memory holding a blob and its table.
struct firmware_blob {
    // Two aligned pages of room for the table. The blob declares only 4096 bytes of it, the length
    // InstallsOnlyAUsableTable tests against.
    alignas(4096) u8 table_mem[8192] = {};
    cc_blob_sev_info blob = {};
    snp_cpuid_table* table() { return reinterpret_cast<snp_cpuid_table*>(table_mem); }
    // Host addresses stand directly as physical ones here, except where low_memory or a test adds
    // a fake physical window.
    u64 address() const { return (u64)(uintptr_t)&blob; }

    firmware_blob()
    {
        blob.magic = CC_BLOB_MAGIC;
        blob.cpuid_phys = (u64)(uintptr_t)table_mem;
        blob.cpuid_len = 4096;
    }
    // Writes at index count and then increments count. xcr0_in and xss_in default to 0; only the
    // XSAVE entries set them.
    void add(u32 fn, u32 subfn, u32 eax, u32 ebx, u32 ecx, u32 edx, u64 xcr0_in = 0, u64 xss_in = 0)
    {
        snp_cpuid_fn& e = table()->fn[table()->count++];
        e = {fn, subfn, xcr0_in, xss_in, eax, ebx, ecx, edx, 0};
    }
};

class CpuidTable : public SevGuest {
protected:
    // A failed ASSERT inside a helper returns only from the helper, so a refused table fails the
    // test while the caller carries on.
    void install()
    {
        ASSERT_FALSE(fake_hw_runs_to_halt([&] { cpuid_table_install(fw.address()); })) << last_termination();
    }
    // The registers start as 0xdead, so an answer that leaves one untouched shows up. expect is
    // the return code snp_cpuid must give.
    cpuid_leaf ask(u32 fn, u32 subfn, int expect = 0)
    {
        cpuid_leaf leaf = {fn, subfn, 0xdead, 0xdead, 0xdead, 0xdead};
        EXPECT_EQ(snp_cpuid(nullptr, nullptr, &leaf), expect) << std::hex << fn;
        return leaf;
    }
    firmware_blob fw;
};

TEST_F(CpuidTable, InstallsOnlyAUsableTable)
{
    const struct {
        const char* name;
        u32 count;
        u32 len;
        bool no_table;
        bool installs;
    } cases[] = {
        {"count_64", 64, 4096, false, true},
        {"count_1", 1, 4096, false, true},
        {"count_65", 65, 4096, false, false},
        {"count_0", 0, 4096, false, false},
        {"count_huge", 0xffffffffu, 4096, false, false},
        {"len_4095", 1, 4095, false, false},
        {"no_table_address", 1, 4096, true, false},
    };
    for (const auto& c : cases) {
        // Resets the globals and the fake hypervisor state so that the previous row's installed
        // copy and termination do not carry over.
        reset_sev_globals();
        fake_hw_state().sev = {};
        fw.table()->count = c.count;
        fw.blob.cpuid_len = c.len;
        fw.blob.cpuid_phys = c.no_table ? 0 : (u64)(uintptr_t)fw.table_mem;
        bool halted = fake_hw_runs_to_halt([&] { cpuid_table_install(fw.address()); });
        EXPECT_EQ(halted, !c.installs) << c.name;
        // Every refusal ends in termination (1, 4) and copies nothing: a count outside 1..64, a
        // table shorter than 4096 bytes, or no table address.
        EXPECT_EQ(last_termination(), c.installs ? no_termination : terminated(1, 4)) << c.name;
        EXPECT_EQ(firmware_cpuid_table.count, c.installs ? c.count : 0u) << c.name;
    }
    // A blob address of 0 is refused in the same way.
    EXPECT_TRUE(fake_hw_runs_to_halt([] { cpuid_table_install(0); }));
    EXPECT_EQ(last_termination(), terminated(1, 4));
}

TEST_F(CpuidTable, LeafLimitsComeFromTheLastEntryOfEachRange)
{
    fw.add(0x0, 0, 0xd, 0, 0, 0);
    fw.add(0x80000000, 0, 0x80000008, 0, 0, 0);
    fw.add(0x0, 5, 0x10, 0, 0, 0);  // the subleaf is not looked at; the later entry wins
    install();
    // The standard limit is the EAX of the last 0x0 entry, 0x10 rather than 0xd. With no entry in
    // the hypervisor range, that limit stays 0.
    EXPECT_EQ(table_std_leaf_max, 0x10u);
    EXPECT_EQ(table_ext_leaf_max, 0x80000008u);
    EXPECT_EQ(table_hyp_leaf_max, 0u);
}

TEST_F(CpuidTable, AnswersFromTheTableWithinItsRangesAndZeroOutside)
{
    fw.add(0x0, 0, 0x10, 1, 2, 3);
    fw.add(0x80000000, 0, 0x8000001f, 0, 0, 0);
    fw.add(0x80000001, 9, 0xaa, 0xbb, 0xcc, 0xdd);  // not indexed: any subleaf matches
    fw.add(0x4, 1, 0x41, 0, 0, 0);
    install();
    // 0x80000001 is looked up without its subleaf, so asking for subleaf 3 still finds the entry
    // recorded with 9.
    cpuid_leaf l = ask(0x80000001, 3);
    EXPECT_EQ(l.eax, 0xaau);
    EXPECT_EQ(l.edx, 0xddu);
    EXPECT_EQ(ask(0x4, 1).eax, 0x41u);
    EXPECT_EQ(ask(0x4, 2).eax, 0u) << "indexed: another subleaf is not this entry";
    // 0x40000001 falls in the hypervisor range, whose limit is 0, and 0x80000020 is above the
    // extended limit 0x8000001f. Both come back all zeros, not as the 0xdead that ask started
    // with.
    l = ask(0x40000001, 0);
    EXPECT_EQ(l.eax | l.ebx | l.ecx | l.edx, 0u) << "no hypervisor range in the table";
    l = ask(0x80000020, 0);
    EXPECT_EQ(l.eax | l.ebx | l.ecx | l.edx, 0u);
    // Every answer came from the copied table, with no GHCB MSR request.
    EXPECT_TRUE(fake_hw_state().sev.msr_requests.empty());
}

TEST_F(CpuidTable, NoTableSendsTheCallerToTheHypervisor)
{
    // With no table installed, snp_cpuid returns CPUID_EOPNOTSUPP and leaves the query to the
    // caller.
    ask(0x1, 0, CPUID_EOPNOTSUPP);
}

TEST_F(CpuidTable, ExtendedTopologyFillsInFromTheHypervisorOnlyWithinRange)
{
    fw.add(0x80000000, 0, 0x8000001e, 0, 0, 0);
    install();
    // The fake hypervisor's answer. EAX passes through whole, only the low byte of EBX and of ECX
    // is kept, and EDX comes back 0.
    fake_hw_state().cpuid.push_back({0x8000001e, 0, true, {0x12345678, 0xffffff03, 0xffffff05, 0x77}});
    cpuid_leaf l = ask(0x8000001e, 0);
    EXPECT_EQ(l.eax, 0x12345678u);
    EXPECT_EQ(l.ebx, 0x03u);
    EXPECT_EQ(l.ecx, 0x05u);
    EXPECT_EQ(l.edx, 0u);
    // Four MSR requests for one leaf, one for each register.
    EXPECT_EQ(fake_hw_state().sev.msr_requests.size(), 4u);

    reset_sev_globals();
    fake_hw_state().sev.msr_requests.clear();
    // Setting count to 0 empties the table, so the next add rewrites entry 0 with a limit of
    // 0x8000001d, just below the leaf asked for.
    fw.table()->count = 0;
    fw.add(0x80000000, 0, 0x8000001d, 0, 0, 0);
    install();
    l = ask(0x8000001e, 0);
    EXPECT_EQ(l.eax | l.ebx | l.ecx | l.edx, 0u);
    EXPECT_TRUE(fake_hw_state().sev.msr_requests.empty()) << "above the limit: no query";
}

TEST_F(CpuidTable, LeafOneTakesApicFieldsFromTheHypervisorAndMirrorsOsxsave)
{
    fw.add(0x0, 0, 0xd, 0, 0, 0);
    fw.add(0x1, 0, 0x800f12, 0x11223344, 1u << 27, 0x0);
    install();
    // From the hypervisor, EBX's top byte 0xab and EDX bit 9 are taken. EBX's low three bytes come
    // from the table.
    fake_hw_state().cpuid.push_back({0x1, 0, true, {0, 0xab000000, 0, 1u << 9}});
    cpuid_leaf l = ask(0x1, 0);
    EXPECT_EQ(l.ebx, 0xab223344u);
    EXPECT_EQ(l.edx, 1u << 9);
    EXPECT_EQ(l.ecx, 1u << 27) << "set in the table, CR4.OSXSAVE clear: stays set";
    // CR4 bit 18 is OSXSAVE. With it set and the table's ECX cleared, bit 27 still appears.
    fake_hw_state().cr4 = 1ull << 18;
    fw.table()->fn[1].ecx = 0;
    // The table was copied at install time, so the edited entry counts only after a reset and a
    // fresh install.
    reset_sev_globals();
    install();
    EXPECT_EQ(ask(0x1, 0).ecx, 1u << 27);
}

TEST_F(CpuidTable, AFailedHypervisorQueryTerminates)
{
    fw.add(0x0, 0, 0xd, 0, 0, 0);
    install();
    // Every CPUID request (code 0x004) gets 0 as its response; other requests take the fake's
    // default path.
    fake_hw_state().sev.msr_answer = [](u64 request, u64* r) {
        if ((request & 0xfff) != 0x004)
            return false;
        *r = 0;
        return true;
    };
    cpuid_leaf leaf = {0xb, 1, 0, 0, 0, 0};
    EXPECT_TRUE(fake_hw_runs_to_halt([&] { snp_cpuid(nullptr, nullptr, &leaf); }));
    // Leaf 0xb lies within the standard limit 0xd and has no entry of its own. Answering it takes
    // a hypervisor query, and the zero response ends in termination (1, 5).
    EXPECT_EQ(last_termination(), terminated(1, 5));
}

// components are extra 0xd entries appended after the base entries. ebx is checked only when
// result is 0.
struct xsave_case {
    const char* name;
    u64 xcr0;
    u32 subfn;
    std::vector<snp_cpuid_fn> components;
    int result;
    u32 ebx;
};

TEST_F(CpuidTable, XsaveSizesFromTheComponentEntries)
{
    auto comp = [](u32 n, u32 size, u32 offset) { return snp_cpuid_fn{0xd, n, 0, 0, size, offset, 0, 0, 0}; };
    // standard: XCR0 0x7 adds component 2 at offset 576 with 256 bytes, and 576 + 256 = 832.
    // compacted sums sizes onto 576 and also gets 832. standard_takes_the_furthest_end: XCR0 0xe7
    // picks components 2, 5, 6 and 7, which end at 832, 1152, 1664 and 2688, so EBX is 2688. In
    // the overflow rows, 0xffffffff + 0xffffffff and 576 + 4 * 0x7fffffff pass 2^32.
    const xsave_case cases[] = {
        {"standard", 0x7, 0, {comp(2, 256, 576)}, 0, 832},
        {"compacted", 0x7, 1, {comp(2, 256, 576)}, 0, 832},
        {"missing_component_9", 0x207, 0, {comp(2, 256, 576)}, CPUID_EINVAL, 0},
        {"first_of_two_entries_counts", 0x7, 1, {comp(2, 256, 576), comp(2, 4096, 576)}, 0, 832},
        {"standard_takes_the_furthest_end", 0xe7, 0,
         {comp(2, 256, 576), comp(5, 64, 1088), comp(6, 512, 1152), comp(7, 1024, 1664)}, 0, 2688},
        // A table claiming more than 32 bits can say gets no answer.
        {"standard_end_beyond_32_bits", 0x7, 0, {comp(2, 0xffffffffu, 0xffffffffu)}, CPUID_EINVAL, 0},
        {"compacted_sum_beyond_32_bits", 0xe7, 1,
         {comp(2, 0x7fffffffu, 0), comp(5, 0x7fffffffu, 0), comp(6, 0x7fffffffu, 0), comp(7, 0x7fffffffu, 0)},
         CPUID_EINVAL, 0},
    };
    for (const auto& c : cases) {
        reset_sev_globals();
        fw.table()->count = 0;
        fw.add(0x0, 0, 0xd, 0, 0, 0);
        // Base entry for subleaf 0 with xcr0_in 0x3: EBX is 0x240, which is 576.
        fw.add(0xd, 0, 0x7, 0x240, 0x240, 0, 0x3, 0);
        fw.add(0xd, 1, 0x2, 0x240, 0, 0, 0x1, 0);  // XSAVEC
        fw.add(0xd, 1, 0xf, 0x9999, 0, 0, 0x7, 0);  // not the base entry: never used for subleaf 1
        for (const auto& e : c.components)
            fw.table()->fn[fw.table()->count++] = e;
        install();
        // With CR4.OSXSAVE set, XCR0 is read, and each row's XCR0 picks the components.
        fake_hw_state().cr4 = 1ull << 18;
        fake_hw_state().xcr0 = c.xcr0;
        cpuid_leaf leaf = {0xd, c.subfn, 0, 0, 0, 0};
        EXPECT_EQ(snp_cpuid(nullptr, nullptr, &leaf), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(leaf.ebx, c.ebx) << c.name;
        }
    }
}

// Firmware tables and setup_data records below 4 GiB, as a loader leaves
// them: each lives in host memory behind a fake physical window.
struct low_memory {
    // Two chained records at RECORDS: the first's next points at the second, which ends the list.
    // Both are CC-blob records naming no blob until a test sets one. bad_blob carries a wrong
    // magic.
    cc_setup_data records[2] = {};
    cc_blob_sev_info bad_blob = {};
    static constexpr u64 RECORDS = 0x30000, GOOD_BLOB = 0x10000, BAD_BLOB = 0x20000;
    low_memory(firmware_blob& fw)
    {
        auto& w = fake_hw_state().phys_windows;
        w.push_back({GOOD_BLOB, (u8*)&fw.blob, sizeof fw.blob});
        w.push_back({BAD_BLOB, (u8*)&bad_blob, sizeof bad_blob});
        w.push_back({RECORDS, (u8*)records, sizeof records});
        records[0] = {RECORDS + sizeof(cc_setup_data), SETUP_DATA_CC_BLOB, 4, 0};
        records[1] = {0, SETUP_DATA_CC_BLOB, 4, 0};
        bad_blob.magic = 0x12345678;
    }
};

struct efi_with_blob {
    u8 systab[0x78] = {};
    efi_config_table_64_t entry = {};
    // Builds a 64-bit EFI system table with one configuration entry pointing at blob, and
    // announces it in boot_params under the EL64 signature. The system table's host address is
    // split into efi_systab and efi_systab_hi.
    void announce(boot_params* bp, u64 blob)
    {
        entry.guid = efi_guid(0x067b1f5f, 0xcf26, 0x44c5, 0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42);
        entry.table = blob;
        u64 nr = 1, tables = (u64)(uintptr_t)&entry;
        std::memcpy(systab + EFI64_SYSTAB_NR_TABLES, &nr, 8);
        std::memcpy(systab + EFI64_SYSTAB_TABLES, &tables, 8);
        std::memcpy(&bp->efi_info.efi_loader_signature, "EL64", 4);
        u64 st = (u64)(uintptr_t)systab;
        bp->efi_info.efi_systab = (u32)st;
        bp->efi_info.efi_systab_hi = (u32)(st >> 32);
    }
};

TEST_F(CpuidTable, TheFirmwareTableWinsOverARecordAndTheFirstRecordDecides)
{
    low_memory low(fw);
    boot_params bp{};
    bp.hdr.setup_data = low_memory::RECORDS;

    // The first type-7 record says none: the second is not read.
    low.records[1].cc_blob_address = low_memory::GOOD_BLOB;
    EXPECT_EQ(cc_blob_lookup(&bp), 0u);
    low.records[0].cc_blob_address = low_memory::GOOD_BLOB;
    low.records[1].cc_blob_address = low_memory::BAD_BLOB;
    EXPECT_EQ(cc_blob_lookup(&bp), low_memory::GOOD_BLOB);

    // Announced by the firmware too: the record (here naming a bad blob,
    // which would terminate) is never read.
    low.records[0].cc_blob_address = low_memory::BAD_BLOB;
    efi_with_blob efi;
    efi.announce(&bp, low_memory::GOOD_BLOB);
    EXPECT_EQ(cc_blob_lookup(&bp), low_memory::GOOD_BLOB);
    EXPECT_EQ(last_termination(), no_termination);

    // The firmware's entry empty: the records decide again.
    efi.entry.table = 0;
    // With the configuration entry at 0 the records are read again, and the first now names the
    // bad blob, so the result is termination (0, 2).
    EXPECT_TRUE(fake_hw_runs_to_halt([&] { cc_blob_lookup(&bp); }));
    EXPECT_EQ(last_termination(), terminated(0, 2));
}

// A list that ends before a record has decided may still hide the blob
// further on.  An SNP guest must not go on without its table (it would take
// the hypervisor's CPUID answers): it asks to be terminated.  Any other
// guest has no use for a blob and goes on without one.
TEST_F(CpuidTable, AListThatEndsBeforeARecordDecidesTerminatesAnSnpGuestOnly)
{
    constexpr u64 TiB = 1ull << 40;
    low_memory low(fw);
    // Beyond a 40-bit processor's reach, a record that would announce the
    // good blob if it were read.
    cc_setup_data far = {0, SETUP_DATA_CC_BLOB, 4, low_memory::GOOD_BLOB};
    fake_hw_state().phys_windows.push_back({TiB, (u8*)&far, sizeof far});
    // SETUP_DATA_MAX_RECORDS + 1 records, each next pointing at the one after. Only the last is a
    // CC-blob record, naming the good blob, one step beyond the walk's limit.
    std::vector<cc_setup_data> long_list(SETUP_DATA_MAX_RECORDS + 1);
    constexpr u64 LONG_LIST = 0x100000;
    fake_hw_state().phys_windows.push_back({LONG_LIST, (u8*)long_list.data(), long_list.size() * sizeof(cc_setup_data)});
    for (size_t i = 0; i < long_list.size(); i++)
        long_list[i] = {LONG_LIST + (i + 1) * sizeof(cc_setup_data), 99, 4, 0};
    long_list.back().next = 0;
    long_list.back().type = SETUP_DATA_CC_BLOB;
    long_list.back().cc_blob_address = low_memory::GOOD_BLOB;

    const struct {
        const char* name;
        cc_setup_data first;
    } cases[] = {
        {"a record beyond the address width", {TiB, 99, 4, 0}},
        {"a record that leads back to itself", {low_memory::RECORDS, 99, 4, 0}},
        {"more records than any list holds", {LONG_LIST, 99, 4, 0}},
        {"a record longer than any record", {0, 99, SETUP_DATA_MAX_LEN + 1, 0}},
    };
    const fake_cpuid_entry forty_bits[] = {{0x80000000, 0, true, {0x80000008, 0, 0, 0}},
                                           {0x80000008, 0, true, {40, 0, 0, 0}}};
    // Each case runs under an SNP status and an SEV-ES status. The 40-bit width and a fresh
    // hypervisor state are set again on every pass.
    for (u64 status : {SEV_STATUS_ALL_LEVELS, SEV_STATUS_SEV | SEV_STATUS_SEV_ES}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (status & SEV_STATUS_SNP ? ", SNP" : ", SEV-ES"));
            fake_hw_set_cpuid(forty_bits, 2);
            fake_hw_state().msrs[SEV_STATUS_MSR] = status;
            fake_hw_state().sev = {};
            low.records[0] = c.first;
            boot_params bp{};
            bp.hdr.setup_data = low_memory::RECORDS;
            // Starts as 0xdead, so a 0 in the SEV-ES branch is the lookup's own return.
            u64 blob = 0xdead;
            bool halted = fake_hw_runs_to_halt([&] { blob = cc_blob_lookup(&bp); });
            if (status & SEV_STATUS_SNP) {
                EXPECT_TRUE(halted);
                EXPECT_EQ(last_termination(), terminated(1, 4));
            } else {
                EXPECT_FALSE(halted);
                EXPECT_EQ(blob, 0u);
                EXPECT_EQ(last_termination(), no_termination);
            }
        }
    }

    // A record that decides before the list goes wrong is all it takes.
    fake_hw_state().sev = {};
    fake_hw_state().msrs[SEV_STATUS_MSR] = SEV_STATUS_ALL_LEVELS;
    // The first record already decides with the good blob, so its next, beyond the address width,
    // is never followed.
    low.records[0] = {TiB, SETUP_DATA_CC_BLOB, 4, low_memory::GOOD_BLOB};
    boot_params bp{};
    bp.hdr.setup_data = low_memory::RECORDS;
    EXPECT_EQ(cc_blob_lookup(&bp), low_memory::GOOD_BLOB);
    EXPECT_EQ(last_termination(), no_termination);
}

TEST_F(CpuidTable, SetupFindsTheBlobInstallsItsTableAndHandsItsAddressOn)
{
    low_memory low(fw);
    fw.add(0x0, 0, 0xd, 0, 0, 0);
    boot_params bp{};
    bp.hdr.setup_data = low_memory::RECORDS;
    low.records[0].cc_blob_address = low_memory::GOOD_BLOB;
    // Finds the good blob through the first record, installs its one-entry table and stores the
    // blob's address in bp.cc_blob_address.
    EXPECT_TRUE(snp_setup_from_boot_params(&bp));
    EXPECT_EQ(bp.cc_blob_address, low_memory::GOOD_BLOB);
    EXPECT_EQ(firmware_cpuid_table.count, 1u);
    // Without boot_params the set-up returns false.
    EXPECT_FALSE(snp_setup_from_boot_params(nullptr));
}

TEST_F(CpuidTable, ABlobAboveFourGibIsRefusedRatherThanHandedOnTruncated)
{
    fw.add(0x0, 0, 0xd, 0, 0, 0);
    boot_params bp{};
    efi_with_blob efi;
    // Just above 4 GiB. The window maps it to the same host blob, so only the address differs from
    // the accepted case.
    u64 high = 0x100010000ull;
    fake_hw_state().phys_windows.push_back({high, (u8*)&fw.blob, sizeof fw.blob});
    efi.announce(&bp, high);
    EXPECT_TRUE(fake_hw_runs_to_halt([&] { snp_setup_from_boot_params(&bp); }));
    EXPECT_EQ(last_termination(), terminated(0, 2));
    // cc_blob_address stays 0 and no table is copied: the high address is never cut down to 32
    // bits.
    EXPECT_EQ(bp.cc_blob_address, 0u);
    EXPECT_EQ(firmware_cpuid_table.count, 0u);
}

TEST_F(CpuidTable, ABlobWithAWrongMagicTerminates)
{
    fw.blob.magic = 0x45444d42;
    boot_params bp{};
    efi_with_blob efi;
    efi.announce(&bp, fw.address());
    EXPECT_TRUE(fake_hw_runs_to_halt([&] { cc_blob_lookup(&bp); }));
    EXPECT_EQ(last_termination(), terminated(0, 2));

    // Restoring the magic on the same announced blob makes the lookup return its address.
    fw.blob.magic = CC_BLOB_MAGIC;
    EXPECT_EQ(cc_blob_lookup(&bp), fw.address());
}

}  // namespace
