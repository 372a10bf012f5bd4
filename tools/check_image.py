#!/usr/bin/python3
"""Independent check of a finished bootimage file.

Reads the image as firmware and boot loaders would (pefile for the PE side,
its own reading of the setup header for the boot protocol) and compares it
with the linked protected-mode part's symbols (pyelftools).  It shares no
code with the build tool: every rule below is restated from the image
format, so a fault in the tool shows up here as a disagreement.

    check_image.py --image IMAGE --part PART.elf [--objdump]

Prints every broken rule and exits 1 when there is one.  A signed image
(certificate table appended, certificate directory filled) is accepted: the
CRC is then checked with the certificate directory and the PE CheckSum
(which signing tools rewrite) taken as zero, as they are in the unsigned
image.
"""
import argparse
import struct
import subprocess
import sys
import zlib

import pefile
from elftools.elf.elffile import ELFFile

PAGE = 0x1000
IMAGE_PE_MAGIC = 0x818223CD
SETUP_HEADER = 0x1F1
SETUP_HEADER_END = 0x268
CERT_DIRECTORY = 0xE8
PE_CHECKSUM = 0x98

ENTRIES = {
    "boot_entry_32": 0x000,
    "firmware_handover_32": 0x190,
    "boot_entry_64": 0x200,
    "pe_image_entry": 0x2D0,
    "firmware_handover_64": 0x390,
}

# setup_header fields: image offset, struct format, name
HEADER_FIELDS = [
    (0x1F1, "B", "setup_sects"), (0x1F2, "H", "root_flags"), (0x1F4, "I", "syssize"),
    (0x1F8, "H", "ram_size"), (0x1FA, "H", "vid_mode"), (0x1FC, "H", "root_dev"),
    (0x1FE, "H", "boot_flag"), (0x200, "2s", "jump"), (0x202, "4s", "header"),
    (0x206, "H", "version"), (0x208, "I", "realmode_swtch"), (0x20C, "H", "start_sys_seg"),
    (0x20E, "H", "kernel_version"), (0x210, "B", "type_of_loader"), (0x211, "B", "loadflags"),
    (0x212, "H", "setup_move_size"), (0x214, "I", "code32_start"), (0x218, "I", "ramdisk_image"),
    (0x21C, "I", "ramdisk_size"), (0x220, "I", "bootsect_kludge"), (0x224, "H", "heap_end_ptr"),
    (0x226, "B", "ext_loader_ver"), (0x227, "B", "ext_loader_type"), (0x228, "I", "cmd_line_ptr"),
    (0x22C, "I", "initrd_addr_max"), (0x230, "I", "kernel_alignment"),
    (0x234, "B", "relocatable_kernel"), (0x235, "B", "min_alignment"), (0x236, "H", "xloadflags"),
    (0x238, "I", "cmdline_size"), (0x23C, "I", "hardware_subarch"),
    (0x240, "Q", "hardware_subarch_data"), (0x248, "I", "payload_offset"),
    (0x24C, "I", "payload_length"), (0x250, "Q", "setup_data"), (0x258, "Q", "pref_address"),
    (0x260, "I", "init_size"), (0x264, "I", "handover_offset"),
]

# Values every image carries, whatever its payload.
FIXED_HEADER = {
    "root_flags": 1, "ram_size": 0, "vid_mode": 0xFFFF, "root_dev": 0, "boot_flag": 0xAA55,
    "jump": b"\xeb\x66", "header": b"HdrS", "version": 0x020D, "realmode_swtch": 0,
    "start_sys_seg": 0x1000, "type_of_loader": 0, "loadflags": 0x01, "setup_move_size": 0x8000,
    "code32_start": 0x100000, "ramdisk_image": 0, "ramdisk_size": 0, "bootsect_kludge": 0,
    "heap_end_ptr": 0x5F20, "ext_loader_ver": 0, "ext_loader_type": 0, "cmd_line_ptr": 0,
    "initrd_addr_max": 0x7FFFFFFF, "kernel_alignment": 0x200000, "relocatable_kernel": 1,
    "min_alignment": 21, "xloadflags": 0x1F, "cmdline_size": 2047, "hardware_subarch": 0,
    "hardware_subarch_data": 0, "setup_data": 0, "pref_address": 0x1000000,
    "handover_offset": 0x190,
}


class Checker:
    def __init__(self, image, part):
        self.f = image
        self.problems = []
        self.sym = part["symbols"]
        self.part_bytes = part["bytes"]

    def expect(self, ok, what):
        if not ok:
            self.problems.append(what)
        return ok

    def equal(self, name, got, want):
        return self.expect(got == want, f"{name}: {got:#x} where {want:#x} belongs"
                           if isinstance(got, int) and isinstance(want, int)
                           else f"{name}: {got!r} where {want!r} belongs")

    def u32(self, off):
        return struct.unpack_from("<I", self.f, off)[0]

    def header(self):
        return {name: struct.unpack_from("<" + fmt, self.f, off)[0] for off, fmt, name in HEADER_FIELDS}

    # -- the PE side, as firmware reads it ---------------------------------
    def check_mz_and_coff(self, pe):
        f = self.f
        self.equal("MZ signature", f[0:2], b"MZ")
        self.expect(f[2:0x38] == bytes(0x36), "MZ header bytes 0x02-0x37 are not all 0")
        self.equal("IMAGE_PE_MAGIC", self.u32(0x38), IMAGE_PE_MAGIC)
        self.equal("e_lfanew", pe.DOS_HEADER.e_lfanew, 0x40)
        self.equal("PE signature", f[0x40:0x44], b"PE\0\0")
        fh = pe.FILE_HEADER
        for name, want in [("Machine", 0x8664), ("NumberOfSections", 3), ("TimeDateStamp", 0),
                           ("PointerToSymbolTable", 0), ("NumberOfSymbols", 1),
                           ("SizeOfOptionalHeader", 0xA0), ("Characteristics", 0x206)]:
            self.equal(name, getattr(fh, name), want)

    def check_optional_header(self, pe, setup_end, signed):
        oh = pe.OPTIONAL_HEADER
        fixed = [("Magic", 0x20B), ("MajorLinkerVersion", 2), ("MinorLinkerVersion", 0x14),
                 ("SizeOfUninitializedData", 0), ("ImageBase", 0), ("SectionAlignment", 0x1000),
                 ("FileAlignment", 0x200), ("MajorOperatingSystemVersion", 0),
                 ("MinorOperatingSystemVersion", 0), ("MajorImageVersion", 0),
                 ("MinorImageVersion", 0), ("MajorSubsystemVersion", 0),
                 ("MinorSubsystemVersion", 0), ("Reserved1", 0), ("SizeOfHeaders", 0x1000),
                 ("Subsystem", 10), ("DllCharacteristics", 0x100), ("SizeOfStackReserve", 0),
                 ("SizeOfStackCommit", 0), ("SizeOfHeapReserve", 0), ("SizeOfHeapCommit", 0),
                 ("LoaderFlags", 0), ("NumberOfRvaAndSizes", 6)]
        for name, want in fixed:
            self.equal(name, getattr(oh, name), want)
        if signed:
            self.equal("CheckSum of the signed image", oh.CheckSum, pe.generate_checksum())
        else:
            self.equal("CheckSum", oh.CheckSum, 0)
        self.equal("AddressOfEntryPoint", oh.AddressOfEntryPoint, setup_end + self.sym["pe_image_entry"])
        self.equal("BaseOfCode", oh.BaseOfCode, setup_end)
        self.equal("SizeOfImage", oh.SizeOfImage, setup_end + self.sym["_end"])
        self.equal("SizeOfCode", oh.SizeOfCode, self.sym["_data_start"])
        self.equal("SizeOfInitializedData", oh.SizeOfInitializedData,
                   self.sym["_end"] - self.sym["_data_start"])
        for i, d in enumerate(oh.DATA_DIRECTORY[:6]):
            if i != 4:
                self.expect(d.VirtualAddress == 0 and d.Size == 0, f"data directory {i} is not empty")

    def check_sections(self, pe, setup_end):
        data_start, copy, mem = self.sym["_data_start"], self.sym["_bss_start"], self.sym["_end"]
        want = [
            (b".setup", setup_end - PAGE, PAGE, setup_end - PAGE, PAGE, 0x42000040),
            (b".text", data_start, setup_end, data_start, setup_end, 0x60000020),
            (b".data", mem - data_start, setup_end + data_start, copy - data_start,
             setup_end + data_start, 0xC0000040),
        ]
        self.equal("section count", len(pe.sections), 3)
        for s, w in zip(pe.sections, want):
            got = (s.Name.rstrip(b"\0"), s.Misc_VirtualSize, s.VirtualAddress, s.SizeOfRawData,
                   s.PointerToRawData, s.Characteristics)
            self.expect(got == w, f"section {w[0].decode()}: {fmt_tuple(got)} where {fmt_tuple(w)} belongs")
            self.expect(s.PointerToRelocations == 0 and s.PointerToLinenumbers == 0
                        and s.NumberOfRelocations == 0 and s.NumberOfLinenumbers == 0,
                        f"section {w[0].decode()} has relocation or line-number fields")

    # -- the boot-protocol side --------------------------------------------
    def check_setup_header(self, h, setup_end):
        f = self.f
        self.expect(f[0x170:SETUP_HEADER] == b"\xff" * (SETUP_HEADER - 0x170),
                    "fill bytes 0x170-0x1f0 are not all 0xff (boot_params.sentinel relies on them)")
        for name, want in FIXED_HEADER.items():
            self.equal(name, h[name], want)
        self.equal("jump target", 0x202 + f[0x201], SETUP_HEADER_END)
        self.equal("handover_offset + 0x200", h["handover_offset"] + 0x200, self.sym["firmware_handover_64"])
        self.equal("handover_offset", h["handover_offset"], self.sym["firmware_handover_32"])
        self.equal("setup size", setup_end, (h["setup_sects"] + 1) * 512)
        self.expect(setup_end % PAGE == 0, "the protected-mode part does not start on a page")
        kv = h["kernel_version"] + 0x200
        end = f.find(b"\0", kv, setup_end)
        self.expect(SETUP_HEADER_END <= kv < setup_end and end > kv,
                    "kernel_version does not point at a NUL-terminated text inside the setup")
        if end > kv:
            text = f[kv:end]
            self.expect(all(0x20 <= c < 0x7F for c in text), "the release text is not printable")

    def check_entries(self, setup_end):
        head = self.sym.get("_head")
        self.equal("_head", head, 0)
        for name, off in ENTRIES.items():
            self.equal(f"part offset of {name}", self.sym.get(name), off)
            want = self.part_bytes[off:off + 16]
            self.expect(self.f[setup_end + off:setup_end + off + 16] == want,
                        f"the code at part offset {off:#x} is not {name}")

    def check_sizes(self, h, setup_end, signed):
        sym, f = self.sym, self.f
        copy, mem = sym["_bss_start"], sym["_end"]
        self.equal("syssize * 16 (PM_COPY_SIZE)", h["syssize"] * 16, copy)
        self.equal("PM_COPY_SIZE symbol", sym.get("PM_COPY_SIZE"), copy)
        self.equal("PM_MEM_SIZE symbol", sym.get("PM_MEM_SIZE"), mem)
        file_end = setup_end + copy
        if signed:
            addr, size = struct.unpack_from("<II", f, CERT_DIRECTORY)
            self.equal("certificate table position", addr, file_end)
            self.equal("certificate table end", addr + size, len(f))
        else:
            self.equal("file size", len(f), file_end)
        self.expect(sym["_data_start"] % PAGE == 0 and copy % PAGE == 0, "the initialised data is not whole pages")
        self.equal("entry_gdt_desc64", sym.get("entry_gdt_desc64"), sym["_data_start"])
        self.equal("entry_gdt", sym.get("entry_gdt"), sym["_data_start"] + 0x10)
        self.equal("image_crc32", sym.get("image_crc32"), copy - 4)
        self.equal("decompressor_stack", sym.get("decompressor_stack"), copy)
        self.equal("boot_params_temp", sym.get("boot_params_temp"), copy + 0x4000)
        self.equal("decompressor_heap", sym.get("decompressor_heap"), copy + 0x5000)
        pt = sym.get("page_table_area", -1)
        self.equal("page_table_area", pt, (sym["_bss_end"] + PAGE - 1) & ~(PAGE - 1))
        self.equal("end of page_table_area (18 pages)", pt + 18 * PAGE, mem)
        # the part in the file is the linked part, byte for byte (but the CRC)
        body = f[setup_end:file_end - 4]
        self.expect(body == self.part_bytes[:copy - 4].ljust(copy - 4, b"\0"),
                    "the protected-mode part in the file differs from the linked part")

    def check_crc(self, setup_end, signed):
        end = setup_end + self.sym["_bss_start"]
        covered = bytearray(self.f[:end])
        covered[CERT_DIRECTORY:CERT_DIRECTORY + 8] = bytes(8)
        if signed:
            covered[PE_CHECKSUM:PE_CHECKSUM + 4] = bytes(4)
        # CRC-32 without the final inversion = zlib's CRC-32 inverted back.
        crc = zlib.crc32(covered[:end - 4]) ^ 0xFFFFFFFF
        self.equal("image_crc32", self.u32(end - 4), crc)
        self.equal("CRC residue over the whole image", zlib.crc32(covered) ^ 0xFFFFFFFF, 0)

    def check_payload(self, h, setup_end):
        sym, f = self.sym, self.f
        self.equal("payload_offset", h["payload_offset"], sym["payload_start"])
        self.equal("payload_length", h["payload_length"], sym["payload_end"] - sym["payload_start"])
        size = self.u32(setup_end + sym["payload_size"])
        unpacked = self.u32(setup_end + sym["payload_unpacked_size"])
        kernel_mem = struct.unpack_from("<Q", f, setup_end + sym["kernel_mem_size"])[0]
        self.equal("payload_size", size, h["payload_length"])
        start = setup_end + h["payload_offset"]
        member = f[start:start + h["payload_length"]]
        ok = self.expect(len(member) >= 18 and member[:3] == b"\x1f\x8b\x08", "the payload is not a gzip member")
        if ok:
            flg, mtime, xfl, os_ = member[3], self.u32(start + 4), member[8], member[9]
            self.expect(flg & 0x16 == 0, "the payload's gzip FLG has FEXTRA, FHCRC or FCOMMENT")
            self.equal("gzip MTIME", mtime, 0)
            self.equal("gzip XFL", xfl, 2)
            self.equal("gzip OS", os_, 3)
            self.equal("gzip ISIZE against payload_unpacked_size", self.u32(start + len(member) - 4), unpacked)
            try:
                d = zlib.decompressobj(16 + 15)
                out = d.decompress(member)
                self.expect(d.eof and not d.unused_data, "the gzip member does not end where payload_length says")
                self.equal("unpacked length", len(out), unpacked)
            except zlib.error as e:
                self.problems.append(f"the payload does not inflate: {e}")
        self.expect(sym["payload_end"] <= sym["_code_start"], "the payload runs into the code")
        # init_size: the part's memory plus the extraction margin
        margin = unpacked + (unpacked >> 8) + 65536 - size
        margin = (max(margin, 0) + PAGE - 1) & ~(PAGE - 1)
        self.equal("init_size", h["init_size"], sym["_end"] + margin)
        self.expect((h["init_size"] - sym["_end"]) % PAGE == 0, "init_size - PM_MEM_SIZE is not whole pages")
        self.expect(h["init_size"] - sym["_end"] >= unpacked - size, "init_size - PM_MEM_SIZE is below U - C")
        # the kernel at the bottom of the window stays below the copy's code
        self.expect(max(unpacked, kernel_mem) <= h["init_size"] - sym["_end"] + sym["_code_start"],
                    "the unpacked kernel would reach the copy's code")

    def run(self, objdump):
        try:
            pe = pefile.PE(data=bytes(self.f), fast_load=True)
        except pefile.PEFormatError as e:
            self.problems.append(f"not a PE file: {e}")
            return self.problems
        h = self.header()
        setup_end = (h["setup_sects"] + 1) * 512
        cert = struct.unpack_from("<II", self.f, CERT_DIRECTORY)
        signed = cert != (0, 0)
        self.check_mz_and_coff(pe)
        self.check_optional_header(pe, setup_end, signed)
        self.check_sections(pe, setup_end)
        self.check_setup_header(h, setup_end)
        self.check_entries(setup_end)
        if self.expect(setup_end + self.sym["_bss_start"] <= len(self.f), "the file ends inside the part"):
            self.check_sizes(h, setup_end, signed)
            self.check_crc(setup_end, signed)
            self.check_payload(h, setup_end)
        if objdump:
            self.check_objdump()
        return self.problems

    def check_objdump(self):
        import tempfile
        with tempfile.NamedTemporaryFile() as t:
            t.write(self.f)
            t.flush()
            out = subprocess.run(["objdump", "-x", t.name], capture_output=True, text=True).stdout
        self.expect("file format pei-x86-64" in out, "objdump does not read the file as pei-x86-64")


def fmt_tuple(t):
    return "(" + ", ".join(x.decode() if isinstance(x, bytes) else f"{x:#x}" for x in t) + ")"


def read_part(path):
    with open(path, "rb") as fh:
        elf = ELFFile(fh)
        symbols = {}
        for s in elf.get_section_by_name(".symtab").iter_symbols():
            if s.name and s["st_shndx"] != "SHN_UNDEF":
                symbols[s.name] = s["st_value"]
        size = 0
        chunks = []
        for sec in elf.iter_sections():
            if sec["sh_flags"] & 2 and sec["sh_type"] != "SHT_NOBITS" and sec["sh_size"]:
                chunks.append((sec["sh_addr"], sec.data()))
                size = max(size, sec["sh_addr"] + sec["sh_size"])
        image = bytearray(size)
        for addr, data in chunks:
            image[addr:addr + len(data)] = data
    return {"symbols": symbols, "bytes": bytes(image)}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--image", required=True)
    ap.add_argument("--part", required=True, help="the linked protected-mode part (ELF) the image was built from")
    ap.add_argument("--objdump", action="store_true", help="also require objdump to read it as pei-x86-64")
    a = ap.parse_args()
    with open(a.image, "rb") as fh:
        image = fh.read()
    problems = Checker(image, read_part(a.part)).run(a.objdump)
    for p in problems:
        print(f"{a.image}: {p}")
    if not problems:
        print(f"{a.image}: ok")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
