"""The shared case tables, run by the freestanding build on an emulated CPU."""
import os
import re

from qemu import run_guest

CASE = re.compile(r"^case (\w+): (.+): (ok|FAIL)$")
SUMMARY = re.compile(r"^guest runner: (\d+) passed, (\d+) failed$")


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


def test_every_shared_case_passes_in_the_guest(build_dir):
    run = run_guest(runner(build_dir, "guest_runner"))
    cases, summary = parse(run)
    print(run.serial)
    failed = [c for c in cases if c[2] != "ok"]
    assert not run.timed_out
    assert summary is not None, "runner did not finish:\n" + run.serial
    assert not failed, f"cases failed in the guest: {failed}"
    assert summary == (len(cases), 0)
    assert len(cases) > 50
    assert run.exit_status == 0
    # memcpy's overlap cases announce themselves on the real serial port.
    assert "Avoiding potentially unsafe overlapping memcpy()!" in run.serial


def test_a_failing_case_fails_the_run(build_dir):
    run = run_guest(runner(build_dir, "guest_runner_planted"))
    cases, summary = parse(run)
    assert ("string", "strcmp planted failure", "FAIL") in cases
    assert summary is not None and summary[1] == 1
    assert run.exit_status == 1
