// Loading the files that "initrd=" options name from the image's own
// volume: order, names, chunking, and that every failure says what failed
// and gives everything back.
#include "tests/unit/uefi_boot_device_support.h"

#include "uefi_stub/alloc.h"
#include "uefi_stub/initrd.h"
#include "uefi_stub/load_options.h"

namespace {

constexpr u64 BELOW_2G = 0x7fffffff;

class InitrdLoading : public BootDeviceTest {
protected:
    efi_status_t load(const std::string& line, u64 max = BELOW_2G)
    {
        cmdline = line;
        addr = size = 0xbad;
        return efi_load_option_files(fw().system_table, vol().loaded_image, (u64)(uintptr_t)cmdline.c_str(), "initrd=",
                                     max, &addr, &size);
    }
    std::string cmdline;
    u64 addr = 0, size = 0;
};

TEST_F(InitrdLoading, FilesLieBackToBackInOnePageAlignedBuffer)
{
    install(u"");
    std::vector<u8> a = pattern(5000, 1), b = pattern(3, 2);
    fake_volume_add_file(u"a\\b.img", a);
    fake_volume_add_file(u"c.img", b);
    ASSERT_EQ(load("root=/dev/sda initrd=\\a\\b.img quiet initrd=//c.img"), EFI_SUCCESS);
    EXPECT_EQ(size, 5003u);
    EXPECT_EQ(addr % 4096, 0u);
    EXPECT_LE(addr + size - 1, BELOW_2G);
    EXPECT_EQ(bytes_at(addr, 5000), std::string(a.begin(), a.end()));
    EXPECT_EQ(bytes_at(addr + 5000, 3), std::string(b.begin(), b.end()));
    EXPECT_EQ(vol().opened, (std::vector<std::u16string>{u"a\\b.img", u"c.img"}));
    ASSERT_EQ(fw().pages.count(addr), 1u);
    EXPECT_EQ(fw().pages[addr].pages, 2u);
    EXPECT_EQ(fw().pool.size(), 0u) << "the file list and information buffers are given back";
    EXPECT_EQ(vol().open_volume_calls, 1u);
}

// Which names are opened for a command line; no file has a body, so
// nothing is read or allocated.
struct names_case {
    const char* name;
    const char* line;
    std::vector<std::u16string> opened;
};

class InitrdNames : public InitrdLoading, public ::testing::WithParamInterface<names_case> {};

TEST_P(InitrdNames, OpensWhatTheOptionsName)
{
    const names_case& c = GetParam();
    install(u"");
    for (const auto& n : c.opened)
        fake_volume_add_file(n, {});
    EXPECT_EQ(load(c.line), EFI_SUCCESS);
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(vol().opened, c.opened);
    EXPECT_EQ(vol().open_volume_calls, c.opened.empty() ? 0u : 1u);
    EXPECT_EQ(fake_firmware_outstanding(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, InitrdNames,
    ::testing::Values(
        names_case{"empty_line", "", {}},
        names_case{"no_option", "root=/dev/sda quiet", {}},
        names_case{"slashes_become_backslashes", "initrd=/boot/x.img", {u"boot\\x.img"}},
        // The option text is found anywhere, also inside a longer word.
        names_case{"inside_a_word", "xinitrd=f", {u"f"}},
        names_case{"name_ends_at_line_feed", "initrd=a\nb initrd=c", {u"a", u"c"}},
        names_case{"two_zero_sized", "initrd=a initrd=b", {u"a", u"b"}},
        names_case{"high_bytes_widen_as_signed", "initrd=\xe9", {u"\uffe9"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InitrdLoading, LongNameIsCutAndItsTailIsNotSearched)
{
    // The tail of the long name holds the option text once more; both the
    // counting and the opening pass step over the whole name, so exactly
    // the two files named by whole words are opened.
    std::string tail = "initrd=ghost";
    std::string long_name = std::string(300 - tail.size(), 'n') + tail;
    install(u"");
    std::u16string cut(256, u'n');
    fake_volume_add_file(cut, pattern(10, 3));
    fake_volume_add_file(u"ghost", pattern(10, 4));
    fake_volume_add_file(u"last", pattern(10, 5));
    ASSERT_EQ(load("initrd=" + long_name + " initrd=last"), EFI_SUCCESS);
    EXPECT_EQ(vol().opened, (std::vector<std::u16string>{cut, u"last"}));
    EXPECT_EQ(size, 20u);
}

// "initrd=" with no name (at the end of the load options, or before a
// space) names no file: nothing is opened for it (firmware refuses the empty
// path, as this fake does), nothing loads for it, the other files load as
// named, and everything opened is closed again.
TEST_F(InitrdLoading, EmptyNameLoadsNothingAndTheBootGoesOn)
{
    install(u"");
    std::vector<u8> a = pattern(5000, 1);
    fake_volume_add_file(u"a", a);
    struct {
        const char* line;
        std::vector<std::u16string> opened;
        u64 size;
    } cases[] = {
        {"initrd=", {}, 0},
        {"initrd=/", {}, 0},
        {"initrd=a initrd=", {u"a"}, 5000},
        {"initrd= initrd=a quiet", {u"a"}, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        vol().opened.clear();
        size_t volumes = fake_firmware_calls(fake_efi_service::HandleProtocol).size();
        ASSERT_EQ(load(c.line), EFI_SUCCESS);
        EXPECT_EQ(vol().opened, c.opened);
        // The volume is opened for a named file only.
        EXPECT_EQ(fake_firmware_calls(fake_efi_service::HandleProtocol).size() - volumes, c.opened.size());
        EXPECT_EQ(size, c.size);
        if (c.size)
            EXPECT_EQ(bytes_at(addr, size), std::string(a.begin(), a.end()));
        else
            EXPECT_EQ(addr, 0u);
        EXPECT_EQ(fake_firmware_console_text(), "");
        if (addr)
            efi_free_pages(size, addr);
        EXPECT_EQ(fake_firmware_outstanding(), 0u);
        EXPECT_TRUE(vol().open_handles.empty());
    }
}

TEST_F(InitrdLoading, ThirtyTwoBitFirmwareIsReachedAtItsOwnPositions)
{
    // The loaded image, the volume and every file member laid out for
    // 32-bit firmware: the options and files arrive the same.
    uefi_test_reset(false);
    fake_firmware_add_ram(LOW_RAM, LOW_RAM_PAGES);
    install(u"x \u00e9");
    std::vector<u8> a = pattern(5000, 1), b = pattern(3, 2);
    fake_volume_add_file(u"a", a);
    fake_volume_add_file(u"b", b);
    s32 line_size = 0;
    u64 line = efi_load_options_to_utf8(fw().system_table, vol().loaded_image, &line_size);
    EXPECT_EQ(bytes_at(line, 5), std::string("x \xc3\xa9\0", 5));
    ASSERT_EQ(load("initrd=a initrd=b"), EFI_SUCCESS);
    EXPECT_EQ(size, 5003u);
    EXPECT_EQ(bytes_at(addr, 5003), std::string(a.begin(), a.end()) + std::string(b.begin(), b.end()));
}

struct chunk_case {
    const char* name;
    bool nochunk;
    std::vector<u64> reads;
};

class InitrdChunks : public InitrdLoading, public ::testing::WithParamInterface<chunk_case> {};

TEST_P(InitrdChunks, ReadsInChunksUnlessTold)
{
    const chunk_case& c = GetParam();
    install(u"");
    std::vector<u8> big = pattern(3 * MiB, 9);
    fake_volume_add_file(u"big", big);
    if (c.nochunk)
        efi_scan_options((u64)(uintptr_t)"efi=nochunk");
    ASSERT_EQ(load("initrd=big"), EFI_SUCCESS);
    EXPECT_EQ(vol().read_sizes, c.reads);
    EXPECT_EQ(size, 3 * MiB);
    EXPECT_TRUE(bytes_at(addr, size) == std::string(big.begin(), big.end()));
}

INSTANTIATE_TEST_SUITE_P(Chunks, InitrdChunks,
                         ::testing::Values(chunk_case{"default", false, {MiB, MiB, MiB}},
                                           chunk_case{"nochunk", true, {3 * MiB}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InitrdLoading, MissingOutPointerIsRefusedBeforeAnything)
{
    install(u"");
    u64 a = 5;
    const char* line = "initrd=a";
    EXPECT_EQ(efi_load_option_files(fw().system_table, vol().loaded_image, (u64)(uintptr_t)line, "initrd=", ~0ull, &a,
                                    nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(efi_load_option_files(fw().system_table, vol().loaded_image, (u64)(uintptr_t)line, "initrd=", ~0ull,
                                    nullptr, &a),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(a, 5u);
    EXPECT_TRUE(fw().calls.empty());
}

// Every way the loading can fail: the line it prints, the status it
// returns, and nothing left allocated or open.
struct failure_case {
    const char* name;
    const char* line;
    std::function<void()> arrange;
    std::string message;
    efi_status_t status;
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class InitrdFailures : public InitrdLoading, public ::testing::WithParamInterface<failure_case> {};

TEST_P(InitrdFailures, SayWhatFailedAndGiveEverythingBack)
{
    const failure_case& c = GetParam();
    install(u"");
    fake_volume_add_file(u"a", pattern(5000, 1));
    fake_volume_add_file(u"b", pattern(3, 2));
    fake_volume_add_file(u"big", pattern(3 * MiB, 3));
    fake_volume_add_directory(u"EFI");
    c.arrange();
    EXPECT_EQ(load(c.line), c.status);
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(fake_firmware_console_text(), c.message);
    EXPECT_EQ(fake_firmware_outstanding(), 0u);
}

using S = fake_efi_service;
void nothing() {}

INSTANTIATE_TEST_SUITE_P(
    Table, InitrdFailures,
    ::testing::Values(
        failure_case{"file_list", "initrd=a", [] { fake_firmware_fail(S::AllocatePool, 1, EFI_OUT_OF_RESOURCES); },
                     "EFI stub: ERROR: Failed to alloc mem for file handle list\r\n", EFI_OUT_OF_RESOURCES},
        failure_case{"file_system_protocol", "initrd=a",
                     [] { fake_firmware_fail(S::HandleProtocol, 1, EFI_UNSUPPORTED); },
                     "Failed to handle fs_proto\r\n", EFI_UNSUPPORTED},
        failure_case{"volume", "initrd=a", [] { vol().faults.open_volume = EFI_DEVICE_ERROR; },
                     "Failed to open volume\r\n", EFI_DEVICE_ERROR},
        failure_case{"missing_first", "initrd=nope", nothing, "Failed to open file: nope\r\n", EFI_NOT_FOUND},
        failure_case{"missing_second", "initrd=a initrd=/x/nope", nothing, "Failed to open file: x\\nope\r\n",
                     EFI_NOT_FOUND},
        failure_case{"information_size", "initrd=a", [] { vol().faults.info_size_answer = EFI_DEVICE_ERROR; },
                     "Failed to get file info size\r\n", EFI_DEVICE_ERROR},
        // Success without a buffer cannot be: an error, not a boot without
        // the initrd.
        failure_case{"information_size_answered_with_success", "initrd=a initrd=b",
                     [] { vol().faults.info_size_answer = EFI_SUCCESS; }, "Failed to get file info size\r\n",
                     EFI_PROTOCOL_ERROR},
        failure_case{"information_buffer", "initrd=a",
                     [] { fake_firmware_fail(S::AllocatePool, 2, EFI_OUT_OF_RESOURCES); },
                     "Failed to alloc mem for file info\r\n", EFI_OUT_OF_RESOURCES},
        failure_case{"information", "initrd=b initrd=a", [] { vol().faults.info_answer = EFI_DEVICE_ERROR; },
                     "Failed to get initrd info\r\n", EFI_DEVICE_ERROR},
        // Asked again and again for a buffer no larger than the last.
        failure_case{"information_never_fits", "initrd=a",
                     [] { vol().faults.info_too_small = 1000; vol().faults.info_growth = 0; },
                     "Failed to get initrd info\r\n", EFI_PROTOCOL_ERROR},
        // A record that stops before the size.
        failure_case{"information_too_short", "initrd=a", [] { vol().faults.info_written = 12; },
                     "Failed to get initrd info\r\n", EFI_PROTOCOL_ERROR},
        failure_case{"directory", "initrd=b initrd=\\EFI", nothing, "Failed to open file: EFI\r\n", EFI_UNSUPPORTED},
        failure_case{"file_buffer", "initrd=a", [] { fw().memory.clear(); },
                     "EFI stub: ERROR: Failed to alloc highmem for files\r\n", EFI_NOT_FOUND},
        failure_case{"read", "initrd=a initrd=b", [] { vol().faults.read_fail_nth = 2; },
                     "EFI stub: ERROR: Failed to read file\r\n", EFI_DEVICE_ERROR},
        failure_case{"read_of_nothing_before_the_end", "initrd=big",
                     [] { vol().faults.read_fault = fake_read_fault::zero_bytes; vol().faults.read_fault_nth = 2; },
                     "EFI stub: ERROR: Failed to read file\r\n", EFI_DEVICE_ERROR},
        failure_case{"read_of_more_than_asked", "initrd=a initrd=big",
                     [] { vol().faults.read_fault = fake_read_fault::more_than_asked; vol().faults.read_fault_nth = 1; },
                     "EFI stub: ERROR: Failed to read file\r\n", EFI_PROTOCOL_ERROR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InitrdLoading, InformationThatGrowsIsAskedAgain)
{
    install(u"");
    fake_volume_add_file(u"a", pattern(100, 1));
    vol().faults.info_too_small = 2;
    vol().faults.info_growth = 40;
    ASSERT_EQ(load("initrd=a"), EFI_SUCCESS);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(fw().pool.size(), 0u);
}

TEST_F(InitrdLoading, SmallSizeAnswerStillGetsTheWholeFixedRecord)
{
    // The size question asks for 4 bytes: the buffer must still hold the
    // file size and attributes before they are read.
    install(u"");
    fake_volume_add_file(u"a", pattern(100, 1));
    vol().faults.info_size_asked = 4;
    ASSERT_EQ(load("initrd=a"), EFI_SUCCESS);
    EXPECT_EQ(size, 100u);
    // The list, then the information buffer (then the memory-map copies).
    std::vector<fake_efi_call> pools = fake_firmware_calls(fake_efi_service::AllocatePool);
    ASSERT_GE(pools.size(), 2u);
    EXPECT_GE(pools[1].args[1], sizeof(efi_file_info_head));
}

struct size_case {
    const char* name;
    u64 claimed;  // FileSize every information record claims
    const char* line;
};

class InitrdSizes : public InitrdLoading, public ::testing::WithParamInterface<size_case> {};

TEST_P(InitrdSizes, TotalThatCannotBeHeldIsRefusedBeforeAnyAllocation)
{
    const size_case& c = GetParam();
    install(u"");
    fake_volume_add_file(u"a", pattern(10, 1));
    vol().faults.info_file_size = c.claimed;
    EXPECT_EQ(load(c.line), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fake_firmware_console_text(), "EFI stub: ERROR: Failed to alloc highmem for files\r\n");
    EXPECT_TRUE(fake_firmware_calls(S::AllocatePages).empty());
    EXPECT_EQ(fake_firmware_outstanding(), 0u);
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(size, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, InitrdSizes,
    ::testing::Values(size_case{"sum_wraps", 1ull << 63, "initrd=a initrd=a"},
                      size_case{"page_rounding_wraps", ~0ull - 100, "initrd=a"},
                      size_case{"last_page_cannot_round", ~0ull - 4094, "initrd=a"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
