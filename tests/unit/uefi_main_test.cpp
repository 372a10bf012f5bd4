// The stub's main sequence against the fake firmware: the hand-over, every
// failure that ends the run (with nothing left allocated), the placement
// rules, the vendor rule, and making the kernel range executable.
#include "tests/unit/uefi_test_support.h"

#include <cstring>
#include <functional>
#include <memory>

#include "confidential/sev/sev.h"
#include "decompressor/active_boot_params.h"
#include "decompressor/cpu_features.h"
#include "decompressor/unpack.h"
#include "placement/entropy.h"
#include "uefi_stub/efi_main.h"
#include "uefi_stub/enter_kernel_host.h"
#include "uefi_stub/firmware_vendor.h"
#include "uefi_stub/rng.h"
#include "uefi_stub/unprotect.h"
#include "tests/unit/uefi_config_tables.h"
#include "uefi_stub/fake/fake_rng.h"
#include "uefi_stub/fake/fake_tcg2.h"
#include "uefi_stub/fake/fake_variables.h"
#include "uefi_stub/tpm_event_log.h"

// The image's build constants and unpacker as the host build of efi_main
// sees them: a kernel of 30 MiB that unpacks from 35 MiB, so the buffer is
// 36 MiB, and an unpacker the tests script.
extern "C" __attribute__((visibility("hidden"))) const u32 payload_unpacked_size = 0x2345678;
extern "C" __attribute__((visibility("hidden"))) const u64 kernel_mem_size = 0x1e00000;

namespace {

constexpr u64 BUFFER_SIZE = 0x2400000;
constexpr u64 SLOT = 0x200000;
constexpr u64 KERNEL_ENTRY_OFFSET = 0x1234;
constexpr efi_guid_t SECURE_BOOT_VENDOR =
    efi_guid(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c);

struct unpack_call {
    u64 output, virt;
};
std::vector<unpack_call> unpack_calls;
std::function<s64(u64 output, u64 virt, unpack_error_fn error)> unpack_script;

}  // namespace

s64 unpack_kernel_image(u64 output, u64 virt_addr, unpack_error_fn error)
{
    unpack_calls.push_back({output, virt_addr});
    return unpack_script ? unpack_script(output, virt_addr, error) : (s64)KERNEL_ENTRY_OFFSET;
}

namespace {

// Memory the kernel may take: 16 MiB up to 16 MiB + 64 MiB + the buffer,
// so the slots are 16 MiB + k * 2 MiB for k = 0..32.  Below 16 MiB lies
// more conventional memory that must never be chosen.
constexpr u64 KERNEL_AREA = 0x1000000;
constexpr u64 KERNEL_AREA_SIZE = 0x4000000 + BUFFER_SIZE;
constexpr u64 LOWEST_SLOT = KERNEL_AREA;
constexpr u64 HIGHEST_SLOT = KERNEL_AREA + 0x4000000;

class EfiMain : public UefiTest {
protected:
    void SetUp() override
    {
        UefiTest::SetUp();
        fw().memory = {conventional(0x1000, 0x9f), conventional(0x100000, 0xf00),
                       conventional(KERNEL_AREA, KERNEL_AREA_SIZE / EFI_PAGE_SIZE),
                       {EfiReservedMemoryType, 0xfeffc000, 4, 0}};
        bp = std::make_unique<boot_params>();
        std::memset(bp.get(), 0, sizeof(boot_params));
        // A plain processor: no SEV, and boot entropy from the timer alone,
        // the same in every run.
        cpu_feature_record_filled = 0;
        active_boot_params = nullptr;
        nokaslr_set(0);
        unpack_calls.clear();
        unpack_script = nullptr;
        host_kernel_entry = 0;
        host_kernel_params = nullptr;
    }

    void TearDown() override
    {
        UefiTest::TearDown();
        unpack_script = nullptr;
        cpu_feature_record_filled = 0;
    }

    void run()
    {
        ASSERT_TRUE(fake_hw_runs_to_halt([&] { efi_main(stub_firmware_config, bp.get()); }));
    }

    void set_cmdline(const char* text)
    {
        u64 addr = fake_firmware_alloc_record(std::strlen(text) + 1);
        std::memcpy(fake_firmware_mem(addr, std::strlen(text) + 1), text, std::strlen(text) + 1);
        bp->hdr.cmd_line_ptr = (u32)addr;
    }

    // Makes the placement seed exactly `seed`: the firmware's bytes are
    // mixed with the boot entropy, which on this machine depends only on
    // boot_params as efi_main sees it.
    void force_seed(u64 seed)
    {
        fake_firmware_install_rng();
        active_boot_params = bp.get();
        u64 mixed = seed ^ kaslr_get_random_long();
        active_boot_params = nullptr;
        fw().rng_bytes.assign((const u8*)&mixed, (const u8*)&mixed + 8);
    }

    bool entered_kernel() const { return host_kernel_params != nullptr; }

    // The kernel buffer, when the boot got that far.
    u64 output() const { return unpack_calls.empty() ? 0 : unpack_calls.back().output; }
    u64 virt() const { return unpack_calls.empty() ? 0 : unpack_calls.back().virt; }

    std::unique_ptr<boot_params> bp;
};

TEST_F(EfiMain, HandsTheKernelItsBootParamsInBothFirmwareWidths)
{
    for (bool is64 : {true, false}) {
        SCOPED_TRACE(is64 ? "64-bit firmware" : "32-bit firmware");
        SetUp();
        if (!is64) {
            uefi_test_reset(false);
            fw().memory = {conventional(KERNEL_AREA, KERNEL_AREA_SIZE / EFI_PAGE_SIZE)};
        }
        run();

        ASSERT_TRUE(entered_kernel()) << fake_firmware_console_text();
        EXPECT_EQ(host_kernel_params, bp.get());
        EXPECT_EQ(host_kernel_entry, output() + KERNEL_ENTRY_OFFSET);
        EXPECT_TRUE(fw().boot_services_exited);
        EXPECT_FALSE(fw().exit_called);
        EXPECT_EQ(fake_firmware_console_text(), "");

        // The buffer: 2 MiB-aligned, at or above 16 MiB, the whole needed
        // size, as loader code.
        EXPECT_EQ(output() % SLOT, 0u);
        EXPECT_GE(output(), LOWEST_SLOT);
        EXPECT_LE(output(), HIGHEST_SLOT);
        ASSERT_EQ(fw().pages.count(output()), 1u);
        EXPECT_EQ(fw().pages[output()].pages, BUFFER_SIZE / EFI_PAGE_SIZE);
        EXPECT_EQ(fw().pages[output()].memory_type, (u32)EfiLoaderCode);

        EXPECT_EQ(bp->efi_info.efi_loader_signature, is64 ? LOADER_SIGNATURE_EL64 : LOADER_SIGNATURE_EL32);
        EXPECT_EQ(bp->efi_info.efi_systab, (u32)fw().system_table);
        EXPECT_GT(bp->e820_entries, 0u);
        EXPECT_TRUE(bp->hdr.loadflags & LOADFLAG_KASLR);
        EXPECT_EQ(bp->secure_boot, 2u);  // no Secure Boot on this firmware
        EXPECT_EQ(stub_firmware_config->boot_services, fw().boot_services);
        EXPECT_EQ(stub_firmware_config->con_out, fw().con_out);
        TearDown();
    }
}

TEST_F(EfiMain, ALoaderSecureBootStateStaysAndOnlyAnUnsetOneIsRead)
{
    const fake_variable enabled[] = {{u"SecureBoot", SECURE_BOOT_VENDOR, 6, {1}},
                                     {u"SetupMode", SECURE_BOOT_VENDOR, 6, {0}}};
    for (u8 preset : {0, 1, 2, 3}) {
        SCOPED_TRACE(preset);
        SetUp();
        for (const auto& v : enabled)
            fake_firmware_set_variable(v);
        bp->secure_boot = preset;
        run();
        ASSERT_TRUE(entered_kernel());
        EXPECT_EQ(bp->secure_boot, preset ? preset : 3u);
        EXPECT_EQ(fake_firmware_calls(fake_efi_service::GetVariable).empty(), preset != 0);
        EXPECT_EQ(fake_firmware_console_text(), preset ? "" : "EFI stub: UEFI Secure Boot is enabled.\r\n");
        TearDown();
    }
}

TEST_F(EfiMain, TheSeedAndTheTpmLogAreInstalledBeforeTheBootServicesEnd)
{
    fake_firmware_install_rng_answering(EFI_SUCCESS, EFI_SUCCESS);
    std::vector<u8> log = tcg_spec_id_entry({{TPM_ALG_SHA256, 32}});
    size_t last = tcg_append(log, tcg_event2(0, 1, {{TPM_ALG_SHA256, 32}}, 9));
    u64 at = fake_firmware_place(log);
    fake_tcg2_log logs[3];
    logs[2] = {EFI_SUCCESS, at, at + last};
    fake_firmware_install_tcg2(logs);
    run();
    ASSERT_TRUE(entered_kernel());

    std::vector<std::string> order;
    for (const auto& c : fw().calls) {
        if (c.service == fake_efi_service::InstallConfigurationTable) {
            const u8* guid = (const u8*)hw_phys_ptr(c.args[0], 16);
            order.push_back(std::memcmp(guid, &KOVRA_EFI_RANDOM_SEED_GUID, 16) == 0     ? "seed"
                            : std::memcmp(guid, &KOVRA_EFI_TPM_EVENTLOG_GUID, 16) == 0 ? "tpm log"
                                                                                        : "other");
        }
        if (c.service == fake_efi_service::ExitBootServices)
            order.push_back("exit");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"seed", "tpm log", "exit"}));
    EXPECT_EQ(config_tables_under(KOVRA_EFI_RANDOM_SEED_GUID).size(), 1u);
    EXPECT_EQ(config_tables_under(KOVRA_EFI_TPM_EVENTLOG_GUID).size(), 1u);
}

TEST_F(EfiMain, ALoaderScreenIsHandledAsItsStepSays)
{
    bp->screen_info.orig_video_isVGA = 0x70;
    bp->screen_info.lfb_width = 1024;
    run();
    ASSERT_TRUE(entered_kernel());
    // No graphics protocol here: the kernel finds no display description.
    EXPECT_EQ(bp->screen_info.orig_video_isVGA, 0u);
    EXPECT_EQ(bp->screen_info.lfb_width, 0u);
}

// Every way the run ends in the firmware's Exit: what it printed, the
// status, and that the stub gave back everything it took.
struct failure_case {
    const char* name;
    std::function<void()> arrange;
    const char* printed;
    efi_status_t status;
};

// A processor with 40 address bits: nothing of this machine lies at 1 TiB,
// so a read there would not find what the loader claims.
void forty_address_bits()
{
    const fake_cpuid_entry cpu[] = {{0x80000000, 0, true, {0x80000008, 0, 0, 0}},
                                    {0x80000008, 0, true, {40, 0, 0, 0}}};
    fake_hw_set_cpuid(cpu, 2);
}

TEST_F(EfiMain, EveryFailureReturnsToTheFirmwareWithItsStatusAndNothingAllocated)
{
    constexpr u64 TiB = 1ull << 40;
    const failure_case cases[] = {
        {"system-table signature", [] { std::memset(fake_firmware_mem(fw().system_table, 8), 0, 8); }, "",
         EFI_INVALID_PARAMETER},
        {"a loader's command line beyond the address width",
         [this] {
             forty_address_bits();
             bp->hdr.cmd_line_ptr = 0x11000;
             bp->ext_cmd_line_ptr = (u32)(TiB >> 32);
         },
         "command line at 0x0000010000011000 lies beyond the processor's physical address width\r\n"
         "efi_main() failed!\r\n",
         EFI_INVALID_PARAMETER},
        {"a loader's setup_data record beyond the address width",
         [this] {
             forty_address_bits();
             u64 rec = fake_firmware_alloc_record(sizeof(setup_data));
             *reinterpret_cast<setup_data*>(fake_firmware_mem(rec, sizeof(setup_data))) = setup_data{TiB, 99, 0};
             bp->hdr.setup_data = rec;
         },
         "setup_data record at 0x0000010000000000 lies beyond the processor's physical address width\r\n"
         "efi_main() failed!\r\n",
         EFI_INVALID_PARAMETER},
        {"SEV-SNP features the image cannot serve",
         [] {
             const fake_cpuid_entry cpu[] = {{0x80000000, 0, true, {0x8000001f, 0, 0, 0}},
                                             {0x8000001f, 0, true, {0x2, 51, 0, 0}}};
             fake_hw_set_cpuid(cpu, 2);
             fake_hw_state().msrs[SEV_STATUS_MSR] = 0x8 | 0x7;
         },
         "Unsupported SEV-SNP features detected\r\n", EFI_UNSUPPORTED},
        {"the paging trampoline on an LA57 processor",
         [] {
             const fake_cpuid_entry cpu[] = {{0, 0, true, {0xd, 0, 0, 0}}, {7, 0, false, {0, 0, 1u << 16, 0}}};
             fake_hw_set_cpuid(cpu, 2);
             fake_firmware_fail(fake_efi_service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
         },
         "efi_setup_5level_paging() failed!\r\nefi_main() failed!\r\n", EFI_OUT_OF_RESOURCES},
        {"no memory for the kernel above 16 MiB", [] { fw().memory = {conventional(0x100000, 0xf00)}; },
         "Failed to decompress kernel\r\nefi_main() failed!\r\n", EFI_NOT_FOUND},
        {"the firmware refuses the kernel buffer",
         [] { fake_firmware_fail(fake_efi_service::AllocatePages, 1, EFI_OUT_OF_RESOURCES); },
         "Failed to decompress kernel\r\nefi_main() failed!\r\n", EFI_OUT_OF_RESOURCES},
        {"unpacking",
         [] {
             unpack_script = [](u64, u64, unpack_error_fn error) -> s64 {
                 error("uncompression error");
                 return -1;
             };
         },
         "Decompression failed: uncompression error\r\nFailed to decompress kernel\r\nefi_main() failed!\r\n",
         EFI_LOAD_ERROR},
        {"making the kernel range executable",
         [] {
             fake_firmware_install_memory_attribute();
             fake_firmware_fail(fake_efi_service::MemAttrClearMemoryAttributes, 1, EFI_DEVICE_ERROR);
         },
         "Failed to clear EFI_MEMORY_XP attribute\r\nFailed to decompress kernel\r\nefi_main() failed!\r\n",
         EFI_DEVICE_ERROR},
        {"exit_boot",
         [] {
             // The first memory map of the exit is refused.
             unpack_script = [](u64, u64, unpack_error_fn) -> s64 {
                 unsigned maps = fw().counts[(unsigned)fake_efi_service::GetMemoryMap];
                 fake_firmware_fail(fake_efi_service::GetMemoryMap, maps + 1, EFI_DEVICE_ERROR);
                 return 0;
             };
         },
         "exit_boot() failed!\r\nefi_main() failed!\r\n", EFI_DEVICE_ERROR},
        // A refused ExitBootServices leaves the firmware there: the report
        // reaches its console and Exit hands back to the boot manager.
        {"ExitBootServices refused otherwise than for a stale key",
         [] { fake_firmware_fail(fake_efi_service::ExitBootServices, 1, EFI_DEVICE_ERROR); },
         "exit_boot() failed!\r\nefi_main() failed!\r\n", EFI_DEVICE_ERROR},
        {"the map not read again after a stale key",
         [] {
             fw().stale_exit_keys = 1;
             fw().before_call = [](fake_efi_service s) {
                 if (s == fake_efi_service::ExitBootServices && !fw().exit_boot_services_called)
                     fake_firmware_fail(fake_efi_service::GetMemoryMap,
                                        fw().counts[(unsigned)fake_efi_service::GetMemoryMap] + 1, EFI_DEVICE_ERROR);
             };
         },
         "exit_boot() failed!\r\nefi_main() failed!\r\n", EFI_DEVICE_ERROR},
        {"a stale map key twice", [] { fw().stale_exit_keys = 2; },
         "exit_boot() failed!\r\nefi_main() failed!\r\n", EFI_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.arrange();
        run();
        EXPECT_FALSE(entered_kernel());
        EXPECT_TRUE(fw().exit_called);
        EXPECT_EQ(fw().exit_status, c.status);
        EXPECT_EQ(fake_firmware_console_text(), c.printed);
        EXPECT_EQ(fake_firmware_outstanding(), 0u);
        EXPECT_FALSE(fw().boot_services_exited);
        EXPECT_EQ(serial_text().find("failed"), std::string::npos) << "reported on the firmware console only";
        TearDown();
    }
}

// Once ExitBootServices has succeeded the firmware is gone: a failure of
// the hand-over that follows is told on the serial port and stops there,
// with no call of the firmware (no report on its console, no buffer given
// back, no Exit).
TEST_F(EfiMain, AFailureAfterTheExitStopsOnSerialWithoutTheFirmware)
{
    // More descriptors than the E820 table holds, and a loader's setup_data
    // list that loops: the extension record cannot be appended to it.
    for (unsigned i = 0; i < 140; i++)
        fw().memory.push_back({EfiReservedMemoryType, 0x100000000ull + i * 0x200000ull, 1, 0});
    u64 rec = fake_firmware_alloc_record(sizeof(setup_data));
    *reinterpret_cast<setup_data*>(fake_firmware_mem(rec, sizeof(setup_data))) = setup_data{rec, 99, 0};
    bp->hdr.setup_data = rec;
    run();
    EXPECT_FALSE(entered_kernel());
    EXPECT_TRUE(fw().boot_services_exited);
    ASSERT_FALSE(fw().calls.empty());
    EXPECT_EQ(fw().calls.back().service, fake_efi_service::ExitBootServices) << "the firmware's last call";
    EXPECT_FALSE(fw().exit_called);
    EXPECT_EQ(fake_firmware_console_text(), "");
    EXPECT_NE(serial_text().find("exit_boot() failed!"), std::string::npos) << serial_text();
}

TEST_F(EfiMain, ADxeTableWithABadSignatureIsIgnoredAndTheBootGoesOn)
{
    fake_firmware_install_dxe_services(0x5345525f45584458);  // the right bytes in the wrong order
    run();
    EXPECT_TRUE(entered_kernel());
    EXPECT_EQ(stub_dxe_services, 0u);
    EXPECT_EQ(fake_firmware_console_text(), "Ignoring DXE services table: invalid signature\r\n");
}

TEST_F(EfiMain, FindsTheDxeTableAndTheMemoryAttributeProtocol)
{
    u64 dxe = fake_firmware_install_dxe_services();
    u64 memattr = fake_firmware_install_memory_attribute();
    run();
    EXPECT_TRUE(entered_kernel());
    EXPECT_EQ(stub_dxe_services, dxe);
    EXPECT_EQ(stub_memattr_protocol, memattr);
    // The kernel's memory, page-rounded, lost its non-executable bit.
    auto clears = fake_firmware_calls(fake_efi_service::MemAttrClearMemoryAttributes);
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_EQ(clears[0].args[0], memattr);
    EXPECT_EQ(clears[0].args[1], output());
    EXPECT_EQ(clears[0].args[2], kernel_mem_size);
    EXPECT_EQ(clears[0].args[3], EFI_MEMORY_XP);
}

TEST_F(EfiMain, NokaslrKeepsTheLinkAddressAndTheLowestSlot)
{
    fake_firmware_install_rng();
    set_cmdline("console=ttyS0 nokaslr");
    run();
    ASSERT_TRUE(entered_kernel());
    EXPECT_EQ(virt(), 0x1000000u);
    EXPECT_EQ(output(), LOWEST_SLOT);
    EXPECT_FALSE(bp->hdr.loadflags & LOADFLAG_KASLR);
    // The only bytes asked of the firmware are the kernel's 64-byte seed:
    // none for placement.
    auto gets = fake_firmware_calls(fake_efi_service::RngGetRNG);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].args[2], 64u);
}

TEST_F(EfiMain, TheSeedsLowHalfPicksTheSlotAndItsHighHalfTheVirtualAddress)
{
    // span = 1 GiB - 16 MiB - kernel_mem_size = 0x3d200000
    struct {
        u64 seed, slot, virt;
    } cases[] = {
        {0x0000000000000000, LOWEST_SLOT, 0x1000000},
        {0x8000000000000000, LOWEST_SLOT, 0x1000000 + 0x1e800000},
        // the highest offset still ends the kernel below 1 GiB
        {0xffffffff00000000, LOWEST_SLOT, 0x1000000 + 0x3d000000},
        {0x00000000ffffffff, HIGHEST_SLOT, 0x1000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.seed);
        SetUp();
        force_seed(c.seed);
        run();
        ASSERT_TRUE(entered_kernel());
        EXPECT_EQ(output(), c.slot);
        EXPECT_EQ(virt(), c.virt);
        EXPECT_LE(virt() + kernel_mem_size, 0x40000000u);
        EXPECT_TRUE(bp->hdr.loadflags & LOADFLAG_KASLR);
        TearDown();
    }
}

TEST_F(EfiMain, WithoutAFirmwareRngTheBootEntropyAloneIsTheSeed)
{
    active_boot_params = bp.get();
    u64 seed = kaslr_get_random_long();
    active_boot_params = nullptr;
    run();
    ASSERT_TRUE(entered_kernel());
    EXPECT_EQ(virt(), efi_kernel_virt_address(seed, kernel_mem_size));
}

TEST_F(EfiMain, OldAmericanMegatrendsFirmwareGetsTheLowestSlotAndAStillRandomVirtualAddress)
{
    struct {
        const char16_t* vendor;
        u32 revision;
        u64 slot;
    } cases[] = {
        {u"American Megatrends", 0x20000, LOWEST_SLOT},
        {u"American Megatrends", 0x1000a, LOWEST_SLOT},
        {u"American Megatrends", 0x20001, HIGHEST_SLOT},
        {u"American Megatrends Inc.", 0x20000, HIGHEST_SLOT},
        {u"American Megatrend", 0x20000, HIGHEST_SLOT},
        // A short vendor text at the very end of the firmware's memory:
        // reading it a fixed 40 bytes at a time would run off the end.
        {u"AMI", 0x20000, HIGHEST_SLOT},
        {u"", 0x20000, HIGHEST_SLOT},
        {nullptr, 0x20000, HIGHEST_SLOT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.vendor ? std::u16string(c.vendor).size() : 0) << " units, revision "
                                        << std::hex << c.revision);
        SetUp();
        fake_firmware_set_vendor(c.vendor, c.revision);
        force_seed(0xffffffffffffffff);
        run();
        ASSERT_TRUE(entered_kernel());
        EXPECT_EQ(output(), c.slot);
        EXPECT_EQ(virt(), 0x1000000u + 0x3d000000);
        EXPECT_TRUE(bp->hdr.loadflags & LOADFLAG_KASLR);
        TearDown();
    }
}

TEST(FirmwareVendor, ComparesUpToTheFirstDifferenceOrTheTerminatingNul)
{
    struct {
        const char16_t* vendor;
        const char16_t* name;
        bool equal;
    } cases[] = {
        {u"Apple", u"Apple", true},
        {u"Apple Inc.", u"Apple", false},
        {u"Appl", u"Apple", false},
        {u"A", u"Apple", false},
        {u"", u"Apple", false},
        {nullptr, u"Apple", false},
        {u"EDK II", u"EDK II", true},
    };
    for (const auto& c : cases) {
        uefi_test_reset();
        fake_firmware_set_vendor(c.vendor, 0x20046);
        EXPECT_EQ(efi_firmware_vendor_is(fw().system_table, c.name), c.equal);
    }
}

TEST_F(UefiTest, FirmwareRngFillsTheBufferOrLeavesItAlone)
{
    u64 buffer = 0x1111111111111111;
    EXPECT_EQ(efi_rng_read(fw().system_table, 8, &buffer), EFI_NOT_FOUND);
    EXPECT_EQ(buffer, 0x1111111111111111u);

    u64 rng = fake_firmware_install_rng();
    fw().rng_bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(efi_rng_read(fw().system_table, 8, &buffer), EFI_SUCCESS);
    EXPECT_EQ(buffer, 0x0807060504030201u);
    auto calls = fake_firmware_calls(fake_efi_service::RngGetRNG);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[0], rng);
    EXPECT_EQ(calls[0].args[1], 0u);  // the firmware's default algorithm
    EXPECT_EQ(calls[0].args[2], 8u);

    fake_firmware_fail(fake_efi_service::RngGetRNG, 2, EFI_DEVICE_ERROR);
    EXPECT_EQ(efi_rng_read(fw().system_table, 8, &buffer), EFI_DEVICE_ERROR);
}

// ---- making the kernel range executable --------------------------------------

class Unprotect : public UefiTest {
protected:
    void SetUp() override
    {
        UefiTest::SetUp();
        stub_memattr_protocol = 0;
        stub_dxe_services = 0;
    }
    void TearDown() override
    {
        UefiTest::TearDown();
        stub_memattr_protocol = 0;
        stub_dxe_services = 0;
    }

    void use_memattr() { stub_memattr_protocol = fake_firmware_install_memory_attribute(); }
    void use_dxe(std::vector<fake_gcd_descriptor> gcd)
    {
        stub_dxe_services = fake_firmware_install_dxe_services();
        fw().gcd = std::move(gcd);
    }

    std::vector<fake_efi_call> clears() { return fake_firmware_calls(fake_efi_service::MemAttrClearMemoryAttributes); }
    std::vector<fake_efi_call> gets() { return fake_firmware_calls(fake_efi_service::DxeGetMemorySpaceDescriptor); }
    std::vector<fake_efi_call> sets() { return fake_firmware_calls(fake_efi_service::DxeSetMemorySpaceAttributes); }
};

constexpr u32 GCD_MMIO = 3, GCD_SYSTEM = 2;

TEST_F(Unprotect, MemoryAttributeProtocolClearsXpOverThePageRoundedRange)
{
    struct {
        u64 start, size, base, length;
    } cases[] = {
        {0x1000800, 0x1000, 0x1000000, 0x2000},  // 2 KiB into a page: two pages
        {0x1000000, 0x342c000, 0x1000000, 0x342c000},
        {0x1000000, 0, 0x1000000, 0},
    };
    for (const auto& c : cases) {
        SetUp();
        use_memattr();
        EXPECT_EQ(efi_unprotect_range(c.start, c.size), EFI_SUCCESS);
        auto calls = clears();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args[0], stub_memattr_protocol);
        EXPECT_EQ(calls[0].args[1], c.base);
        EXPECT_EQ(calls[0].args[2], c.length);
        EXPECT_EQ(calls[0].args[3], EFI_MEMORY_XP);
        TearDown();
    }
}

TEST_F(Unprotect, MemoryAttributeProtocolWinsOverTheDxeTable)
{
    use_dxe({{0, 0x100000000, EFI_MEMORY_XP, GCD_SYSTEM}});
    use_memattr();
    EXPECT_EQ(efi_unprotect_range(0x1000000, 0x200000), EFI_SUCCESS);
    EXPECT_EQ(clears().size(), 1u);
    EXPECT_TRUE(gets().empty());
    EXPECT_TRUE(sets().empty());
}

TEST_F(Unprotect, AFailedClearIsReportedWithTheFirmwaresStatus)
{
    use_memattr();
    fake_firmware_fail(fake_efi_service::MemAttrClearMemoryAttributes, 1, EFI_UNSUPPORTED);
    EXPECT_EQ(efi_unprotect_range(0x1000000, 0x200000), EFI_UNSUPPORTED);
    EXPECT_EQ(fake_firmware_console_text(), "Failed to clear EFI_MEMORY_XP attribute\r\n");
}

TEST_F(Unprotect, WithNeitherInterfaceNothingIsAsked)
{
    EXPECT_EQ(efi_unprotect_range(0x1000000, 0x200000), EFI_SUCCESS);
    EXPECT_TRUE(fw().calls.empty());
}

TEST_F(Unprotect, DxeWalkChangesOnlyProtectedSystemMemoryWithinTheRange)
{
    use_dxe({{0x0, 0x1000000, 0, GCD_MMIO},
             {0x1000000, 0x1000000, EFI_MEMORY_XP | EFI_MEMORY_WB, GCD_SYSTEM},
             {0x2000000, 0x1000000, EFI_MEMORY_XP, GCD_MMIO}});
    EXPECT_EQ(efi_unprotect_range(0xfff800, 0x1801000), EFI_SUCCESS);
    auto s = sets();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].args[0], 0x1000000u);
    EXPECT_EQ(s[0].args[1], 0x1000000u);
    EXPECT_EQ(s[0].args[2], EFI_MEMORY_WB);
    EXPECT_EQ(gets().size(), 3u);
    EXPECT_EQ(fake_firmware_console_text(), "");
}

TEST_F(Unprotect, DxeWalkClampsToThePageRoundedRange)
{
    use_dxe({{0x800000, 0x2000000, EFI_MEMORY_RO, GCD_SYSTEM},
             {0x2800000, 0x1000000, EFI_MEMORY_XP, GCD_SYSTEM}});
    EXPECT_EQ(efi_unprotect_range(0x1000800, 0x1800000), EFI_SUCCESS);
    auto s = sets();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].args[0], 0x1000000u);  // starts at the rounded start, not the descriptor
    EXPECT_EQ(s[0].args[1], 0x1800000u);
    EXPECT_EQ(s[1].args[0], 0x2800000u);
    EXPECT_EQ(s[1].args[1], 0x1000u);  // ends at the rounded end
    // Unprotected system memory is passed over.
    SetUp();
    use_dxe({{0, 0x10000000, EFI_MEMORY_WB, GCD_SYSTEM}});
    EXPECT_EQ(efi_unprotect_range(0x1000000, 0x1000), EFI_SUCCESS);
    EXPECT_TRUE(sets().empty());
}

TEST_F(Unprotect, DxeWalkEndsQuietlyOrWithAWarningButNeverFails)
{
    // A refused change: the warning, and no further descriptor is looked at.
    use_dxe({{0x1000000, 0x1000, EFI_MEMORY_XP, GCD_SYSTEM}, {0x1001000, 0x1000, EFI_MEMORY_XP, GCD_SYSTEM}});
    fake_firmware_fail(fake_efi_service::DxeSetMemorySpaceAttributes, 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(efi_unprotect_range(0x1000000, 0x2000), EFI_SUCCESS);
    EXPECT_EQ(fake_firmware_console_text(), "WARNING: Unable to unprotect memory range\r\n");
    EXPECT_EQ(gets().size(), 1u);

    // No descriptor for the start: nothing said, nothing changed.
    SetUp();
    use_dxe({});
    EXPECT_EQ(efi_unprotect_range(0x1000000, 0x2000), EFI_SUCCESS);
    EXPECT_EQ(gets().size(), 1u);
    EXPECT_TRUE(sets().empty());
    EXPECT_EQ(fake_firmware_console_text(), "");

    // An empty range asks nothing.
    SetUp();
    use_dxe({{0, 0x10000000, EFI_MEMORY_XP, GCD_SYSTEM}});
    EXPECT_EQ(efi_unprotect_range(0x1000000, 0), EFI_SUCCESS);
    EXPECT_TRUE(fw().calls.empty());
}

// Descriptors that cannot carry the walk forward end it: taken at their
// word they would have the walk ask about the same address for ever, or
// hand the firmware a range that runs backwards.
TEST_F(Unprotect, DxeWalkEndsOnADescriptorThatDoesNotMoveItForward)
{
    struct {
        const char* name;
        fake_gcd_descriptor d;
    } cases[] = {
        {"length 0", {0x1000000, 0, EFI_MEMORY_XP, GCD_SYSTEM}},
        {"length 0 above the address", {0x1800000, 0, EFI_MEMORY_XP, GCD_SYSTEM}},
        {"wraps past the top", {0x1000000, ~0ull - 0xfff, EFI_MEMORY_XP, GCD_SYSTEM}},
        {"ends below the address", {0x800000, 0x400000, EFI_MEMORY_XP, GCD_SYSTEM}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        use_dxe({});
        // Whatever is asked, the firmware answers with this descriptor;
        // after a hundred questions it stops answering so that a walk that
        // does not end shows as a count instead of a hang.
        fw().handlers[(unsigned)fake_efi_service::DxeGetMemorySpaceDescriptor] = [&](const u64* args) {
            if (fw().counts[(unsigned)fake_efi_service::DxeGetMemorySpaceDescriptor] > 100)
                return EFI_NOT_FOUND;
            efi_gcd_memory_space_desc out{};
            out.base_address = c.d.base;
            out.length = c.d.length;
            out.attributes = c.d.attributes;
            out.gcd_memory_type = c.d.type;
            std::memcpy(reinterpret_cast<void*>(args[1]), &out, sizeof out);
            return EFI_SUCCESS;
        };
        EXPECT_EQ(efi_unprotect_range(0x1000000, 0x1000000), EFI_SUCCESS);
        EXPECT_EQ(gets().size(), 1u);
        EXPECT_TRUE(sets().empty());
        TearDown();
    }
}

TEST_F(Unprotect, DxeWalkReadsTheThirtyTwoBitTableLayout)
{
    uefi_test_reset(false);
    use_dxe({{0x1000000, 0x1000000, EFI_MEMORY_XP, GCD_SYSTEM}});
    EXPECT_EQ(efi_unprotect_range(0x1000000, 0x1000), EFI_SUCCESS);
    auto s = sets();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].args[0], 0x1000000u);
    EXPECT_EQ(s[0].args[1], 0x1000u);
}

}  // namespace
