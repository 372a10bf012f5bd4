// Option ROMs and Apple device properties handed on as setup_data records,
// against the fake firmware's PCI I/O instances and properties protocol, in
// both firmware widths: record contents and order, the size limits, every
// failure with nothing left allocated but the records linked.
#include "tests/unit/uefi_test_support.h"

#include <cstring>
#include <memory>

#include "records/setup_data_walk.h"
#include "uefi_stub/fake/fake_devices.h"
#include "uefi_stub/handover.h"
#include "uefi_stub/pci_roms.h"

namespace {

// Fills the vector with the low byte of i * 31 + seed. With seed 3 the bytes start 3, 34, 65.
// Different seeds give different images, so the memcmp in the ordering test can tell whether a
// record holds the wrong device's ROM.
std::vector<u8> rom_bytes(size_t size, u8 seed)
{
    std::vector<u8> v(size);
    for (size_t i = 0; i < size; i++)
        v[i] = (u8)(i * 31 + seed);
    return v;
}

// A copy of one walked record's physical address, type and len. It lets the tests check order and
// sizes after the walk has finished.
struct seen_record {
    u64 addr;
    u32 type, len;
};

class PciRoms : public UefiTest {
protected:
    // The boot_params lives on the heap and starts zeroed, so hdr.setup_data is 0, which means the
    // list starts empty.
    void SetUp() override
    {
        UefiTest::SetUp();
        bp = std::make_unique<boot_params>();
        std::memset(bp.get(), 0, sizeof(boot_params));
    }

    // Tests that loop over widths or rows reuse the fixture. Zeroing bp again drops the list head,
    // which would otherwise still name records from the previous iteration.
    void reset(bool is64)
    {
        uefi_test_reset(is64);
        std::memset(bp.get(), 0, sizeof(boot_params));
    }

    // Walks the list from hdr.setup_data and collects one seen_record per record. The callback
    // returns true, so the walk goes on. Any ending other than end_of_list, such as a list that
    // loops, fails the test instead of being collected.
    std::vector<seen_record> records() const
    {
        std::vector<seen_record> out;
        auto end = setup_data_walk(
            bp->hdr.setup_data,
            [](void* ctx, u64 addr, const setup_data* r) {
                static_cast<std::vector<seen_record>*>(ctx)->push_back({addr, r->type, r->len});
                return true;
            },
            &out);
        EXPECT_EQ(end, setup_data_walk_end::end_of_list);
        return out;
    }

    // Turns a record's physical address into a host pointer that covers a whole pci_setup_rom
    // header.
    const pci_setup_rom* rom_at(u64 addr) const
    {
        return static_cast<const pci_setup_rom*>(hw_phys_ptr(addr, sizeof(pci_setup_rom)));
    }

    // A record a loader put in the list before the stub ran.
    u64 loader_record()
    {
        // The record is 16 header bytes plus 8 payload bytes, with len 8. It becomes the list
        // head, so anything the stub links must come after it.
        u64 rec = fake_firmware_alloc_record(sizeof(setup_data) + 8);
        auto* r = static_cast<setup_data*>(const_cast<void*>(hw_phys_ptr(rec, sizeof(setup_data))));
        r->type = 0x77;
        r->len = 8;
        bp->hdr.setup_data = rec;
        return rec;
    }

    std::unique_ptr<boot_params> bp;
};

// Each width gets a fresh firmware. The bridge has no ROM, so it gets no record. The loader's
// record must stay at the head, with the ROM records following it in the order their devices were
// added.
TEST_F(PciRoms, EachRomBecomesARecordInHandleOrderAfterTheLoadersInBothWidths)
{
    for (bool is64 : {true, false}) {
        SCOPED_TRACE(is64 ? "64-bit firmware" : "32-bit firmware");
        reset(is64);
        u64 loaders = loader_record();
        fake_pci_device nic;
        // Every location field gets a nonzero value, and 0x1f and 7 are the largest PCI device and
        // function numbers. A field copied from the wrong place or truncated would therefore show
        // up.
        nic.vendor = 0x8086, nic.device = 0x100e, nic.segment = 1, nic.bus = 0x12, nic.dev = 0x1f, nic.function = 7;
        nic.rom = rom_bytes(0x1800, 3);
        fake_pci_device bridge;  // no ROM: no record
        bridge.vendor = 0x1b36, bridge.device = 0x0001;
        fake_pci_device vga;
        vga.vendor = 0x1234, vga.device = 0x1111, vga.dev = 2;
        vga.rom = rom_bytes(0x600, 9);
        fake_firmware_add_pci_device(nic);
        fake_firmware_add_pci_device(bridge);
        fake_firmware_add_pci_device(vga);

        efi_save_pci_roms(bp.get());

        auto recs = records();
        ASSERT_EQ(recs.size(), 3u);
        EXPECT_EQ(recs[0].addr, loaders);
        // The bridge is missing here on purpose: records 1 and 2 must be the nic's and the vga's,
        // in that order.
        const fake_pci_device* expected[] = {&nic, &vga};
        for (int i = 0; i < 2; i++) {
            const fake_pci_device& d = *expected[i];
            EXPECT_EQ(recs[i + 1].type, SETUP_DATA_PCI_ROM);
            // len counts the bytes after the 16-byte setup_data header, which are 0x30 bytes of
            // PCI fields plus the ROM. For the nic that is 0x1800 + 0x30 = 0x1830.
            EXPECT_EQ(recs[i + 1].len, d.rom.size() + 0x30);
            const pci_setup_rom* r = rom_at(recs[i + 1].addr);
            EXPECT_EQ(r->vendor, d.vendor);
            EXPECT_EQ(r->devid, d.device);
            EXPECT_EQ(r->reserved, 0u);
            EXPECT_EQ(r->pcilen, d.rom.size());
            EXPECT_EQ(r->segment, d.segment);
            EXPECT_EQ(r->bus, d.bus);
            EXPECT_EQ(r->device, d.dev);
            EXPECT_EQ(r->function, d.function);
            // The ROM image starts 0x40 bytes into the record, right after the full header.
            const u8* data = static_cast<const u8*>(hw_phys_ptr(recs[i + 1].addr + 0x40, d.rom.size()));
            EXPECT_EQ(std::memcmp(data, d.rom.data(), d.rom.size()), 0);
        }
        // The handle buffer went back; the two records stay for the kernel.
        EXPECT_EQ(fw().pool.size(), 2u);
        // A successful run prints nothing.
        EXPECT_EQ(fake_firmware_console_text(), "");
    }
}

// reported_size overrides the size the device claims for its ROM, while the image stays 0x200
// bytes. This separates the size check from the bytes. The first AllocatePool is the handle buffer
// and the second would be the ROM record.
TEST_F(PciRoms, RomSizeLimits)
{
    struct row {
        const char* name;
        u64 reported_size;
        bool null_image;
        bool attempted;  // a record of RomSize + 0x40 bytes is asked for
    };
    // For 16 MiB the record asked for is 0x1000000 + 0x40 = 0x1000040 bytes. For ~0 - 0x10, adding
    // 0x40 would wrap around to 0x2f, so that size must be refused before any sum is formed.
    const row rows[] = {
        {"one byte", 1, false, true},
        {"exactly 16 MiB", 0x1000000, false, true},
        {"16 MiB and one byte", 0x1000001, false, false},
        {"size zero", 0, false, false},
        {"null image", 0x200, true, false},
        {"size near the top of u64", ~0ull - 0x10, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        reset(true);
        fake_pci_device d;
        d.rom = rom_bytes(0x200, 1);
        d.rom_size = r.reported_size;
        d.null_rom_image = r.null_image;
        fake_firmware_add_pci_device(d);
        efi_save_pci_roms(bp.get());

        auto pools = fake_firmware_calls(fake_efi_service::AllocatePool);
        // args[1] is AllocatePool's size argument. The record counts as attempted only if there
        // were exactly two pool calls and the second asked for RomSize + 0x40.
        bool asked = pools.size() == 2 && pools[1].args[1] == r.reported_size + 0x40;
        EXPECT_EQ(asked, r.attempted);
        // A refused size allows only the handle-buffer allocation, and that buffer must have been
        // given back.
        EXPECT_LE(pools.size(), r.attempted ? 2u : 1u);
        if (!r.attempted) {
            EXPECT_EQ(bp->hdr.setup_data, 0u);
            EXPECT_EQ(fake_firmware_console_text(), "");
            EXPECT_EQ(fake_firmware_outstanding(), 0u);
        }
    }
}

// service and nth inject a failure into the nth call of that service, and count means nothing is
// injected. A failure before the handles are known costs the whole step (0 records). A failure for
// one device costs only that device (1 record).
TEST_F(PciRoms, FailuresSkipOneDeviceOrTheWholeStepAndLeaveNothingBehind)
{
    struct row {
        const char* name;
        fake_efi_service service;
        unsigned nth;
        fake_pci_device first;  // the second device is always fine
        const char* printed;
        unsigned records;
    };
    fake_pci_device good;
    good.rom = rom_bytes(0x400, 5);
    // Each copy differs from good in exactly one failing read.
    fake_pci_device no_vendor = good, no_devid = good, no_location = good;
    no_vendor.vendor_read = EFI_DEVICE_ERROR;
    no_devid.device_read = EFI_DEVICE_ERROR;
    no_location.location = EFI_UNSUPPORTED;
    // The second LocateHandle is the one that fills the buffer. Failing it leaves a handle buffer
    // that must still be freed, which the pool-size check at the end confirms.
    const row rows[] = {
        {"handle buffer pool", fake_efi_service::AllocatePool, 1, good,
         "Failed to allocate memory for 'pci_handle'\r\n", 0},
        {"handle query", fake_efi_service::LocateHandle, 2, good, "", 0},
        {"first ROM record pool", fake_efi_service::AllocatePool, 2, good, "Failed to allocate memory for 'rom'\r\n", 1},
        {"vendor read", fake_efi_service::count, 0, no_vendor, "Failed to read rom->vendor\r\n", 1},
        {"device read", fake_efi_service::count, 0, no_devid, "Failed to read rom->devid\r\n", 1},
        {"location", fake_efi_service::count, 0, no_location, "", 1},
        {"protocol on the first handle", fake_efi_service::HandleProtocol, 1, good, "", 1},
    };
    for (bool is64 : {true, false}) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + (is64 ? " (64-bit)" : " (32-bit)"));
            reset(is64);
            if (r.service != fake_efi_service::count)
                fake_firmware_fail(r.service, r.nth, EFI_OUT_OF_RESOURCES);
            fake_firmware_add_pci_device(r.first);
            // Its vendor 0xabcd marks the only record that may survive a per-device failure.
            fake_pci_device second = good;
            second.vendor = 0xabcd;
            fake_firmware_add_pci_device(second);

            efi_save_pci_roms(bp.get());

            EXPECT_EQ(fake_firmware_console_text(), r.printed);
            auto recs = records();
            ASSERT_EQ(recs.size(), r.records);
            if (r.records) {
                EXPECT_EQ(rom_at(recs[0].addr)->vendor, 0xabcd);
            }
            // Only linked records stay allocated.
            EXPECT_EQ(fw().pool.size(), r.records);
        }
    }
}

// With no PCI handle, not even the handle buffer is allocated.
TEST_F(PciRoms, NoPciDeviceGivesNoRecordAndNoCall)
{
    efi_save_pci_roms(bp.get());
    EXPECT_EQ(bp->hdr.setup_data, 0u);
    EXPECT_EQ(fake_firmware_calls(fake_efi_service::AllocatePool).size(), 0u);
    EXPECT_EQ(fake_firmware_console_text(), "");
}

// The stub must count handles from the buffer it allocated. If it trusted the size the firmware
// reports after filling the buffer, it would visit handles beyond that buffer.
TEST_F(PciRoms, AHandleCountIsBoundedByTheBufferNotByTheFirmwaresSecondAnswer)
{
    fake_pci_device d;
    d.rom = rom_bytes(0x100, 2);
    fake_firmware_add_pci_device(d);
    // The second answer claims 512 handles' worth of bytes.
    fw().handlers[(unsigned)fake_efi_service::LocateHandle] = [](const u64* a) -> efi_status_t {
        // a[3] points at LocateHandle's BufferSize and a[4] is the Buffer. A null buffer is the
        // size query, answered with 8 bytes, which is one handle.
        u64 size;
        std::memcpy(&size, hw_phys_ptr(a[3], 8), 8);
        if (!a[4]) {
            size = 8;
            std::memcpy(const_cast<void*>(hw_phys_ptr(a[3], 8)), &size, 8);
            return EFI_BUFFER_TOO_SMALL;
        }
        // The one real handle is written, then 4096 bytes are claimed. Only one HandleProtocol
        // call may follow.
        u64 handle = fw().protocols[0].handle, claimed = 4096;
        std::memcpy(const_cast<void*>(hw_phys_ptr(a[4], 8)), &handle, 8);
        std::memcpy(const_cast<void*>(hw_phys_ptr(a[3], 8)), &claimed, 8);
        return EFI_SUCCESS;
    };
    efi_save_pci_roms(bp.get());
    EXPECT_EQ(fake_firmware_calls(fake_efi_service::HandleProtocol).size(), 1u);
    EXPECT_EQ(records().size(), 1u);
}

// A list that points at itself has no end to link after. The stub must leave the head as it was
// and free everything it allocated.
TEST_F(PciRoms, ALoaderListThatCannotBeFollowedGetsNothingLinked)
{
    fake_pci_device d;
    d.rom = rom_bytes(0x100, 2);
    fake_firmware_add_pci_device(d);
    u64 rec = loader_record();
    // The record points at itself.
    const_cast<setup_data*>(static_cast<const setup_data*>(hw_phys_ptr(rec, 16)))->next = rec;
    efi_save_pci_roms(bp.get());
    EXPECT_EQ(fake_firmware_outstanding(), 0u);
    EXPECT_EQ(bp->hdr.setup_data, rec);
}

// ---- Apple device properties ----

class AppleProperties : public PciRoms {
protected:
    // Sets the firmware vendor text and revision, then installs the properties protocol with the
    // given answers. The reset clears bp, so each call starts with an empty list.
    void apple(bool is64, const fake_apple_properties& props, const char16_t* vendor = u"Apple")
    {
        reset(is64);
        fake_firmware_set_vendor(vendor, 0x20046);
        fake_firmware_install_apple_properties(props);
    }

    // Apple firmware of that width whose blob has these sizes, one call
    // after another; the properties step runs once.
    void save_with_sizes(bool is64, const std::vector<u32>& sizes)
    {
        fake_apple_properties props;
        props.sizes = sizes;
        apple(is64, props);
        efi_save_apple_properties(bp.get());
    }

    // The blob starts after the 16-byte setup_data header. Each byte is compared with the fake's
    // pattern, which is asked for with the blob size as well as the index.
    bool blob_matches(u64 rec, u32 size) const
    {
        const u8* p = static_cast<const u8*>(hw_phys_ptr(rec + 16, size));
        for (u32 i = 0; i < size; i++)
            if (p[i] != fake_apple_blob_byte(size, i))
                return false;
        return true;
    }
};

// The properties record must come after the ROM record when the steps run in this order. The
// loader's record is not counted in the pool, so 2 means the ROM record plus the blob record.
TEST_F(AppleProperties, TheBlobFollowsTheRomRecordsInBothWidths)
{
    for (bool is64 : {true, false}) {
        SCOPED_TRACE(is64 ? "64-bit firmware" : "32-bit firmware");
        fake_apple_properties props;
        props.sizes = {300};
        apple(is64, props);
        loader_record();
        fake_pci_device d;
        d.rom = rom_bytes(0x200, 4);
        fake_firmware_add_pci_device(d);

        efi_save_pci_roms(bp.get());
        efi_save_apple_properties(bp.get());

        auto recs = records();
        ASSERT_EQ(recs.size(), 3u);
        EXPECT_EQ(recs[1].type, SETUP_DATA_PCI_ROM);
        EXPECT_EQ(recs[2].type, SETUP_DATA_APPLE_PROPERTIES);
        EXPECT_EQ(recs[2].len, 300u);
        EXPECT_TRUE(blob_matches(recs[2].addr, 300));
        EXPECT_EQ(fw().pool.size(), 2u);
        EXPECT_EQ(fake_firmware_console_text(), "");
    }
}

// Near matches, different case, another vendor and no vendor text must all end the step before
// LocateProtocol or any properties call.
TEST_F(AppleProperties, OnlyTheVendorTextAppleItselfCounts)
{
    const char16_t* others[] = {u"Apple Inc.", u"Appl", u"apple", u"EDK II", nullptr};
    for (const char16_t* vendor : others) {
        fake_apple_properties props;
        apple(true, props, vendor);
        efi_save_apple_properties(bp.get());
        EXPECT_EQ(bp->hdr.setup_data, 0u);
        EXPECT_EQ(fake_firmware_calls(fake_efi_service::LocateProtocol).size(), 0u);
        EXPECT_EQ(fake_firmware_apple_properties().calls, 0u);
    }
}

// calls counts the fake's properties calls. For "steady" that is one size query plus one copy at
// 120 bytes. For "grows twice", the copies at 100 and 150 each report a larger size, and the copy
// at 200 succeeds, giving 4 calls.
TEST_F(AppleProperties, FetchesAgainWhileTheBlobGrowsButNotForEver)
{
    struct row {
        const char* name;
        std::vector<u32> sizes;
        bool record;
        u32 len;
        unsigned calls;
    };
    // Sizes 16, 32, … 1024 grow on every call, so the stub's fetch limit, not the end of the list,
    // has to stop it.
    std::vector<u32> endless;
    for (u32 i = 1; i <= 64; i++)
        endless.push_back(i * 16);
    const row rows[] = {
        {"steady", {120}, true, 120, 2},
        {"grows twice", {100, 150, 200}, true, 200, 4},
        {"grows on every call", endless, false, 0, 1 + apple_properties::MAX_FETCHES},
    };
    for (bool is64 : {true, false}) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + (is64 ? " (64-bit)" : " (32-bit)"));
            save_with_sizes(is64, r.sizes);
            EXPECT_EQ(fake_firmware_apple_properties().calls, r.calls);
            auto recs = records();
            ASSERT_EQ(recs.size(), r.record ? 1u : 0u);
            if (r.record) {
                EXPECT_EQ(recs[0].len, r.len);
                EXPECT_TRUE(blob_matches(recs[0].addr, r.len));
            }
            // When no record is made, the buffers from earlier, smaller fetches must also have
            // been freed.
            EXPECT_EQ(fw().pool.size(), r.record ? 1u : 0u);
            EXPECT_EQ(fake_firmware_console_text(), "");
        }
    }
}

// A missing protocol and an empty blob end the step without a message. A wrong version and a
// failed pool each print one line.
TEST_F(AppleProperties, FailuresLeaveNoRecordAndNothingAllocated)
{
    struct row {
        const char* name;
        u64 version;
        std::vector<u32> sizes;
        bool no_protocol, pool_fails;
        const char* printed;
    };
    const row rows[] = {
        {"no protocol", 0x10000, {10}, true, false, ""},
        {"other version", 0x20000, {10}, false, false, "Unsupported properties proto version\r\n"},
        {"empty blob", 0x10000, {0}, false, false, ""},
        {"pool", 0x10000, {10}, false, true, "Failed to allocate memory for 'properties'\r\n"},
    };
    for (bool is64 : {true, false}) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + (is64 ? " (64-bit)" : " (32-bit)"));
            reset(is64);
            fake_firmware_set_vendor(u"Apple", 0x20046);
            if (!r.no_protocol) {
                fake_apple_properties props;
                props.version = r.version;
                props.sizes = r.sizes;
                fake_firmware_install_apple_properties(props);
            }
            // In this step the first AllocatePool is the one for the blob's record.
            if (r.pool_fails)
                fake_firmware_fail(fake_efi_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
            efi_save_apple_properties(bp.get());
            EXPECT_EQ(bp->hdr.setup_data, 0u);
            EXPECT_EQ(fake_firmware_console_text(), r.printed);
            EXPECT_EQ(fake_firmware_outstanding(), 0u);
        }
    }
}

// The record's size (blob + 16-byte header) crosses the call to AllocatePool,
// which 32-bit firmware receives cut to 32 bits: at the edge it is asked
// for whole (and the fake, without such memory, refuses); past it nothing
// is asked, where a cut size would give a few bytes for a blob of 4 GiB.
TEST_F(AppleProperties, ARecordSizeBeyond32BitsNeverReaches32BitFirmware)
{
    // "At the edge": 0xffffffef + 16 = 0xffffffff still fits in 32 bits, so both widths ask for
    // it. "Grown past the edge": the 116-byte buffer is asked for, then the size 0x100000008 is
    // asked for only by 64-bit firmware. The first buffer must be freed either way.
    struct row {
        const char* name;
        std::vector<u32> sizes;
        std::vector<u64> asked64, asked32;  // the pool sizes the firmware saw
    };
    const row rows[] = {
        {"at the edge", {0xffffffef}, {0xffffffff}, {0xffffffff}},
        {"one past the edge", {0xfffffff0}, {0x100000000}, {}},
        {"the largest size", {0xffffffff}, {0x10000000f}, {}},
        {"grown past the edge", {100, 0xfffffff8}, {116, 0x100000008}, {116}},
    };
    for (bool is64 : {true, false}) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + (is64 ? " (64-bit)" : " (32-bit)"));
            save_with_sizes(is64, r.sizes);
            std::vector<u64> asked;
            for (const auto& c : fake_firmware_calls(fake_efi_service::AllocatePool))
                asked.push_back(c.args[1]);
            EXPECT_EQ(asked, is64 ? r.asked64 : r.asked32);
            EXPECT_EQ(bp->hdr.setup_data, 0u);
            EXPECT_EQ(fake_firmware_console_text(), "Failed to allocate memory for 'properties'\r\n");
            EXPECT_EQ(fake_firmware_outstanding(), 0u);
            // The fake must have logged no misuse of its services.
            EXPECT_EQ(fw().misuse, std::vector<std::string>{});
        }
    }
}

TEST_F(AppleProperties, SizesFromTheFirmwareCannotWrapOrOverstateTheRecord)
{
    // A size near 4 GiB is asked for whole, header added in 64 bits (the
    // fake has no such memory and refuses).
    fake_apple_properties huge;
    huge.sizes = {0xfffffff8u};
    apple(true, huge);
    efi_save_apple_properties(bp.get());
    auto pools = fake_firmware_calls(fake_efi_service::AllocatePool);
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools[0].args[1], 0xfffffff8ull + 16);
    EXPECT_EQ(fake_firmware_console_text(), "Failed to allocate memory for 'properties'\r\n");

    // A copy that claims more bytes than the buffer held.
    fake_apple_properties liar;
    liar.sizes = {64};
    liar.reported_size = 0x100000;
    apple(true, liar);
    efi_save_apple_properties(bp.get());
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].len, 64u);

    // Another failure of the copy: the record keeps the size last reported.
    fake_apple_properties failing;
    failing.sizes = {64};
    failing.copy_status = EFI_DEVICE_ERROR;
    // This case runs on 32-bit firmware. A failing copy still yields a record sized by the last
    // size reported.
    apple(false, failing);
    efi_save_apple_properties(bp.get());
    recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].len, 64u);
}

}  // namespace
