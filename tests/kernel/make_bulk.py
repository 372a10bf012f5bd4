#!/usr/bin/env python3
"""Generates the large test kernel's bulk, the same bytes on every run.

  make_bulk.py OUTDIR TEXT_MIB RODATA_MIB DATA_MIB

writes OUTDIR/bulk.S, which the large kernel links in:
  - .bulk.text: bytes shaped like x86-64 machine code (functions of common
    instruction patterns, small displacements and immediates, call targets
    spread over the image), so that gzip finds about as much to squeeze as
    in a real kernel's code;
  - .bulk.rodata: text-like strings and small tables;
  - .bulk.data: pointer tables that give the relocation table a realistic
    length: 64-bit and 32-bit sign-extended references into the kernel, and
    PC-relative references to an absolute symbol.
The raw bytes go to OUTDIR/bulk_*.bin and are pulled in with .incbin; their
Adler-32 sums go to .bulk.sums for the kernel to check.
"""
import os
import random
import sys
import zlib

MIB = 1 << 20

# Opcode patterns with a weight: (prefix+opcode bytes, operand layout).
# m = ModRM (+ disp8 when mod=01), i8/i32 immediates, r32 = call/jump target.
PATTERNS = [
    (b"\x48\x89", "m", 30), (b"\x48\x8b", "m", 30), (b"\x89", "m", 18), (b"\x8b", "m", 18),
    (b"\x48\x83", "mi8", 10), (b"\x83", "mi8", 8), (b"\x48\x8d", "m", 14), (b"\x85", "m", 8),
    (b"\x48\x85", "m", 8), (b"\x31", "m", 6), (b"\x39", "m", 6), (b"\x48\x39", "m", 6),
    (b"\xe8", "r32", 14), (b"\xe9", "r32", 4), (b"\x74", "i8", 9), (b"\x75", "i8", 9),
    (b"\xeb", "i8", 5), (b"\x0f\x84", "r32", 3), (b"\x0f\x85", "r32", 3), (b"\xb8", "i32", 4),
    (b"\xc7\x44\x24", "d8i32", 3), (b"\x0f\xb6", "m", 4), (b"\x41\x5c", "", 3), (b"\x41\x54", "", 3),
    (b"\x53", "", 4), (b"\x5b", "", 4), (b"\x55", "", 3), (b"\x5d", "", 3), (b"\xc3", "", 4),
    (b"\x48\xc7\xc0", "i32", 2), (b"\x66\x90", "", 1), (b"\x0f\x1f\x44\x00\x00", "", 2),
]


def instruction(rng):
    """One whole instruction from the patterns, operands filled in."""
    op, layout, _ = rng.choices(PATTERNS, [p[2] for p in PATTERNS])[0]
    out = bytearray(op)
    if layout.startswith("m"):
        reg, rm = rng.choice([0, 1, 2, 3, 5, 6, 7]), rng.choice([0, 1, 3, 5, 6, 7])
        if rng.random() < 0.6:
            out.append(0x40 | reg << 3 | rm)
            out.append(rng.choice([8, 0x10, 0x18, 0x20, 0x28, 0x30, 0x38, 0x40, 0xf8, 0xf0, 0xe8]))
        else:
            out.append(0xc0 | reg << 3 | rm)
        if layout == "mi8":
            out.append(rng.choice([1, 2, 4, 8, 0x10, 0x20, 0xff, 0x3f]))
    elif layout == "i8":
        out.append(rng.randint(2, 0x40))
    elif layout == "i32":
        out += rng.choice([0, 1, 0xffffffea, 0xfffffff4, rng.randint(0, 0x1000)]).to_bytes(4, "little")
    elif layout == "d8i32":
        out.append(rng.choice([8, 0x10, 0x18]))
        out += rng.randint(0, 255).to_bytes(4, "little")
    elif layout == "r32":
        out += (rng.randint(-(8 * MIB), 8 * MIB) & 0xffffffff).to_bytes(4, "little")
    return bytes(out)


def code_like(rng, size):
    # Compiled code draws on a few thousand distinct instructions, a handful
    # of them very often (a Zipf-like spread); calls carry a displacement of
    # their own at every site.
    pool = [instruction(rng) for _ in range(2000)]
    weights = [1.0 / (i + 1) ** 1.15 for i in range(len(pool))]
    out = bytearray()
    while len(out) < size:
        out += b"\xf3\x0f\x1e\xfa\x55\x48\x89\xe5"
        for insn in rng.choices(pool, weights, k=rng.randint(8, 120)):
            out += insn
            if rng.random() < 0.04:
                out += b"\xe8" + (rng.randint(-(8 * MIB), 8 * MIB) & 0xffffffff).to_bytes(4, "little")
        out += b"\x5d\xc3"
        out += b"\xcc" * (-len(out) % 16)
    return bytes(out[:size])


def tiled(chunk, size):
    """Repeats a chunk: deflate sees 32 KiB back, so a 1 MiB chunk squeezes
    the same once or many times, and the generator stays quick."""
    return (chunk * (size // len(chunk) + 1))[:size]


WORDS = ("device driver failed to initialise memory region interrupt handler timer "
         "queue buffer page table cpu node irq dma mapping register reset link state "
         "power clock bus error warning invalid request unable to allocate").split()


def rodata_like(rng, size):
    out = bytearray()
    while len(out) < size:
        if rng.random() < 0.7:
            n = rng.randint(2, 8)
            out += (" ".join(rng.choice(WORDS) for _ in range(n)) + rng.choice(["\n", ": %d\n", " %s\n", ""])).encode() + b"\0"
        else:
            for _ in range(rng.randint(4, 32)):
                out += rng.choice([0, 1, 2, 3, 4, 0x10, 0x100, rng.randint(0, 1 << 16)]).to_bytes(4, "little")
    return bytes(out[:size])


def main():
    outdir = sys.argv[1]
    text_mib, rodata_mib, data_mib = (int(a) for a in sys.argv[2:5])
    rng = random.Random(0x6b65726e)
    text = tiled(code_like(rng, MIB), text_mib * MIB)
    rodata = tiled(rodata_like(rng, MIB), rodata_mib * MIB)
    with open(os.path.join(outdir, "bulk_text.bin"), "wb") as f:
        f.write(text)
    with open(os.path.join(outdir, "bulk_rodata.bin"), "wb") as f:
        f.write(rodata)

    # Pointer tables: about one relocation per 120 bytes of kernel, as in a
    # real one, mostly 64-bit, a third 32-bit, a few inverse.
    total = (text_mib + rodata_mib + data_mib) * MIB
    n64, n32, ninv = total // 180, total // 360, total // 6000
    lines = ['    .section .bulk.text, "a"', '    .incbin "bulk_text.bin"',
             '    .section .bulk.rodata, "a"', '    .incbin "bulk_rodata.bin"',
             # Adler-32 of both, as generated: the kernel checks every
             # byte that inflate gave it.
             '    .section .bulk.sums, "a"',
             f"    .long {zlib.adler32(text):#x}, {zlib.adler32(rodata):#x}",
             '    .section .bulk.data, "aw"', "    .balign 8", "bulk_data_start:"]
    targets = ["_text", "reloc_target_rodata", "reloc_target_data", "kernel_bss_probe"]
    for i in range(n64):
        lines.append(f"    .quad {rng.choice(targets)} + {rng.randint(0, 4096) * 8}")
    for i in range(n32):
        lines.append(f"    .reloc ., R_X86_64_32S, {rng.choice(targets)} + {rng.randint(0, 4096) * 4}")
        lines.append("    .long 0")
    for i in range(ninv):
        lines.append("    .long kernel_abs_marker - .")
    lines.append(f"    .fill {data_mib * MIB} - (. - bulk_data_start), 1, 0")
    lines.append('    .section .note.GNU-stack, "", @progbits')
    with open(os.path.join(outdir, "bulk.S"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
