#!/usr/bin/env python3
"""Wraps the probe's protected-mode part in a boot-protocol setup header.

The probe image is test tooling for the test loader: just enough header for
a loader to place it, and junk in the first sector that a loader copying the
whole sector would hand over as stale boot_params bytes.
"""
import struct
import sys

SETUP_SECTS = 39
SETUP_SIZE = (SETUP_SECTS + 1) * 512


def main():
    part_path, out_path = sys.argv[1], sys.argv[2]
    part = open(part_path, "rb").read()
    part += b"\0" * (-len(part) % 16)
    img = bytearray(SETUP_SIZE)
    img[0:2] = b"MZ"
    for i in range(2, 0x1ef):
        img[i] = (i * 37 + 11) & 0xff  # stale bytes for the whole-sector copy
    img[0x1ef] = img[0x1f0] = 0xff
    hdr = {
        0x1f1: ("<B", SETUP_SECTS), 0x1f4: ("<I", len(part) // 16),
        0x1fe: ("<H", 0xaa55), 0x200: ("<H", 0x66eb), 0x202: ("<I", 0x53726448),
        0x206: ("<H", 0x020d), 0x211: ("<B", 0x01), 0x230: ("<I", 0x200000),
        0x234: ("<B", 1), 0x235: ("<B", 21), 0x236: ("<H", 0x01),
        0x238: ("<I", 2047), 0x258: ("<Q", 0x1000000), 0x260: ("<I", 0x1000000),
    }
    for off, (fmt, v) in hdr.items():
        struct.pack_into(fmt, img, off, v)
    open(out_path, "wb").write(bytes(img) + part)


if __name__ == "__main__":
    main()
