"""`make run INITRD=path` on every way in: tests/boot/run.py, driven here as
`make run` drives it, boots the image with the initrd and the kernel reports
the initrd's size and checksum, compared with the file's.  The one way that
cannot name an initrd (the default boot application under UEFI, which gets
no command line) is refused with a message before anything boots."""
import random
import re
import zlib

import pytest

import run as run_script

MIB = 1 << 20


def initrd_file(tmp_path):
    data = random.Random(7).randbytes(3 * MIB + 123)
    path = tmp_path / "initrd.img"
    path.write_bytes(data)
    return str(path), data


def reported(out):
    return {m.group(1): m.group(2) for m in re.finditer(r"^(initrd_\w+)=(\S+)$", out, re.M)}


@pytest.mark.parametrize("way", ["entry32", "entry64", "bios", "uefi-shell", "uefi-kernel"])
def test_initrd_reaches_the_kernel(build_dir, tmp_path, capsys, way):
    path, data = initrd_file(tmp_path)
    rc = run_script.main(["--build-dir", build_dir, "--boot", way, "--initrd", path, "--mem", "1G",
                          "--cmdline", "earlyprintk=serial console=ttyS0"])
    out = capsys.readouterr().out
    assert rc == 0, out
    keys = reported(out)
    assert int(keys.get("initrd_size", "0"), 16) == len(data), out
    assert int(keys["initrd_adler32"], 16) == zlib.adler32(data)


@pytest.mark.parametrize("way,path,why", [
    ("uefi", "initrd.img", "BOOT=uefi has no command line to name an initrd"),
    ("entry64", "a,b.img", "its path may hold no comma or space"),
])
def test_initrd_refused_where_it_cannot_be_passed(build_dir, tmp_path, capsys, way, path, why):
    (tmp_path / path).write_bytes(b"x")
    rc = run_script.main(["--build-dir", build_dir, "--boot", way, "--initrd", str(tmp_path / path)])
    out = capsys.readouterr().out
    assert rc == 2
    assert why in out
