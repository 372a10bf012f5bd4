"""What the stub hands over from the firmware's devices under OVMF, read
back by the test kernel: option ROMs of a network card and the VGA as
setup_data records, the GOP framebuffer in screen_info (the kernel paints a pattern
through it and a QMP screen dump must show it), no display description
without a display, and the paging depth the kernel is entered in on a
processor with LA57.

Three boots, side by side: the display and the network card on QEMU's
default processor (no LA57), and two without a display on -cpu max, with
and without "no5lvl"."""
import functools
import os

import pytest

import ovmf
from painted_screen import assert_kernel_pattern, ppm_pixels

BOOT_TIMEOUT = 400
NIC_ROM = "/usr/lib/ipxe/qemu/efi-e1000.rom"
NIC_SLOT = 5  # PCI device number of the network card on bus 0
E1000 = (0x8086, 0x100E)
# QEMU's standard VGA, in its default slot, with SeaBIOS's VGA BIOS as ROM.
VGA_ROM = "/usr/share/seabios/vgabios-stdvga.bin"
VGA_SLOT = 2
STD_VGA = (0x1234, 0x1111)
SETUP_DATA_PCI_ROM = 3
ADDR_MASK = 0x000FFFFFFFFFF000

BOOTS = {
    "display": dict(held=True, append="console=ttyS0",
                    extra=["-vga", "std", "-device", f"e1000,romfile={NIC_ROM},addr={NIC_SLOT:#x}"]),
    "la57": dict(append="console=ttyS0", extra=["-cpu", "max", "-vga", "none"]),
    "no5lvl": dict(append="console=ttyS0 no5lvl", extra=["-cpu", "max", "-vga", "none"]),
}


def boot(name, image, folder):
    kw = dict(BOOTS[name])
    if kw.pop("held", False):
        return ovmf.held_kernel_boot(image, timeout=BOOT_TIMEOUT, **kw)
    return ovmf.kernel_boot(image, timeout=BOOT_TIMEOUT, **kw)


@pytest.fixture(scope="module")
def runs(build_dir):
    for rom in (NIC_ROM, VGA_ROM):
        assert os.path.exists(rom), f"{rom} missing (ipxe-qemu, seabios)"
    boots = {name: functools.partial(boot, name) for name in BOOTS}
    with ovmf.boots_in_parallel(build_dir, boots, max_workers=3) as done:
        yield done


def reported(run):
    assert not run.timed_out, run.serial[-3000:]
    assert "report: ok" in run.lines(), run.serial[-3000:]
    if run.exit_status is not None:
        assert run.exit_status == 0x10
    return ovmf.report(run)


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def rom_records(r):
    out = []
    i = 0
    while f"setup_data.{i}" in r:
        kind, _ = r[f"setup_data.{i}"].split(",")
        if int(kind) == SETUP_DATA_PCI_ROM:
            out.append(tuple(int(v, 16) for v in r[f"pci_rom.{i}"].split(",")))
        i += 1
    assert int(r["setup_data_count"], 16) == i
    return out


def rom_image_length(rom):
    """Bytes of the ROM's image chain: each image gives its length in
    512-byte units in its PCI data structure, the last one says so."""
    at = 0
    while True:
        assert rom[at:at + 2] == b"\x55\xaa", f"no ROM image at {at:#x}"
        pcir = at + int.from_bytes(rom[at + 0x18:at + 0x1A], "little")
        assert rom[pcir:pcir + 4] == b"PCIR"
        at += int.from_bytes(rom[pcir + 0x10:pcir + 0x12], "little") * 512
        if rom[pcir + 0x15] & 0x80:
            return at


@pytest.mark.parametrize("ids,rom_file,slot", [
    (E1000, NIC_ROM, NIC_SLOT),
    (STD_VGA, VGA_ROM, VGA_SLOT),
])
def test_option_roms_reach_the_kernel_as_qemu_holds_them(runs, ids, rom_file, slot):
    r = reported(runs["display"])
    rom = open(rom_file, "rb").read()
    found = [rec for rec in rom_records(r) if rec[:2] == ids]
    assert len(found) == 1, r.get("setup_data_count")
    vendor, device, segment, bus, dev, function, pcilen, digest = found[0]
    assert (segment, bus, dev, function) == (0, 0, slot, 0)
    # The firmware holds the ROM's images as QEMU's ROM BAR shows them.
    assert rom_image_length(rom) <= pcilen <= len(rom)
    assert digest == fnv1a64(rom[:pcilen])


def test_screen_info_describes_the_framebuffer_the_kernel_painted(runs):
    run = runs["display"]
    r = reported(run)
    assert int(r["si.orig_video_isVGA"], 16) == 0x70
    width, height = int(r["si.lfb_width"], 16), int(r["si.lfb_height"], 16)
    depth, line = int(r["si.lfb_depth"], 16), int(r["si.lfb_linelength"], 16)
    assert depth == 32 and line >= width * 4
    assert int(r["si.lfb_size"], 16) == line * height
    assert int(r["si.lfb_base"], 16) != 0 and int(r["si.ext_lfb_base"], 16) == 0
    assert int(r["si.capabilities"], 16) == 1
    assert int(r["si.pages"], 16) == 1
    assert r.get("framebuffer") == "painted"

    assert run.screen is not None
    dump_width, dump_height, pixel = ppm_pixels(run.screen)
    assert (dump_width, dump_height) == (width, height)
    assert_kernel_pattern(width, height, pixel)


def test_without_a_display_screen_info_stays_empty(runs):
    r = reported(runs["la57"])
    assert int(r["si.nonzero_bytes"], 16) == 0
    assert "framebuffer" not in r


def test_la57_enters_the_kernel_in_five_levels_over_the_firmwares_table(runs):
    five, four = reported(runs["la57"]), reported(runs["no5lvl"])
    assert int(five["la57"], 16) == 1
    assert int(four["la57"], 16) == 0
    # Five levels: one top-level entry, present, writable, user, accessed,
    # dirty, leading to the level-4 table the firmware runs on, which the
    # "no5lvl" boot is entered on as it is.
    top = int(five["entry_cr3"], 16) & ADDR_MASK
    assert 0 < top < 1 << 32
    assert int(five["entry_top_used"], 16) == 1
    entry0 = int(five["entry_top0"], 16)
    assert entry0 & 0xFFF == 0x67
    firmware_table = int(four["entry_cr3"], 16) & ADDR_MASK
    assert entry0 & ADDR_MASK == firmware_table
    assert int(five["entry_next0"], 16) == int(four["entry_top0"], 16)


def test_without_la57_the_kernel_runs_in_four_levels(runs):
    r = reported(runs["display"])
    assert int(r["la57"], 16) == 0
