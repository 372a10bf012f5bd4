"""What the image finds for the kernel.  The test loader enters the image
at its 32-bit or 64-bit protocol entry; the test kernel reports the ACPI
root pointer the image recorded and what lies there."""
import os
import re

import pytest

from qemu import run_guest



def image_path(build_dir, name="bootimage"):
    path = os.path.join(build_dir, "image", name)
    assert os.path.exists(path), f"{path} not built"
    return path


def boot(build_dir, cmdline, *, entry=32, memory="1G", cpu=None, extra=(), loader_options="", timeout=150):
    loader = os.path.join(build_dir, "tests", "boot", "test_loader.bin")
    run = run_guest(loader, initrd=image_path(build_dir), memory=memory, cpu=cpu, extra=extra, timeout=timeout,
                    append=f"entry={entry} {loader_options} --- {cmdline}")
    return Placement(run)


class Placement:
    def __init__(self, run):
        self.run = run
        self.keys = {}
        for line in run.lines():
            m = re.match(r"^(\w[\w.]*)=(.*)$", line)
            if m:
                self.keys.setdefault(m.group(1), m.group(2))
        self.verdict = next((l for l in run.lines() if l.startswith("report: ")), None)

    def hex(self, key):
        return int(self.keys[key], 16)

    def check_ok(self):
        assert self.verdict == "report: ok", self.run.serial
        assert not self.run.timed_out


@pytest.mark.parametrize("entry", [32, 64])
def test_rsdp_is_found_under_seabios(build_dir, entry):
    p = boot(build_dir, "earlyprintk=serial nokaslr", entry=entry)
    p.check_ok()
    rsdp = p.hex("acpi_rsdp_addr")
    # SeaBIOS keeps it in the BIOS area, where the search looks.
    assert 0xE0000 <= rsdp < 0x100000 and rsdp % 16 == 0, hex(rsdp)
    assert p.keys["acpi_rsdp.signature"] == "RSD PTR "
    assert p.keys["acpi_rsdp.checksum"] == "ok"


@pytest.mark.parametrize("value,expected", [
    ("0x7f5000", 0x7F5000),
    ("7f5000", 0x7F5000),
    ("0x00000000007f5000", 0x7F5000),
    # Not hexadecimal, or longer than any address: the search follows.
    ("zz", None),
    ("0x000000000007f5000", None),
])
def test_rsdp_option(build_dir, value, expected):
    p = boot(build_dir, f"nokaslr acpi_rsdp={value}")
    p.check_ok()
    rsdp = p.hex("acpi_rsdp_addr")
    if expected is None:
        assert 0xE0000 <= rsdp < 0x100000, hex(rsdp)
        assert p.keys["acpi_rsdp.signature"] == "RSD PTR "
    else:
        assert rsdp == expected
