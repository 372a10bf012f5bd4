"""The shared case tables, run by the freestanding builds on an emulated CPU:
the 64-bit build in long mode and the 16-bit build in real mode."""
import os
import re

import pytest

from qemu import run_guest

CASE = re.compile(r"^case (\w+): (.+): (ok|FAIL)$")
SUMMARY = re.compile(r"^guest(?:16)? runner: (\d+) passed, (\d+) failed$")

# runner, the fewest cases it must report
RUNNERS = [("guest_runner", 50), ("guest16_runner", 35)]


def parse(run):
    cases, summary = [], None
    for line in run.lines():
        m = CASE.match(line)
        if m:
            cases.append(m.groups())
        m = SUMMARY.match(line)
        if m:
            summary = (int(m.group(1)), int(m.group(2)))
    return cases, summary


def runner(build_dir, name):
    path = os.path.join(build_dir, "tests", "boot", name + ".bin")
    assert os.path.exists(path), f"{path} not built"
    return path


@pytest.mark.parametrize("name,fewest", RUNNERS)
def test_every_shared_case_passes_in_the_guest(build_dir, name, fewest):
    run = run_guest(runner(build_dir, name))
    cases, summary = parse(run)
    print(run.serial)
    failed = [c for c in cases if c[2] != "ok"]
    assert not run.timed_out
    assert summary is not None, "runner did not finish:\n" + run.serial
    assert not failed, f"cases failed in the guest: {failed}"
    assert summary == (len(cases), 0)
    assert len(cases) >= fewest
    assert run.exit_status == 0


def test_memcpy_overlap_warning_reaches_the_serial_port(build_dir):
    run = run_guest(runner(build_dir, "guest_runner"))
    assert "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n" in run.serial


@pytest.mark.parametrize("name", [r for r, _ in RUNNERS])
def test_a_failing_case_fails_the_run(build_dir, name):
    run = run_guest(runner(build_dir, name + "_planted"))
    cases, summary = parse(run)
    assert ("string", "strcmp planted failure", "FAIL") in cases
    assert summary is not None and summary[1] == 1
    assert run.exit_status == 1


@pytest.mark.parametrize("name", [r for r, _ in RUNNERS])
def test_the_setup_formatter_table_runs_in_the_guest(build_dir, name):
    """The real-mode setup's formatter, in real mode and in long mode."""
    cases, _ = parse(run_guest(runner(build_dir, name)))
    formatted = [c for c in cases if c[0] == "format"]
    assert ("format", "%#X", "ok") in formatted
    assert ("format", "printf of a 1.6 KiB message equals sprintf", "ok") in formatted
    assert len(formatted) >= 50 and all(c[2] == "ok" for c in formatted)
