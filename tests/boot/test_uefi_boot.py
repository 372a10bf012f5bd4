"""The image under UEFI firmware (OVMF): it boots the test kernel as the
default boot application, from the firmware's shell and through QEMU's
-kernel; the kernel gets the firmware's memory map both as the firmware's
descriptors and as E820 entries; placements are random; a corrupted payload
returns to the firmware with the stub's messages and status.

OVMF under software emulation is slow, so the module boots every machine it
needs once, side by side, and the tests read the transcripts."""
import functools
import os
import struct
import zlib

import pytest

import ovmf

BOOT_TIMEOUT = 300
EFI_LOAD_ERROR = 0x8000000000000001
EFI_NOT_FOUND = 0x800000000000000E
PART_START = 0x5000  # image offset of the protected-mode part
KERNEL_LINK_VIRT = 0xFFFFFFFF81000000

# Two initrd files whose bytes the kernel's checksum must match.
INITRD_A = bytes((i * 7 + i // 251) & 0xFF for i in range(300000))
INITRD_B = bytes((i * 13 + 5) & 0xFF for i in range(70001))

# What boots, by name: (way, arguments).
BOOTS = {
    "default": ("default", {}),
    "shell": ("shell", {"options": "initrd=\\a.img console=ttyS0 initrd=\\b.img shell-way",
                        "files": {"a.img": INITRD_A, "b.img": INITRD_B}}),
    "kernel": ("kernel", {"append": "console=ttyS0 kernel-way", "initrd": INITRD_A}),
    "rng_a": ("default", {"extra": ["-device", "virtio-rng-pci"]}),
    "rng_b": ("default", {"extra": ["-device", "virtio-rng-pci"]}),
    "nokaslr": ("shell", {"options": "console=ttyS0 nokaslr"}),
    "corrupt": ("shell-corrupt", {}),
    "missing_initrd": ("shell", {"options": "initrd=\\missing.img"}),
}


def corrupted_image(image, path):
    """The image with the payload's gzip magic broken: the PE loader still
    takes it, the unpacker does not."""
    data = bytearray(open(image, "rb").read())
    payload_offset = struct.unpack_from("<I", data, 0x248)[0]
    data[PART_START + payload_offset + 1] ^= 0xff
    with open(path, "wb") as f:
        f.write(data)
    return path


def boot(name, image, folder):
    way, kw = BOOTS[name]
    kw = dict(kw, timeout=BOOT_TIMEOUT)
    if way == "default":
        return ovmf.default_boot(image, folder, **kw)
    if way == "shell":
        return ovmf.shell_boot(image, folder, **kw)
    if way == "kernel":
        if "initrd" in kw:
            path = os.path.join(folder, "initrd")
            with open(path, "wb") as f:
                f.write(kw["initrd"])
            kw["initrd"] = path
        return ovmf.kernel_boot(image, **kw)
    if way == "shell-corrupt":
        bad = corrupted_image(image, os.path.join(folder, "corrupt.efi"))
        return ovmf.shell_boot(bad, folder, **kw)
    raise ValueError(way)


@pytest.fixture(scope="module")
def runs(build_dir):
    boots = {name: functools.partial(boot, name) for name in BOOTS}
    with ovmf.boots_in_parallel(build_dir, boots, max_workers=4) as done:
        yield done


def assert_reported_ok(run):
    assert not run.timed_out, run.serial[-3000:]
    assert "report: ok" in run.lines(), run.serial[-3000:]
    assert run.exit_status == 0x10


@pytest.mark.parametrize("name", ["default", "shell", "kernel"])
def test_every_way_in_reaches_the_kernel(runs, name):
    run = runs[name]
    assert_reported_ok(run)
    r = ovmf.report(run)
    # Entered by the stub: efi_info filled for 64-bit firmware, and the
    # firmware's boot services gone from its system table.
    assert int(r["efi_loader_signature"], 16) == 0x34364C45  # "EL64"
    assert int(r["efi_boot_services"], 16) == 0
    assert int(r["secure_boot"], 16) == 2  # OVMF without Secure Boot
    # Placed at a 2 MiB-aligned slot at or above 16 MiB, randomised.
    phys = int(r["phys_base"], 16)
    assert phys >= 0x1000000 and phys % 0x200000 == 0
    assert int(r["loadflags"], 16) & 0x02


# UEFI memory types to E820 types, written here apart from the stub's table.
E820_RAM, E820_RESERVED, E820_ACPI, E820_NVS, E820_UNUSABLE, E820_PMEM = 1, 2, 3, 4, 5, 7
E820_SOFT_RESERVED = 0xEFFFFFFF
EFI_MEMORY_SP = 0x40000
UEFI_TO_E820 = {
    0: E820_RESERVED,  # reserved
    1: E820_RAM, 2: E820_RAM, 3: E820_RAM, 4: E820_RAM,  # loader and boot-services code/data
    5: E820_RESERVED, 6: E820_RESERVED,  # runtime-services code/data
    7: E820_RAM,  # conventional
    8: E820_UNUSABLE,
    9: E820_ACPI, 10: E820_NVS,
    11: E820_RESERVED, 12: E820_RESERVED, 13: E820_RESERVED,  # MMIO, port space, PAL code
    14: E820_PMEM,
}


def e820_from_efi_map(descriptors):
    """Adjacent descriptors of the same E820 type become one entry."""
    out = []
    for kind, start, pages, attribute in descriptors:
        e820 = UEFI_TO_E820.get(kind)
        if e820 is None:
            continue
        if e820 == E820_RAM and attribute & EFI_MEMORY_SP:
            e820 = E820_SOFT_RESERVED
        size = pages * 4096
        if out and out[-1][2] == e820 and out[-1][0] + out[-1][1] == start:
            out[-1] = (out[-1][0], out[-1][1] + size, e820)
        else:
            out.append((start, size, e820))
    return out


def numbered(report, prefix):
    rows = []
    i = 0
    while f"{prefix}.{i}" in report:
        rows.append(tuple(int(v, 0) for v in report[f"{prefix}.{i}"].split(",")))
        i += 1
    return rows


@pytest.mark.parametrize("name", ["default", "kernel"])
def test_the_e820_table_is_the_firmware_memory_map_converted(runs, name):
    run = runs[name]
    assert_reported_ok(run)
    r = ovmf.report(run)
    efi_map = numbered(r, "efimap")
    assert len(efi_map) == int(r["efi_memmap_size"], 16) // int(r["efi_memdesc_size"], 16)
    assert len(efi_map) > 10
    expected = e820_from_efi_map(efi_map)
    assert len(expected) <= 128, "beyond the table: the kernel does not report the extension"
    assert numbered(r, "e820") == expected
    assert int(r["e820_entries"]) == len(expected)
    # The kernel's own buffer is in the map as loader code.
    phys = int(r["phys_base"], 16)
    assert any(kind == 1 and start <= phys < start + pages * 4096 for kind, start, pages, _ in efi_map)


def test_the_load_options_are_the_command_line_and_name_the_initrd_files(runs):
    shell, kernel = ovmf.report(runs["shell"]), ovmf.report(runs["kernel"])
    # The shell passes its whole command line, the program's name first.
    assert shell["cmdline"].endswith("initrd=\\a.img console=ttyS0 initrd=\\b.img shell-way")
    both = INITRD_A + INITRD_B
    assert int(shell["initrd_size"], 16) == len(both)
    assert int(shell["initrd_adler32"], 16) == zlib.adler32(both)
    # QEMU's -initrd reaches the stub as a file of the -kernel volume.
    assert "kernel-way" in kernel["cmdline"]
    assert int(kernel["initrd_size"], 16) == len(INITRD_A)
    assert int(kernel["initrd_adler32"], 16) == zlib.adler32(INITRD_A)


def test_nokaslr_keeps_the_link_address_and_leaves_the_flag_clear(runs):
    run = runs["nokaslr"]
    assert_reported_ok(run)
    r = ovmf.report(run)
    assert "nokaslr" in r["cmdline"]
    assert int(r["virt_base"], 16) == KERNEL_LINK_VIRT
    assert not int(r["loadflags"], 16) & 0x02
    phys = int(r["phys_base"], 16)
    assert phys >= 0x1000000 and phys % 0x200000 == 0


def test_a_missing_initrd_returns_to_the_firmware_with_its_status(runs):
    run = runs["missing_initrd"]
    assert not run.timed_out, run.serial[-3000:]
    text = run.serial.replace("\r\n", "\n")
    first = text.find("Failed to open file: ")
    assert first >= 0 and text[first:].split("\n")[0].endswith("missing.img"), text[-3000:]
    # Both attempts, the second one without the 4 GiB limit.
    assert text.find("Trying to load files to higher address\n", first) > first
    assert "report:" not in text
    assert ovmf.lasterror(run) == EFI_NOT_FOUND & ~(1 << 63)


def test_the_firmware_rng_gives_different_placements(runs):
    a, b = ovmf.report(runs["rng_a"]), ovmf.report(runs["rng_b"])
    assert_reported_ok(runs["rng_a"])
    assert_reported_ok(runs["rng_b"])
    assert (a["phys_base"], a["virt_base"]) != (b["phys_base"], b["virt_base"])


def test_a_corrupted_payload_returns_to_the_firmware_with_the_load_error(runs):
    run = runs["corrupt"]
    assert not run.timed_out, run.serial[-3000:]
    text = run.serial.replace("\r\n", "\n")
    first = text.find("Decompression failed: Not a gzip file\n")
    assert first >= 0, text[-3000:]
    assert text.find("Failed to decompress kernel\n", first) > first
    assert text.find("efi_main() failed!\n", first) > first
    assert "report:" not in text
    # The shell shows a status without its error bit.
    assert ovmf.lasterror(run) == EFI_LOAD_ERROR & ~(1 << 63)


def test_a_firmware_rng_gives_the_kernel_one_fresh_seed_table(runs):
    seeds = []
    for name in ("rng_a", "rng_b"):
        r = ovmf.report(runs[name])
        assert int(r["efi_seed_tables"], 16) == 1
        assert int(r["efi_seed.size"], 16) == 64
        bits = bytes.fromhex(r["efi_seed.bits"])
        assert len(bits) == 64 and bits != bytes(64)
        seeds.append(bits)
    assert seeds[0] != seeds[1]
    # No RNG device: OVMF has no RNG protocol, and the kernel no seed.
    assert int(ovmf.report(runs["default"])["efi_seed_tables"], 16) == 0
