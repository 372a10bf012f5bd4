"""The test kernel, unpacked in the guest by the image's freestanding
unpacker and zlib (through a multiboot stand-in loader), checks its own
placement and relocation and reports on COM1."""
import os
import re

import pytest

from qemu import run_guest

KERNEL_OK, KERNEL_FAILED = 0x10, 0x11
KEY = re.compile(r"^([\w.]+)=(.*)$")


def report(run):
    keys = {}
    for line in run.lines():
        m = KEY.match(line.strip())
        if m:
            keys[m.group(1)] = m.group(2)
    final = [l.strip() for l in run.lines() if l.startswith("report: ")]
    return keys, final


def shim(build_dir, name):
    path = os.path.join(build_dir, "tests", "kernel", name + ".bin")
    assert os.path.exists(path), f"{path} not built"
    return path


@pytest.mark.parametrize("name,virt", [
    ("shim_test_kernel", 0x1000000),
    ("shim_test_kernel_moved", 0x3200000),
    ("shim_test_kernel_entry_offset", 0x1600000),
    ("shim_test_kernel_large", 0x5400000),
])
def test_kernel_reports_ok(build_dir, name, virt):
    run = run_guest(shim(build_dir, name), timeout=180)
    print(run.serial)
    keys, final = report(run)
    assert final == ["report: ok"], run.serial
    assert run.exit_status == KERNEL_OK
    assert int(keys["virt_base"], 16) == 0xffffffff80000000 + virt
    assert int(keys["phys_base"], 16) == 0x2000000
    assert keys["cmdline"] == "console=ttyS0 shim-handover test"
    assert int(keys["rsi"], 16) != 0
    assert keys["e820_entries"] == "2"
    assert keys["e820.1"] == "0x100000,0xff00000,1"
    for check in ("reloc64", "reloc32s", "inverse", "absolute", "tags", "bss", "virt_base"):
        assert keys[f"check.{check}"] == "ok"
    # The large kernel checks every byte of its generated bulk.
    assert keys.get("check.bulk") == ("ok" if name == "shim_test_kernel_large" else None)
    if name == "shim_test_kernel_entry_offset":
        assert int(keys["entry_phys"], 16) > 0x2000000
    else:
        assert int(keys["entry_phys"], 16) == 0x2000000


@pytest.mark.parametrize("name,message", [
    ("shim_test_kernel_bad_elf_magic", "Kernel is not a valid ELF file"),
    ("shim_test_kernel_bad_truncated_gzip", "read error"),
])
def test_malformed_payload_stops_with_its_message(build_dir, name, message):
    run = run_guest(shim(build_dir, name), timeout=20)
    text = run.serial.replace("\r\n", "\n")
    assert f"\n\n{message}\n\n -- System halted" in text, text
    assert "report:" not in text
    assert run.exit_status is None
