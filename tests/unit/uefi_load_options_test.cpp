// The loaded image's UTF-16 load options as the UTF-8 command line: bytes,
// allocation size and placement below 4 GiB.
#include "tests/unit/uefi_boot_device_support.h"

#include "uefi_stub/load_options.h"
#include "uefi_stub/text/utf16_to_utf8.h"

namespace {

struct conversion_case {
    const char* name;
    std::vector<u8> options;  // raw bytes of LoadOptions
    std::string line;         // the command line, without its NUL
    s32 size;                 // the allocation size reported
};

std::vector<u8> units(std::initializer_list<u16> us)
{
    std::vector<u8> v;
    for (u16 u : us) {
        v.push_back((u8)u);
        v.push_back((u8)(u >> 8));
    }
    return v;
}

class LoadOptionsConversion : public BootDeviceTest, public ::testing::WithParamInterface<conversion_case> {};

TEST_P(LoadOptionsConversion, GivesTheLineAndItsMeasuredSize)
{
    const conversion_case& c = GetParam();
    fake_volume_install(c.options, {});
    s32 size = -1;
    u64 line = efi_load_options_to_utf8(fw().system_table, vol().loaded_image, &size);
    ASSERT_NE(line, 0u);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(bytes_at(line, c.line.size() + 1), c.line + std::string(1, '\0'));
    ASSERT_EQ(fw().pages.count(line), 1u);
    EXPECT_EQ(fw().pages[line].pages, 1u);
    EXPECT_EQ(fw().pages[line].memory_type, (u32)EfiLoaderData);
    EXPECT_EQ(fw().pool.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadOptionsConversion,
    ::testing::Values(
        conversion_case{"absent", {}, "", 1},
        conversion_case{"one_byte", {'a'}, "", 1},
        conversion_case{"starts_with_nul", units({0, 'a'}), "", 1},
        conversion_case{"starts_with_line_feed", units({'\n', 'a'}), "", 1},
        conversion_case{"ascii_to_nul", units({'r', 'o', ' ', 'q', 'u', 'i', 'e', 't', 0, 'x'}), "ro quiet", 9},
        conversion_case{"ascii_to_the_end", units({'r', 'o'}), "ro", 3},
        // 7 bytes: three units; the odd byte is not looked at.
        conversion_case{"odd_byte_count", {'a', 0, 'b', 0, 'c', 0, 'd'}, "abc", 4},
        conversion_case{"line_feed_stops", units({'a', '\n', 'b'}), "a", 2},
        conversion_case{"two_byte", units({0xe9}), "\xc3\xa9", 3},
        conversion_case{"two_byte_top", units({0x7ff, 0x80}), "\xdf\xbf\xc2\x80", 5},
        conversion_case{"three_byte", units({0x20ac}), "\xe2\x82\xac", 4},
        conversion_case{"three_byte_top", units({0xffff, 0x800}), "\xef\xbf\xbf\xe0\xa0\x80", 7},
        // A pair measures 6 and is written in 4.
        conversion_case{"surrogate_pair", units({0xd83d, 0xde00}), "\xf0\x9f\x98\x80", 7},
        conversion_case{"highest_pair", units({0xdbff, 0xdfff, 'x'}), "\xf4\x8f\xbf\xbfx", 8},
        conversion_case{"lone_low", units({0xdc00}), "\xef\xbf\xbd", 4},
        conversion_case{"high_at_the_end", units({'a', 0xd800}), "a\xef\xbf\xbd", 5},
        conversion_case{"high_then_letter", units({0xd800, 'a'}), "\xef\xbf\xbd" "a", 5},
        conversion_case{"high_then_high_then_low", units({0xd800, 0xd83d, 0xde00}),
                        "\xef\xbf\xbd\xf0\x9f\x98\x80", 10},
        // The partner behind the NUL is not among the units taken.
        conversion_case{"pair_cut_by_nul", units({0xd83d, 0, 0xde00}), "\xef\xbf\xbd", 4},
        conversion_case{"low_then_high", units({0xde00, 0xd83d}), "\xef\xbf\xbd\xef\xbf\xbd", 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BootDeviceTest, LoadOptionsLineLiesBelow4GiBOrNowhere)
{
    // Only memory above 4 GiB is free besides a region too small.
    fw().memory.clear();
    fake_firmware_add_ram(HIGH_RAM, 16);
    install(u"ro quiet");
    s32 size = -7;
    EXPECT_EQ(efi_load_options_to_utf8(fw().system_table, vol().loaded_image, &size), 0u);
    EXPECT_EQ(size, -7) << "size untouched on failure";
    EXPECT_EQ(fake_firmware_outstanding(), 0u);

    fake_firmware_add_ram(0xfff00000, 256);  // the last MiB below 4 GiB
    u64 line = efi_load_options_to_utf8(fw().system_table, vol().loaded_image, &size);
    EXPECT_EQ(line, 0xffffe000u) << "the highest page ending below the limit";
    EXPECT_EQ(size, 9);
}

TEST_F(BootDeviceTest, LoadOptionsLongLineIsAsLongAsTheOptions)
{
    std::u16string text(5000, u'\u20ac');
    install(text);
    s32 size = 0;
    u64 line = efi_load_options_to_utf8(fw().system_table, vol().loaded_image, &size);
    ASSERT_NE(line, 0u);
    EXPECT_EQ(size, 15001);
    std::string want;
    for (int i = 0; i < 5000; i++)
        want += "\xe2\x82\xac";
    EXPECT_EQ(bytes_at(line, want.size() + 1), want + std::string(1, '\0'));
    EXPECT_EQ(fw().pages[line].pages, 4u);
}

TEST(Utf16Measure, StopsAtTheNulWhateverSizeIsClaimed)
{
    // The largest count a 32-bit size can give, over a text of one unit and
    // its NUL: nothing behind the NUL is read or counted.
    std::vector<u8> text = units({0xffff, 0});
    utf16_measure_result m = utf16_measure(text.data(), 0x7fffffffu);
    EXPECT_EQ(m.taken, 1u);
    EXPECT_EQ(m.size, 4u);
}

}  // namespace
