"""The BIOS path on processors the kernel cannot run on: the real-mode
setup prints why, on the text screen and on the serial port the command
line names, then the refusal line, and stops.  The screen is read from
outside through QMP."""
import os
import subprocess
import tempfile
import time

import pytest

from qemu import QEMU, GuestClock
from qemu_monitor import Qmp

TEXT_MEM = 0xB8000
COLS, LINES = 80, 25
REFUSAL = "This processor is not supported in this version of VUNE."


def refused_boot(build_dir, cpu, timeout=60):
    """Boots the image on `cpu` until the refusal shows on serial; returns
    the serial text and the screen rows."""
    path = os.path.join(build_dir, "image", "bootimage")
    assert os.path.exists(path), f"{path} not built"
    with tempfile.TemporaryDirectory() as tmp:
        serial_path = os.path.join(tmp, "serial.txt")
        qmp_path = os.path.join(tmp, "qmp.sock")
        dump = os.path.join(tmp, "screen.bin")
        cmd = [QEMU, "-machine", "pc", "-accel", "tcg", "-m", "256M", "-display", "none",
               "-no-reboot", "-net", "none", "-serial", f"file:{serial_path}", "-monitor", "none",
               "-qmp", f"unix:{qmp_path},server=on,wait=off", "-cpu", cpu,
               "-kernel", path, "-append", "earlyprintk=serial"]
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        serial, rows = "", []
        try:
            clock = GuestClock(proc.pid, timeout, serial_path)
            while not clock.expired() and proc.poll() is None:
                if os.path.exists(serial_path):
                    with open(serial_path, "rb") as f:
                        serial = f.read().decode("latin-1")
                    if REFUSAL in serial:
                        break
                time.sleep(0.2)
            if REFUSAL in serial:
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
        return serial, rows


@pytest.mark.parametrize("cpu,lines", [
    ("qemu32", ["This kernel requires an x86-64 CPU, but only detected an i686 CPU."]),
    ("486", ["This kernel requires an x86-64 CPU, but only detected an i486 CPU."]),
    ("qemu64,-sse2", ["This kernel requires the following features not present on the CPU:", "sse2 "]),
])
def test_setup_refuses_the_processor_with_its_texts(build_dir, cpu, lines):
    serial, rows = refused_boot(build_dir, cpu)
    want = "".join(l + "\r\n" for l in lines + [REFUSAL])
    assert want in serial, serial
    assert "report:" not in serial
    shown = [l.rstrip() for l in lines + [REFUSAL]]
    starts = [i for i, r in enumerate(rows) if r == shown[0]]
    assert any(rows[i:i + len(shown)] == shown for i in starts), "\n".join(rows)
