"""The 64-bit firmware handover entry, reached the way a UEFI-aware boot
loader reaches it: a small UEFI application of our own (tests/uefi_app)
copies the image's protected-mode part into memory of its own, builds its
own boot_params with a command line, and calls the part at the header's
handover offset + 0x200.  The kernel must come up with that boot_params."""
import os
import tempfile

import ovmf


def test_a_loader_enters_through_the_64_bit_handover(build_dir):
    app = os.path.join(build_dir, "tests", "uefi_app", "handover_app.efi")
    assert os.path.exists(app), f"{app} not built"
    with tempfile.TemporaryDirectory() as work:
        run = ovmf.default_boot(app, work, timeout=300)
    text = run.serial.replace("\r\n", "\n")
    assert "handover app: entering the image" in text, text[-3000:]
    assert "report: ok" in run.lines(), text[-3000:]
    r = ovmf.report(run)
    # The loader's own boot_params, with its command line, reached the kernel.
    assert r["cmdline"] == "handover-entry console=ttyS0"
    assert int(r["efi_loader_signature"], 16) == 0x34364C45
    assert int(r["efi_boot_services"], 16) == 0
    assert int(r["loadflags"], 16) & 0x02
