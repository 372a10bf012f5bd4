"""The real-mode setup's processor check in real mode on QEMU's processor
models: what it prints for each, and whether it refuses."""
import os

import pytest

from qemu import run_guest

LEVEL_REPORT = "This kernel requires an x86-64 CPU, but only detected an {} CPU.\r\n"
FEATURE_REPORT = "This kernel requires the following features not present on the CPU:\r\n{}\r\n"


@pytest.mark.parametrize("cpu,printed,level", [
    ("qemu64", "", 64),
    ("max", "", 64),
    ("qemu32", LEVEL_REPORT.format("i686"), 6),
    ("486", LEVEL_REPORT.format("i486"), 4),
    ("pentium", LEVEL_REPORT.format("i586"), 5),
    # Family 15 without long mode reads as i686.
    ("qemu64,-lm", LEVEL_REPORT.format("i686"), 15),
    # An AMD model: the vendor register is tried first, SSE2 stays missing.
    ("qemu64,-sse2", FEATURE_REPORT.format("sse2 "), 64),
    ("Haswell,-sse2,-cmov", FEATURE_REPORT.format("cmov sse2 "), 64),
])
def test_processor_check_in_real_mode(build_dir, cpu, printed, level):
    program = os.path.join(build_dir, "tests", "boot", "guest16_cpu_check.bin")
    run = run_guest(program, cpu=cpu, timeout=30)
    result = 0 if not printed else -1
    assert run.serial == f"cpu check: start\r\n{printed}cpu check: result {result} level {level}\r\n"
    assert run.exit_status == (0 if result == 0 else 2)
