#!/usr/bin/env python3
"""Wraps a flat binary that starts at RVA 0x1000 (its entry there) into a
PE32+ EFI application with one section and no relocations:

    make_pe.py FLAT OUT
"""
import struct
import sys

ALIGN = 0x1000


def build(flat):
    size = (len(flat) + ALIGN - 1) // ALIGN * ALIGN
    image_size = ALIGN + size
    header = bytearray(ALIGN)
    header[0:2] = b"MZ"
    struct.pack_into("<I", header, 0x3C, 0x40)
    header[0x40:0x44] = b"PE\0\0"
    # COFF: x86-64, one section, optional header of 0xf0 bytes, executable image
    struct.pack_into("<HHIIIHH", header, 0x44, 0x8664, 1, 0, 0, 0, 0xF0, 0x22)
    opt = 0x58
    struct.pack_into("<HBBIIIIIQIIHHHHHHIIIIHHQQQQII", header, opt,
                     0x20B, 0, 0, size, 0, 0, ALIGN, ALIGN, 0, ALIGN, ALIGN,
                     0, 0, 0, 0, 0, 0, 0, image_size, ALIGN, 0, 10, 0,
                     0x10000, 0x1000, 0x10000, 0x1000, 0, 16)
    sections = opt + 0xF0
    struct.pack_into("<8sIIIIIIHHI", header, sections, b".text", size, ALIGN, size, ALIGN,
                     0, 0, 0, 0, 0xE0000020)  # code, readable, writable, executable
    return bytes(header) + flat + bytes(size - len(flat))


def main():
    flat = open(sys.argv[1], "rb").read()
    with open(sys.argv[2], "wb") as f:
        f.write(build(flat))


if __name__ == "__main__":
    main()
