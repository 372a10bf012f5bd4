"""The real-mode setup under loaders of our own (tests/loader16): what
QEMU's -kernel loader never does.  Each case boots to the kernel; the
kernel's report on serial and the setup's BIOS text on the screen (read
through QMP once the kernel has reported) show what the setup made of it."""
import os
import subprocess
import tempfile
import time

import pytest

from qemu import QEMU
from qemu_monitor import Qmp
from test_entries import report

TEXT_MEM = 0xB8000
COLS, LINES = 80, 25
ANCIENT = "WARNING: Ancient bootloader, some functionality may be limited!"
DEBUG_LINE = "early console in setup code"


def boot_and_read_screen(loader, image, timeout=90):
    """No isa-debug-exit device: the kernel halts after its report, and the
    screen can still be read."""
    with tempfile.TemporaryDirectory() as tmp:
        serial_path = os.path.join(tmp, "serial.txt")
        qmp_path = os.path.join(tmp, "qmp.sock")
        dump = os.path.join(tmp, "screen.bin")
        cmd = [QEMU, "-machine", "pc", "-accel", "tcg", "-m", "512M", "-display", "none",
               "-no-reboot", "-net", "none", "-serial", f"file:{serial_path}", "-monitor", "none",
               "-qmp", f"unix:{qmp_path},server=on,wait=off", "-kernel", loader, "-initrd", image]
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        serial, rows = "", []
        try:
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline and proc.poll() is None:
                if os.path.exists(serial_path):
                    with open(serial_path, "rb") as f:
                        serial = f.read().decode("latin-1")
                    if "report: " in serial and serial.endswith("\n"):
                        break
                time.sleep(0.2)
            if proc.poll() is None and os.path.exists(qmp_path):
                qmp = Qmp(qmp_path, timeout=10)
                qmp.call("pmemsave", val=TEXT_MEM, size=2 * COLS * LINES, filename=dump)
                qmp.close()
                with open(dump, "rb") as f:
                    mem = f.read()
                rows = ["".join(chr(mem[2 * (y * COLS + x)]) for x in range(COLS)).rstrip()
                        for y in range(LINES)]
        finally:
            proc.kill()
            proc.wait()
        return serial.replace("\r\n", "\n"), rows


class Serial:
    def __init__(self, text):
        self.serial = text

    def lines(self):
        return self.serial.splitlines()


CASES = {
    # own stack segment, no heap flag, old protocol in segment 0x9000, a
    # hook, A20 off
    "loader16_old": dict(cmdline_ptr=0x99800, cmdline="earlyprintk=serial old protocol 9000",
                         ancient=True, debug=False, hook="realmode_swtch=called a20=off"),
    "loader16_old_setup": dict(cmdline_ptr=0x17000, cmdline="earlyprintk=serial old protocol setup",
                               ancient=False, debug=False, hook=None),
    "loader16_high": dict(cmdline_ptr=0x200000, cmdline="earlyprintk=serial above one mebibyte",
                          ancient=False, debug=True, hook=None),
    "loader16_none": dict(cmdline_ptr=0, cmdline="", ancient=False, debug=True, hook=None),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_setup_under_our_loader(build_dir, name):
    case = CASES[name]
    loader = os.path.join(build_dir, "tests", "loader16", name + ".bin")
    image = os.path.join(build_dir, "image", "bootimage")
    serial, rows = boot_and_read_screen(loader, image)
    keys, verdict = report(Serial(serial))
    assert verdict == "report: ok", serial
    assert int(keys["cmdline_ptr"], 16) == case["cmdline_ptr"]
    assert keys["cmdline"] == case["cmdline"]
    screen = "\n".join(rows)
    assert (ANCIENT in rows) == case["ancient"], screen
    assert (DEBUG_LINE in rows) == case["debug"], screen
    if case["hook"]:
        # the hook ran once, before the kernel, and saw A20 still off:
        # the setup turned it on afterwards
        assert serial.count("realmode_swtch=called") == 1
        assert serial.index(case["hook"]) < serial.index("kernel: running")
    else:
        assert "realmode_swtch" not in serial
