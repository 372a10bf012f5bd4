"""Runs one guest under QEMU (software emulation) and returns what it said.

Every run has a timeout and -no-reboot, so a guest that hangs or resets ends
the run instead of the test suite.  The verdict comes from two places
outside the guest: the serial transcript and the isa-debug-exit status.
"""
import dataclasses
import os
import subprocess
import tempfile

QEMU = "qemu-system-x86_64"
DEBUG_EXIT_PORT = 0xF4


@dataclasses.dataclass
class GuestRun:
    serial: str
    # The status the guest wrote to isa-debug-exit, or None when it did not
    # leave that way (halt, timeout, reset or QEMU error).
    exit_status: int | None
    timed_out: bool
    returncode: int | None
    stderr: str

    def lines(self):
        return self.serial.replace("\r\n", "\n").split("\n")


def run_guest(kernel, *, append=None, initrd=None, memory="256M", cpu=None,
              timeout=60, extra=()):
    args = ["-kernel", kernel]
    if cpu:
        args += ["-cpu", cpu]
    if append is not None:
        args += ["-append", append]
    if initrd:
        args += ["-initrd", initrd]
    return run_qemu(args + list(extra), memory=memory, timeout=timeout)


def run_qemu(args, *, memory="256M", timeout=60):
    """One QEMU run of a PC with `args` added to the common ones."""
    with tempfile.TemporaryDirectory() as tmp:
        serial_path = os.path.join(tmp, "serial.txt")
        cmd = [QEMU, "-machine", "pc", "-accel", "tcg", "-m", memory,
               "-display", "none", "-no-reboot", "-net", "none",
               "-serial", f"file:{serial_path}", "-monitor", "none",
               "-device", f"isa-debug-exit,iobase={DEBUG_EXIT_PORT:#x},iosize=0x04"] + list(args)
        timed_out = False
        try:
            p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
            rc, stderr = p.returncode, p.stderr
        except subprocess.TimeoutExpired as e:
            timed_out, rc = True, None
            stderr = (e.stderr or b"").decode(errors="replace") if isinstance(e.stderr, bytes) else (e.stderr or "")
        serial = ""
        if os.path.exists(serial_path):
            with open(serial_path, "rb") as f:
                serial = f.read().decode("latin-1")
    # isa-debug-exit makes QEMU exit with (status << 1) | 1.  QEMU's own
    # errors also exit 1, but say so on stderr.
    status = None
    if rc is not None and rc & 1 and not (rc == 1 and "qemu-system" in stderr):
        status = rc >> 1
    return GuestRun(serial=serial, exit_status=status, timed_out=timed_out, returncode=rc, stderr=stderr)
