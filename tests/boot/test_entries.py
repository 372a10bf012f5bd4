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
    run = boot(build_dir, f"entry={entry} load={load:#x}", image=image)
    keys, verdict = report(run)
    assert verdict == "report: ok", run.serial
    assert run.exit_status is not None and not run.timed_out
    assert int(keys["phys_base"], 16) == expected_output(load)
    assert int(keys["virt_base"], 16) == KERNEL_VIRT_LINK_BASE
    assert int(keys["rsi"], 16) == 0x10000
    assert keys["cmdline"] == "earlyprintk=serial"
    assert int(keys["loadflags"], 16) & 0x02 == 0, "placement was not randomised"
