// The disk probe of the real-mode setup against scripted int 13h drives:
// its options, the extensions record and legacy geometry of each drive,
// the six-record table, and the first-sector signature slots.
#include "image/setup/edd.h"

#include "tests/unit/setup_pc_fixture.h"

namespace {

// Builds a drive whose first sector holds the signature at byte 0x1b8 and, with boot_flag, the
// bytes 0x55 0xaa at 0x1fe and 0x1ff; sector_size is only what the drive reports as bytes per
// sector.
fake_disk disk_with_signature(u32 signature, bool boot_flag, u16 sector_size = 0)
{
    fake_disk d;
    d.params.bytes_per_sector = sector_size;
    // The sector is never shorter than 512 bytes, so offsets 0x1b8 and 0x1ff stay inside it when
    // the reported size is 0 or 256; a 4096-byte size gives a 4096-byte sector.
    d.sector.assign(sector_size > 512 ? sector_size : 512, 0);
    std::memcpy(&d.sector[0x1b8], &signature, 4);
    if (boot_flag)
        d.sector[0x1fe] = 0x55, d.sector[0x1ff] = 0xaa;
    return d;
}

class SetupEdd : public SetupPc {};

// Each case runs on a fresh machine with one flagged disk, then checks the banner, the record
// count, the extensions checks, the sector read and the signature slot together.
TEST_F(SetupEdd, OptionsDecideWhatIsProbedReadAndPrinted)
{
    struct {
        const char* line;  // null: no command line at all
        bool texts, records, signatures;
    } cases[] = {
        {nullptr, false, true, true},  // no line reads as quiet
        {"root=/dev/sda", true, true, true},
        {"edd=off", false, false, false},
        {"edd=skip", true, true, false},
        {"edd=skipmbr", true, true, false},
        {"edd=skipmbrfoo", true, true, false},  // compared by its first 7 characters
        {"edd=skipmb", true, true, true},
        {"edd=", true, true, true},
        {"edd=on", true, true, true},
        {"edd=whatever", true, true, true},
        {"quiet", false, true, true},
        {"quiet edd=skip", false, true, false},
        {"edd=off quiet", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line ? c.line : "(no command line)");
        // TearDown first checks that the previous case left no fault and restores the video table;
        // SetUp then gives fresh boot_params, heap and BIOS log, so no case sees another's
        // results.
        TearDown();
        SetUp();
        pc.disks = {disk_with_signature(0x11223344, true)};
        // The disk list must be set before start(), which installs the machine as described;
        // set_cmdline only writes the window that SetUp registered.
        start();
        if (c.line)
            set_cmdline(c.line);
        probe_edd();
        std::string printed = c.texts ? "Probing EDD (edd=off to disable)... ok\r\n" : "";
        EXPECT_EQ(pc.screen, printed);
        EXPECT_EQ(setup_boot_params.eddbuf_entries, c.records ? 1 : 0);
        // Sixteen ah=41h checks are expected with a single disk installed, so this count does not
        // follow the number of disks attached.
        EXPECT_EQ(calls(0x13, 0x41), c.records ? 16u : 0u);
        EXPECT_EQ(pc.sector_reads.size(), c.signatures ? 1u : 0u);
        EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[0], c.signatures ? 0x11223344u : 0u);
        EXPECT_EQ(setup_boot_params.edd_mbr_sig_buf_entries, c.signatures ? 1 : 0);
    }
}

// Three drives: 0x80 complete, 0x81 with no extensions, 0x82 with extensions but no legacy
// geometry; only the drives with extensions get records.
TEST_F(SetupEdd, RecordHoldsTheExtensionsAnswerTheParameterBlockAndTheGeometry)
{
    fake_disk d = disk_with_signature(0, true);
    d.version = 0x21;
    d.interface_support = 0x0005;
    d.params.info_flags = 0x0002;
    d.params.number_of_sectors = 0x123456789ull;
    d.params.bytes_per_sector = 512;
    // Worked geometry: cylinder = ch | (cl & 0xc0) << 2 = 0xfe | 0x300 = 0x3fe, sectors = cl &
    // 0x3f = 63, head = dh = 0x0f.
    d.ch = 0xfe, d.cl = 0xff, d.dh = 0x0f;  // cylinder 0x3fe, 63 sectors
    // A copy of the first drive, so its parameter block matches and only the legacy fields should
    // come out zero.
    fake_disk no_geometry = d;
    no_geometry.geometry = false;
    fake_disk no_edd;
    no_edd.edd = false;
    pc.disks = {d, no_edd, no_geometry};
    start();
    probe_edd();

    ASSERT_EQ(setup_boot_params.eddbuf_entries, 2);
    const edd_info& a = setup_boot_params.eddbuf[0];
    EXPECT_EQ(a.device, 0x80);
    EXPECT_EQ(a.version, 0x21);
    EXPECT_EQ(a.interface_support, 0x0005);
    EXPECT_EQ(a.legacy_max_cylinder, 0x3fe);
    EXPECT_EQ(a.legacy_max_head, 0x0f);
    EXPECT_EQ(a.legacy_sectors_per_track, 63);
    EXPECT_EQ(a.params.length, 74);
    EXPECT_EQ(a.params.info_flags, 0x0002);
    EXPECT_EQ(a.params.number_of_sectors, 0x123456789ull);
    const edd_info& b = setup_boot_params.eddbuf[1];
    EXPECT_EQ(b.device, 0x82);  // the drive without extensions takes no place
    EXPECT_EQ(b.legacy_max_cylinder, 0);
    EXPECT_EQ(b.legacy_max_head, 0);
    EXPECT_EQ(b.legacy_sectors_per_track, 0);
    EXPECT_EQ(b.params.number_of_sectors, 0x123456789ull);
    // 48h is asked for the parameter block in the setup's data segment
    for (const fake_bios_call& c : fake_bios_state().calls) {
        // The setup passes its own probe record's parameter block through SI, the setup-relative
        // offset that real-mode code uses to address it.
        if (c.number == 0x13 && c.in.ah == 0x48) {
            EXPECT_EQ(c.in.si, setup_offset(&edd_probe_record.params));
        }
    }
}

// The record table stops at six entries (0x80 to 0x85), but all eight drives are read for their
// signature slots.
TEST_F(SetupEdd, EightDrivesGiveSixRecordsAndEightSignatures)
{
    for (u32 i = 0; i < 8; i++)
        pc.disks.push_back(disk_with_signature(0xa0000000 + i, true));
    start();
    probe_edd();
    EXPECT_EQ(setup_boot_params.eddbuf_entries, 6);
    for (unsigned i = 0; i < 6; i++)
        EXPECT_EQ(setup_boot_params.eddbuf[i].device, 0x80 + i);
    EXPECT_EQ(pc.sector_reads.size(), 8u);
    for (u32 i = 0; i < 8; i++)
        EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[i], 0xa0000000 + i);
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buf_entries, 8);
}

// Every drive read fills its slot, flagged or not; the entry count ends one past the last drive
// whose sector carries 0xAA55, and a failed read leaves 0 in its slot without stopping later
// drives.
TEST_F(SetupEdd, SignatureSlotsAndTheBootFlag)
{
    struct {
        const char* name;
        std::vector<fake_disk> disks;
        std::vector<u32> slots;
        u8 entries;
    } cases[] = {
        {"first without 0xAA55, second with", {disk_with_signature(0x1111, false), disk_with_signature(0x2222, true)},
         {0x1111, 0x2222}, 2},
        {"last with the flag counts", {disk_with_signature(0x1111, true), disk_with_signature(0x2222, false)},
         {0x1111, 0x2222}, 1},
        {"a read that fails keeps 0", {[] { fake_disk d = disk_with_signature(0x3333, true); d.read_fails = true; return d; }(),
                                       disk_with_signature(0x4444, true)},
         {0, 0x4444}, 2},
        {"a drive without extensions is read too", {[] { fake_disk d = disk_with_signature(0x5555, true); d.edd = false; return d; }()},
         {0x5555}, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        pc.disks = c.disks;
        start();
        probe_edd();
        for (size_t i = 0; i < c.slots.size(); i++)
            EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[i], c.slots[i]) << i;
        EXPECT_EQ(setup_boot_params.edd_mbr_sig_buf_entries, c.entries);
    }
}

// With LOADFLAG_CAN_USE_HEAP cleared there is no buffer for a sector: the extension records are
// still made, but no drive is read and no slot or count is written.
TEST_F(SetupEdd, NoHeapNoSectorReads)
{
    pc.disks = {disk_with_signature(0x1111, true), disk_with_signature(0x2222, true)};
    setup_boot_params.hdr.loadflags = 0;
    start();
    probe_edd();
    EXPECT_EQ(setup_boot_params.eddbuf_entries, 2);
    EXPECT_TRUE(pc.sector_reads.empty());
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buf_entries, 0);
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[0], 0u);
}

// The buffer starts at the setup's end, taken up to the sector size in
// linear terms, and must end at or below heap_end_ptr.
TEST_F(SetupEdd, SectorBufferStaysBelowTheHeapLimit)
{
    // setup segment 0x1000, end 0x5d20: linear 0x15d20; a 4096-byte sector
    // starts at 0x16000 (offset 0x6000) and ends at 0x7000.
    struct {
        u16 sector_size;
        u16 heap_end_ptr;
        // Whether the first drive's sector is read at all.
        bool read;
        // The buffer offset expected in BX for the read.
        u16 buffer;
    } cases[] = {
        {4096, 0x6fff, false, 0},
        {4096, 0x7000, true, 0x6000},
        {512, 0x6000, true, 0x5e00},
        {512, 0x5fff, false, 0},
        // a BIOS that claims 256-byte sectors still gets a 512-byte buffer
        // to read the signature from
        {256, 0x5f00, false, 0},
        {256, 0x6000, true, 0x5e00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sector_size << " " << std::hex << c.heap_end_ptr);
        TearDown();
        SetUp();
        pc.disks = {disk_with_signature(0xcafe, true, c.sector_size)};
        setup_boot_params.hdr.heap_end_ptr = c.heap_end_ptr;
        start();
        probe_edd();
        EXPECT_EQ(pc.sector_reads.size(), c.read ? 1u : 0u);
        EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[0], c.read ? 0xcafeu : 0u);
        if (c.read) {
            for (const fake_bios_call& call : fake_bios_state().calls) {
                // The read of drive 0x80 asks for one sector (AL=1) at cylinder 0, sector 1
                // (CX=1), head 0 (DH=0), into the expected buffer.
                if (call.number == 0x13 && call.in.ah == 0x02 && call.in.dl == 0x80) {
                    EXPECT_EQ(call.in.bx, c.buffer);
                    EXPECT_EQ(call.in.al, 1);
                    EXPECT_EQ(call.in.cx, 1);
                    EXPECT_EQ(call.in.dh, 0);
                }
            }
        }
    }
}

}  // namespace
