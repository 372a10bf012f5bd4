"""The boot tests' guest harness on a busy machine: guests wait for a slot
before they start, and a guest's timeout counts what it did, not how long
the host kept it waiting.  The guests here are small stand-in programs named
like QEMU, so the checks are quick and do not depend on the image."""
import os
import subprocess
import threading
import time

import pytest

import guest_slots
import qemu

FAKE_GUEST = """#!/usr/bin/python3
import os, sys, time
mode, log, serial = sys.argv[1], sys.argv[2], sys.argv[3]
with open(log, "a") as f:
    f.write(f"start {time.time()} {os.getpid()}\\n")
if mode == "short":
    time.sleep(1)
elif mode == "silent":
    time.sleep(120)
elif mode == "talks-then-exits":
    for i in range(12):
        with open(serial, "a") as f:
            f.write(f"line {i}\\n")
        time.sleep(0.3)
elif mode == "talks-forever":
    while True:
        with open(serial, "a") as f:
            f.write("more\\n")
        time.sleep(0.2)
elif mode == "spin":
    end = time.monotonic() + float(sys.argv[4])
    while time.monotonic() < end:
        pass
with open(log, "a") as f:
    f.write(f"end {time.time()} {os.getpid()}\\n")
"""


@pytest.fixture
def fake_guest(tmp_path, monkeypatch):
    program = tmp_path / "qemu-system-fake"
    program.write_text(FAKE_GUEST)
    program.chmod(0o755)
    monkeypatch.setattr(guest_slots, "SLOT_DIR", str(tmp_path / "slots"))
    log, serial = tmp_path / "log.txt", tmp_path / "serial.txt"

    def start(mode, *more):
        return subprocess.Popen([str(program), mode, str(log), str(serial), *more],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    start.log, start.serial = log, serial
    return start


def most_at_once(log):
    events = []
    for line in log.read_text().splitlines():
        kind, stamp, _ = line.split()
        events.append((float(stamp), 1 if kind == "start" else -1))
    running = peak = 0
    for _, step in sorted(events, key=lambda e: (e[0], e[1])):
        running += step
        peak = max(peak, running)
    return peak


@pytest.mark.parametrize("slots", [1, 2])
def test_guests_wait_for_a_slot_and_hold_it_while_they_run(fake_guest, monkeypatch, slots):
    monkeypatch.setenv("BOOT_TEST_GUESTS", str(slots))
    threads = [threading.Thread(target=lambda: fake_guest("short").communicate()) for _ in range(5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert fake_guest.log.read_text().count("end ") == 5
    assert most_at_once(fake_guest.log) <= slots


def test_other_programs_take_no_slot(fake_guest, monkeypatch, tmp_path):
    monkeypatch.setenv("BOOT_TEST_GUESTS", "1")
    guest = fake_guest("silent")
    try:
        # With the only slot taken, anything but QEMU still starts at once.
        assert subprocess.run(["true"], timeout=30).returncode == 0
    finally:
        guest.kill()
        guest.communicate()


def test_the_wait_for_a_slot_is_not_counted_against_the_timeout(fake_guest, monkeypatch):
    monkeypatch.setenv("BOOT_TEST_GUESTS", "1")
    first = fake_guest("spin", "4")
    try:
        # Starts only once the first guest has ended, about 4 s from now,
        # and then needs 1 s of its 2.
        second = fake_guest("short")
        _, _, timed_out = qemu.wait_for_exit(second, qemu.GuestClock(second.pid, 2, str(fake_guest.serial)))
        assert not timed_out
    finally:
        first.kill()
        first.communicate()


@pytest.mark.parametrize("mode,timeout,timed_out,wall_at_most", [
    # Silent past its timeout: ended at about the timeout.
    ("silent", 1, True, 30),
    # Still writing when its time is up: let finish, 3.6 s on a 1 s timeout.
    ("talks-then-exits", 1, False, 30),
    # Writing without end: stopped at the hard cap (4 s here).
    ("talks-forever", 1, True, 30),
])
def test_a_guest_that_shows_progress_gets_more_time_up_to_a_cap(fake_guest, monkeypatch, mode, timeout,
                                                                  timed_out, wall_at_most):
    monkeypatch.setattr(qemu, "MIN_GRACE", 2.0)
    monkeypatch.setattr(qemu, "HARD_CAP_FACTOR", 4)
    begun = time.monotonic()
    guest = fake_guest(mode)
    _, _, was_stopped = qemu.wait_for_exit(guest, qemu.GuestClock(guest.pid, timeout, str(fake_guest.serial)))
    assert was_stopped == timed_out
    assert time.monotonic() - begun < wall_at_most
    if mode == "talks-then-exits":
        assert fake_guest.serial.read_text().count("line ") == 12


@pytest.mark.skipif(not os.path.exists("/proc/self/schedstat"), reason="the kernel keeps no run delays")
def test_time_spent_waiting_for_a_processor_is_not_the_guests(fake_guest):
    # The guest shares one processor with three busy loops: it gets about a
    # quarter of the wall time, and only that quarter counts.
    cpu = str(min(os.sched_getaffinity(0)))
    spinners = [subprocess.Popen(["taskset", "-c", cpu, "/usr/bin/python3", "-c", "while True: pass"])
                for _ in range(3)]
    try:
        guest = fake_guest("spin", "4")
        os.sched_setaffinity(guest.pid, {int(cpu)})
        clock = qemu.GuestClock(guest.pid, 60)
        while guest.poll() is None:
            had = clock.had()
            time.sleep(0.2)
        wall = time.monotonic() - clock.start
    finally:
        for s in spinners:
            s.kill()
            s.wait()
    assert wall > 4
    assert had < 0.6 * wall, (had, wall)
