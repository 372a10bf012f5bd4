"""The firmware handover entries, reached the way a UEFI-aware boot loader
reaches them: a small UEFI application of our own (tests/uefi_app) copies
the image's protected-mode part into memory of its own, builds its own
boot_params with a command line, and calls the part's handover entry.  Both
machines boot side by side."""
import concurrent.futures
import os
import tempfile

import ovmf


def boot(build_dir, name, ia32):
    app = os.path.join(build_dir, "tests", "uefi_app", name)
    assert os.path.exists(app), f"{app} not built"
    with tempfile.TemporaryDirectory() as work:
        return ovmf.default_boot(app, work, ia32=ia32, timeout=300)


def test_loaders_enter_through_both_handovers(build_dir):
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        x64 = pool.submit(boot, build_dir, "handover_app.efi", False)
        ia32 = pool.submit(boot, build_dir, "handover_app_ia32.efi", True)
        x64, ia32 = x64.result(), ia32.result()

    for run in (x64, ia32):
        text = run.serial.replace("\r\n", "\n")
        assert "handover app: entering the image" in text, text[-3000:]
        assert "report: ok" in run.lines(), text[-3000:]

    # 64-bit: efi_main ran on the loader's own boot_params, whose command
    # line reached the kernel, and left the boot services.
    r = ovmf.report(x64)
    assert r["cmdline"] == "handover-entry console=ttyS0"
    assert int(r["efi_loader_signature"], 16) == 0x34364C45
    assert int(r["efi_boot_services"], 16) == 0
    assert int(r["loadflags"], 16) & 0x02

    # 32-bit: the entry recorded the firmware and went on as a 32-bit
    # protocol boot; the stub did not run, so no firmware data was handed
    # over.
    r = ovmf.report(ia32)
    assert r["cmdline"] == "handover32-entry console=ttyS0 nokaslr"
    assert int(r["efi_loader_signature"], 16) == 0
    assert int(r["rsi"], 16) + 0x1000 == int(r["cmdline_ptr"], 16)
