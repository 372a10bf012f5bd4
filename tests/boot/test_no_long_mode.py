"""A processor without long mode, entered through the 32-bit protocol entry:
the image must stop by itself, silently, and stay stopped (no reset, which
-no-reboot would turn into QEMU exiting).  Where it stopped is read from
outside through QMP: halted, inside the image's protected-mode part."""
import os
import re
import subprocess
import tempfile
import time

from qemu import QEMU, GuestClock
from qemu_monitor import Qmp

LOAD = 0x100000
SETTLE_SECONDS = 8


def part_size(image):
    with open(image, "rb") as f:
        data = f.read(0x200 + 0x70)
    return int.from_bytes(data[0x1f4:0x1f8], "little") * 16


def test_no_long_mode_halts_silently_in_the_image(build_dir):
    loader = os.path.join(build_dir, "tests", "boot", "test_loader.bin")
    image = os.path.join(build_dir, "image", "bootimage")
    with tempfile.TemporaryDirectory() as tmp:
        serial_path = os.path.join(tmp, "serial.txt")
        qmp_path = os.path.join(tmp, "qmp.sock")
        cmd = [QEMU, "-machine", "pc", "-accel", "tcg", "-m", "1G", "-cpu", "qemu64,-lm",
               "-display", "none", "-no-reboot", "-net", "none",
               "-serial", f"file:{serial_path}", "-monitor", "none",
               "-qmp", f"unix:{qmp_path},server=on,wait=off",
               "-kernel", loader, "-initrd", image,
               "-append", "entry=32 --- earlyprintk=serial"]
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            qmp = Qmp(qmp_path, timeout=10)
            clock = GuestClock(proc.pid, 60, serial_path)
            serial = ""
            while not clock.expired() and proc.poll() is None and "\n" not in serial:
                time.sleep(0.2)
                with open(serial_path, "rb") as f:
                    serial = f.read().decode("latin-1")
            assert serial.startswith("loader: no long mode"), serial
            time.sleep(SETTLE_SECONDS)
            assert proc.poll() is None, f"QEMU ended (reset or exit {proc.returncode}) instead of halting"
            registers = qmp.call("human-monitor-command", **{"command-line": "info registers"})
            qmp.close()
        finally:
            proc.kill()
            proc.wait()
            proc.stderr.close()
        with open(serial_path, "rb") as f:
            serial = f.read().decode("latin-1")
    assert serial.count("\n") == 1, f"the image printed something: {serial!r}"
    eip = int(re.search(r"EIP=([0-9a-f]+)", registers).group(1), 16)
    assert re.search(r"\bHLT=1\b", registers), registers
    assert LOAD <= eip < LOAD + part_size(image), f"halted at {eip:#x}, outside the image"
