// The boot_params a start through the PE entry point builds: what it holds
// afterwards, where it lies, and that every way out gives back what was
// taken before the firmware's Exit.
#include "tests/unit/uefi_boot_device_support.h"

#include <algorithm>
#include <cstring>

#include "records/boot_params.h"
#include "uefi_stub/boot_params_build.h"
#include "uefi_stub/initrd.h"

namespace {

// Written into the image header; the initrd tests check that the loaded files end at or below it.
constexpr u32 INITRD_ADDR_MAX = 0x7fffffff;

// The first kilobyte of an image: noise everywhere, the setup header's
// fields where the tests look.
std::vector<u8> image_bytes(u16 xloadflags = XLOADFLAG_ENTRY_64 | XLOADFLAG_ABOVE_4G)
{
    // 0x400 bytes: the first sector and the second sector, which the build copies from.
    std::vector<u8> img(0x400);
    for (size_t i = 0; i < img.size(); i++)
        img[i] = (u8)(0x5a ^ i ^ (i >> 8));
    // The setup header starts at offset 0x1f1 of the image.
    auto* hdr = reinterpret_cast<setup_header*>(img.data() + 0x1f1);
    hdr->initrd_addr_max = INITRD_ADDR_MAX;
    hdr->xloadflags = xloadflags;
    return img;
}

class BootParamsBuild : public BootDeviceTest {
protected:
    // Runs build_boot_params; true when it came back, false when it left
    // through Exit.
    bool build()
    {
        // fake_hw_runs_to_halt reports whether the call stopped the machine; only a build that
        // returns gives an address worth mapping.
        bool halted = fake_hw_runs_to_halt([&] { bp_addr = build_boot_params(&firmware_config_64); });
        if (!halted)
            bp = static_cast<boot_params*>(hw_phys_ptr_rw(bp_addr, BOOT_PARAMS_ALLOC_SIZE));
        // A halt must come through the firmware's Exit and through nothing else.
        EXPECT_EQ(halted, fw().exit_called);
        return !halted;
    }
    u64 bp_addr = 0;
    boot_params* bp = nullptr;
};

TEST_F(BootParamsBuild, HoldsTheImageHeaderTheFieldsItSetsAndZeroElsewhere)
{
    // Free memory from 0: the block still lands at 4096.
    fake_firmware_add_ram(0, 16);
    // fake_firmware_add_ram appends; rotating moves that region at 0 to the front of the map.
    std::rotate(fw().memory.begin(), fw().memory.end() - 1, fw().memory.end());
    std::vector<u8> img = image_bytes();
    install(u"root=/dev/vda \u00e9", img);
    // Zeroed so that the checks below show the build fills these fields from the firmware.
    firmware_config_64.boot_services = firmware_config_64.runtime_services = firmware_config_64.con_out = 0;
    ASSERT_TRUE(build());
    EXPECT_EQ(bp_addr, 0x1000u);
    EXPECT_EQ(fw().pages[bp_addr].pages, 4u);
    EXPECT_EQ(fw().pages[bp_addr].memory_type, (u32)EfiLoaderData);
    EXPECT_EQ(stub_firmware_config, &firmware_config_64);
    EXPECT_EQ(firmware_config_64.boot_services, fw().boot_services);
    EXPECT_EQ(firmware_config_64.runtime_services, fw().runtime_services);
    EXPECT_EQ(firmware_config_64.con_out, fw().con_out);

    // What the block must hold: zeros, the image's second sector, then the
    // fields set over it.
    std::vector<u8> want(BOOT_PARAMS_ALLOC_SIZE, 0);
    // Only the image's second sector is copied; the first 0x200 bytes stay zero except where
    // fields are set.
    std::memcpy(want.data() + 0x200, img.data() + 0x200, 0x200);
    auto* w = reinterpret_cast<boot_params*>(want.data());
    w->hdr.root_flags = 1;
    w->hdr.vid_mode = 0xffff;
    w->hdr.boot_flag = 0xaa55;
    w->hdr.type_of_loader = 0x21;
    // Copied from the result because the command line's address is the allocator's choice; its
    // contents are checked below.
    w->hdr.cmd_line_ptr = bp->hdr.cmd_line_ptr;
    w->hdr.ramdisk_image = 0;
    w->hdr.ramdisk_size = 0;
    w->hdr.setup_data = 0;
    EXPECT_EQ(std::memcmp(bp, want.data(), BOOT_PARAMS_ALLOC_SIZE), 0);
    EXPECT_EQ(bp->hdr.setup_sects, 0);
    EXPECT_EQ(bp->hdr.initrd_addr_max, INITRD_ADDR_MAX);

    u64 line = boot_params_cmd_line_ptr(bp);
    // 17 bytes: 14 ASCII characters, é as UTF-8 0xc3 0xa9, and the terminating zero.
    EXPECT_EQ(bytes_at(line, 17), std::string("root=/dev/vda \xc3\xa9", 17));
    EXPECT_EQ(bp->ext_cmd_line_ptr, 0u);
    EXPECT_EQ(fake_firmware_outstanding(), 2u) << "the block and the command line, nothing else";
    EXPECT_EQ(fake_firmware_console_text(), "");
}

TEST_F(BootParamsBuild, InitrdFilesAndTheOptionsTheyDependOn)
{
    // efi=nochunk makes each file be read whole, so read_sizes holds one read per file.
    install(u"efi=nochunk initrd=\\boot\\a initrd=b", image_bytes());
    std::vector<u8> a = pattern(3 * MiB, 1), b = pattern(17, 2);
    fake_volume_add_file(u"boot\\a", a);
    fake_volume_add_file(u"b", b);
    ASSERT_TRUE(build());
    u64 initrd = boot_params_ramdisk_image(bp);
    EXPECT_EQ(boot_params_ramdisk_size(bp), 3 * MiB + 17);
    // initrd + 3 MiB + 16 is the last byte of the 3 MiB + 17 loaded bytes.
    EXPECT_LE(initrd + 3 * MiB + 16, INITRD_ADDR_MAX);
    EXPECT_TRUE(bytes_at(initrd, 3 * MiB) == std::string(a.begin(), a.end()));
    EXPECT_EQ(bytes_at(initrd + 3 * MiB, 17), std::string(b.begin(), b.end()));
    EXPECT_EQ(vol().read_sizes, (std::vector<u64>{3 * MiB, 17})) << "the scan ran before the loading";
}

TEST_F(BootParamsBuild, FilesThatDoNotFitBelowTheLimitGoAbove4GiB)
{
    // Below 4 GiB only room for the block and the command line.
    fw().memory.clear();
    // 8 low pages leave room for the 4-page block and the command line but not for a 20000-byte
    // file; 2048 pages is 8 MiB at 4 GiB.
    fake_firmware_add_ram(LOW_RAM, 8);
    fake_firmware_add_ram(HIGH_RAM, 2048);
    install(u"initrd=a", image_bytes());
    std::vector<u8> a = pattern(20000, 7);
    fake_volume_add_file(u"a", a);
    ASSERT_TRUE(build());
    EXPECT_EQ(fake_firmware_console_text(),
              "EFI stub: ERROR: Failed to alloc highmem for files\r\nTrying to load files to higher address\r\n");
    // These are the upper 32 bits of the initrd address: 1 places it at 4 GiB or above, while
    // 20000 fits in the low size field alone.
    EXPECT_EQ(bp->ext_ramdisk_image, 1u);
    EXPECT_EQ(bp->ext_ramdisk_size, 0u);
    EXPECT_EQ(bp->hdr.ramdisk_size, 20000u);
    EXPECT_EQ(bytes_at(boot_params_ramdisk_image(bp), 20000), std::string(a.begin(), a.end()));
}

// Every way out: what is printed, the status Exit gets, and that nothing
// of this start stays allocated or open.
struct exit_case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
    efi_status_t status;
};

// Gives gtest the row's name in place of a byte dump of a struct that holds a std::function.
void PrintTo(const exit_case& c, std::ostream* os) { *os << c.name; }

class BootParamsExits : public BootParamsBuild, public ::testing::WithParamInterface<exit_case> {};

TEST_P(BootParamsExits, GiveEverythingBackBeforeExit)
{
    const exit_case& c = GetParam();
    install(u"initrd=a", image_bytes());
    fake_volume_add_file(u"a", pattern(5000, 7));
    // The row's change is made after install, so it can break or remove what install set up.
    c.arrange();
    EXPECT_FALSE(build());
    EXPECT_EQ(fw().exit_status, c.status);
    EXPECT_EQ(fake_firmware_console_text(), c.message);
    EXPECT_EQ(fake_firmware_outstanding(), 0u);
}

using S = fake_efi_service;

// The system_table_signature row writes 'X' over the first byte of the system table. The
// initrd_both_attempts row removes every file, so the open fails below 4 GiB and again above it.
INSTANTIATE_TEST_SUITE_P(
    Table, BootParamsExits,
    ::testing::Values(
        exit_case{"system_table_signature", [] { std::memset(fake_firmware_mem(fw().system_table, 1), 'X', 1); }, "",
                  EFI_INVALID_PARAMETER},
        exit_case{"loaded_image_protocol", [] { fake_firmware_fail(S::HandleProtocol, 1, EFI_UNSUPPORTED); },
                  "Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n", EFI_UNSUPPORTED},
        exit_case{"low_memory", [] { fw().memory.clear(); }, "Failed to allocate lowmem for boot params\r\n",
                  EFI_NOT_FOUND},
        // Room for the block and nothing more.
        exit_case{"command_line", [] { fw().memory.clear(); fake_firmware_add_ram(LOW_RAM, 4); }, "",
                  EFI_INVALID_PARAMETER},
        exit_case{"initrd_both_attempts", [] { vol().files.clear(); },
                  "Failed to open file: a\r\nTrying to load files to higher address\r\nFailed to open file: a\r\n",
                  EFI_NOT_FOUND}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BootParamsBuild, NoRetryWhenTheImageCannotTakeFilesAbove4GiB)
{
    // Without XLOADFLAG_ABOVE_4G the failed open is reported once, with no second attempt above 4
    // GiB.
    install(u"initrd=missing", image_bytes(XLOADFLAG_ENTRY_64));
    EXPECT_FALSE(build());
    EXPECT_EQ(fw().exit_status, EFI_NOT_FOUND);
    EXPECT_EQ(fake_firmware_console_text(), "Failed to open file: missing\r\n");
    EXPECT_EQ(fake_firmware_outstanding(), 0u);
}

}  // namespace
