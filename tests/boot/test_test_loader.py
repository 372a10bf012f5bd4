"""The test loader, checked against a probe image whose entries report what
they were handed: the place, the registers, the mode, boot_params and the
pages the 64-bit entry finds mapped."""
import os
import re

import pytest

from qemu import run_guest

MIB = 1 << 20
BOOT_PARAMS = 0x10000
PROBE_INIT_SIZE = 0x1000000  # from the probe image's header
LOADER_BASE = 0xF00000  # where the test loader is linked


def boot(build_dir, options, cmdline="", memory="1G"):
    loader = os.path.join(build_dir, "tests", "boot", "test_loader.bin")
    image = os.path.join(build_dir, "tests", "loader", "probe_image.bin")
    return run_guest(loader, initrd=image, append=f"{options} --- {cmdline}".strip(), memory=memory)


def fields(run, prefix):
    for line in run.lines():
        if line.startswith(prefix):
            return {k: v for k, v in re.findall(r"(\w+)=(\S+)", line)}
    raise AssertionError(f"no '{prefix}' line in:\n{run.serial}")


def expected_pages(load):
    """2 MiB pages the loader must map for the 64-bit entry: low memory, the
    image's init_size from its load address, the output window, itself."""
    output = max((load + 2 * MIB - 1) & ~(2 * MIB - 1), 16 * MIB)
    pages = {0}
    for start, end in [(load, load + PROBE_INIT_SIZE), (output, output + PROBE_INIT_SIZE)]:
        pages.update(range(start // (2 * MIB), (end + 2 * MIB - 1) // (2 * MIB)))
    pages.add(LOADER_BASE // (2 * MIB))
    return len(pages)


LOADS = [0x100000, 0x1000000, 0x1200001, 0x3000000]


@pytest.mark.parametrize("load", LOADS)
def test_32bit_entry(build_dir, load):
    run = boot(build_dir, f"entry=32 load={load:#x}")
    probe = fields(run, "probe: entry=32")
    assert run.exit_status == 0x20
    assert int(probe["esi"], 16) == BOOT_PARAMS
    assert int(probe["start"], 16) == load
    cr0 = int(probe["cr0"], 16)
    assert cr0 & 1 and not cr0 & 0x80000000, "flat protected mode with paging off"


@pytest.mark.parametrize("load", LOADS)
def test_64bit_entry_on_a_minimal_map(build_dir, load):
    run = boot(build_dir, f"entry=64 load={load:#x}", "console=ttyS0 some words")
    probe = fields(run, "probe: entry=64")
    assert run.exit_status == 0x21
    assert int(probe["rsi"], 16) == BOOT_PARAMS
    assert int(probe["start"], 16) == load
    assert int(probe["code32_start"], 16) == load
    assert int(probe["pages"], 16) == expected_pages(load)
    assert "probe: cmdline=console=ttyS0 some words" in run.lines()


@pytest.mark.parametrize("how,sentinel", [("header", 0), ("sector", 0xFF)])
def test_boot_params_built_from_header_or_whole_sector(build_dir, how, sentinel):
    probe = fields(boot(build_dir, f"entry=64 bootparams={how}"), "probe: entry=64")
    assert int(probe["sentinel"], 16) == sentinel
    assert int(probe["e820"], 16) >= 3


def test_missing_command_line(build_dir):
    probe = fields(boot(build_dir, "entry=64 cmdline=none", "ignored"), "probe: entry=64")
    assert int(probe["cmd_line_ptr"], 16) == 0


POISON = 0xDEADBEEFDEADBEEF
WINDOW_LOAD = 0x3000000  # both windows are then [48 MiB, 64 MiB)


@pytest.mark.parametrize("option,page_edge,page_middle,window_end,poisoned", [
    # The windows whole, every other page at its edges.
    ("", POISON, 0, POISON, lambda n: n == PROBE_INIT_SIZE),
    ("poison=on", POISON, 0, POISON, lambda n: n == PROBE_INIT_SIZE),
    # All of the 1 GiB but the first MiB, the loader and its module.
    ("poison=full", POISON, POISON, POISON, lambda n: n > 900 * MIB),
    ("poison=off", 0, 0, 0, lambda n: n == 0),
])
def test_free_memory_is_poisoned(build_dir, option, page_edge, page_middle, window_end, poisoned):
    run = boot(build_dir, f"entry=64 load={WINDOW_LOAD:#x} {option}")
    loader, probe = fields(run, "loader:"), fields(run, "probe: entry=64")
    assert poisoned(int(loader["poisoned"], 16)), loader
    assert int(probe["page_edge"], 16) == page_edge
    assert int(probe["page_middle"], 16) == page_middle
    assert int(probe["window_end"], 16) == window_end


def test_refuses_an_unknown_poison_mode(build_dir):
    run = boot(build_dir, "entry=64 poison=some")
    assert "loader: error: poison must be on, full or off" in run.serial
    assert run.exit_status == 0x7F


@pytest.mark.parametrize("memory", ["16M", "20M"])
def test_refuses_a_window_beyond_ram(build_dir, memory):
    """The probe's window is [16 MiB, 32 MiB): copying the image there would
    reset these guests without a word."""
    run = boot(build_dir, "entry=64", memory=memory)
    assert "loader: error: the image's memory or its window is not all RAM" in run.serial
    assert run.exit_status == 0x7F


def test_refuses_an_image_over_itself(build_dir):
    run = boot(build_dir, f"entry=32 load={LOADER_BASE:#x}")
    assert "loader: error: image or its window overlaps the loader" in run.serial
    assert run.exit_status == 0x7F


E820_TABLE = 0x2D0
E820_ENTRIES = 0x1E8
LOADFLAGS = 0x211


def handed_block(run):
    line = next((l for l in run.lines() if l.startswith("loader: boot_params=")), None)
    assert line, run.serial
    return bytes.fromhex(line.split("=", 1)[1])


def e820_table(block, n):
    entries = []
    for i in range(n):
        raw = block[E820_TABLE + 20 * i:E820_TABLE + 20 * (i + 1)]
        entries.append((int.from_bytes(raw[0:8], "little"), int.from_bytes(raw[8:16], "little"),
                        int.from_bytes(raw[16:20], "little")))
    return entries


def test_hostile_records_are_handed_over_as_given(build_dir):
    """e820= replaces the firmware's table (a size that wraps included),
    e820_entries= overrides the count, kaslr_flag=on sets the load flag."""
    table = [(0, 0x9F000, 1), (0x100000, 0x3F00000, 1), (0x200000, 0xFFFFFFFFFFFFFFFF, 1), (0xFEC00000, 0x1000, 2)]
    entries = ",".join(f"{a:#x}:{s:#x}:{t}" for a, s, t in table)
    block = handed_block(boot(build_dir, f"entry=64 dump=on e820={entries} e820_entries=200 kaslr_flag=on"))
    assert block[E820_ENTRIES] == 200
    assert e820_table(block, len(table)) == table
    assert block[E820_TABLE + 20 * len(table):E820_TABLE + 0xA00] == bytes(0xA00 - 20 * len(table)), \
        "the firmware's entries behind the given ones were left"
    assert block[LOADFLAGS] & 0x02


def test_records_default_to_the_firmware_map_and_a_clear_flag(build_dir):
    block = handed_block(boot(build_dir, "entry=64 dump=on kaslr_flag=off"))
    n = block[E820_ENTRIES]
    assert n >= 3
    assert any(t == 1 and a == 0x100000 for a, _, t in e820_table(block, n))
    assert not block[LOADFLAGS] & 0x02


@pytest.mark.parametrize("option,message", [
    ("e820=" + ",".join(f"{i << 20:#x}:0x1000:1" for i in range(129)), "more e820 entries than the table holds"),
    ("e820=0x100000:0x1000", "e820 entries are ADDR:SIZE:TYPE"),
    ("e820=0x100000:0x1000:0x100000000", "an e820 type is 32 bits"),
    ("e820=0x100000::1", "empty number in an option"),
    ("e820=0x100000:0x10000000000000000:1", "number in an option beyond 64 bits"),
    ("e820_entries=256", "e820_entries is one byte"),
    ("kaslr_flag=yes", "kaslr_flag must be on or off"),
])
def test_refuses_records_it_cannot_hand_over(build_dir, option, message):
    run = boot(build_dir, f"entry=64 {option}")
    assert f"loader: error: {message}" in run.serial
    assert run.exit_status == 0x7F
