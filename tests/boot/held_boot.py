"""Boots under QEMU without isa-debug-exit, so that a guest that halts (a
refusal, or the test kernel after its report) can still be read: waits for a
text on serial or on the text screen, then reads the screen through QMP."""
import os
import subprocess
import tempfile
import time

from qemu import QEMU, GuestClock
from qemu_monitor import Qmp

TEXT_MEM = 0xB8000
COLS, LINES = 80, 25


def screen_rows(mem):
    return ["".join(chr(mem[2 * (y * COLS + x)]) for x in range(COLS)).rstrip() for y in range(LINES)]


def read_serial(path):
    if not os.path.exists(path):
        return ""
    with open(path, "rb") as f:
        return f.read().decode("latin-1").replace("\r\n", "\n")


def boot_held(args, *, until_serial=None, until_screen=None, memory="512M", cpu=None, timeout=90,
              keys_when=None, ram_dump=None):
    """Returns (serial with CR LF as LF, screen rows) once `until_serial`
    ends a line on serial or `until_screen` shows on a screen row, or the
    time is up.  `keys_when` = (text, [QEMU key names]): once the text shows
    on a screen row, each key is pressed and let go, in turn.  `ram_dump` =
    (address, size, path): that much guest memory is saved to path once the
    wait ends (the guest is still there to read)."""
    with tempfile.TemporaryDirectory() as tmp:
        serial_path = os.path.join(tmp, "serial.txt")
        qmp_path = os.path.join(tmp, "qmp.sock")
        dump = os.path.join(tmp, "screen.bin")
        cmd = [QEMU, "-machine", "pc", "-accel", "tcg", "-m", memory, "-display", "none",
               "-no-reboot", "-net", "none", "-serial", f"file:{serial_path}", "-monitor", "none",
               "-qmp", f"unix:{qmp_path},server=on,wait=off"] + list(args)
        if cpu:
            cmd += ["-cpu", cpu]
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        serial, rows, qmp = "", [], None
        try:
            clock = GuestClock(proc.pid, timeout, serial_path)
            while not clock.expired() and proc.poll() is None:
                serial = read_serial(serial_path)
                if qmp is None and os.path.exists(qmp_path):
                    qmp = Qmp(qmp_path, timeout=10)
                if qmp is not None:
                    qmp.call("pmemsave", val=TEXT_MEM, size=2 * COLS * LINES, filename=dump)
                    with open(dump, "rb") as f:
                        rows = screen_rows(f.read())
                if keys_when and any(keys_when[0] in r for r in rows):
                    for key in keys_when[1]:
                        qmp.call("send-key", keys=[{"type": "qcode", "data": key}])
                    keys_when = None
                if until_serial and until_serial in serial and serial.endswith("\n"):
                    break
                if until_screen and any(until_screen in r for r in rows):
                    break
                time.sleep(0.3)
            # The screen is read after serial: what the guest wrote in
            # between (the line before the one the wait ended on) is only in
            # the file now.
            serial = read_serial(serial_path)
            if ram_dump and qmp is not None and proc.poll() is None:
                address, size, path = ram_dump
                qmp.call("pmemsave", val=address, size=size, filename=os.path.abspath(path))
        finally:
            if qmp is not None:
                qmp.close()
            proc.kill()
            proc.wait()
        return serial, rows
