// sev_guest_setup against the fake hypervisor: protocol negotiation, the
// SNP platform checks and the encryption bit, each row one guest.
#include "tests/unit/sev_guest.h"

#include <string>

namespace {

struct setup_case {
    const char* name;
    u64 status;
    u16 hv_min, hv_max;
    u64 hv_features;
    unsigned vmpl;
    u32 cbit;
    termination expected;
    u16 version;    // when it goes on
    u64 mask;
};

constexpr u64 ES = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
constexpr u64 SNP = SEV_STATUS_ALL_LEVELS;

const setup_case setup_cases[] = {
    {"not_active", 0, 1, 2, 1, 0, 51, no_termination, 0, 0},
    {"sev_only_asks_nothing", SEV_STATUS_SEV, 1, 2, 1, 0, 47, no_termination, 0, 1ull << 47},
    {"es_versions_1_to_5_speaks_2", ES, 1, 5, 1, 0, 51, no_termination, 2, 0x0008000000000000ull},
    {"es_versions_3_to_5", ES, 3, 5, 1, 0, 51, terminated(0, 1), 0, 0},
    {"es_highest_0", ES, 0, 0, 1, 0, 51, terminated(0, 1), 0, 0},
    {"es_highest_1", ES, 1, 1, 1, 0, 51, no_termination, 1, 1ull << 51},
    {"snp_with_version_1", SNP, 1, 1, 1, 0, 51, terminated(0, 2), 0, 0},
    {"snp_without_snp_feature", SNP, 1, 2, 0, 0, 51, terminated(0, 2), 0, 0},
    {"snp_not_at_vmpl0", SNP, 1, 2, 1, 1, 51, terminated(1, 3), 0, 0},
    {"snp", SNP, 1, 2, 1, 0, 51, no_termination, 2, 1ull << 51},
    {"cbit_32", SNP, 1, 2, 1, 0, 32, no_termination, 2, 1ull << 32},
};

class SevGuestSetup : public SevGuest, public ::testing::WithParamInterface<setup_case> {};

TEST_P(SevGuestSetup, NegotiatesChecksAndSetsTheEncryptionBit)
{
    const setup_case& c = GetParam();
    set_sev_processor(c.status, c.cbit);
    auto& hv = fake_hw_state().sev;
    hv.min_version = c.hv_min;
    hv.max_version = c.hv_max;
    hv.features = c.hv_features;
    hv.vmpl = c.vmpl;

    boot_params bp{};
    bp.cc_blob_address = 0x1234;
    bool halted = fake_hw_runs_to_halt([&] { sev_guest_setup(&bp); });

    EXPECT_EQ(last_termination(), c.expected);
    EXPECT_EQ(halted, c.expected.happened);
    EXPECT_EQ(bp.cc_blob_address, 0u);
    EXPECT_EQ(sev_status, c.status);
    if (!halted) {
        EXPECT_EQ(ghcb_protocol_version, c.version);
        EXPECT_EQ(encryption_mask, c.mask);
    } else {
        EXPECT_EQ(encryption_mask, 0u) << "nothing encrypted after a refusal";
    }
    // Only an SEV-ES guest has a GHCB protocol to speak.
    if (!(c.status & SEV_STATUS_SEV_ES) && !c.expected.happened) {
        EXPECT_TRUE(hv.msr_requests.empty());
    }
    EXPECT_TRUE(hv.violations.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, SevGuestSetup, ::testing::ValuesIn(setup_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A C-bit position no page-table entry could carry stops every guest, each
// in the way its level allows: SEV-ES and SNP guests tell the hypervisor
// over the GHCB MSR; a plain SEV guest has no such protocol (the MSR write
// would be an ordinary intercept, VMGEXIT a VMMCALL) and halts with a
// message instead.
struct bad_cbit_case {
    const char* name;
    u64 status;
    u32 cbit;
    termination expected;  // no_termination: halted without a word to the hypervisor
};

const bad_cbit_case bad_cbit_cases[] = {
    {"sev_31", SEV_STATUS_SEV, 31, no_termination},
    {"sev_0", SEV_STATUS_SEV, 0, no_termination},
    {"sev_52", SEV_STATUS_SEV, 52, no_termination},
    {"sev_63", SEV_STATUS_SEV, 63, no_termination},
    {"es_52", ES, 52, terminated(0, 0)},
    {"es_31", ES, 31, terminated(0, 0)},
    {"snp_31", SNP, 31, terminated(0, 0)},
};

class SevGuestBadCbit : public SevGuest, public ::testing::WithParamInterface<bad_cbit_case> {};

TEST_P(SevGuestBadCbit, StopsThroughWhatTheGuestsLevelHas)
{
    const bad_cbit_case& c = GetParam();
    set_sev_processor(c.status, c.cbit);
    EXPECT_TRUE(fake_hw_runs_to_halt([] { sev_guest_setup(nullptr); }));
    EXPECT_EQ(encryption_mask, 0u);
    EXPECT_EQ(last_termination(), c.expected);
    const auto& hv = fake_hw_state().sev;
    EXPECT_TRUE(hv.violations.empty()) << hv.violations[0];
    unsigned ghcb_msr_writes = 0;
    for (const auto& w : fake_hw_state().msr_writes)
        ghcb_msr_writes += w.first == GHCB_MSR;
    if (c.status & SEV_STATUS_SEV_ES) {
        EXPECT_EQ(console.text(), "");
        return;
    }
    EXPECT_EQ(ghcb_msr_writes, 0u);
    EXPECT_EQ(hv.vmgexits, 0u);
    EXPECT_EQ(fake_hw_state().halts, 1u);
    EXPECT_NE(console.text().find("SEV: memory encryption bit position not usable"), std::string::npos)
        << console.text();
}

INSTANTIATE_TEST_SUITE_P(Table, SevGuestBadCbit, ::testing::ValuesIn(bad_cbit_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Answers to the SEV-information request that must never be taken as a
// version: each ends in the protocol-range termination.
TEST_F(SevGuest, NegotiationRefusesAnswersThatAreNotAVersionRange)
{
    const u64 answers[] = {
        (2ull << 48) | (1ull << 32) | 0x002,  // the request echoed back
        (2ull << 48) | (1ull << 32) | 0x081,  // another message's code
        0x001,                                // no highest version
        (5ull << 48) | (3ull << 32) | 0x001,  // lowest above 2
    };
    for (u64 a : answers) {
        fake_hw_reset();
        reset_sev_globals();
        set_sev_processor(SEV_STATUS_SEV | SEV_STATUS_SEV_ES);
        fake_hw_state().sev.msr_answer = [a](u64 request, u64* response) {
            if ((request & 0xfff) != 0x002)
                return false;
            *response = a;
            return true;
        };
        EXPECT_TRUE(fake_hw_runs_to_halt([] { sev_guest_setup(nullptr); })) << std::hex << a;
        EXPECT_EQ(last_termination(), terminated(0, 1)) << std::hex << a;
        EXPECT_EQ(ghcb_protocol_version, 0);
    }
}

TEST_F(SevGuest, HighestExtendedLeafBelowTheSevLeafLeavesEverythingZero)
{
    set_sev_processor(SEV_STATUS_ALL_LEVELS, 51, 0x8000001e);
    boot_params bp{};
    bp.cc_blob_address = 0x1234;
    sev_guest_setup(&bp);
    EXPECT_EQ(bp.cc_blob_address, 0u);
    EXPECT_EQ(sev_status, 0u);
    EXPECT_EQ(encryption_mask, 0u);
    EXPECT_EQ(sev_status_read(), 0u);
    EXPECT_EQ(sev_cbit_position(), 0u);
    EXPECT_TRUE(fake_hw_state().sev.msr_requests.empty());
}

TEST_F(SevGuest, StatusWithoutEncryptionIsKeptButEncryptsNothing)
{
    set_sev_processor(0x10);
    sev_guest_setup(nullptr);
    EXPECT_EQ(sev_status, 0x10u);
    EXPECT_EQ(encryption_mask, 0u);
    EXPECT_EQ(sev_cbit_position(), 0u);
}

TEST_F(SevGuest, RmpAdjustTargetsTheGhcbPageAtVmpl1)
{
    set_sev_processor(SEV_STATUS_ALL_LEVELS);
    sev_guest_setup(nullptr);
    // One 4 KiB page, VMPL1 without any right, not a VMSA.
    EXPECT_EQ(fake_hw_state().sev.rmpadjusts,
              (std::vector<fake_rmp_insn>{{(u64)(uintptr_t)stage2_ghcb_page, RMP_PAGE_4K, 1}}));
    // Negotiation, then the feature request: nothing else before the page exists.
    EXPECT_EQ(fake_hw_state().sev.msr_requests, (std::vector<u64>{0x002, 0x080}));
}

struct unsupported_case {
    u64 status;
    u64 unsupported;
};

TEST(SnpUnsupportedStatusBits, OnlyUnderSnpAndOnlyBitsOutsideTheSupportedSet)
{
    const unsupported_case cases[] = {
        {0x7, 0},
        {0x8 | 0x7, 0x8},
        {0x8 | 0x3, 0},  // not SNP: nothing is refused
        {0x7 | (1 << 7) | (1 << 8) | (1 << 9) | (1 << 14) | (1 << 17), 0},
        {0x7 | (1 << 16) | (1ull << 63), (1 << 16) | (1ull << 63)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(snp_unsupported_status_bits(c.status), c.unsupported) << std::hex << c.status;
}

}  // namespace
