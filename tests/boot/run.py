#!/usr/bin/env python3
"""`make run`: boot an image under QEMU the way the boot tests do and print
what the kernel reported.  Exits 0 only when the report ends "report: ok".

    run.py --build-dir build [--boot entry32|entry64|bios] [--cmdline TEXT]
           [--mem 1G] [--cpu MODEL] [--image PATH] [-- extra QEMU args]
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from qemu import run_guest  # noqa: E402

ENTRIES = {"entry32": "entry=32", "entry64": "entry=64"}
# QEMU's own loader runs the image's real-mode setup under SeaBIOS.
BIOS = "bios"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default="build")
    ap.add_argument("--boot", default="entry64", choices=sorted(ENTRIES) + [BIOS])
    ap.add_argument("--cmdline", default="earlyprintk=serial")
    ap.add_argument("--mem", default="1G")
    ap.add_argument("--cpu", default=None)
    ap.add_argument("--image", default=None)
    ap.add_argument("--timeout", type=int, default=120)
    ap.add_argument("qemu_args", nargs="*")
    a = ap.parse_args()
    image = a.image or os.path.join(a.build_dir, "image", "bootimage")
    loader = os.path.join(a.build_dir, "tests", "boot", "test_loader.bin")
    if a.boot == BIOS:
        run = run_guest(image, append=a.cmdline, memory=a.mem, cpu=a.cpu, timeout=a.timeout, extra=a.qemu_args)
    else:
        run = run_guest(loader, initrd=image, append=f"{ENTRIES[a.boot]} --- {a.cmdline}",
                        memory=a.mem, cpu=a.cpu, timeout=a.timeout, extra=a.qemu_args)
    sys.stdout.write(run.serial.replace("\r\n", "\n"))
    if run.timed_out:
        print(f"\nrun: no verdict within {a.timeout} s")
    ok = "report: ok" in run.lines()
    print(f"run: {'ok' if ok else 'FAILED'} (isa-debug-exit status {run.exit_status})")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
