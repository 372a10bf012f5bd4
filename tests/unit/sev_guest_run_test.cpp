// The guest set-up run as the processor runs it in an SEV-ES or SNP guest:
// every CPUID raises #VC and goes through the early handler, which answers
// over the MSR protocol until the firmware's table is installed and from
// the table afterwards.
#include "tests/unit/sev_guest.h"

#include "pagetables/pt_regs.h"

namespace {

const u8 cpuid_bytes[2] = {0x0f, 0xa2};

// Routes the fake processor's CPUID through do_vc_no_ghcb, as the #VC
// entry stub would.
void cpuid_raises_vc()
{
    fake_hw_state().cpuid_vc = [](u32 leaf, u32 subleaf, cpuid_regs* out) {
        pt_regs regs{};
        regs.ax = leaf;
        regs.cx = subleaf;
        regs.ip = (u64)(uintptr_t)cpuid_bytes;
        do_vc_no_ghcb(&regs, 0x72);
        EXPECT_EQ(regs.ip, (u64)(uintptr_t)cpuid_bytes + 2);
        *out = {(u32)regs.ax, (u32)regs.bx, (u32)regs.cx, (u32)regs.dx};
    };
}

struct low_firmware {
    static constexpr u64 BLOB = 0x10000, TABLE = 0x20000, RECORD = 0x30000;
    cc_blob_sev_info blob = {CC_BLOB_SEV_HDR_MAGIC, 2, 0, 0, 0, 0, TABLE, 4096, 0};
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

TEST_F(SevGuest, AnSnpGuestTakesTheEncryptionBitFromTheFirmwaresTable)
{
    // The hypervisor says bit 47; the validated table says 51.
    set_sev_processor(SEV_STATUS_ALL_LEVELS, 47);
    low_firmware fw;
    fw.add(0x80000000, {0x8000001f, 0, 0, 0});
    fw.add(0x8000001f, {0xf, 51, 0, 0});
    cpuid_raises_vc();
    boot_params bp{};
    bp.hdr.setup_data = low_firmware::RECORD;

    ASSERT_FALSE(fake_hw_runs_to_halt([&] { sev_guest_setup(&bp); })) << last_termination();
    EXPECT_EQ(encryption_mask, 1ull << 51);
    EXPECT_EQ(bp.cc_blob_address, low_firmware::BLOB);
    EXPECT_EQ(ghcb_protocol_version, 2);
    // Four MSR exchanges for each of the two CPUIDs of the first probe, then
    // negotiation and features: no CPUID after the table went in.
    const auto& requests = fake_hw_state().sev.msr_requests;
    ASSERT_EQ(requests.size(), 10u);
    for (size_t i = 0; i < 8; i++)
        EXPECT_EQ(requests[i] & 0xfff, 0x004u);
    EXPECT_EQ(requests[8], 0x002u);
    EXPECT_EQ(requests[9], 0x080u);
}

TEST_F(SevGuest, AHypervisorHidingSevFromTheFirstProbeIsStopped)
{
    set_sev_processor(SEV_STATUS_SEV | SEV_STATUS_SEV_ES, 51, 0x8000001f, 0x1);
    cpuid_raises_vc();
    EXPECT_TRUE(fake_hw_runs_to_halt([] { sev_guest_setup(nullptr); }));
    EXPECT_EQ(last_termination(), terminated(0, 0));
}

TEST_F(SevGuest, ABlobWithoutSnpInTheStatusStopsWithItsMessage)
{
    set_sev_processor(SEV_STATUS_SEV | SEV_STATUS_SEV_ES);
    low_firmware fw;
    fw.add(0x80000000, {0x8000001f, 0, 0, 0});
    fw.add(0x8000001f, {0xf, 51, 0, 0});
    cpuid_raises_vc();
    boot_params bp{};
    bp.hdr.setup_data = low_firmware::RECORD;
    EXPECT_TRUE(fake_hw_runs_to_halt([&] { sev_guest_setup(&bp); }));
    EXPECT_NE(console.text().find("SEV-SNP supported indicated by CC blob, but not SEV status MSR."), std::string::npos)
        << console.text();
    EXPECT_EQ(last_termination(), no_termination);
}

TEST_F(SevGuest, ABlobWhoseTableDeniesSevStopsTheBoot)
{
    // The table installed, the second probe answered from it: without the
    // SEV bit the early handler refuses the answer before the set-up sees it.
    set_sev_processor(SEV_STATUS_ALL_LEVELS);
    low_firmware fw;
    fw.add(0x80000000, {0x8000001f, 0, 0, 0});
    fw.add(0x8000001f, {0x1, 51, 0, 0});
    cpuid_raises_vc();
    boot_params bp{};
    bp.hdr.setup_data = low_firmware::RECORD;
    EXPECT_TRUE(fake_hw_runs_to_halt([&] { sev_guest_setup(&bp); }));
    EXPECT_EQ(last_termination(), terminated(0, 0));
    EXPECT_EQ(encryption_mask, 0u);
}

}  // namespace
