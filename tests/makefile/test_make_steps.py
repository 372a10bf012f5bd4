"""`make run` and `make build` skip the package check and the CMake
configure when nothing they depend on changed.  The Makefile runs here with
a stand-in cmake and python that only log their calls, in a build folder of
its own, so each case is quick and leaves the real build tree alone."""
import os
import shutil
import subprocess

import pytest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LOGGER = """#!/bin/sh
echo "$(basename "$0") $*" >> "{log}"
# A configure leaves what a real one leaves behind for the next call.
for a in "$@"; do [ "$prev" = -B ] && touch "$a/build.ninja"; prev=$a; done
exit 0
"""


@pytest.fixture
def loop(tmp_path):
    log = tmp_path / "calls.log"
    for name in ("cmake", "python"):
        tool = tmp_path / name
        tool.write_text(LOGGER.format(log=log))
        tool.chmod(0o755)
    # A copy of the Makefile, so that a case can change it.
    makefile = tmp_path / "Makefile"
    shutil.copy(os.path.join(SOURCE, "Makefile"), makefile)
    build = tmp_path / "build"

    def make(*goals, dry_run=False):
        log.write_text("")
        cmd = ["make", "-s", "-C", SOURCE, "-f", str(makefile), f"BUILD={build}", f"CMAKE={tmp_path / 'cmake'}",
               f"SYSTEM_PYTHON={tmp_path / 'python'}", "JOBS=1", *goals]
        if dry_run:
            cmd.insert(1, "-n")
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        return r.stdout + log.read_text()

    make.makefile, make.build = makefile, build
    return make


def steps(output):
    """Which steps a make call ran (or, dry, would run)."""
    found = set()
    if "dpkg-query" in output:
        found.add("packages")
    if " -S . -B " in output:
        found.add("configure")
    if " --build " in output:
        found.add("build")
    if "run.py" in output:
        found.add("run")
    return found


def touch_later(path):
    st = os.stat(path)
    os.utime(path, (st.st_atime + 10, st.st_mtime + 10))


@pytest.mark.parametrize("change,expected", [
    ("nothing", {"build", "run"}),
    # The package list and the configure line live in the Makefile.
    ("makefile", {"packages", "configure", "build", "run"}),
    # A configure that failed half-way, or a tree cleaned by hand.
    ("no build.ninja", {"configure", "build", "run"}),
])
def test_a_second_run_skips_what_did_not_change(loop, change, expected):
    assert steps(loop("run")) == {"configure", "build", "run"}
    if change == "makefile":
        touch_later(loop.makefile)
    elif change == "no build.ninja":
        os.unlink(loop.build / "build.ninja")
    # Asked what it would do, and then doing it.
    dry = steps(loop("run", dry_run=True))
    assert dry == expected
    assert steps(loop("run")) == expected - {"packages"}


def test_a_fresh_build_folder_gets_both_steps(loop):
    assert steps(loop("run", dry_run=True)) == {"packages", "configure", "build", "run"}
