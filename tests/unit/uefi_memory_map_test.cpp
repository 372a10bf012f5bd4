// Fetching the firmware memory map and leaving the boot services, against
// the fake firmware.
#include "tests/unit/uefi_test_support.h"

#include <cstring>
#include <functional>

#include "uefi_stub/memory_map.h"

namespace {

struct fetched_map {
    u64 map = 0, map_size = 0, desc_size = 0, buffer_size = 0, key = 0;
    u32 version = 0;
    efi_status_t status = 0;
};

fetched_map fetch()
{
    fetched_map m;
    efi_memory_map_request req{&m.map, &m.map_size, &m.desc_size, &m.version, &m.key, &m.buffer_size};
    m.status = efi_fetch_memory_map(fw().system_table, &req);
    return m;
}

std::vector<u64> pool_sizes_asked()
{
    std::vector<u64> sizes;
    for (const auto& c : fake_firmware_calls(fake_efi_service::AllocatePool))
        sizes.push_back(c.args[1]);
    return sizes;
}

// ---- the growth rule ----------------------------------------------------------

struct growth_case {
    const char* name;
    u32 desc_size;
    unsigned descriptors;
    std::vector<u64> pool_sizes;  // every buffer asked for, in order
};

class FetchMemoryMap : public UefiTest, public ::testing::WithParamInterface<growth_case> {};

TEST_P(FetchMemoryMap, LeavesRoomForEightMoreDescriptors)
{
    const growth_case& c = GetParam();
    fw().desc_size = c.desc_size;
    fw().memory = separate_regions(c.descriptors);
    fetched_map m = fetch();
    ASSERT_EQ(m.status, EFI_SUCCESS);
    EXPECT_EQ(pool_sizes_asked(), c.pool_sizes);
    EXPECT_EQ(m.desc_size, c.desc_size);
    EXPECT_EQ(m.map_size, (u64)c.descriptors * c.desc_size);
    EXPECT_EQ(m.buffer_size, c.pool_sizes.back());
    EXPECT_EQ(m.key, fw().map_key);
    EXPECT_EQ(m.version, 1u);
    EXPECT_EQ(fw().pool.count(m.map), 1u);
    EXPECT_EQ(fake_firmware_outstanding(), 1u);  // only the map handed back
    auto* d = reinterpret_cast<efi_memory_desc_t*>(fake_firmware_mem(m.map + (u64)(c.descriptors - 1) * c.desc_size, 40));
    EXPECT_EQ(d->phys_addr, 0x100000ull * c.descriptors);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FetchMemoryMap,
    ::testing::Values(
        growth_case{"fits_with_room", 40, 20, {1280}},
        growth_case{"exactly_eight_spare", 40, 24, {1280}},
        growth_case{"seven_spare", 40, 25, {1280, 25 * 40 + 8 * 40}},
        // OVMF's 48-byte descriptors: 20 fill 960 of 1280 bytes, room for 6;
        // the next buffer is the map plus 8 descriptors.
        growth_case{"ovmf_fewer_than_eight_spare", 48, 20, {1280, 20 * 48 + 8 * 48}},
        // Too small: the firmware's size plus eight descriptors.
        growth_case{"buffer_too_small", 48, 30, {1280, 30 * 48 + 8 * 48}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- what the firmware reports is outside input --------------------------------

struct tamper_case {
    const char* name;
    unsigned descriptors;
    std::function<void(u64& map_size, u64& desc_size)> tamper;
};

class FetchMemoryMapRefuses : public UefiTest, public ::testing::WithParamInterface<tamper_case> {};

TEST_P(FetchMemoryMapRefuses, UnusableSizesWithNothingLeftAllocated)
{
    fw().memory = separate_regions(GetParam().descriptors);
    fw().tamper_memory_map = GetParam().tamper;
    EXPECT_EQ(fetch().status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(fake_firmware_outstanding(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FetchMemoryMapRefuses,
    ::testing::Values(
        tamper_case{"descriptor_size_zero", 4, [](u64&, u64& d) { d = 0; }},
        tamper_case{"descriptor_size_below_record", 4, [](u64&, u64& d) { d = 24; }},
        tamper_case{"descriptor_size_zero_when_too_small", 40, [](u64&, u64& d) { d = 0; }},
        tamper_case{"map_larger_than_buffer", 4, [](u64& s, u64&) { s = 1280 + 48; }},
        tamper_case{"growth_would_wrap", 40, [](u64&, u64& d) { d = ~0ull / 4; }}),
    [](const auto& info) { return std::string(info.param.name); });

// The buffer size crosses the calls to AllocatePool and GetMemoryMap, which
// 32-bit firmware receives cut to 32 bits and answers in 32 bits.  A map
// said to need nearly 4 GiB: at the edge its buffer is asked for whole
// (and the fake, without such memory, refuses); past it nothing is asked,
// where a cut buffer would be filled and the size's stale upper half
// would pass the map off as 4 GiB longer than it is.
TEST_F(UefiTest, MapBuffersBeyond32BitsNeverReach32BitFirmware)
{
    struct row {
        const char* name;
        u64 reported;  // the first answer's map size
        efi_status_t status;
        std::vector<u64> asked;  // the pool sizes the firmware saw
    };
    const row rows[] = {
        {"at the edge", 0xffffffffull - 8 * 48, EFI_OUT_OF_RESOURCES, {1280, 0xffffffff}},
        {"past the edge", 0xffffff00, EFI_INVALID_PARAMETER, {1280}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        uefi_test_reset(false);
        fw().memory = separate_regions(40);  // more than the first buffer holds
        bool told = false;
        u64 reported = r.reported;
        fw().tamper_memory_map = [&told, reported](u64& map_size, u64&) {
            if (!told)
                map_size = reported;
            told = true;
        };
        fetched_map m = fetch();
        EXPECT_EQ(m.status, r.status);
        EXPECT_EQ(pool_sizes_asked(), r.asked);
        EXPECT_EQ(fake_firmware_outstanding(), 0u);
    }
}

TEST_F(UefiTest, FirmwareThatAlwaysWantsMoreIsNotFollowedForEver)
{
    fw().handlers[(unsigned)fake_efi_service::GetMemoryMap] = [](const u64* args) {
        auto* size = reinterpret_cast<u64*>(args[0]);
        *size += 48;
        *reinterpret_cast<u64*>(args[3]) = 48;
        return EFI_BUFFER_TOO_SMALL;
    };
    EXPECT_EQ(fetch().status, EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(fake_firmware_calls(fake_efi_service::GetMemoryMap).size(), MEMORY_MAP_MAX_TRIES);
    EXPECT_EQ(fake_firmware_outstanding(), 0u);
}

TEST_F(UefiTest, FetchFailuresGiveTheBufferBack)
{
    fw().memory = separate_regions(4);
    fake_firmware_fail(fake_efi_service::GetMemoryMap, 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(fetch().status, EFI_DEVICE_ERROR);
    EXPECT_EQ(fake_firmware_outstanding(), 0u);

    uefi_test_reset();
    fake_firmware_fail(fake_efi_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fetch().status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fake_firmware_outstanding(), 0u);
}

// ---- leaving the boot services ---------------------------------------------------

struct callback_log {
    unsigned runs = 0;
    unsigned fail_on = 0;  // run number that fails; 0 = none
};

efi_status_t logging_callback(u64, const efi_memory_map_request*, void* ctx)
{
    auto* log = static_cast<callback_log*>(ctx);
    log->runs++;
    return log->runs == log->fail_on ? EFI_ABORTED : EFI_SUCCESS;
}

struct leave_case {
    const char* name;
    unsigned stale_keys;
    unsigned callback_fails_on;
    efi_status_t status;
    unsigned callback_runs;
    unsigned exit_calls;
    size_t outstanding;  // the map buffer stays for the kernel after a successful exit only
};

class LeaveBootServices : public UefiTest, public ::testing::WithParamInterface<leave_case> {};

TEST_P(LeaveBootServices, OneRetryOnAStaleKey)
{
    const leave_case& c = GetParam();
    fw().memory = separate_regions(6);
    fw().stale_exit_keys = c.stale_keys;
    callback_log log;
    log.fail_on = c.callback_fails_on;
    fetched_map m;
    efi_memory_map_request req{&m.map, &m.map_size, &m.desc_size, &m.version, &m.key, &m.buffer_size};
    EXPECT_EQ(efi_leave_boot_services(fw().system_table, FAKE_FIRMWARE_IMAGE_HANDLE, &req, &log,
                                      logging_callback),
              c.status);
    EXPECT_EQ(log.runs, c.callback_runs);
    EXPECT_EQ(fake_firmware_calls(fake_efi_service::ExitBootServices).size(), c.exit_calls);
    EXPECT_EQ(fake_firmware_outstanding(), c.outstanding);
    EXPECT_EQ(fw().boot_services_exited, c.status == EFI_SUCCESS);
    // The retry reads the map into the buffer it has: nothing new is allocated.
    EXPECT_EQ(fake_firmware_calls(fake_efi_service::AllocatePool).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LeaveBootServices,
    ::testing::Values(leave_case{"first_try", 0, 0, EFI_SUCCESS, 1, 1, 1},
                      leave_case{"stale_key_once", 1, 0, EFI_SUCCESS, 2, 2, 1},
                      leave_case{"stale_key_twice", 2, 0, EFI_INVALID_PARAMETER, 2, 2, 0},
                      leave_case{"callback_fails", 0, 1, EFI_ABORTED, 1, 0, 0},
                      leave_case{"callback_fails_after_stale_key", 1, 2, EFI_ABORTED, 2, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
