"""The fake CPUID tables of the host tests still answer as QEMU's models do."""
import os
import re
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import cpuid_tables  # noqa: E402

TABLE = os.path.join(os.path.dirname(__file__), "..", "..", "hw", "fake", "cpuid_models.inc")
ROW = re.compile(r"\{0x([0-9a-f]+), (0x[0-9a-f]+|0), (true|false), \{0x(\w+), 0x(\w+), 0x(\w+), 0x(\w+)\}\}")


def committed(model):
    text = open(TABLE).read()
    body = text.split(f"{cpuid_tables.c_name(model)}[] = {{", 1)[1].split("};", 1)[0]
    rows = []
    for m in ROW.finditer(body):
        sub = "*" if m.group(3) == "true" else m.group(2)[2:]
        rows.append((m.group(1), sub, list(m.group(4, 5, 6, 7))))
    return rows


@pytest.mark.parametrize("model", ["qemu64", "EPYC"])
def test_committed_table_matches_the_model(build_dir, model):
    kernel = os.path.join(build_dir, "tests", "boot", "cpuid_dump.bin")
    live = cpuid_tables.dump(kernel, model)
    assert len(live) > 20
    assert committed(model) == live
