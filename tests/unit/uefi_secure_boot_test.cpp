// The Secure Boot state from the fake firmware's variables, in both
// firmware widths: the answer, what is printed, and which variables were
// read (each at most once, never more than the answer needs).
#include "placement/firmware_info.h"
#include "tests/unit/uefi_test_support.h"
#include "uefi_stub/fake/fake_variables.h"
#include "uefi_stub/handover.h"

namespace {

// SecureBoot and SetupMode are looked up under GLOBAL and MokSBState under SHIM. A variable with
// the right name under another GUID must not count.
constexpr efi_guid_t GLOBAL = efi_guid(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c);
constexpr efi_guid_t SHIM = efi_guid(0x605dab50, 0xe046, 0x4300, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23);
// Access-attribute flags for the fake's variables. Only the shim's state varies them.
constexpr u32 BS = FAKE_VARIABLE_BOOTSERVICE_ACCESS, RT = FAKE_VARIABLE_RUNTIME_ACCESS;

const char ENABLED[] = "EFI stub: UEFI Secure Boot is enabled.\r\n";
const char UNKNOWN[] = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";
const std::vector<std::u16string> SB_ONLY = {u"SecureBoot"};
const std::vector<std::u16string> SB_SM = {u"SecureBoot", u"SetupMode"};
const std::vector<std::u16string> ALL = {u"SecureBoot", u"SetupMode", u"MokSBState"};

// sb and sm always carry both access attributes. mok takes the attributes, because whether its
// runtime flag is set changes the outcome.
fake_variable sb(std::vector<u8> v, const efi_guid_t& vendor = GLOBAL) { return {u"SecureBoot", vendor, BS | RT, v}; }
fake_variable sm(std::vector<u8> v) { return {u"SetupMode", GLOBAL, BS | RT, v}; }
fake_variable mok(std::vector<u8> v, u32 attributes) { return {u"MokSBState", SHIM, attributes, v}; }

// mode is the expected return value, printed is the expected console text, and reads is the
// expected list of variable names in the order they are read. secure_boot_read_fails, when
// nonzero, is injected into the first GetVariable, which is the SecureBoot read.
struct state_case {
    const char* name;
    std::vector<fake_variable> variables;
    bool quiet;
    efi_status_t secure_boot_read_fails;  // a failure other than "not found"
    int mode;
    const char* printed;
    std::vector<std::u16string> reads;
};

// Reading stops as soon as the answer is fixed. A missing or bad SecureBoot stops after it.
// Otherwise SetupMode is read, and MokSBState is read only when neither of them turns Secure Boot
// off. A one-byte MokSBState of 1 without the runtime flag is the only shim state that disables
// it.
const state_case STATE_CASES[] = {
    {"NoSecureBootVariable", {}, false, 0, efi_secureboot_mode_disabled, "", SB_ONLY},
    {"SecureBootUnderAnotherVendorIsNotIt", {sb({1}, SHIM), sm({0})}, false, 0, efi_secureboot_mode_disabled, "",
     SB_ONLY},
    {"SecureBootUnreadable", {sb({1}), sm({0})}, false, EFI_DEVICE_ERROR, efi_secureboot_mode_unknown, UNKNOWN,
     SB_ONLY},
    {"SecureBootLongerThanAByte", {sb({1, 0}), sm({0})}, false, 0, efi_secureboot_mode_unknown, UNKNOWN, SB_ONLY},
    {"SetupModeMissing", {sb({1})}, false, 0, efi_secureboot_mode_unknown, UNKNOWN, SB_SM},
    {"SetupModeMissingEvenWhenQuiet", {sb({1})}, true, 0, efi_secureboot_mode_unknown, UNKNOWN, SB_SM},
    {"SetupModeLongerThanAByte", {sb({1}), sm({0, 0})}, false, 0, efi_secureboot_mode_unknown, UNKNOWN, SB_SM},
    {"Enabled", {sb({1}), sm({0})}, false, 0, efi_secureboot_mode_enabled, ENABLED, ALL},
    {"EnabledAndQuiet", {sb({1}), sm({0})}, true, 0, efi_secureboot_mode_enabled, "", ALL},
    {"SecureBootOff", {sb({0}), sm({0})}, false, 0, efi_secureboot_mode_disabled, "", SB_SM},
    {"SetupMode", {sb({1}), sm({1})}, false, 0, efi_secureboot_mode_disabled, "", SB_SM},
    {"AnyOtherValuesAreEnabled", {sb({2}), sm({2})}, false, 0, efi_secureboot_mode_enabled, ENABLED, ALL},
    {"ShimValidationOff", {sb({1}), sm({0}), mok({1}, BS)}, false, 0, efi_secureboot_mode_disabled, "", ALL},
    {"ShimStateVisibleAtRunTimeDoesNotCount", {sb({1}), sm({0}), mok({1}, BS | RT)}, false, 0,
     efi_secureboot_mode_enabled, ENABLED, ALL},
    {"ShimValidationOn", {sb({1}), sm({0}), mok({0}, BS)}, false, 0, efi_secureboot_mode_enabled, ENABLED, ALL},
    {"ShimStateOfTwoBytes", {sb({1}), sm({0}), mok({1, 1}, BS)}, false, 0, efi_secureboot_mode_enabled, ENABLED,
     ALL},
};

// opt_quiet is a global, so it is reset after each test to keep quiet cases from changing what
// later tests print.
class SecureBootState : public UefiTest, public ::testing::WithParamInterface<std::tuple<state_case, bool>> {
protected:
    void TearDown() override
    {
        UefiTest::TearDown();
        opt_quiet = 0;
    }
};

TEST_P(SecureBootState, ComesFromTheVariablesReadInOrder)
{
    const auto& [c, is64] = GetParam();
    uefi_test_reset(is64);
    for (const auto& v : c.variables)
        fake_firmware_set_variable(v);
    opt_quiet = c.quiet ? 1 : 0;
    if (c.secure_boot_read_fails)
        fake_firmware_fail(fake_efi_service::GetVariable, 1, c.secure_boot_read_fails);

    EXPECT_EQ(efi_read_secure_boot_state(fw().system_table), c.mode);
    EXPECT_EQ(fake_firmware_console_text(), c.printed);
    // With an injected failure the read log is not compared, but the number of GetVariable calls
    // below still is.
    if (!c.secure_boot_read_fails) {
        EXPECT_EQ(fake_firmware_variable_reads(), c.reads);
    }

    // Every read offers a one-byte buffer; only the shim's state asks for
    // the attributes.
    auto calls = fake_firmware_calls(fake_efi_service::GetVariable);
    ASSERT_EQ(calls.size(), c.reads.size());
    for (size_t i = 0; i < calls.size(); i++)
        EXPECT_EQ(calls[i].args[2] != 0, i == 2) << "read " << i;
    EXPECT_EQ(fake_firmware_outstanding(), 0u);
}

// Every case runs on both widths, and each test's name ends in _64 or _32.
INSTANTIATE_TEST_SUITE_P(Cases, SecureBootState,
                         ::testing::Combine(::testing::ValuesIn(STATE_CASES), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_64" : "_32");
                         });

}  // namespace
