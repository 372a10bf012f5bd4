#!/usr/bin/python3
"""Instructions the guest executes inside the image, from its first
instruction to the jump into the kernel, counted by the QEMU plugin
guest_insn_plugin.so and summed by function: how much of the image's work is
inflate (the functions of the freestanding zlib the image carries) and how
much is everything else.

  guest_instructions.py --build-dir build --plugin build/tests/bench/guest_insn_plugin.so
                        [--kernels small,large] [--cmdline "..."] [--check]

Booted through the test loader's 32-bit entry at 1 MiB.  --check fails
unless the count started at the image's first instruction, ended at the
kernel's entry and attributed every instruction to a function."""
import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "boot"))
from qemu import run_guest  # noqa: E402

IMAGES = {"small": "bootimage", "large": "bootimage_large"}
LOAD = 0x100000


def text_symbols(path):
    out = subprocess.run(["nm", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    return [(int(a, 16), n) for a, kind, n in (l.split()[:3] for l in out.splitlines() if len(l.split()) >= 3)
            if kind in "tTwW"]


def zlib_functions(build_dir):
    lib = os.path.join(build_dir, "libzlib_inflate_image64.a")
    out = subprocess.run(["nm", "--defined-only", lib], capture_output=True, text=True, check=True).stdout
    return {l.split()[2] for l in out.splitlines() if len(l.split()) == 3 and l.split()[1] in "tT"}


def count(build_dir, plugin, name, cmdline):
    part = os.path.join(build_dir, "image", f"{name}_part.elf")
    image = os.path.join(build_dir, "image", name)
    loader = os.path.join(build_dir, "tests", "boot", "test_loader.bin")
    with tempfile.TemporaryDirectory() as tmp:
        code, symbols, counts = (os.path.join(tmp, f) for f in ("code.bin", "symbols.txt", "counts.txt"))
        subprocess.run(["objcopy", "-O", "binary", "-j", ".head.text", "-j", ".text", part, code], check=True)
        with open(symbols, "w") as f:
            for addr, fn in text_symbols(part):
                f.write(f"{addr:x} {fn}\n")
        run = run_guest(loader, initrd=image, append=f"entry=32 load={LOAD:#x} --- {cmdline}".rstrip(),
                        memory="1G", timeout=300,
                        extra=("-plugin", f"file={plugin},start={LOAD:#x},image={code},symbols={symbols},out={counts}"))
        with open(counts) as f:
            lines = f.read().splitlines()
    result = {"functions": {}, "bases": []}
    for line in lines:
        words = line.split()
        if words[0] == "function":
            result["functions"][words[1]] = int(words[2])
        elif words[0] == "base":
            result["bases"].append(int(words[1], 16))
        else:
            result[words[0]] = int(words[1], 0)
    m = re.search(r"^entry_phys=(0x[0-9a-f]+)", run.serial.replace("\r", ""), re.M)
    result["kernel_entry"] = int(m.group(1), 16) if m else None
    result["report_ok"] = "report: ok" in run.serial
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default="build")
    ap.add_argument("--plugin", required=True)
    ap.add_argument("--kernels", default="small,large")
    ap.add_argument("--cmdline", default="nokaslr")
    ap.add_argument("--check", action="store_true")
    a = ap.parse_args()
    build_dir = os.path.abspath(a.build_dir)
    inflate = zlib_functions(build_dir)
    failed = False
    for kernel in a.kernels.split(","):
        r = count(build_dir, os.path.abspath(a.plugin), IMAGES[kernel], a.cmdline)
        fns = r["functions"]
        total = sum(fns.values())
        inside = sum(n for f, n in fns.items() if f in inflate)
        outside = total - inside
        print(f"{kernel} kernel ({IMAGES[kernel]}), command line {a.cmdline!r}:")
        print(f"  instructions {total:,}  inflate {inside:,}  outside inflate {outside:,}"
              f" ({100.0 * outside / max(total, 1):.2f} %)")
        for f, n in sorted(((f, n) for f, n in fns.items() if f not in inflate), key=lambda x: -x[1])[:8]:
            print(f"    {n:>12,}  {f}")
        problems = []
        if not r["started"]:
            problems.append("the image's first instruction was never reached")
        if r["left_at"] != r["kernel_entry"]:
            problems.append(f"counting ended at {r['left_at']:#x}, the kernel's entry is {r['kernel_entry']}")
        if r["unattributed"]:
            problems.append(f"{r['unattributed']} instructions matched no single function")
        if not r["report_ok"]:
            problems.append("the kernel did not report ok")
        for p in problems:
            print(f"  problem: {p}")
        failed |= bool(problems) or total == 0 or inside == 0
    if a.check and failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
