#!/usr/bin/env python3
"""Link-time audit of the image's freestanding builds.

Links the given static libraries whole into one probe, the way the image
links them, and fails on anything that would need a runtime the image does
not have:
  - run-time (dynamic) relocations: the part runs wherever it was loaded,
    and nothing applies relocations to it;
  - constructor or destructor sections: nothing runs them;
  - guard variables of function-local statics;
  - undefined symbols (libgcc helpers, __cxa_* and anything else the image
    does not carry);
  - (image64) SSE, AVX or x87 registers: the boot path never enables them.

A library may leave a symbol for every program that links it to define
(--program-defines): the probe gets a stand-in address for it, so that the
rest of the library is still audited.
"""
import argparse
import re
import subprocess
import sys

CTOR_SECTIONS = {".init_array", ".fini_array", ".preinit_array", ".ctors", ".dtors"}
FPU_REGISTER = re.compile(r"%(?:[xyz]mm\d+|st\b|st\(\d\)|mm\d\b)")


def run(cmd):
    return subprocess.run(cmd, check=False, capture_output=True, text=True)


UNDEFINED_REFERENCE = re.compile(r"undefined reference to `([^']+)'")


def link_probe(flavour, probe, archives, program_defines):
    """Links the probe; returns the symbols the link could not resolve."""
    if flavour == "image64":
        cmd = ["ld", "-m", "elf_x86_64", "-pie", "--no-dynamic-linker", "-z", "notext"]
    else:
        cmd = ["ld", "-m", "elf_i386", "-Ttext", "0"]
    cmd += ["-nostdlib", "-e", "0", "-o", probe, *[f"--defsym={name}=0" for name in program_defines]]
    cmd += ["--whole-archive", *archives, "--no-whole-archive"]
    r = run(cmd)
    undefined = set(UNDEFINED_REFERENCE.findall(r.stderr))
    if r.returncode != 0:
        # Link again past the missing symbols so the rest is audited too.
        r = run(cmd[:1] + ["--unresolved-symbols=ignore-all"] + cmd[1:])
        if r.returncode != 0:
            sys.exit(f"link audit ({flavour}): probe link failed:\n{r.stderr}")
    return undefined


def sections(probe):
    out = run(["readelf", "-W", "-S", probe]).stdout
    for line in out.splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+\S+\s+\S+\s+([0-9a-f]+)", line)
        if m:
            yield m.group(1), int(m.group(2), 16)


def relocations(probe):
    out = run(["readelf", "-W", "-r", probe]).stdout
    for line in out.splitlines():
        m = re.match(r"\s*([0-9a-f]{8,16})\s+[0-9a-f]+\s+(R_\S+)\s*(.*)", line)
        if m:
            yield m.group(1), m.group(2), m.group(3).strip()


def symbols(probe):
    out = run(["readelf", "-W", "-s", probe]).stdout
    for line in out.splitlines():
        f = line.split()
        if len(f) >= 8 and f[0].endswith(":"):
            yield f[6], f[7]  # section index, name


def fpu_uses(probe):
    out = run(["objdump", "-d", "--no-show-raw-insn", probe]).stdout
    func = "?"
    for line in out.splitlines():
        m = re.match(r"[0-9a-f]+ <(.+)>:", line)
        if m:
            func = m.group(1)
        elif FPU_REGISTER.search(line):
            yield func, line.strip()


def audit(flavour, probe, undefined):
    problems = []
    for name, size in sections(probe):
        if name in CTOR_SECTIONS and size:
            problems.append(f"constructor section {name} ({size} bytes)")
    for where, kind, target in relocations(probe):
        problems.append(f"run-time relocation {kind} at {where} {target}".rstrip())
    for ndx, name in symbols(probe):
        if ndx == "UND" and name:
            undefined.add(name)
        if name.startswith("_ZGV"):
            problems.append(f"guard variable {name}")
    problems += [f"undefined symbol {n}" for n in sorted(undefined)]
    if flavour == "image64":
        seen = set()
        for func, insn in fpu_uses(probe):
            if func not in seen:
                seen.add(func)
                problems.append(f"floating-point register in {func}: {insn}")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--flavour", choices=["image64", "realmode"], required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--program-defines", action="append", default=[], metavar="SYMBOL",
                    help="a (link-level) symbol every program linking these archives defines itself")
    ap.add_argument("archives", nargs="+")
    args = ap.parse_args()
    undefined = link_probe(args.flavour, args.probe, args.archives, args.program_defines)
    problems = audit(args.flavour, args.probe, undefined)
    for p in problems:
        print(f"link audit ({args.flavour}): {p}", file=sys.stderr)
    if problems:
        sys.exit(1)


if __name__ == "__main__":
    main()
