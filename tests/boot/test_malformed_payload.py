"""Images around malformed payloads, booted through both protocol entries:
after the loader's line the serial transcript is the fatal stop and nothing
else, and the machine stays halted (no reset, no return)."""
import os
import subprocess
import tempfile
import time

import pytest

from qemu import QEMU, DEBUG_EXIT_PORT, GuestClock

HALTED = " -- System halted"


def halt_transcript(build_dir, image, entry, timeout=60):
    """The serial text once the stop line is out, and whether QEMU was still
    running a moment later."""
    loader = os.path.join(build_dir, "tests", "boot", "test_loader.bin")
    image = os.path.join(build_dir, "image", image)
    with tempfile.TemporaryDirectory() as tmp:
        serial_path = os.path.join(tmp, "serial.txt")
        cmd = [QEMU, "-machine", "pc", "-accel", "tcg", "-m", "1G",
               "-display", "none", "-no-reboot", "-net", "none",
               "-serial", f"file:{serial_path}", "-monitor", "none",
               "-device", f"isa-debug-exit,iobase={DEBUG_EXIT_PORT:#x},iosize=0x04",
               "-kernel", loader, "-initrd", image,
               "-append", f"entry={entry} --- earlyprintk=serial"]
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            clock = GuestClock(proc.pid, timeout, serial_path)
            text = ""
            while not clock.expired() and proc.poll() is None and HALTED not in text:
                time.sleep(0.2)
                if os.path.exists(serial_path):
                    with open(serial_path, "rb") as f:
                        text = f.read().decode("latin-1")
            time.sleep(1)
            still_running = proc.poll() is None
        finally:
            proc.kill()
            proc.wait()
        with open(serial_path, "rb") as f:
            text = f.read().decode("latin-1")
    return text, still_running


@pytest.mark.parametrize("entry", [32, 64])
@pytest.mark.parametrize("image,message", [
    ("bootimage_bad_elf", "Kernel is not a valid ELF file"),
    ("bootimage_bad_align", "Alignment of LOAD segment isn't multiple of 2MB"),
])
def test_malformed_payload_stops_with_its_message(build_dir, image, message, entry):
    text, still_running = halt_transcript(build_dir, image, entry)
    loader_line, _, rest = text.partition("\n")
    assert loader_line.startswith("loader: "), text
    assert rest == f"\r\n\r\n{message}\r\n\r\n{HALTED}", text
    assert still_running, "the machine did not stay halted"
