"""Bounds how many QEMU guests run at once on this machine.

Software emulation is one busy processor per guest.  Every boot-test file is
one CTest test that may boot several guests side by side, and several
developers (and CI) run the suite on one machine: unbounded, a loaded machine
starves every guest until correct boots time out with no output at all.

A guest runs only while it holds one of N slots: N lock files under a folder
that every run on the machine shares, N the processors this process may use
(or BOOT_TEST_GUESTS).  The lock is handed to QEMU itself, so it lasts exactly
as long as the guest, however the test ends, and is never counted against a
guest's timeout: QEMU starts only once it has a slot.

`GuestPopen` does this for every QEMU command line (`subprocess.run` goes
through it too); conftest.py puts it in place of `subprocess.Popen`, so a
boot test that starts QEMU in any way waits for its slot without asking.
"""
import fcntl
import os
import random
import subprocess
import time

SLOT_DIR = os.environ.get("BOOT_TEST_SLOT_DIR", "/tmp/bootimage-guest-slots")
_POLL_SECONDS = 0.2


def slot_count():
    wanted = os.environ.get("BOOT_TEST_GUESTS")
    if wanted:
        return max(1, int(wanted))
    return max(1, len(os.sched_getaffinity(0)))


def acquire_slot(count=None):
    """Waits for a free slot; returns an open file descriptor that holds its
    lock until every copy of it is closed."""
    count = count or slot_count()
    os.makedirs(SLOT_DIR, exist_ok=True)
    try:
        os.chmod(SLOT_DIR, 0o1777)  # shared by every user's runs
    except PermissionError:
        pass
    order = list(range(count))
    while True:
        # A random order spreads waiters over the slots instead of letting
        # them all queue on slot 0.
        random.shuffle(order)
        for n in order:
            fd = os.open(os.path.join(SLOT_DIR, f"slot-{n}"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return fd
            except BlockingIOError:
                os.close(fd)
        time.sleep(_POLL_SECONDS * (0.5 + random.random()))


def is_qemu(args):
    if isinstance(args, (str, bytes)):
        args = args.split()
    if not args:
        return False
    program = os.path.basename(os.fsdecode(args[0]))
    return program.startswith("qemu-system-")


# The real Popen, kept across a second import of this module so that a
# reloaded GuestPopen never takes two slots for one guest.
_Popen = getattr(subprocess, "_popen_without_slots", subprocess.Popen)


class GuestPopen(_Popen):
    """subprocess.Popen that starts a QEMU guest only once it holds a slot,
    and leaves the slot's lock with the guest."""

    def __init__(self, args, *pargs, **kwargs):
        if not is_qemu(args):
            super().__init__(args, *pargs, **kwargs)
            return
        slot = acquire_slot()
        try:
            kwargs["pass_fds"] = tuple(kwargs.get("pass_fds", ())) + (slot,)
            super().__init__(args, *pargs, **kwargs)
        finally:
            # The guest holds its own copy now; ours must not outlive it.
            os.close(slot)


def install():
    """Routes every later subprocess.Popen and subprocess.run through
    GuestPopen."""
    subprocess._popen_without_slots = _Popen
    subprocess.Popen = GuestPopen
