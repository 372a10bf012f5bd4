// Page ownership under SEV-SNP against the fake RMP and hypervisor, and the
// C-bit check of new page tables.
#include "tests/unit/sev_guest.h"

namespace {

constexpr u64 PAGE = 0x7654000;

class SnpPages : public SevGuest {
protected:
    void SetUp() override
    {
        SevGuest::SetUp();
        sev_status = SEV_STATUS_ALL_LEVELS;
        fake_hw_state().sev.snp = true;
    }
};

TEST_F(SnpPages, SharingRescindsFirstAndPrivatisingValidatesLast)
{
    snp_page_make_shared(PAGE);
    snp_page_make_private(PAGE);
    const auto& hv = fake_hw_state().sev;
    EXPECT_EQ(hv.pvalidates, (std::vector<std::pair<u64, bool>>{{PAGE, false}, {PAGE, true}}));
    EXPECT_EQ(hv.msr_requests, (std::vector<u64>{(2ull << 52) | PAGE | 0x014, (1ull << 52) | PAGE | 0x014}));
    EXPECT_TRUE(hv.violations.empty());
    EXPECT_TRUE(fake_rmp_entry(PAGE).validated);
}

TEST_F(SnpPages, NotSnpChangesNothing)
{
    sev_status = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
    snp_page_make_shared(PAGE);
    snp_page_make_private(PAGE);
    EXPECT_EQ(fake_hw_state().sev.vmgexits, 0u);
    EXPECT_TRUE(fake_hw_state().sev.pvalidates.empty());
}

TEST_F(SnpPages, RefusedChangesAndFailedValidationsTerminate)
{
    struct refusal {
        const char* name;
        u64 psc_answer;  // 0: the model's own
        bool already_shared;
        bool make_private;
        termination expected;
    };
    const refusal cases[] = {
        {"psc_error_code", (1ull << 32) | 0x015, false, false, terminated(1, 1)},
        {"psc_wrong_code", 0x014, false, false, terminated(1, 1)},
        {"share_an_already_rescinded_page", 0, true, false, terminated(1, 2)},
        // The hypervisor claims the change but leaves the page private and
        // validated: validating again changes nothing and is refused.
        {"private_page_validated_twice", 0x015, false, true, terminated(1, 2)},
    };
    for (const auto& c : cases) {
        fake_hw_state().sev = {};
        fake_hw_state().sev.snp = true;
        if (c.already_shared)
            fake_rmp_entry(PAGE).validated = false;
        u64 answer = c.psc_answer;
        fake_hw_state().sev.msr_answer = [answer](u64 request, u64* r) {
            if ((request & 0xfff) != 0x014 || !answer)
                return false;
            *r = answer;
            return true;
        };
        EXPECT_TRUE(fake_hw_runs_to_halt([&] {
            if (c.make_private)
                snp_page_make_private(PAGE);
            else
                snp_page_make_shared(PAGE);
        })) << c.name;
        EXPECT_EQ(last_termination(), c.expected) << c.name;
    }
}

class CbitCheck : public SevGuest {};

TEST_F(CbitCheck, WithoutEncryptionNothingIsAsked)
{
    sev_status = SEV_STATUS_SEV;
    EXPECT_EQ(cbit_mapping_check(0x1000), 0x1000u);
    encryption_mask = 1ull << 51;
    sev_status = 0;
    EXPECT_EQ(cbit_mapping_check(0x1000), 0x1000u);
    EXPECT_TRUE(fake_hw_state().tables_read_through.empty());
    EXPECT_EQ(fake_hw_state().rdrand_next, 0u) << "RDRAND never executed";
}

TEST_F(CbitCheck, TablesThatShowTheWordDifferentlyStopTheMachineWithoutAStack)
{
    encryption_mask = 1ull << 51;
    sev_status = SEV_STATUS_SEV;
    fake_hw_state().cr4 = 0xb0;  // PGE among others
    fake_hw_state().rdrand_values = {0x0123456789abcdefull};
    u64 cr4_during = 0;
    fake_hw_state().read_through_tables = [&](u64, u64, u64 current) {
        cr4_during = fake_hw_state().cr4;
        return current;
    };
    EXPECT_EQ(cbit_mapping_check(0x5000), 0x5000u);
    EXPECT_EQ(cr4_during, 0x30u) << "global pages off while the other tables are in";
    EXPECT_EQ(fake_hw_state().cr4, 0xb0u);
    EXPECT_EQ(fake_hw_state().tables_read_through, (std::vector<u64>{0x5000}));

    // Tables mapping the data without the encryption bit read ciphertext.
    fake_hw_state().rdrand_values = {42};
    fake_hw_state().rdrand_next = 0;
    fake_hw_state().read_through_tables = [](u64, u64, u64 current) { return ~current; };
    EXPECT_TRUE(fake_hw_runs_to_halt([] { cbit_mapping_check(0x5000); }));
    EXPECT_TRUE(fake_hw_state().halted_without_stack);
    EXPECT_EQ(fake_hw_state().sev.vmgexits, 0u) << "no termination request, no message";
    EXPECT_EQ(console.text(), "");
}

}  // namespace
