#!/usr/bin/env python3
"""Second stage of a module build, after its sources are compiled and linked
into one relocatable object: lists the symbols the object imports and writes
the source of the build's own part of the module (import version table and
the build's module information).  Refuses objects that would need anything
the host cannot give a module: constructors, common symbols, or a name
outside the host's export list (checked when the output is compiled)."""

import argparse
import hashlib
import subprocess
import sys

FORBIDDEN_SECTIONS = (".init_array", ".fini_array", ".ctors", ".dtors", ".preinit_array", ".tbss", ".tdata")


def undefined_symbols(nm, obj):
    out = subprocess.run([nm, "--undefined-only", "--format=posix", obj],
                         check=True, capture_output=True, text=True).stdout
    return sorted({line.split()[0] for line in out.splitlines() if line.strip()})


def check_object(readelf, nm, obj):
    sections = subprocess.run([readelf, "-W", "-S", obj], check=True, capture_output=True, text=True).stdout
    for name in FORBIDDEN_SECTIONS:
        if f" {name} " in sections or f" {name}." in sections:
            sys.exit(f"finish_module: {obj} has a {name} section; modules run no constructors")
    symbols = subprocess.run([nm, "--format=posix", obj], check=True, capture_output=True, text=True).stdout
    for line in symbols.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[1] == "C":
            sys.exit(f"finish_module: {obj}: common symbol {parts[0]}")


def srcversion(sources):
    digest = hashlib.md5()
    for path in sorted(sources):
        with open(path, "rb") as f:
            digest.update(f.read())
    return digest.hexdigest().upper()[:23]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--object", required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--nm", default="nm")
    ap.add_argument("--readelf", default="readelf")
    ap.add_argument("sources", nargs="+")
    a = ap.parse_args()

    check_object(a.readelf, a.nm, a.object)
    imports = undefined_symbols(a.nm, a.object)
    lines = [
        "// Written by finish_module.py from the module's object: the import version",
        "// table and the build's module information.",
        '#include "modules/host/api/exports.h"',
        "",
    ]
    for sym in imports:
        lines.append(f'static_assert(host_exports_symbol("{sym}"), "the host does not export {sym}");')
    lines += [
        "",
        'extern "C" const modversion_info ____versions[];',
        'extern "C" __attribute__((section(MODULE_SECTION_VERSIONS), used, aligned(8)))',
        "constinit const modversion_info ____versions[] = {",
    ]
    for sym in ["module_layout"] + imports:
        lines.append(f'    {{host_symbol_crc("{sym}"), "{sym}"}},')
    lines += [
        "};",
        "",
        '__attribute__((section(MODULE_SECTION_MODINFO), used, aligned(1)))',
        f"const char {a.name}_build_modinfo[] =",
        '    "vuneversion=" HOST_VUNEVERSION "\\0"',
        f'    "srcversion={srcversion(a.sources)}\\0"',
        '    "depends=\\0"',
        '    "intree=Y\\0"',
        f'    "name={a.name}\\0"',
        '    "vermagic=" HOST_VERMAGIC;',
        "",
    ]
    text = "\n".join(lines)
    try:
        with open(a.out) as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(a.out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
