"""The #VC handlers against the real instructions: every intercepted form
runs natively on QEMU's processor and devices and again through the handler
with the in-guest hypervisor model (tests/boot/guest/vc_oracle_main.cpp);
registers, memory, device state and ip must match, and what the handlers
cannot emulate must end in the termination request (0, 0)."""
import os
import re

import pytest

from qemu import run_guest

CASE = re.compile(r"^case vc: (.+) \[(clean|noisy)\]: (ok|FAIL)$")
SUMMARY = re.compile(r"^vc oracle: (\d+) passed, (\d+) failed$")

# Two processors, both with RDTSCP: everything TCG offers, and an AMD-branded
# model whose highest extended leaf reaches the SEV leaf, so that the early
# handler's check on leaf 0x80000000 passes there and fails on the other.
CPUS = ["max", "qemu64,+rdtscp,xlevel=0x8000001f"]


@pytest.fixture(scope="module", params=CPUS)
def run(build_dir, request):
    path = os.path.join(build_dir, "tests", "boot", "vc_oracle.bin")
    assert os.path.exists(path), f"{path} not built"
    return run_guest(path, cpu=request.param, timeout=240)


@pytest.fixture(scope="module")
def cases(run):
    found = {}
    for line in run.lines():
        m = CASE.match(line)
        if m:
            found[(m.group(1), m.group(2))] = m.group(3)
    return found


def test_every_form_matches_the_instruction(run, cases):
    print(run.serial)
    assert not run.timed_out
    summary = [SUMMARY.match(line) for line in run.lines() if SUMMARY.match(line)]
    assert summary, "runner did not finish:\n" + run.serial
    failed = sorted(k for k, v in cases.items() if v != "ok")
    assert not failed, f"cases that differ from the instruction: {failed}"
    assert (int(summary[0].group(1)), int(summary[0].group(2))) == (len(cases), 0)
    assert run.exit_status == 0


@pytest.mark.parametrize("form", [
    "in al, 0x71 keeps the rest of rax", "in eax, 0x70 clears the upper half", "out dx, ax",
    "in eax, dx with rex.w", "rep insb 5000 downward", "rep outsw downward", "rep outsb a32 over two buffers",
    "rep insb a32 with ecx 0", "cpuid 4.1", "early cpuid 0xd.0", "rdtsc", "rdtscp",
    "fifteen prefixes: undecodable", "early cpuid 0xd.1 cannot travel over the MSR",
    "vex vpaddsb under the ioio exit",
])
@pytest.mark.parametrize("mode", ["clean", "noisy"])
def test_the_form_ran(cases, form, mode):
    """A case that silently went missing from the table fails here."""
    assert cases.get((form, mode)) == "ok"
