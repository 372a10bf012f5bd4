// The guest set-up run as the processor runs it in an SEV-ES or SNP guest:
// every CPUID raises #VC and goes through the early gate to its handler,
// which answers over the MSR protocol until the firmware's table is
// installed and from the table afterwards.
#include "tests/unit/sev_guest.h"
#include "tests/unit/vc_processor.h"

namespace {

struct low_firmware {
    static constexpr u64 BLOB = 0x10000, TABLE = 0x20000, RECORD = 0x30000;
    cc_blob_sev_info blob = {CC_BLOB_MAGIC, 2, 0, 0, 0, 0, TABLE, 4096, 0};
    alignas(64) u8 table_mem[4096] = {};
    cc_setup_data record = {0, SETUP_DATA_CC_BLOB, 4, (u32)BLOB};
    snp_cpuid_table* table() { return reinterpret_cast<snp_cpuid_table*>(table_mem); }
    low_firmware()
    {
        auto& w = fake_hw_state().phys_windows;
        w.push_back({BLOB, (u8*)&blob, sizeof blob});
        w.push_back({TABLE, table_mem, sizeof table_mem});
        w.push_back({RECORD, (u8*)&record, sizeof record});
    }
    void add(u32 fn, cpuid_regs r) { table()->fn[table()->count++] = {fn, 0, 0, 0, r.eax, r.ebx, r.ecx, r.edx, 0}; }
};

// The 64-bit entry's state when it calls the set-up: the early IDT loaded,
// every CPUID a #VC through it.  (The set-up's stop messages go to a serial
// console the tests keep up, which the image has only after relocation.)
class SevGuestRun : public SevGuest {
protected:
    void SetUp() override
    {
        SevGuest::SetUp();
        std::memset(boot_idt_table, 0, sizeof boot_idt_table);
        idt_load_early();
        vc.attach_cpuid();
    }
    // A blob announced to the loader's boot_params, its table answering the
    // SEV probe with `sev_leaf_eax` and the encryption bit at 51.
    void announce_table(u32 sev_leaf_eax)
    {
        fw.add(0x80000000, {0x8000001f, 0, 0, 0});
        fw.add(0x8000001f, {sev_leaf_eax, 51, 0, 0});
        bp.hdr.setup_data = low_firmware::RECORD;
    }

    low_firmware fw;
    boot_params bp{};
    vc_processor vc;
};

TEST_F(SevGuestRun, AnSnpGuestTakesTheEncryptionBitFromTheFirmwaresTable)
{
    // The hypervisor says bit 47; the validated table says 51.
    set_sev_processor(SEV_STATUS_ALL_LEVELS, 47);
    announce_table(0xf);

    ASSERT_FALSE(fake_hw_runs_to_halt([&] { sev_guest_setup(&bp); })) << last_termination();
    EXPECT_EQ(encryption_mask, 1ull << 51);
    EXPECT_EQ(bp.cc_blob_address, low_firmware::BLOB);
    EXPECT_EQ(ghcb_protocol_version, 2);
    // Four MSR exchanges for each of the two CPUIDs of the first probe and
    // the two of the address width the blob lookup walks the records below,
    // then negotiation and features: no CPUID after the table went in.
    const auto& requests = fake_hw_state().sev.msr_requests;
    ASSERT_EQ(requests.size(), 18u);
    for (size_t i = 0; i < 16; i++)
        EXPECT_EQ(requests[i] & 0xfff, 0x004u);
    EXPECT_EQ(requests[16], 0x002u);
    EXPECT_EQ(requests[17], 0x080u);
    EXPECT_EQ(vc.cpuid_exits, 6u);
}

TEST_F(SevGuestRun, AHypervisorHidingSevFromTheFirstProbeIsStopped)
{
    set_sev_processor(SEV_STATUS_SEV | SEV_STATUS_SEV_ES, 51, 0x8000001f, 0x1);
    EXPECT_TRUE(fake_hw_runs_to_halt([] { sev_guest_setup(nullptr); }));
    EXPECT_EQ(last_termination(), terminated(0, 0));
}

TEST_F(SevGuestRun, ABlobWithoutSnpInTheStatusStopsWithItsMessage)
{
    set_sev_processor(SEV_STATUS_SEV | SEV_STATUS_SEV_ES);
    announce_table(0xf);
    EXPECT_TRUE(fake_hw_runs_to_halt([&] { sev_guest_setup(&bp); }));
    EXPECT_NE(console.text().find("SEV-SNP supported indicated by CC blob, but not SEV status MSR."), std::string::npos)
        << console.text();
    EXPECT_EQ(last_termination(), no_termination);
}

TEST_F(SevGuestRun, ABlobWhoseTableDeniesSevStopsTheBoot)
{
    // The table installed, the second probe answered from it: without the
    // SEV bit the early handler refuses the answer before the set-up sees it.
    set_sev_processor(SEV_STATUS_ALL_LEVELS);
    announce_table(0x1);
    EXPECT_TRUE(fake_hw_runs_to_halt([&] { sev_guest_setup(&bp); }));
    EXPECT_EQ(last_termination(), terminated(0, 0));
    EXPECT_EQ(encryption_mask, 0u);
}

}  // namespace
