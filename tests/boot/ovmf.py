"""Boots the image under OVMF (Debian's UEFI firmware for QEMU), three ways:

- `default_boot`: as the removable-media boot application
  \\EFI\\BOOT\\BOOTX64.EFI of a FAT disk, which the firmware starts by itself;
- `shell_boot`: from OVMF's built-in shell, which runs the disk's
  startup.nsh: the image with load options, then the shell reports the
  image's status (%lasterror%) and powers the machine off;
- `kernel_boot`: through QEMU's -kernel/-append/-initrd, which OVMF loads
  and starts itself.

The FAT disks are made with dosfstools and mtools.  Every run has a timeout
and -no-reboot; the verdict comes from the serial transcript (the firmware
console and the kernel's report) and the isa-debug-exit status.
"""
import concurrent.futures
import contextlib
import dataclasses
import os
import shutil
import subprocess
import tempfile
import time

from qemu import QEMU, GuestClock, run_qemu
from qemu_monitor import Qmp

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS.fd"
# 32-bit firmware (ovmf-ia32): Debian ships only its Secure Boot build, which
# needs SMM on a Q35 machine.  Its variable store has no keys, so nothing is
# enforced.
OVMF32_CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
OVMF32_VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"
OVMF32_MACHINE = ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"]
# OVMF's Secure Boot build with the variable store that enrolls the test key
# Debian's package ships (/usr/share/ovmf/PkKek-1-snakeoil.*) as PK, KEK and
# db: Secure Boot is on, and only images signed with that key start.
OVMF_SECURE_CODE = "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd"
OVMF_SECURE_VARS = "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd"
# What the shell script prints after the image returns, before power-off.
LASTERROR_MARK = "lasterror="


def fat_disk(path, files, size_kib=65536):
    """A FAT disk image at `path` holding `files` ({"EFI/BOOT/X.EFI": source
    path or bytes})."""
    if os.path.exists(path):
        os.unlink(path)
    subprocess.run(["mkfs.vfat", "-C", path, str(size_kib)], check=True, capture_output=True)
    made = set()
    with tempfile.TemporaryDirectory() as tmp:
        for i, (dest, source) in enumerate(sorted(files.items())):
            parts = dest.split("/")
            for depth in range(1, len(parts)):
                folder = "/".join(parts[:depth])
                if folder not in made:
                    subprocess.run(["mmd", "-i", path, "::/" + folder], check=True, capture_output=True)
                    made.add(folder)
            if isinstance(source, (bytes, bytearray)):
                staged = os.path.join(tmp, f"file{i}")
                with open(staged, "wb") as f:
                    f.write(source)
                source = staged
            subprocess.run(["mcopy", "-i", path, source, "::/" + dest], check=True, capture_output=True)
    return path


def shell_script(image_name, options, power_off=True):
    """startup.nsh: run the image with its load options from the first file
    system, then say its status and power off."""
    lines = ["@echo -off", "fs0:", f"{image_name} {options}".rstrip(), f"echo {LASTERROR_MARK}%lasterror%"]
    if power_off:
        lines.append("reset -s")
    return ("\r\n".join(lines) + "\r\n").encode()


def firmware_args(tmp, *, disk=None, kernel=None, append=None, initrd=None, ia32=False, secure=False):
    code, variables, machine = OVMF_CODE, OVMF_VARS, []
    if ia32:
        code, variables, machine = OVMF32_CODE, OVMF32_VARS, OVMF32_MACHINE
    elif secure:
        code, variables, machine = OVMF_SECURE_CODE, OVMF_SECURE_VARS, OVMF32_MACHINE
    # The firmware writes its variables: each run gets its own copy.
    vars_copy = os.path.join(tmp, "vars.fd")
    shutil.copy(variables, vars_copy)
    args = machine + ["-drive", f"if=pflash,format=raw,readonly=on,file={code}",
                      "-drive", f"if=pflash,format=raw,file={vars_copy}"]
    if disk:
        args += ["-drive", f"file={disk},format=raw,if=ide"]
    if kernel:
        args += ["-kernel", kernel]
        if append is not None:
            args += ["-append", append]
        if initrd:
            args += ["-initrd", initrd]
    return args


def run_ovmf(*, disk=None, kernel=None, append=None, initrd=None, memory="512M", timeout=300, extra=(),
             ia32=False, secure=False, stop_on=None):
    with tempfile.TemporaryDirectory() as tmp:
        args = firmware_args(tmp, disk=disk, kernel=kernel, append=append, initrd=initrd, ia32=ia32, secure=secure)
        return run_qemu(args + list(extra), memory=memory, timeout=timeout, stop_on=stop_on)


@dataclasses.dataclass
class HeldRun:
    serial: str
    screen: bytes | None  # QMP screendump (PPM) once the kernel reported
    timed_out: bool
    exit_status = None

    def lines(self):
        return self.serial.replace("\r\n", "\n").split("\n")


def held_kernel_boot(image, append=None, *, memory="512M", timeout=300, extra=()):
    """Boots through -kernel without isa-debug-exit, so that the test kernel
    stays halted after its report; then takes a screen dump through QMP."""
    with tempfile.TemporaryDirectory() as tmp:
        serial_path = os.path.join(tmp, "serial.txt")
        qmp_path = os.path.join(tmp, "qmp.sock")
        dump = os.path.join(tmp, "screen.ppm")
        cmd = [QEMU, "-machine", "pc", "-accel", "tcg", "-m", memory, "-display", "none", "-no-reboot",
               "-net", "none", "-serial", f"file:{serial_path}", "-monitor", "none",
               "-qmp", f"unix:{qmp_path},server=on,wait=off"]
        cmd += firmware_args(tmp, kernel=image, append=append) + list(extra)
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        serial, screen, timed_out = "", None, True
        try:
            clock = GuestClock(proc.pid, timeout, serial_path)
            while not clock.expired() and proc.poll() is None:
                if os.path.exists(serial_path):
                    with open(serial_path, "rb") as f:
                        serial = f.read().decode("latin-1")
                if "report: " in serial and serial.endswith("\n"):
                    timed_out = False
                    qmp = Qmp(qmp_path, timeout=30)
                    try:
                        qmp.call("screendump", filename=dump)
                    finally:
                        qmp.close()
                    with open(dump, "rb") as f:
                        screen = f.read()
                    break
                time.sleep(0.5)
        finally:
            proc.kill()
            proc.wait()
        return HeldRun(serial=serial, screen=screen, timed_out=timed_out)


def default_boot(image, workdir, ia32=False, **kw):
    boot_file = "EFI/BOOT/BOOTIA32.EFI" if ia32 else "EFI/BOOT/BOOTX64.EFI"
    disk = fat_disk(os.path.join(workdir, "default.img"), {boot_file: image})
    return run_ovmf(disk=disk, ia32=ia32, **kw)


def shell_boot(image, workdir, options="", files=None, name="disk", **kw):
    """Runs \\bootimage.efi from the shell with `options`; `files` go on the
    disk beside it."""
    contents = {"bootimage.efi": image, "startup.nsh": shell_script("bootimage.efi", options)}
    contents.update(files or {})
    disk = fat_disk(os.path.join(workdir, f"{name}.img"), contents)
    return run_ovmf(disk=disk, **kw)


def kernel_boot(image, append=None, initrd=None, **kw):
    return run_ovmf(kernel=image, append=append, initrd=initrd, **kw)


def report(run):
    """The kernel's key=value lines."""
    out = {}
    for line in run.lines():
        line = line.strip()
        if "=" in line and not line.startswith(" "):
            key, _, value = line.partition("=")
            out.setdefault(key, value)
    return out


def lasterror(run):
    """The status the shell reported for the image, or None."""
    for line in run.lines():
        i = line.find(LASTERROR_MARK)
        if i >= 0:
            word = line[i + len(LASTERROR_MARK):].split()
            if word:
                return int(word[0], 16)
    return None


@contextlib.contextmanager
def boots_in_parallel(build_dir, boots, max_workers):
    """Starts every boot of `boots` ({name: start(image, folder)}) side by
    side, each with a work folder of its own, and yields {name: run}: OVMF
    under software emulation is slow, so a test module boots what it needs
    once and its tests read the transcripts."""
    image = os.path.join(build_dir, "image", "bootimage")
    assert os.path.exists(image), f"{image} not built"
    for tool in ("mkfs.vfat", "mcopy", "mmd"):
        assert shutil.which(tool), f"{tool} missing (dosfstools, mtools)"
    work = tempfile.mkdtemp(prefix="ovmf-boots-")
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max_workers) as pool:
            futures = {}
            for name, start in boots.items():
                folder = os.path.join(work, name)
                os.makedirs(folder)
                futures[name] = pool.submit(start, image, folder)
            yield {name: f.result() for name, f in futures.items()}
    finally:
        shutil.rmtree(work, ignore_errors=True)
