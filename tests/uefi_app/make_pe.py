#!/usr/bin/env python3
"""Wraps a flat binary that starts at RVA 0x1000 (its entry there) into an
EFI application with one section and no relocations: PE32+ for x86-64
firmware, PE32 with --ia32 for 32-bit firmware.

    make_pe.py [--ia32] FLAT OUT
"""
import struct
import sys

ALIGN = 0x1000


def build(flat, ia32=False):
    size = (len(flat) + ALIGN - 1) // ALIGN * ALIGN
    image_size = ALIGN + size
    header = bytearray(ALIGN)
    header[0:2] = b"MZ"
    struct.pack_into("<I", header, 0x3C, 0x40)
    header[0x40:0x44] = b"PE\0\0"
    opt = 0x58
    # Optional header: the standard and Windows fields, then 16 empty data
    # directories; the PE32 form has BaseOfData and 32-bit sizes.
    if ia32:
        opt_size = 0xE0
        struct.pack_into("<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII", header, opt,
                         0x10B, 0, 0, size, 0, 0, ALIGN, ALIGN, ALIGN, 0, ALIGN, ALIGN,
                         0, 0, 0, 0, 0, 0, 0, image_size, ALIGN, 0, 10, 0,
                         0x10000, 0x1000, 0x10000, 0x1000, 0, 16)
        machine, characteristics = 0x14C, 0x102  # i386; executable, 32-bit machine
    else:
        opt_size = 0xF0
        struct.pack_into("<HBBIIIIIQIIHHHHHHIIIIHHQQQQII", header, opt,
                         0x20B, 0, 0, size, 0, 0, ALIGN, ALIGN, 0, ALIGN, ALIGN,
                         0, 0, 0, 0, 0, 0, 0, image_size, ALIGN, 0, 10, 0,
                         0x10000, 0x1000, 0x10000, 0x1000, 0, 16)
        machine, characteristics = 0x8664, 0x22  # x86-64; executable, large addresses
    struct.pack_into("<HHIIIHH", header, 0x44, machine, 1, 0, 0, 0, opt_size, characteristics)
    sections = opt + opt_size
    struct.pack_into("<8sIIIIIIHHI", header, sections, b".text", size, ALIGN, size, ALIGN,
                     0, 0, 0, 0, 0xE0000020)  # code, readable, writable, executable
    return bytes(header) + flat + bytes(size - len(flat))


def main():
    args = sys.argv[1:]
    ia32 = args[0] == "--ia32"
    if ia32:
        args = args[1:]
    flat = open(args[0], "rb").read()
    with open(args[1], "wb") as f:
        f.write(build(flat, ia32))


if __name__ == "__main__":
    main()
