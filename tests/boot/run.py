#!/usr/bin/env python3
"""`make run`: boot an image under QEMU the way the boot tests do and print
what the kernel reported.  Exits 0 only when the report ends "report: ok".

    run.py --build-dir build [--boot entry32|entry64|bios|uefi|uefi-shell|uefi-kernel]
           [--cmdline TEXT] [--initrd PATH] [--mem 1G] [--cpu MODEL] [--image PATH]
           [--secure-boot] [--tpm] [-- extra QEMU args]

The uefi ways boot under OVMF: "uefi" starts the image as the default boot
application of a FAT disk (no command line), "uefi-shell" from the firmware's
shell with the command line as load options (and --initrd as \\initrd.img on
the disk, named by an "initrd=" option), "uefi-kernel" through QEMU's
-kernel/-append/-initrd.  --secure-boot boots the image signed with the test
key of Debian's OVMF package (build/image/bootimage.snakeoil) under OVMF's
Secure Boot build with that key enrolled; --tpm adds a TPM 2.0 (swtpm on
QEMU's CRB interface), started for the run and stopped after it.

--initrd reaches the kernel on every way in but "uefi", which has no command
line to name it (refused): QEMU's own loader passes it under SeaBIOS, and
the test loader takes it as its second module (so its path may hold neither
a comma nor a space, QEMU's module separators).
"""
import argparse
import contextlib
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from qemu import run_guest  # noqa: E402
import ovmf  # noqa: E402
import swtpm  # noqa: E402

ENTRIES = {"entry32": "entry=32", "entry64": "entry=64"}
# QEMU's own loader runs the image's real-mode setup under SeaBIOS.
BIOS = "bios"
UEFI_WAYS = ("uefi", "uefi-shell", "uefi-kernel")


def run_uefi(way, image, cmdline, initrd, memory, timeout, extra, secure=False, tpm=False):
    with tempfile.TemporaryDirectory() as work, contextlib.ExitStack() as stack:
        if tpm:
            extra = extra + stack.enter_context(swtpm.swtpm(work))
        kw = dict(memory=memory, timeout=timeout, extra=extra, secure=secure)
        if way == "uefi":
            return ovmf.default_boot(image, work, **kw)
        if way == "uefi-shell":
            files = {}
            if initrd:
                files["initrd.img"] = initrd
                cmdline = f"initrd=\\initrd.img {cmdline}"
            return ovmf.shell_boot(image, work, options=cmdline, files=files, **kw)
        return ovmf.kernel_boot(image, append=cmdline, initrd=initrd, **kw)


def initrd_refusal(way, initrd):
    """Why this way in cannot take the initrd, or None."""
    if not initrd:
        return None
    if way == "uefi":
        return "BOOT=uefi has no command line to name an initrd: use uefi-shell or uefi-kernel"
    if way in ENTRIES and ("," in initrd or " " in initrd):
        return f"the test loader takes the initrd as a module: its path may hold no comma or space: {initrd}"
    return None


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default="build")
    ap.add_argument("--boot", default="entry64", choices=sorted(ENTRIES) + [BIOS] + sorted(UEFI_WAYS))
    ap.add_argument("--cmdline", default="earlyprintk=serial")
    ap.add_argument("--mem", default="1G")
    ap.add_argument("--cpu", default=None)
    ap.add_argument("--initrd", default=None)
    ap.add_argument("--image", default=None)
    ap.add_argument("--timeout", type=int, default=120)
    ap.add_argument("--secure-boot", action="store_true")
    ap.add_argument("--tpm", action="store_true")
    ap.add_argument("qemu_args", nargs="*")
    a = ap.parse_args(argv)
    refusal = initrd_refusal(a.boot, a.initrd)
    if refusal:
        print(f"run: {refusal}")
        return 2
    image = a.image or os.path.join(a.build_dir, "image", "bootimage.snakeoil" if a.secure_boot else "bootimage")
    loader = os.path.join(a.build_dir, "tests", "boot", "test_loader.bin")
    if a.boot in UEFI_WAYS:
        extra = list(a.qemu_args) + (["-cpu", a.cpu] if a.cpu else [])
        run = run_uefi(a.boot, image, a.cmdline, a.initrd, a.mem, max(a.timeout, 300), extra,
                       secure=a.secure_boot, tpm=a.tpm)
    elif a.boot == BIOS:
        run = run_guest(image, append=a.cmdline, initrd=a.initrd, memory=a.mem, cpu=a.cpu, timeout=a.timeout,
                        extra=a.qemu_args)
    else:
        modules = f"{image},{a.initrd}" if a.initrd else image
        run = run_guest(loader, initrd=modules, append=f"{ENTRIES[a.boot]} --- {a.cmdline}",
                        memory=a.mem, cpu=a.cpu, timeout=a.timeout, extra=a.qemu_args)
    sys.stdout.write(run.serial.replace("\r\n", "\n"))
    if run.timed_out:
        print(f"\nrun: no verdict within {a.timeout} s")
    ok = "report: ok" in run.lines()
    print(f"run: {'ok' if ok else 'FAILED'} (isa-debug-exit status {run.exit_status})")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
