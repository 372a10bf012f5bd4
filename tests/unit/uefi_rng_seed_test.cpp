// The random-seed table against the fake firmware's RNG protocol, in both
// firmware widths: raw entropy first, the default algorithm only when the
// raw source is unsupported, and every failure with nothing left behind.
#include <cstring>

#include "tests/unit/uefi_config_tables.h"
#include "tests/unit/uefi_test_support.h"
#include "uefi_stub/fake/fake_rng.h"
#include "uefi_stub/handover.h"
#include "uefi_stub/rng.h"

namespace {

struct seed_case {
    const char* name;
    bool rng;                    // the protocol is there
    efi_status_t raw, fallback;  // GetRNG's answers per algorithm
    efi_status_t pool, install;  // AllocatePool, InstallConfigurationTable
    efi_status_t status;         // what the routine returns
    std::vector<std::string> asked;
};

const seed_case SEED_CASES[] = {
    {"RawEntropy", true, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, {"raw"}},
    {"DefaultWhenRawIsUnsupported", true, EFI_UNSUPPORTED, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS,
     {"raw", "default"}},
    {"NoProtocol", false, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_NOT_FOUND, {}},
    {"NoPool", true, EFI_SUCCESS, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, {}},
    {"RawFailsOtherwise", true, EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_DEVICE_ERROR,
     {"raw"}},
    {"RawNotReadyIsNoReasonToFallBack", true, EFI_ERROR_BIT | 6, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS,
     EFI_ERROR_BIT | 6, {"raw"}},
    {"BothAlgorithmsFail", true, EFI_UNSUPPORTED, EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_SUCCESS, EFI_DEVICE_ERROR,
     {"raw", "default"}},
    {"InstallFails", true, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
     {"raw"}},
};

class RngSeed : public UefiTest, public ::testing::WithParamInterface<std::tuple<seed_case, bool>> {};

TEST_P(RngSeed, InstallsOneTableOfFreshBytesOrNothing)
{
    const auto& [c, is64] = GetParam();
    uefi_test_reset(is64);
    if (c.rng)
        fake_firmware_install_rng_answering(c.raw, c.fallback);
    for (u8 i = 0; i < 64; i++)
        fw().rng_bytes.push_back((u8)(0xc0 ^ i * 7));
    if (c.pool != EFI_SUCCESS)
        fake_firmware_fail(fake_efi_service::AllocatePool, 1, c.pool);
    if (c.install != EFI_SUCCESS)
        fake_firmware_fail(fake_efi_service::InstallConfigurationTable, 1, c.install);

    EXPECT_EQ(efi_install_rng_seed(fw().system_table), c.status);
    EXPECT_EQ(fake_firmware_rng_algorithms(), c.asked);
    EXPECT_EQ(fake_firmware_console_text(), "");

    if (c.rng) {
        // Runtime-services data, so the firmware keeps it from the kernel's
        // free memory, and exactly the record's size.
        auto pools = fake_firmware_calls(fake_efi_service::AllocatePool);
        ASSERT_EQ(pools.size(), 1u);
        EXPECT_EQ(pools[0].args[0], (u64)EfiRuntimeServicesData);
        EXPECT_EQ(pools[0].args[1], 68u);
    } else {
        EXPECT_TRUE(fake_firmware_calls(fake_efi_service::AllocatePool).empty());
    }

    std::vector<u64> tables = config_tables_under(KOVRA_EFI_RANDOM_SEED_GUID);
    if (c.status != EFI_SUCCESS) {
        EXPECT_TRUE(tables.empty());
        EXPECT_EQ(fake_firmware_outstanding(), 0u);
        return;
    }
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(fw().pool.count(tables[0]), 1u);
    const u8* t = fake_firmware_mem(tables[0], 68);
    u32 size;
    std::memcpy(&size, t, 4);
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(std::vector<u8>(t + 4, t + 68), fw().rng_bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, RngSeed, ::testing::Combine(::testing::ValuesIn(SEED_CASES), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_64" : "_32");
                         });

TEST_F(UefiTest, EachSeedIsAskedAfreshAndTheGetRngOutputIsWhatTheKernelGets)
{
    // A second call installs a second, different seed under the same GUID
    // (the firmware replaces the entry); the stub never reuses bytes.
    fake_firmware_install_rng_answering(EFI_SUCCESS, EFI_SUCCESS);
    ASSERT_EQ(efi_install_rng_seed(fw().system_table), EFI_SUCCESS);
    auto first = config_tables_under(KOVRA_EFI_RANDOM_SEED_GUID);
    ASSERT_EQ(first.size(), 1u);
    std::vector<u8> a(fake_firmware_mem(first[0] + 4, 64), fake_firmware_mem(first[0] + 4, 64) + 64);
    ASSERT_EQ(efi_install_rng_seed(fw().system_table), EFI_SUCCESS);
    auto second = config_tables_under(KOVRA_EFI_RANDOM_SEED_GUID);
    ASSERT_EQ(second.size(), 1u);
    std::vector<u8> b(fake_firmware_mem(second[0] + 4, 64), fake_firmware_mem(second[0] + 4, 64) + 64);
    EXPECT_NE(a, b);
    auto gets = fake_firmware_calls(fake_efi_service::RngGetRNG);
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[1].args[2], 64u);
    EXPECT_EQ(gets[1].args[3], second[0] + 4);
}

}  // namespace
