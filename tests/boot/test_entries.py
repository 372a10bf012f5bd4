"""First boots to the kernel: the test loader enters the image at its 32-bit
or 64-bit protocol entry, the image relocates itself, unpacks the test
kernel and jumps to it; the kernel reports what it received."""
import os
import re

import pytest

from qemu import run_guest

MIB = 1 << 20
KERNEL_PHYS_START = 0x1000000
KERNEL_VIRT_LINK_BASE = 0xFFFFFFFF81000000
LOADS = [0x100000, 0x1000000, 0x1200001, 0x3000000]


def image_path(build_dir, name):
    path = os.path.join(build_dir, "image", name)
    assert os.path.exists(path), f"{path} not built"
    return path


def boot(build_dir, options, cmdline="earlyprintk=serial", image="bootimage", memory="1G", cpu=None, timeout=90):
    loader = os.path.join(build_dir, "tests", "boot", "test_loader.bin")
    return run_guest(loader, initrd=image_path(build_dir, image), append=f"{options} --- {cmdline}",
                     memory=memory, cpu=cpu, timeout=timeout)


def report(run):
    keys = {}
    for line in run.lines():
        m = re.match(r"^(\w[\w.]*)=(.*)$", line)
        if m:
            keys.setdefault(m.group(1), m.group(2))
    verdict = next((l for l in run.lines() if l.startswith("report: ")), None)
    return keys, verdict


def expected_output(load, alignment=2 * MIB):
    """Where the protocol entries put the kernel without randomisation."""
    return max((load + alignment - 1) // alignment * alignment, KERNEL_PHYS_START)


@pytest.mark.parametrize("entry", [32, 64])
@pytest.mark.parametrize("load", LOADS)
@pytest.mark.parametrize("image", ["bootimage", "bootimage_large"])
def test_boots_to_the_kernel(build_dir, entry, load, image):
    # Where the entries put the kernel: the placement is not randomised.
    run = boot(build_dir, f"entry={entry} load={load:#x}", cmdline="earlyprintk=serial nokaslr", image=image)
    keys, verdict = report(run)
    assert verdict == "report: ok", run.serial
    assert run.exit_status is not None and not run.timed_out
    assert int(keys["phys_base"], 16) == expected_output(load)
    assert int(keys["virt_base"], 16) == KERNEL_VIRT_LINK_BASE
    assert int(keys["rsi"], 16) == 0x10000
    assert keys["cmdline"] == "earlyprintk=serial nokaslr"
    assert int(keys["loadflags"], 16) & 0x02 == 0, "placement was not randomised"


# Processors without SEV or TDX whichever way they describe themselves: an
# AMD model with the SEV leaf range, and one whose extended leaves end
# below it.  The guest support probes, finds nothing and changes nothing.
@pytest.mark.parametrize("cpu", ["EPYC", "qemu64,xlevel=0x80000008"])
def test_processors_without_confidential_guests_boot_unchanged(build_dir, cpu):
    run = boot(build_dir, "entry=32 load=0x1000000", cmdline="earlyprintk=serial nokaslr", cpu=cpu)
    keys, verdict = report(run)
    assert verdict == "report: ok", run.serial
    assert int(keys["phys_base"], 16) == KERNEL_PHYS_START
    assert int(keys["rsi"], 16) == 0x10000


# The ranges of the block the image keeps when it finds a loader copied more
# than the header (offset, length), written out here apart from the image's
# own table so that a wrong entry there shows.
KEPT_RANGES = [
    (0x000, 0x40), (0x040, 0x14), (0x058, 0x8), (0x060, 0x10), (0x080, 0x10),
    (0x090, 0x10), (0x0a0, 0x10), (0x0b0, 0x10), (0x1c0, 0x20), (0x1e0, 0x4),
    (0x1e4, 0x4), (0x1e8, 0x1), (0x1e9, 0x1), (0x1ea, 0x1), (0x290, 0x40),
    (0x1ec, 0x1), (0x1f1, 0x77), (0x2d0, 0xa00), (0xd00, 0x1ec), (0x13c, 0x4),
]
LOADFLAGS_OFFSET = 0x211
ACPI_RSDP_OFFSET = 0x070
SENTINEL_OFFSET = 0x1ef
SCRATCH_OFFSET = 0x1e4


def fnv1a64(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def handed_block(run):
    line = next(l for l in run.lines() if l.startswith("loader: boot_params="))
    block = bytes.fromhex(line.split("=", 1)[1])
    assert len(block) == 4096
    return bytearray(block)


def expected_block(handed, keys):
    """The block the kernel should see: scrubbed if the sentinel is set, then
    the fields the image writes on every boot, as the kernel reports them."""
    block = bytearray(handed)
    if block[SENTINEL_OFFSET]:
        block = bytearray(4096)
        for off, n in KEPT_RANGES:
            block[off:off + n] = handed[off:off + n]
    block[LOADFLAGS_OFFSET] = int(keys["loadflags"], 16)
    block[ACPI_RSDP_OFFSET:ACPI_RSDP_OFFSET + 8] = int(keys["acpi_rsdp_addr"], 16).to_bytes(8, "little")
    block[0] = int(keys["screen_orig_x"], 16)
    block[1] = int(keys["screen_orig_y"], 16)
    # The 32-bit entry finds where it runs through a call whose return
    # address lands in scratch: an address inside its first instructions.
    scratch = int(keys["scratch"], 16)
    if scratch != int.from_bytes(handed[SCRATCH_OFFSET:SCRATCH_OFFSET + 4], "little"):
        load = int(keys["load"], 16)
        assert load < scratch < load + 0x200, f"scratch {scratch:#x} is not inside the 32-bit entry"
        block[SCRATCH_OFFSET:SCRATCH_OFFSET + 4] = scratch.to_bytes(4, "little")
    return block


@pytest.mark.parametrize("entry", [32, 64])
@pytest.mark.parametrize("handover", ["bootparams=header", "bootparams=sector stale=on"])
def test_boot_params_reach_the_kernel_scrubbed_only_when_the_sentinel_says(build_dir, entry, handover):
    run = boot(build_dir, f"entry={entry} {handover} dump=on")
    keys, verdict = report(run)
    assert verdict == "report: ok", run.serial
    handed = handed_block(run)
    keys["load"] = re.search(r"loader: .* load=(0x[0-9a-f]+)", run.serial).group(1)
    assert handed[SENTINEL_OFFSET] == (0xff if "sector" in handover else 0)
    expected = expected_block(handed, keys)
    assert int(keys["boot_params_fnv"], 16) == fnv1a64(expected), "the image changed bytes it should have kept or cleared"
    if "stale" in handover:
        # The planted high half of the command-line address was not believed.
        assert keys["cmdline"] == "earlyprintk=serial"


@pytest.mark.parametrize("entry", [32, 64])
@pytest.mark.parametrize("memory", ["64M", "128M"])
def test_small_guests_boot_through_both_entries(build_dir, entry, memory):
    run = boot(build_dir, f"entry={entry}", memory=memory)
    keys, verdict = report(run)
    assert verdict == "report: ok", run.serial
    top = int(memory[:-1]) * MIB
    assert int(keys["phys_base"], 16) + int(keys["kernel_size"], 16) <= top


@pytest.mark.parametrize("entry", [32, 64])
def test_a_kaslr_flag_the_loader_left_is_cleared_when_nothing_is_randomised(build_dir, entry):
    run = boot(build_dir, f"entry={entry} kaslr_flag=on dump=on", cmdline="earlyprintk=serial nokaslr")
    keys, verdict = report(run)
    assert verdict == "report: ok", run.serial
    assert handed_block(run)[LOADFLAGS_OFFSET] & 0x02, "the loader did not set the flag"
    assert int(keys["loadflags"], 16) & 0x02 == 0
    assert int(keys["phys_base"], 16) == KERNEL_PHYS_START
