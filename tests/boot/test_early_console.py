"""The early console chooses the serial port from the command line on a real
(emulated) PC: the guest runner sets its console up with early_console_init
from QEMU's -append, and its whole report must arrive on that port and on no
other."""
import os

import pytest

from qemu import run_guest

SUMMARY = "guest runner: "


@pytest.mark.parametrize("append,port", [
    ("earlyprintk=serial", 0),
    ("earlyprintk=ttyS1,115200", 1),
    ("earlyprintk=serial,0x2f8,38400", 1),
    ("earlyprintk=vga console=uart8250,io,0x2f8,57600", 1),
    # No rate: the divisor the UART already holds is read back and kept.
    ("console=uart,io,0x2f8", 1),
    ("earlyprintk=ttyS1 console=uart,io,0x3f8", 1),
])
def test_report_arrives_on_the_chosen_port(build_dir, tmp_path, append, port):
    com2 = tmp_path / "com2.txt"
    kernel = os.path.join(build_dir, "tests", "boot", "guest_runner.bin")
    run = run_guest(kernel, append=append, extra=("-serial", f"file:{com2}"))
    outputs = [run.serial, com2.read_bytes().decode("latin-1")]
    assert run.exit_status == 0, outputs
    chosen, other = outputs[port], outputs[1 - port]
    assert "guest runner: start\r\n" in chosen
    assert " passed, 0 failed\r\n" in chosen
    assert SUMMARY not in other
