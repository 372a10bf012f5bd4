"""The real-mode setup under loaders of our own (tests/loader16): what
QEMU's -kernel loader never does.  Each case boots to the kernel; the
kernel's report on serial and the setup's BIOS text on the screen (read
through QMP once the kernel has reported) show what the setup made of it."""
import os
import re
import subprocess

import pytest

from held_boot import boot_held
from test_entries import report

ANCIENT = "WARNING: Ancient bootloader, some functionality may be limited!"
DEBUG_LINE = "early console in setup code"


class Serial:
    def __init__(self, text):
        self.serial = text

    def lines(self):
        return self.serial.splitlines()


def setup_end(build_dir):
    out = subprocess.run(["nm", os.path.join(build_dir, "image", "setup", "setup.elf")],
                         capture_output=True, text=True, check=True).stdout
    return int(re.search(r"^([0-9a-f]+) \w setup_end$", out, re.M).group(1), 16)


DEFAULT_CMDLINE = "earlyprintk=serial"
# stack: where the setup should have put its stack top ("end" = 1 KiB above
# setup_end for a loader without heap and with a stack segment of its own)
CASES = {
    # own stack segment, no heap flag, old protocol in segment 0x9000, a
    # hook, A20 off
    "loader16_old": dict(cmdline_ptr=0x99800, cmdline="earlyprintk=serial old protocol 9000",
                         ancient=True, debug=False, a20="off", stack="end"),
    "loader16_old_setup": dict(cmdline_ptr=0x17000, cmdline="earlyprintk=serial old protocol setup",
                               ancient=False, debug=False, a20=None),
    "loader16_high": dict(cmdline_ptr=0x200000, cmdline="earlyprintk=serial above one mebibyte",
                          ancient=False, debug=True, a20="on", stack=0xde00 + 0x400),
    "loader16_none": dict(cmdline_ptr=0, cmdline="", ancient=False, debug=True, a20=None),
    # SP 0 in the setup segment, and heap_end_ptr + 1 KiB carrying out of
    # 16 bits: both take the top of the segment
    "loader16_sp_zero": dict(cmdline_ptr=0x20000, cmdline=DEFAULT_CMDLINE, ancient=False, debug=False,
                             a20="on", stack=0xfffc),
    "loader16_heap_top": dict(cmdline_ptr=0x20000, cmdline=DEFAULT_CMDLINE, ancient=False, debug=False,
                              a20="on", stack=0xfffc),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_setup_under_our_loader(build_dir, name):
    case = CASES[name]
    loader = os.path.join(build_dir, "tests", "loader16", name + ".bin")
    image = os.path.join(build_dir, "image", "bootimage")
    serial, rows = boot_held(["-kernel", loader, "-initrd", image], until_serial="report: ")
    keys, verdict = report(Serial(serial))
    assert verdict == "report: ok", serial
    assert int(keys["cmdline_ptr"], 16) == case["cmdline_ptr"]
    assert keys["cmdline"] == case["cmdline"]
    screen = "\n".join(rows)
    # A loader without heap leaves the setup nowhere to save the screen: the
    # video mode set clears it, so the warning stays on serial alone.
    assert ANCIENT not in rows, screen
    assert (DEBUG_LINE in rows) == case["debug"], screen
    # the serial console comes from the command line the setup could read
    serial_lines = serial.splitlines()
    setup_reads_line = 0 < case["cmdline_ptr"] < 0x100000
    assert (ANCIENT in serial_lines) == (case["ancient"] and setup_reads_line), serial
    if case["a20"]:
        # the hook ran once, before the kernel (A20 was still off where the
        # loader switched it off: the setup turned it on afterwards), on a
        # stack a little below the top the setup chose
        hooks = re.findall(r"realmode_swtch=called a20=(\w+) sp=0x([0-9a-f]{4})", serial)
        assert len(hooks) == 1, serial
        assert hooks[0][0] == case["a20"]
        assert serial.index("realmode_swtch") < serial.index("kernel: running")
        top = (setup_end(build_dir) + 0x400) & ~3 if case["stack"] == "end" else case["stack"]
        sp = int(hooks[0][1], 16)
        assert top - 0x200 < sp < top, f"sp {sp:#x}, top {top:#x}"
    else:
        assert "realmode_swtch" not in serial
