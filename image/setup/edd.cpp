// The disks as the BIOS sees them: the int 13h extensions' record and the
// legacy geometry of each drive, and the signature of its first sector.
#include "image/setup/edd.h"

#include "decompressor/cmdline.h"
#include "decompressor/string.h"
#include "image/setup/bios.h"
#include "image/setup/copy.h"
#include "image/setup/format.h"
#include "image/setup/heap.h"
#include "image/setup/setup.h"

edd_info edd_probe_record;

namespace {

constexpr unsigned RECORD_SLOTS = sizeof(boot_params::eddbuf) / sizeof(edd_info);
constexpr unsigned SIGNATURE_SLOTS = sizeof(boot_params::edd_mbr_sig_buffer) / sizeof(u32);
static_assert(SIGNATURE_SLOTS == EDD_DRIVES);

constexpr u16 MBR_SIGNATURE_OFFSET = 0x1b8;
constexpr u16 MBR_BOOT_FLAG_OFFSET = 0x1fe;
constexpr u16 DEFAULT_SECTOR_SIZE = 512;
// The signature and boot flag lie in the first 512 bytes: a BIOS that
// claims smaller sectors still gets a buffer that holds them.
constexpr u16 MIN_SECTOR_BUFFER = 512;

struct edd_options {
    bool probe;
    bool signatures;
    bool quiet;
};

edd_options read_options(const boot_params* bp)
{
    edd_options o{true, true, true};
    u32 cmdline = bp->hdr.cmd_line_ptr;
    if (cmdline >= CMDLINE_REALMODE_LIMIT)
        return o;
    char value[8];
    if (cmdline_scan_value(cmdline, "edd", value, sizeof value) > 0) {
        if (!strcmp(value, "skipmbr") || !strcmp(value, "skip"))
            o.signatures = false;
        else if (!strcmp(value, "off"))
            o.probe = false;
    }
    // A missing line (-1) counts as quiet too.
    o.quiet = cmdline_scan_flag(cmdline, "quiet") != 0;
    return o;
}

// Fills `rec` for drive d; false when the drive has no extensions.
bool read_drive_record(u8 drive, edd_info* rec)
{
    bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x41;
    in.bx = 0x55aa;
    in.dl = drive;
    bios_int_call(0x13, &in, &out);
    if ((out.eflags & BIOS_EFLAGS_CF) || out.bx != 0xaa55)
        return false;

    rec->device = drive;
    rec->version = out.ah;
    rec->interface_support = out.cx;

    // Whatever the BIOS writes into the parameter block is kept as it is.
    rec->params.length = sizeof rec->params;
    in.ah = 0x48;
    in.si = setup_offset(&rec->params);
    bios_int_call(0x13, &in, &out);

    in.ah = 0x08;
    in.es = 0;
    bios_int_call(0x13, &in, &out);
    if (!(out.eflags & BIOS_EFLAGS_CF)) {
        rec->legacy_max_cylinder = (u16)(out.ch + ((out.cl & 0xc0) << 2));
        rec->legacy_max_head = out.dh;
        rec->legacy_sectors_per_track = out.cl & 0x3f;
    }
    return true;
}

// The first sector goes to the heap's start, which nothing holds yet; a
// sector that would reach past the loader's heap limit is not read.
void read_mbr_signature(boot_params* bp, unsigned slot, u16 sector_size)
{
    if (!(bp->hdr.loadflags & LOADFLAG_CAN_USE_HEAP))
        return;
    u32 base = (u32)setup_segment() << 4;
    u32 linear = base + setup_end_offset();
    linear = (linear + sector_size - 1) / sector_size * sector_size;
    u32 start = linear - base;
    u32 span = sector_size > MIN_SECTOR_BUFFER ? sector_size : MIN_SECTOR_BUFFER;
    u32 end = start + span;
    if (end > bp->hdr.heap_end_ptr)
        return;

    u8* sector = (u8*)setup_pointer((u16)start);
    memset(sector, 0, (u16)span);
    bios_regs in, out;
    bios_regs_init(&in);
    in.ax = 0x0201;
    in.cx = 0x0001;
    in.dl = (u8)(EDD_FIRST_DRIVE + slot);
    in.bx = (u16)start;
    bios_int_call(0x13, &in, &out);
    if (out.eflags & BIOS_EFLAGS_CF)
        return;

    u32 signature;
    u16 boot_flag;
    memcpy(&signature, sector + MBR_SIGNATURE_OFFSET, sizeof signature);
    memcpy(&boot_flag, sector + MBR_BOOT_FLAG_OFFSET, sizeof boot_flag);
    bp->edd_mbr_sig_buffer[slot] = signature;
    if (boot_flag == BOOT_FLAG_SIGNATURE)
        bp->edd_mbr_sig_buf_entries = (u8)(slot + 1);
}

}  // namespace

void probe_edd()
{
    boot_params* bp = &setup_boot_params;
    edd_options o = read_options(bp);
    if (!o.probe)
        return;
    if (!o.quiet)
        printf("Probing EDD (edd=off to disable)... ");

    for (unsigned slot = 0; slot < EDD_DRIVES; slot++) {
        edd_info* rec = &edd_probe_record;
        memset(rec, 0, sizeof *rec);
        if (read_drive_record((u8)(EDD_FIRST_DRIVE + slot), rec) && bp->eddbuf_entries < RECORD_SLOTS)
            memcpy(&bp->eddbuf[bp->eddbuf_entries++], rec, sizeof *rec);
        if (o.signatures) {
            u16 size = rec->params.bytes_per_sector ? rec->params.bytes_per_sector : DEFAULT_SECTOR_SIZE;
            read_mbr_signature(bp, slot, size);
        }
    }

    if (!o.quiet)
        printf("ok\n");
}
