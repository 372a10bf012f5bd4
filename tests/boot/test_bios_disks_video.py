"""The real-mode setup's disk and video steps under SeaBIOS, seen from
outside: disks made here with known first sectors, the EDD records and
signature slots the kernel receives; text modes chosen through QEMU's
vga= word with the setup's own lines restored on the new screen; a VESA
framebuffer that the test kernel paints through the description it got,
checked in a screen dump; and the mode menu driven by keys sent through
QMP."""
import os
import struct

import pytest

from interactive_boot import InteractiveGuest
from painted_screen import assert_kernel_pattern
from qemu import run_guest
from test_bios_boot import image, keys_of

DISK_SECTORS = 16384  # 8 MiB
EDD_LINE = "Probing EDD (edd=off to disable)... ok"
MENU_PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec"
MODE_PROMPT = 'Enter a video mode or "scan" to scan for additional modes:'

# The first disk's sector lacks the boot flag, the second has it.
DISKS = [(0x11223344, False), (0xA5C3F00D, True)]


def make_disks(tmp_path):
    args = []
    for i, (signature, boot_flag) in enumerate(DISKS):
        sector = bytearray(512)
        struct.pack_into("<I", sector, 440, signature)
        if boot_flag:
            sector[510:512] = b"\x55\xaa"
        path = tmp_path / f"disk{i}.img"
        with open(path, "wb") as f:
            f.write(sector)
            f.truncate(DISK_SECTORS * 512)
        args += ["-drive", f"file={path},format=raw,if=ide,index={i}"]
    return args


def edd_records(keys):
    return [keys[f"edd.{i}"].split(",") for i in range(int(keys["edd_entries"], 16))]


def signature_slots(keys):
    return [int(keys[f"edd_mbr_sig.{i}"], 16) for i in range(16)]


@pytest.mark.parametrize("option,records,signatures", [
    ("", True, True),
    ("edd=off", False, False),
    ("edd=skipmbr", True, False),
])
def test_disks_reach_the_kernel(build_dir, tmp_path, option, records, signatures):
    run = run_guest(image(build_dir), append=f"earlyprintk=serial {option}", memory="512M",
                    timeout=180, extra=make_disks(tmp_path))
    assert "report: ok" in run.lines(), run.serial
    assert run.exit_status == 0x10
    keys = keys_of(run)
    assert (EDD_LINE in run.lines()) == (option != "edd=off")

    edd = edd_records(keys)
    if not records:
        assert edd == []
    else:
        assert [int(r[0], 16) for r in edd] == [0x80, 0x81]
        for r in edd:
            device, version, interface, cylinders, heads, sectors, length, total, bytes_per_sector = r
            assert int(version, 16) >= 0x21  # EDD 1.1 or later
            assert int(interface, 16) & 1  # fixed-disk access
            assert int(total) == DISK_SECTORS
            assert int(bytes_per_sector) == 512
            assert int(length, 16) in (0x1a, 0x1e, 0x42, 0x4a)  # as large as the BIOS filled
            # the legacy geometry covers no more than the disk
            assert 0 < (int(cylinders) + 1) * (int(heads) + 1) * int(sectors) <= DISK_SECTORS

    slots = signature_slots(keys)
    if signatures:
        assert slots == [s for s, _ in DISKS] + [0] * 14
        assert int(keys["edd_mbr_sig_entries"], 16) == 2  # the last disk with the boot flag
    else:
        assert slots == [0] * 16
        assert int(keys["edd_mbr_sig_entries"], 16) == 0


def report_keys(serial):
    keys = {}
    for line in serial.split("\n"):
        if "=" in line and not line.startswith(" "):
            k, v = line.split("=", 1)
            keys.setdefault(k, v)
    return keys


def boot_interactive(build_dir, append, extra=(), timeout=300):
    return InteractiveGuest(["-kernel", image(build_dir), "-append", append] + list(extra), timeout=timeout)


@pytest.mark.parametrize("vga,recorded,lines", [
    ("normal", 0x0F00, 25),
    ("0x0f01", 0x0F01, 50),
    ("0x8f01", 0x0F01, 50),
    # 80 x 43 asks for 350 scan lines, which QEMU's VGA BIOS ignores: the
    # screen keeps 400 lines of the 8 x 8 font, and the kernel hears 50.
    ("0x0f02", 0x0F02, 50),
])
def test_text_modes_from_the_vga_word(build_dir, vga, recorded, lines):
    """QEMU's loader puts the vga= word into vid_mode; the setup sets the
    mode, the BIOS's own data area agrees on its size, and the setup's
    earlier line is back on the new screen."""
    with boot_interactive(build_dir, f"earlyprintk=serial vga={vga}") as guest:
        serial = guest.wait_serial("report: ")
        keys = report_keys(serial)
        assert "report: ok" in serial, serial
        assert int(keys["vid_mode"], 16) == recorded
        assert int(keys["si.orig_video_cols"], 16) == 80
        assert int(keys["si.orig_video_lines"], 16) == lines
        assert int(keys["si.orig_video_isVGA"], 16) == 1
        assert int(keys["bda.rows"], 16) == lines
        assert int(keys["bda.columns"], 16) == 80
        rows = guest.screen_rows(80, lines)
        assert any(EDD_LINE in r for r in rows), "\n".join(rows)


@pytest.mark.parametrize("vga,width,height,depth", [
    (0x342, 640, 480, 32),
    (0x311, 640, 480, 16),
])
def test_vesa_framebuffer_painted_through_its_description(build_dir, vga, width, height, depth):
    with boot_interactive(build_dir, f"earlyprintk=serial vga={vga:#x}") as guest:
        serial = guest.wait_serial("report: ")
        keys = report_keys(serial)
        assert "report: ok" in serial, serial
        assert keys.get("framebuffer") == "painted", serial
        assert int(keys["vid_mode"], 16) == vga
        assert int(keys["si.orig_video_isVGA"], 16) == 0x23
        assert (int(keys["si.lfb_width"], 16), int(keys["si.lfb_height"], 16)) == (width, height)
        assert int(keys["si.lfb_depth"], 16) == depth
        assert int(keys["si.lfb_linelength"], 16) >= width * depth // 8
        assert int(keys["si.lfb_size"], 16) == 16 * 1024 // 64  # QEMU's 16 MiB of video memory
        dump_width, dump_height, pixel = guest.screendump()
        assert (dump_width, dump_height) == (width, height)
        # 16-bit modes keep fewer bits of each colour.
        assert_kernel_pattern(width, height, pixel, tolerance=8)


def test_menu_driven_by_keys(build_dir):
    """vga=ask: Enter lists the modes, "scan" probes the BIOS modes and
    lists again, an undefined number is reported and the menu comes back,
    and a position chooses the mode."""
    with boot_interactive(build_dir, "earlyprintk=serial vga=ask", timeout=600) as guest:
        guest.wait_screen(MENU_PROMPT)
        guest.type("\r")
        rows = guest.wait_screen(MODE_PROMPT)
        assert any(r.startswith("Mode: Resolution:  Type: Mode: Resolution:  Type:") for r in
                   guest.serial().split("\n"))
        listing = guest.serial()
        assert "0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43      VGA" in listing
        assert "VESA" in listing
        assert any("VESA" in r for r in rows), "\n".join(rows)

        guest.type("scan\r")
        guest.wait_for("the listing after scan", lambda: guest.serial().count(MODE_PROMPT) == 2)
        guest.type("99\r")
        guest.wait_for("the menu again", lambda: guest.serial().count(MENU_PROMPT) == 2)
        assert "Undefined video mode number: 99" in guest.serial()
        guest.wait_screen("Undefined video mode number: 99")
        guest.type("\r")
        guest.wait_for("the third listing", lambda: guest.serial().count(MODE_PROMPT) == 3)
        guest.type("1\r")
        serial = guest.wait_serial("report: ")
        keys = report_keys(serial)
        assert "report: ok" in serial, serial
        assert int(keys["vid_mode"], 16) == 0x0F01
        assert int(keys["si.orig_video_lines"], 16) == 50


def test_menu_times_out_and_keeps_the_mode(build_dir):
    """No key: after thirty changes of the clock's seconds the mode stays.
    The clock runs on instructions (-icount shift=10: a microsecond each,
    with sleep off, and the RTC on that virtual clock), so the wait costs
    thirty million instructions instead of thirty real seconds."""
    with boot_interactive(build_dir, "earlyprintk=serial vga=ask",
                          extra=["-icount", "shift=10,sleep=off", "-rtc", "clock=vm"], timeout=600) as guest:
        serial = guest.wait_serial("report: ")
        keys = report_keys(serial)
        assert "report: ok" in serial, serial
        assert MENU_PROMPT in serial
        assert MODE_PROMPT not in serial
        assert int(keys["vid_mode"], 16) == 0xFFFD
        assert int(keys["si.orig_video_cols"], 16) == 80
        assert int(keys["si.orig_video_lines"], 16) == 25
