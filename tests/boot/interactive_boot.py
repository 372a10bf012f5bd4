"""A guest under QEMU that a test talks to while it runs: the serial
transcript, the text screen read through QMP's pmemsave, keys typed through
QMP's send-key, and the display dumped through QMP's screendump.  There is
no isa-debug-exit device, so a kernel that has reported halts and stays
readable.  Every run has a deadline and -no-reboot; the guest is killed at
the end."""
import os
import subprocess
import tempfile
import time

from painted_screen import ppm_pixels
from qemu import QEMU, GuestClock
from qemu_monitor import Qmp

TEXT_MEM = 0xB8000


class InteractiveGuest:
    def __init__(self, args, *, memory="512M", timeout=240):
        self.tmp = tempfile.TemporaryDirectory()
        self.serial_path = os.path.join(self.tmp.name, "serial.txt")
        qmp_path = os.path.join(self.tmp.name, "qmp.sock")
        cmd = [QEMU, "-machine", "pc", "-accel", "tcg", "-m", memory, "-display", "none",
               "-no-reboot", "-net", "none", "-serial", f"file:{self.serial_path}", "-monitor", "none",
               "-qmp", f"unix:{qmp_path},server=on,wait=off"] + list(args)
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.clock = GuestClock(self.proc.pid, timeout, self.serial_path)
        self.qmp = None
        while self.qmp is None:
            if self.proc.poll() is not None:
                raise RuntimeError(f"QEMU ended: {self.proc.stderr.read().decode(errors='replace')}")
            if os.path.exists(qmp_path):
                self.qmp = Qmp(qmp_path, timeout=30)
            else:
                time.sleep(0.05)

    def close(self):
        if self.qmp is not None:
            self.qmp.close()
        self.proc.kill()
        self.proc.wait()
        self.proc.stderr.close()
        self.tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def serial(self):
        if not os.path.exists(self.serial_path):
            return ""
        with open(self.serial_path, "rb") as f:
            return f.read().decode("latin-1").replace("\r\n", "\n")

    def screen_rows(self, cols=80, lines=25):
        dump = os.path.join(self.tmp.name, "text.bin")
        self.qmp.call("pmemsave", val=TEXT_MEM, size=2 * cols * lines, filename=dump)
        with open(dump, "rb") as f:
            mem = f.read()
        return ["".join(chr(mem[2 * (y * cols + x)]) for x in range(cols)).rstrip() for y in range(lines)]

    def wait_for(self, what, check, poll=0.3):
        """Polls `check()` until it gives a true value, which it returns;
        fails when the run's deadline passes or QEMU ends."""
        while not self.clock.expired() and self.proc.poll() is None:
            got = check()
            if got:
                return got
            time.sleep(poll)
        raise AssertionError(f"{what}: not seen\nserial:\n{self.serial()}\nscreen:\n" +
                             "\n".join(self.screen_rows() if self.proc.poll() is None else []))

    def wait_screen(self, text, cols=80, lines=25):
        return self.wait_for(f"screen text {text!r}",
                             lambda: (lambda rows: rows if any(text in r for r in rows) else None)(
                                 self.screen_rows(cols, lines)))

    def wait_serial(self, text):
        return self.wait_for(f"serial text {text!r}", lambda: self.serial() if text in self.serial() else None)

    def type(self, text):
        """Types characters one key at a time (letters, digits, \\r)."""
        for ch in text:
            code = "ret" if ch == "\r" else "spc" if ch == " " else ch
            self.qmp.call("send-key", keys=[{"type": "qcode", "data": code}])
            time.sleep(0.1)

    def screendump(self):
        """(width, height, pixel(x, y) -> (r, g, b)) of the display."""
        path = os.path.join(self.tmp.name, "screen.ppm")
        self.qmp.call("screendump", filename=path)
        with open(path, "rb") as f:
            return ppm_pixels(f.read())
