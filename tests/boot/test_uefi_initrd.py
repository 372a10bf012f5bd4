"""The image started from OVMF's shell with load options that name initrd
files in a folder of its own FAT volume, with both separators, and carry
text beyond ASCII: the kernel reports the command line it received and a
checksum of the initrd, and both are compared here with what the shell was
given and the files on the disk.  An option that names a folder is refused
at once: this firmware opens folders like files and their reads never end;
an option with no name at the end of the line loads nothing and the kernel
boots."""
import functools
import zlib

import pytest

import ovmf

BOOT_TIMEOUT = 300
EFI_UNSUPPORTED = 0x8000000000000003

# Two files, the first larger than one read chunk so that it takes several
# reads, the second starting right behind it.
FILE_A = bytes((i * 7 + (i >> 9)) & 0xFF for i in range(1536 * 1024 + 123))
FILE_B = b"xyz"
# A 2-byte, a 3-byte and a 4-byte (surrogate pair) character.
WORD = "word=\u00e9\u20ac\U0001F600"
OPTIONS = f"initrd=\\boot\\a.img {WORD} initrd=/b.img console=ttyS0"


def unicode_script(command):
    """startup.nsh in UTF-16 with its byte-order mark, so the shell hands the
    characters on as they are."""
    lines = ["@echo -off", "fs0:", command, f"echo {ovmf.LASTERROR_MARK}%lasterror%", "reset -s"]
    return b"\xff\xfe" + ("\r\n".join(lines) + "\r\n").encode("utf-16-le")


def shell_run(image, folder, options, files):
    files = dict(files, **{"startup.nsh": unicode_script(f"bootimage.efi {options}")})
    return ovmf.shell_boot(image, folder, files=files, timeout=BOOT_TIMEOUT)


@pytest.fixture(scope="module")
def runs(build_dir):
    plan = {
        "loaded": (OPTIONS, {"boot/a.img": FILE_A, "b.img": FILE_B}),
        # The second option names the folder of the first file.
        "folder": ("initrd=\\boot\\a.img initrd=\\boot console=ttyS0", {"boot/a.img": FILE_A}),
        # An option with no name at the very end names no file.
        "empty": ("console=ttyS0 initrd=", {}),
    }
    boots = {name: functools.partial(shell_run, options=options, files=files)
             for name, (options, files) in plan.items()}
    with ovmf.boots_in_parallel(build_dir, boots, max_workers=3) as done:
        yield done


def test_the_kernel_gets_the_options_as_utf8_and_the_files_back_to_back(runs):
    run = runs["loaded"]
    assert not run.timed_out, run.serial[-3000:]
    assert "report: ok" in run.lines(), run.serial[-3000:]
    r = ovmf.report(run)
    # The serial transcript is read byte for byte as Latin-1.
    cmdline = r["cmdline"].encode("latin-1")
    assert cmdline.endswith(OPTIONS.encode("utf-8")), cmdline
    assert WORD.encode("utf-8") == b"word=\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"
    both = FILE_A + FILE_B
    assert int(r["initrd_size"], 16) == len(both)
    assert int(r["initrd_adler32"], 16) == zlib.adler32(both)
    addr = int(r["initrd_addr"], 16)
    assert addr % 4096 == 0 and addr + len(both) - 1 <= 0x7FFFFFFF


def test_an_empty_name_at_the_end_loads_nothing_and_the_kernel_boots(runs):
    run = runs["empty"]
    assert not run.timed_out, run.serial[-3000:]
    assert "report: ok" in run.lines(), run.serial[-3000:]
    assert "Failed to open file" not in run.serial
    r = ovmf.report(run)
    assert r["cmdline"].endswith("console=ttyS0 initrd="), r["cmdline"]
    assert int(r["initrd_addr"], 16) == 0 and int(r["initrd_size"], 16) == 0


def test_a_folder_is_refused_and_the_image_returns_to_the_shell(runs):
    run = runs["folder"]
    assert not run.timed_out, run.serial[-3000:]
    text = run.serial.replace("\r\n", "\n")
    first = text.find("Failed to open file: boot\n")
    assert first >= 0, text[-3000:]
    # Tried once more without the 2 GiB limit, refused the same way.
    retry = text.find("Trying to load files to higher address\n", first)
    assert retry > first
    assert text.find("Failed to open file: boot\n", retry) > retry
    assert "report:" not in text
    assert ovmf.lasterror(run) == EFI_UNSUPPORTED & ~(1 << 63)
