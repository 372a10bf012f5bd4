"""Runs one guest under QEMU (software emulation) and returns what it said.

Every run has a timeout and -no-reboot, so a guest that hangs or resets ends
the run instead of the test suite.  The verdict comes from two places
outside the guest: the serial transcript and the isa-debug-exit status.

A timeout measures what the guest did, not how busy the host was: see
`GuestClock`.
"""
import dataclasses
import glob
import os
import subprocess
import tempfile
import time

QEMU = "qemu-system-x86_64"
DEBUG_EXIT_PORT = 0xF4


# A run ends at this many times its timeout of wall time, whatever else.
HARD_CAP_FACTOR = 3
# A guest that has used its time but wrote to serial within this share of
# its timeout (and at least MIN_GRACE seconds) is still making progress.
GRACE_SHARE = 0.25
MIN_GRACE = 10.0


def _ready_but_waiting(pid):
    """The longest time any of `pid`'s threads spent ready to run but
    waiting for a processor (the scheduler's run delay), in seconds; 0 where
    the kernel does not say."""
    longest = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                longest = max(longest, int(f.read().split()[1]))
        except (OSError, IndexError, ValueError):
            pass
    return longest / 1e9


class GuestClock:
    """The timeout of one guest, counted fairly on a busy machine.

    The time a guest has had is the wall time since QEMU started less the
    time its threads were ready to run but waited for a processor: a host
    busy with other work slows the guest down without using up its time.  A
    guest that has had its time but still writes to serial gets more, while
    the output keeps coming.  At HARD_CAP_FACTOR times the timeout of wall
    time the run ends whatever it does."""

    def __init__(self, pid, timeout, serial_path=None):
        self.pid, self.timeout, self.serial_path = pid, timeout, serial_path
        self.start = time.monotonic()
        self.waited = 0.0
        self.serial_size = 0
        self.last_output = self.start
        self.grace = max(MIN_GRACE, timeout * GRACE_SHARE)

    def _sample(self, now):
        # Threads come and go; the longest wait seen so far stands.
        self.waited = max(self.waited, _ready_but_waiting(self.pid))
        if self.serial_path:
            try:
                size = os.stat(self.serial_path).st_size
            except OSError:
                size = 0
            if size > self.serial_size:
                self.serial_size, self.last_output = size, now

    def had(self):
        """Seconds of the guest's own time so far."""
        now = time.monotonic()
        self._sample(now)
        return now - self.start - self.waited

    def expired(self):
        now = time.monotonic()
        if now - self.start >= self.timeout * HARD_CAP_FACTOR:
            return True
        if self.had() < self.timeout:
            return False
        return now - self.last_output >= self.grace


def wait_for_exit(proc, clock, poll=0.25):
    """Waits for `proc` to end or `clock` to expire (then kills it); returns
    (stdout, stderr, timed_out)."""
    while True:
        try:
            out, err = proc.communicate(timeout=poll)
            return out, err, False
        except subprocess.TimeoutExpired:
            if clock.expired():
                proc.kill()
                out, err = proc.communicate()
                return out, err, True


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


class UntilText:
    """A guest clock that also runs out once `text` shows on serial."""

    def __init__(self, clock, serial_path, text):
        self.clock, self.serial_path, self.text = clock, serial_path, text.encode()
        self.seen = False

    def expired(self):
        if os.path.exists(self.serial_path):
            with open(self.serial_path, "rb") as f:
                self.seen = self.text in f.read()
        return self.seen or self.clock.expired()


def run_qemu(args, *, memory="256M", timeout=60, stop_on=None):
    """One QEMU run of a PC with `args` added to the common ones.  With
    `stop_on`, the run also ends (QEMU killed) once that text shows on
    serial: for guests that would otherwise wait for ever after it."""
    with tempfile.TemporaryDirectory() as tmp:
        serial_path = os.path.join(tmp, "serial.txt")
        cmd = [QEMU, "-machine", "pc", "-accel", "tcg", "-m", memory,
               "-display", "none", "-no-reboot", "-net", "none",
               "-serial", f"file:{serial_path}", "-monitor", "none",
               "-device", f"isa-debug-exit,iobase={DEBUG_EXIT_PORT:#x},iosize=0x04"] + list(args)
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        clock = GuestClock(proc.pid, timeout, serial_path)
        if stop_on is not None:
            clock = UntilText(clock, serial_path, stop_on)
        _, stderr, timed_out = wait_for_exit(proc, clock)
        # Stopped on its text, the guest neither timed out nor said a status.
        stopped = stop_on is not None and clock.seen
        timed_out = timed_out and not stopped
        rc = None if timed_out or stopped else proc.returncode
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
