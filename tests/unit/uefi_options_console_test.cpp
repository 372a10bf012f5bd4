// The stub's option scan and its firmware console.
#include "tests/unit/uefi_test_support.h"

#include "uefi_stub/console.h"

namespace {

// The flag values and chunk setting expected once a row's line is scanned.
struct option_case {
    const char* line;
    u32 nokaslr, quiet;
    u8 no5lvl, nosoftreserve;
    bool nochunk;
};

class OptionScan : public ::testing::TestWithParam<option_case> {
protected:
    // The flags and the chunk size are globals, so each row starts from zero and the default
    // rather than from the previous row's result.
    void SetUp() override
    {
        opt_nokaslr = opt_quiet = 0;
        opt_no5lvl = opt_nosoftreserve = 0;
        file_read_chunk_size = FILE_READ_CHUNK_DEFAULT;
    }
};

TEST_P(OptionScan, SetsTheFlagsOfTheWordsItFinds)
{
    const option_case& c = GetParam();
    EXPECT_EQ(efi_scan_options((u64)(uintptr_t)c.line), EFI_SUCCESS);
    EXPECT_EQ(nokaslr_requested(), c.nokaslr);
    EXPECT_EQ(quiet_requested(), c.quiet);
    EXPECT_EQ(opt_no5lvl, c.no5lvl);
    EXPECT_EQ(opt_nosoftreserve, c.nosoftreserve);
    EXPECT_EQ(soft_reserve_on(), c.nosoftreserve ? 0u : 1u);
    // efi=nochunk lifts the chunk size to ~0ull; otherwise it stays at the default.
    EXPECT_EQ(file_read_chunk_size, c.nochunk ? ~0ull : FILE_READ_CHUNK_DEFAULT);
}

// Worked rows: the tab before nokaslr is not taken as a separator; in efi=nochunk nosoftreserve
// the second word lies past the space that ends the efi= value, while efi=nochunknosoftreserve
// finds both inside it; xefi= still counts for nosoftreserve though xnokaslr does not count for
// nokaslr.
INSTANTIATE_TEST_SUITE_P(
    Lines, OptionScan,
    ::testing::Values(option_case{"", 0, 0, 0, 0, false},
                      option_case{"nokaslr", 1, 0, 0, 0, false},
                      option_case{"root=/dev/sda nokaslr", 1, 0, 0, 0, false},
                      // Only the first occurrence counts, and it is inside a word.
                      option_case{"xnokaslr nokaslr", 0, 0, 0, 0, false},
                      // What follows the word is not looked at.
                      option_case{"a nokaslrfoo", 1, 0, 0, 0, false},
                      option_case{"a\tnokaslr", 0, 0, 0, 0, false},
                      option_case{"quiet no5lvl", 0, 1, 1, 0, false},
                      option_case{"efi=nochunk,nosoftreserve", 0, 0, 0, 1, true},
                      option_case{"efi=nosoftreserve,nochunk", 0, 0, 0, 1, true},
                      option_case{"efi=debug,nochunk", 0, 0, 0, 0, true},
                      option_case{"efi=nochunk nosoftreserve", 0, 0, 0, 0, true},
                      option_case{"efi=nochunknosoftreserve", 0, 0, 0, 1, true},
                      option_case{"xefi=nosoftreserve quiet", 0, 1, 0, 1, false},
                      option_case{"efi= nosoftreserve", 0, 0, 0, 0, false}));

TEST(OptionScanAddress, ZeroIsAnEmptyLine)
{
    opt_nokaslr = 0;
    // A line address of zero is scanned as nothing and succeeds.
    EXPECT_EQ(efi_scan_options(0), EFI_SUCCESS);
    EXPECT_EQ(nokaslr_requested(), 0u);
    nokaslr_set(1);
    EXPECT_EQ(nokaslr_requested(), 1u);
    // The flag is cleared again so later tests start without nokaslr.
    opt_nokaslr = 0;
}

// ---- console -----------------------------------------------------------------------

class FirmwareConsole : public UefiTest, public ::testing::WithParamInterface<bool> {};

// The parameter picks 64- or 32-bit firmware; in both, each character is its own OutputString call
// and a line feed is preceded by a carriage return.
TEST_P(FirmwareConsole, OneCharacterPerCallWithCarriageReturns)
{
    uefi_test_reset(GetParam());
    efi_print_ascii(fw().system_table, "a\nb");
    EXPECT_EQ(fw().output_strings, (std::vector<std::u16string>{u"a", u"\r", u"\n", u"b"}));
    efi_print_ascii(fw().system_table, "");
    // The empty string adds no call.
    EXPECT_EQ(fw().output_strings.size(), 4u);
    // 0x80 read as a signed char is -128, which widens to 0xff80 in 16 bits; 0xe9 likewise becomes
    // 0xffe9.
    efi_print_ascii(fw().system_table, "\x80\xe9");
    EXPECT_EQ(fw().output_strings[4], std::u16string(1, (char16_t)0xff80)) << "widened as a signed byte";
    EXPECT_EQ(fw().output_strings[5], std::u16string(1, (char16_t)0xffe9));
}

INSTANTIATE_TEST_SUITE_P(Widths, FirmwareConsole, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "firmware64" : "firmware32"); });

TEST_F(UefiTest, DecompressionErrorsAreReportedOnTheFirmwareConsole)
{
    decompress_error_report("read error");
    // Only the firmware console gets the report, ended by CR LF; the serial output stays empty.
    EXPECT_EQ(fake_firmware_console_text(), "Decompression failed: read error\r\n");
    EXPECT_EQ(serial_text(), "");
}

TEST_F(UefiTest, OutputStringStatusComesBack)
{
    // Only the first OutputString fails; its status comes back unchanged, and just the second
    // call's text reaches the console.
    fake_firmware_fail(fake_efi_service::OutputString, 1, EFI_DEVICE_ERROR);
    const char16_t text[] = u"x";
    EXPECT_EQ(efi_output_string(fw().system_table, (u64)(uintptr_t)text), EFI_DEVICE_ERROR);
    EXPECT_EQ(efi_output_string(fw().system_table, (u64)(uintptr_t)text), EFI_SUCCESS);
    EXPECT_EQ(fake_firmware_console_text(), "x");
}

}  // namespace
