"""The image file, checked from outside: the independent checker on every
image the build makes, signing, images corrupted on purpose, the build
tool's refusal, and UEFI firmware starting the file as a PE application."""
import os
import shutil
import struct
import subprocess
import zlib

import pytest

from qemu import DEBUG_EXIT_PORT, run_guest

CHECKER = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "check_image.py")
OVMF_CODE = "/usr/share/OVMF/OVMF_CODE.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS.fd"
PE_PROBE_STATUS = 0x35
SETUP_PROBE_STATUS = 0x36


def manifest(build_dir):
    """(name, part.elf, image or None) for every part the build links."""
    path = os.path.join(build_dir, "image", "images.txt")
    assert os.path.exists(path), f"{path} not built"
    rows = []
    with open(path) as f:
        for line in f:
            fields = line.split()
            if fields:
                rows.append((fields[0], fields[1], fields[2] if len(fields) > 2 else None))
    return rows


def images(build_dir):
    return [(n, part, img) for n, part, img in manifest(build_dir) if img]


def part_of(build_dir, name):
    return next(part for n, part, _ in manifest(build_dir) if n == name)


def image_of(build_dir, name):
    return next(img for n, _, img in manifest(build_dir) if n == name)


def check(image, part):
    r = subprocess.run(["/usr/bin/python3", CHECKER, "--image", image, "--part", part, "--objdump"],
                       capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def header(data):
    setup_sects, syssize = struct.unpack_from("<BxxI", data, 0x1F1)
    payload_length, init_size = struct.unpack_from("<I", data, 0x24C)[0], struct.unpack_from("<I", data, 0x260)[0]
    return {"setup_end": (setup_sects + 1) * 512, "syssize": syssize,
            "payload_length": payload_length, "init_size": init_size}


def restamp_crc(data):
    """Writes a valid CRC for the (corrupted) contents, so that the checker
    must find the corruption itself rather than through the CRC."""
    end = len(data)  # unsigned: the initialised data ends the file
    crc = zlib.crc32(bytes(data[:end - 4])) ^ 0xFFFFFFFF
    struct.pack_into("<I", data, end - 4, crc)


def test_every_image_passes_the_checker(build_dir):
    built = images(build_dir)
    assert {"bootimage", "bootimage_large", "bootimage_pe_probe"} <= {n for n, _, _ in built}
    failures = []
    for name, part, image in built:
        rc, out = check(image, part)
        print(out)
        if rc != 0:
            failures.append(out)
    assert not failures, "\n".join(failures)


def test_two_payloads_give_two_different_images(build_dir):
    small = open(image_of(build_dir, "bootimage"), "rb").read()
    large = open(image_of(build_dir, "bootimage_large"), "rb").read()
    hs, hl = header(small), header(large)
    for field in ("syssize", "payload_length", "init_size"):
        assert hs[field] != hl[field], field
    assert hl["payload_length"] > 0x200000 > hs["payload_length"]


# name, corruption, message the checker must give
def wrong_crc(d):
    h = header(d)
    d[h["setup_end"] + h["syssize"] * 16 - 4] ^= 0x01


def wrong_syssize(d):
    struct.pack_into("<I", d, 0x1F4, header(d)["syssize"] + 1)
    restamp_crc(d)


def moved_entry(d):
    # the entry code slides 16 bytes up: every entry is off its offset
    s = header(d)["setup_end"]
    head = bytes(d[s:s + 0x390])
    d[s + 0x10:s + 0x3A0] = head
    d[s:s + 0x10] = b"\x90" * 0x10
    restamp_crc(d)


def moved_pe_entry_point(d):
    struct.pack_into("<I", d, 0x68, struct.unpack_from("<I", d, 0x68)[0] + 0x10)
    restamp_crc(d)


CORRUPTIONS = [
    ("wrong CRC", wrong_crc, "image_crc32"),
    ("wrong syssize", wrong_syssize, "syssize * 16"),
    ("moved entry", moved_entry, "is not boot_entry_64"),
    ("moved PE entry point", moved_pe_entry_point, "AddressOfEntryPoint"),
]


@pytest.mark.parametrize("name,corrupt,message", CORRUPTIONS, ids=[c[0] for c in CORRUPTIONS])
def test_checker_rejects_corrupted_image(build_dir, tmp_path, name, corrupt, message):
    data = bytearray(open(image_of(build_dir, "bootimage"), "rb").read())
    corrupt(data)
    bad = tmp_path / "bad"
    bad.write_bytes(data)
    rc, out = check(str(bad), part_of(build_dir, "bootimage"))
    print(out)
    assert rc == 1
    assert message in out


def test_signing_leaves_the_crc_valid(build_dir, tmp_path):
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
                    "-out", str(cert), "-days", "1", "-subj", "/CN=bootimage test key/"],
                   check=True, capture_output=True)
    for name, part, image in images(build_dir):
        signed = tmp_path / (name + ".signed")
        subprocess.run(["sbsign", "--key", str(key), "--cert", str(cert), "--output", str(signed), image],
                       check=True, capture_output=True)
        before, after = open(image, "rb").read(), signed.read_bytes()
        cert_addr, cert_size = struct.unpack_from("<II", after, 0xE8)
        assert cert_addr == len(before) and cert_size > 0 and len(after) == len(before) + cert_size
        # the stored CRC is untouched, and the checker accepts the signed file
        assert after[len(before) - 4:len(before)] == before[-4:]
        rc, out = check(str(signed), part)
        print(out)
        assert rc == 0, out
        # a signed image whose CRC word is damaged still fails
        broken = bytearray(after)
        broken[len(before) - 1] ^= 0x80
        bad = tmp_path / (name + ".signed.bad")
        bad.write_bytes(broken)
        rc, out = check(str(bad), part)
        assert rc == 1 and "image_crc32" in out


def test_build_tool_refuses_a_kernel_that_would_reach_the_copy(build_dir, tmp_path):
    tool = os.path.join(build_dir, "tools", "image_build", "image_build")
    setup = os.path.join(build_dir, "image", "setup", "setup.bin")
    out = tmp_path / "image"
    r = subprocess.run([tool, "--setup", setup, "--part", part_of(build_dir, "oversized_kernel"),
                        "--out", str(out)], capture_output=True, text=True)
    assert r.returncode == 1
    assert "run over the copy's code" in r.stderr
    assert not out.exists()
    # the same tool builds the normal part
    r = subprocess.run([tool, "--setup", setup, "--part", part_of(build_dir, "bootimage"), "--out", str(out)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert out.read_bytes() == open(image_of(build_dir, "bootimage"), "rb").read()


def run_under_ovmf(efi_file, tmp_path, timeout=300):
    """Boots OVMF with `efi_file` as the removable-media boot loader on a FAT
    drive; returns the isa-debug-exit status or None."""
    boot = tmp_path / "fat" / "EFI" / "BOOT"
    boot.mkdir(parents=True)
    shutil.copy(efi_file, boot / "BOOTX64.EFI")
    vars_copy = tmp_path / "vars.fd"
    shutil.copy(OVMF_VARS, vars_copy)
    cmd = ["qemu-system-x86_64", "-machine", "pc", "-accel", "tcg", "-m", "256M", "-display", "none",
           "-no-reboot", "-net", "none", "-monitor", "none", "-serial", f"file:{tmp_path / 'serial.txt'}",
           "-drive", f"if=pflash,format=raw,readonly=on,file={OVMF_CODE}",
           "-drive", f"if=pflash,format=raw,file={vars_copy}",
           "-drive", f"file=fat:rw:{tmp_path / 'fat'},format=raw",
           "-device", f"isa-debug-exit,iobase={DEBUG_EXIT_PORT:#x},iosize=0x04"]
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    if p.returncode & 1 and not (p.returncode == 1 and "qemu-system" in p.stderr):
        return p.returncode >> 1
    return None


def test_uefi_firmware_starts_the_image_at_its_pe_entry(build_dir, tmp_path):
    status = run_under_ovmf(image_of(build_dir, "bootimage_pe_probe"), tmp_path)
    assert status == PE_PROBE_STATUS


def test_a_boot_protocol_loader_takes_the_header_and_enters_the_setup(build_dir):
    # QEMU's -kernel loader reads the setup header, loads the setup and the
    # protected-mode part, and jumps to the setup at 0x200; the test-only
    # setup reports from 0x268, behind the header's jump.
    run = run_guest(image_of(build_dir, "bootimage_setup_probe"), timeout=60)
    assert run.exit_status == SETUP_PROBE_STATUS, run.stderr
