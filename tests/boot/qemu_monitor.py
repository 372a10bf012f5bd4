"""Runs a guest that stays up, and reads its memory from outside through
QEMU's machine protocol (QMP) once the guest says on serial that it is done.

The guest marks the end of its transcript with one byte; memory is then
saved with QMP's pmemsave, which reads through the machine's address space
(device memory such as VGA text memory included), and QEMU is told to quit.
Every run has a timeout and -no-reboot.
"""
import dataclasses
import json
import os
import socket
import subprocess
import tempfile
import time

from qemu import QEMU, GuestClock


@dataclasses.dataclass
class HeldRun:
    serial: str          # transcript up to the end marker
    memory: list         # bytes of each requested (address, size) range
    finished: bool       # the marker arrived before the timeout


class Qmp:
    def __init__(self, path, timeout):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.sock.settimeout(timeout)
        self.reader = self.sock.makefile("r")
        self._reply()  # greeting
        self.call("qmp_capabilities")

    def _reply(self):
        while True:
            msg = json.loads(self.reader.readline())
            if "event" not in msg:
                return msg

    def call(self, command, **arguments):
        req = {"execute": command}
        if arguments:
            req["arguments"] = arguments
        self.sock.sendall(json.dumps(req).encode() + b"\n")
        reply = self._reply()
        if "error" in reply:
            raise RuntimeError(f"QMP {command}: {reply['error']}")
        return reply.get("return")

    def close(self):
        self.reader.close()
        self.sock.close()


def run_guest_held(kernel, *, append, ranges, marker=b"\x04", timeout=60):
    with tempfile.TemporaryDirectory() as tmp:
        serial_path = os.path.join(tmp, "serial.txt")
        qmp_path = os.path.join(tmp, "qmp.sock")
        cmd = [QEMU, "-machine", "pc", "-accel", "tcg", "-m", "256M",
               "-display", "none", "-no-reboot", "-net", "none",
               "-serial", f"file:{serial_path}", "-monitor", "none",
               "-qmp", f"unix:{qmp_path},server=on,wait=off",
               "-kernel", kernel, "-append", append]
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            clock = GuestClock(proc.pid, timeout, serial_path)
            data = b""
            while not clock.expired() and proc.poll() is None:
                if os.path.exists(serial_path):
                    with open(serial_path, "rb") as f:
                        data = f.read()
                    if marker in data:
                        break
                time.sleep(0.1)
            finished = marker in data
            memory = []
            if finished:
                qmp = Qmp(qmp_path, timeout=10)
                for i, (addr, size) in enumerate(ranges):
                    out = os.path.join(tmp, f"mem{i}.bin")
                    qmp.call("pmemsave", val=addr, size=size, filename=out)
                    with open(out, "rb") as f:
                        memory.append(f.read())
                try:
                    qmp.call("quit")
                except (OSError, ValueError):
                    pass
                qmp.close()
            proc.wait(timeout=10)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stderr.close()
        serial = data.split(marker)[0].decode("latin-1")
        return HeldRun(serial=serial, memory=memory, finished=finished)
