"""An initrd that a loader put inside the image's working window [output,
output + init_size), or over the memory of the image as it runs where the
loader put it: the self-relocated copy and the kernel, or the image's own
stack, heap and page tables, would be written over it.  The boot stops with
a message; for the window, before anything is written there, and the initrd
is checked byte for byte in the halted guest's memory.  An initrd just
outside reaches the kernel whole (the kernel reports its checksum, compared
here with the file's).

QEMU's own loader puts the initrd at the top of RAM under SeaBIOS; the test
loader does the same by default and places it anywhere with initrd_at=."""
import os
import random
import re
import struct
import subprocess
import zlib

import pytest

from held_boot import boot_held
from qemu import run_guest
from test_entries import report

MIB = 1 << 20
PAGE = 0x1000
MESSAGE = "The initrd lies in this kernel image's working area."
HALTED = "System halted"


def image(build_dir):
    path = os.path.join(build_dir, "image", "bootimage")
    assert os.path.exists(path), f"{path} not built"
    return path


def loader(build_dir):
    return os.path.join(build_dir, "tests", "boot", "test_loader.bin")


def init_size(build_dir):
    with open(image(build_dir), "rb") as f:
        return struct.unpack_from("<I", f.read(0x264), 0x260)[0]


def initrd_file(tmp_path, size, seed=1):
    data = random.Random(seed).randbytes(size)
    path = tmp_path / f"initrd-{size:x}"
    path.write_bytes(data)
    return str(path), data


def held_in_memory(dump, data, at=None):
    """Whether the guest memory saved in `dump` holds `data` whole: at `at`
    (an offset in the dump), or wherever its first page is found."""
    with open(dump, "rb") as f:
        ram = f.read()
    if at is None:
        at = ram.find(data[:PAGE])
        assert at >= 0, "the initrd's first page is nowhere in memory"
    return ram[at:at + len(data)] == data


def assert_stopped(serial, rows):
    assert MESSAGE in serial.split("\n"), serial
    assert any(r.endswith(MESSAGE) for r in rows), "\n".join(rows)
    assert "kernel: running" not in serial


@pytest.mark.parametrize("memory,stops", [("32M", True), ("64M", False)])
def test_seabios_initrd_at_the_top_of_ram(build_dir, tmp_path, memory, stops):
    """QEMU puts a 12 MiB initrd at the top of RAM.  In 32 MiB that reaches
    down into the window, which ends near 23 MiB: the image says so on the
    screen and serial port and halts (no reset), and the initrd is still
    whole in memory.  In 64 MiB it lies above the window and the kernel gets
    it whole."""
    assert 16 * MIB + init_size(build_dir) > 32 * MIB - 12 * MIB, "the initrd no longer reaches the window"
    path, data = initrd_file(tmp_path, 12 * MIB)
    args = dict(append="earlyprintk=serial", initrd=path)
    if not stops:
        run = run_guest(image(build_dir), memory=memory, timeout=120, **args)
        keys, verdict = report(run)
        assert verdict == "report: ok", run.serial
        assert int(keys["initrd_size"], 16) == len(data)
        assert int(keys["initrd_adler32"], 16) == zlib.adler32(data)
        return
    size = int(memory[:-1]) * MIB
    dump = tmp_path / "ram.bin"
    serial, rows = boot_held(["-kernel", image(build_dir), "-initrd", path, "-append", args["append"]],
                             until_screen=HALTED, memory=memory, timeout=120, ram_dump=(0, size, dump))
    assert_stopped(serial, rows)
    assert dump.exists(), "the guest was gone: it reset"
    assert held_in_memory(dump, data)


def loader_line(serial):
    line = next((l for l in serial.split("\n") if l.startswith("loader:")), "")
    return {k: int(v, 16) for k, v in re.findall(r"(\w+)=(0x[0-9a-f]+)", line)}


def boot_through_loader(build_dir, tmp_path, options, at, path, data, stops):
    """Boots the image through the test loader with `options` and the
    initrd from `path` (holding `data`) at `at`.  Where the boot goes on,
    the kernel must report the initrd whole; where it stops, the stop must
    be said without a reset, and what the halted guest holds where the
    initrd was is returned."""
    modules = f"{image(build_dir)},{path}"
    append = f"{options} initrd_at={at:#x} screen=text --- earlyprintk=serial"
    if not stops:
        run = run_guest(loader(build_dir), initrd=modules, append=append, memory="1G", timeout=90)
        keys, verdict = report(run)
        assert verdict == "report: ok", run.serial
        assert int(keys["initrd_addr"], 16) == at
        assert int(keys["initrd_size"], 16) == len(data)
        assert int(keys["initrd_adler32"], 16) == zlib.adler32(data)
        return None
    dump = tmp_path / "initrd.bin"
    serial, rows = boot_held(["-kernel", loader(build_dir), "-initrd", modules, "-append", append],
                             until_screen=HALTED, memory="1G", timeout=90, ram_dump=(at, len(data), dump))
    assert_stopped(serial, rows)
    assert loader_line(serial)["initrd"] == at
    assert dump.exists(), "the guest was gone: it reset"
    return dump.read_bytes()


# Placement through the test loader.  load=0x2e00001 puts the running image
# at 46 MiB and the window at 48 MiB (output rounded up), so an initrd can
# touch either edge of the window without touching the image itself.
LOAD = 0x2E00001
OUTPUT = 0x3000000
BELOW, START, INSIDE_TOP, END = "below", "into_start", "into_end", "at_end"


def placed(where, window_end, size):
    return {BELOW: OUTPUT - size, START: OUTPUT - size + PAGE,
            INSIDE_TOP: window_end - PAGE, END: window_end}[where]


@pytest.mark.parametrize("entry", [32, 64])
@pytest.mark.parametrize("where,options,stops", [
    (BELOW, "", False),
    (START, "", True),
    (INSIDE_TOP, "", True),
    (END, "", False),
    # Stale upper halves (size 0x5b << 32) that the image scrubs: believed,
    # they would stretch the initrd over the window.
    (BELOW, "bootparams=sector stale=on", False),
])
def test_protocol_entries_judge_the_initrd_against_the_window(build_dir, tmp_path, entry, where, options, stops):
    size = MIB
    path, data = initrd_file(tmp_path, size, seed=entry)
    at = placed(where, OUTPUT + init_size(build_dir), size)
    held = boot_through_loader(build_dir, tmp_path, f"entry={entry} load={LOAD:#x} {options}", at, path, data, stops)
    if stops:
        assert held == data


@pytest.mark.parametrize("entry", [32, 64])
def test_loader_at_the_top_of_a_small_guest(build_dir, tmp_path, entry):
    """The test loader's default, QEMU's placement: the top of a 32 MiB
    guest, over the window from 16 MiB (the image's preferred address)."""
    path, data = initrd_file(tmp_path, 12 * MIB, seed=3)
    dump = tmp_path / "ram.bin"
    serial, rows = boot_held(["-kernel", loader(build_dir), "-initrd", f"{image(build_dir)},{path}",
                              "-append", f"entry={entry} screen=text --- earlyprintk=serial"],
                             until_screen=HALTED, memory="32M", timeout=90, ram_dump=(0, 32 * MIB, dump))
    assert_stopped(serial, rows)
    at = loader_line(serial)["initrd"]
    assert at < 16 * MIB + init_size(build_dir)
    assert held_in_memory(dump, data, at=at)


def image_memory_size(build_dir):
    """The protected-mode part's size in memory: its file, then the stack,
    heap, rest of the bss and page-table area (the link's _end)."""
    out = subprocess.run(["nm", os.path.join(build_dir, "image", "bootimage_part.elf")],
                         capture_output=True, text=True, check=True).stdout
    return int(re.search(r"^([0-9a-f]+) \w _end$", out, re.M).group(1), 16)


def image_file_size(build_dir):
    with open(image(build_dir), "rb") as f:
        return struct.unpack_from("<I", f.read(0x264), 0x1f4)[0] * 16


# The running image at 1 MiB and its window from 16 MiB: the loader keeps
# the initrd off the file it loads, but nothing tells it of the memory the
# image runs in behind the file before it moves to the window.
LOW_LOAD = 0x100000
BEHIND_FILE, LAST_TABLE_PAGE, AT_IMAGE_END = "behind_the_file", "last_table_page", "at_image_end"
LOW_INITRD_SIZE = 0x80003


def placed_on_image(where, build_dir):
    end = LOW_LOAD + image_memory_size(build_dir)
    return {BEHIND_FILE: LOW_LOAD + image_file_size(build_dir), LAST_TABLE_PAGE: end - PAGE, AT_IMAGE_END: end}[where]


@pytest.mark.parametrize("entry", [32, 64])
@pytest.mark.parametrize("where,stops", [(BEHIND_FILE, True), (LAST_TABLE_PAGE, True), (AT_IMAGE_END, False)])
def test_protocol_entries_judge_the_initrd_against_the_running_image(build_dir, tmp_path, entry, where, stops):
    path, data = initrd_file(tmp_path, LOW_INITRD_SIZE, seed=entry + 7)
    at = placed_on_image(where, build_dir)
    assert at + len(data) <= 16 * MIB, "the initrd reaches the window: no longer a case of the running image alone"
    held = boot_through_loader(build_dir, tmp_path, f"entry={entry} load={LOW_LOAD:#x}", at, path, data, stops)
    if stops:
        # The stop runs in the running image alone: what lies beyond it is whole.
        beyond = LOW_LOAD + image_memory_size(build_dir) - at
        assert held[beyond:] == data[beyond:]


# The stop reads the command line for its console.  The 32-bit entry's first
# map reaches 4 GiB: a line above that must be mapped first, whether that
# map lies in the running image (initrd in the window) or in the window
# (initrd over the running image).  A 64-bit loader maps the line itself.
HIGH_CMDLINE = 0x140000000


@pytest.mark.parametrize("entry,load,initrd_at", [
    (32, LOAD, "window_top"),
    (32, LOW_LOAD, "running_image"),
    (64, LOAD, "window_top"),
])
def test_initrd_stop_with_the_command_line_above_4_gib(build_dir, tmp_path, entry, load, initrd_at):
    path, data = initrd_file(tmp_path, LOW_INITRD_SIZE, seed=entry)
    at = (OUTPUT + init_size(build_dir) - PAGE if initrd_at == "window_top"
          else placed_on_image(BEHIND_FILE, build_dir))
    modules = f"{image(build_dir)},{path}"
    append = (f"entry={entry} load={load:#x} initrd_at={at:#x} cmdline_at={HIGH_CMDLINE:#x} screen=text"
              " --- earlyprintk=serial")
    serial, rows = boot_held(["-kernel", loader(build_dir), "-initrd", modules, "-append", append],
                             until_screen=HALTED, memory="6G", timeout=120)
    # On serial too: the console was found on the line.
    assert_stopped(serial, rows)
    assert loader_line(serial)["cmdline"] == HIGH_CMDLINE
