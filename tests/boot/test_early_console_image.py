"""The image's protocol entries set up the early console from the kernel
command line: a stop in the decompressor (here a payload that is no ELF
file) is reported on the serial port the command line names, and on no
serial port when it names none.  QEMU gives the guest two ports, COM1 and
COM2, each written to its own file."""
import os
import tempfile

import pytest

from qemu import run_guest

MESSAGE = "\r\n\r\nKernel is not a valid ELF file\r\n\r\n -- System halted"


def boot_bad_image(build_dir, entry, cmdline):
    loader = os.path.join(build_dir, "tests", "boot", "test_loader.bin")
    image = os.path.join(build_dir, "image", "bootimage_bad_elf")
    assert os.path.exists(image), f"{image} not built"
    with tempfile.TemporaryDirectory() as tmp:
        com2 = os.path.join(tmp, "com2.txt")
        run = run_guest(loader, initrd=image, append=f"entry={entry} --- {cmdline}",
                        memory="512M", timeout=20, extra=("-serial", f"file:{com2}"))
        with open(com2, "rb") as f:
            return run, f.read().decode("latin-1")


@pytest.mark.parametrize("entry,cmdline,on_com1,on_com2", [
    (64, "earlyprintk=serial", True, False),
    (32, "earlyprintk=serial,ttyS1,115200", False, True),
    (64, "console=uart8250,io,0x2f8,57600", False, True),
    (64, "quiet earlyprintk=vga", False, False),
])
def test_decompressor_stop_reaches_the_port_the_command_line_names(build_dir, entry, cmdline, on_com1, on_com2):
    run, com2 = boot_bad_image(build_dir, entry, cmdline)
    assert (MESSAGE in run.serial) == on_com1, run.serial
    assert (MESSAGE in com2) == on_com2, com2
    assert "report:" not in run.serial
    assert run.exit_status is None
