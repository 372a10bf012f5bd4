"""The BIOS path: QEMU's own loader (-kernel) runs the real-mode setup under
SeaBIOS, which reads the machine from the BIOS, switches to protected mode
and enters the 32-bit entry; the kernel reports what it received."""
import os
import struct

import pytest

from held_boot import boot_held
from qemu import run_guest
from test_entries import report


def image(build_dir, name="bootimage"):
    path = os.path.join(build_dir, "image", name)
    assert os.path.exists(path), f"{path} not built"
    return path


def keys_of(run):
    return report(run)[0]


def e820_of(keys):
    n = int(keys["e820_entries"])
    return [keys[f"e820.{i}"] for i in range(n)]


def bios_boot(build_dir, cmdline="earlyprintk=serial", memory="1G", cpu=None, path=None):
    return run_guest(path or image(build_dir), append=cmdline, memory=memory, cpu=cpu, timeout=120)


def test_bios_boot_reaches_the_kernel(build_dir):
    run = bios_boot(build_dir, cmdline="earlyprintk=serial some words nokaslr")
    assert "report: ok" in run.lines(), run.serial
    assert run.exit_status == 0x10
    keys = keys_of(run)
    assert keys["cmdline"] == "earlyprintk=serial some words nokaslr"
    assert keys["entry_phys"] == hex(0x1000000)


@pytest.mark.parametrize("cmdline,debug_line", [
    ("earlyprintk=serial debug", True),
    ("earlyprintk=serial debug=1 nodebug", False),  # not the whole word
    ("earlyprintk=serial", False),
])
def test_setup_speaks_on_the_serial_port_the_command_line_names(build_dir, cmdline, debug_line):
    """The setup sets up the early console from the command line itself, so
    its own lines reach serial before the protected-mode part starts."""
    run = bios_boot(build_dir, cmdline=cmdline)
    assert "report: ok" in run.lines(), run.serial
    lines = run.lines()
    assert ("early console in setup code" in lines) == debug_line
    if debug_line:
        assert lines.index("early console in setup code") < lines.index("kernel: running")


# QEMU's multiboot loader builds the test loader's memory map from the same
# int 15h E820 calls, independently of the setup: both boots must hand the
# kernel the same table.
@pytest.mark.parametrize("memory", ["512M", "4G", "8G"])
def test_e820_table_is_the_firmware_map(build_dir, memory):
    run = bios_boot(build_dir, memory=memory)
    assert "report: ok" in run.lines(), run.serial
    loader = os.path.join(build_dir, "tests", "boot", "test_loader.bin")
    ref = run_guest(loader, initrd=image(build_dir), append="entry=32 --- earlyprintk=serial",
                    memory=memory, timeout=120)
    assert "report: ok" in ref.lines(), ref.serial
    got, want = e820_of(keys_of(run)), e820_of(keys_of(ref))
    assert got == want
    # the RAM the table describes is the memory QEMU was given, within the
    # holes the PC layout leaves
    ram = sum(int(e.split(",")[1], 16) for e in got if e.endswith(",1"))
    size = int(memory[:-1]) << (30 if memory.endswith("G") else 20)
    assert size - (1 << 20) <= ram <= size


def test_setup_loaded_short_stops_with_the_signature_message(build_dir, tmp_path):
    """A loader that loads fewer sectors than the setup has: the signature
    is missing, the setup says so on the screen and halts."""
    data = bytearray(open(image(build_dir), "rb").read())
    data[0x1F1] = 2  # three sectors: the signature lies beyond them
    short = tmp_path / "short"
    short.write_bytes(bytes(data))
    _, rows = boot_held(["-kernel", str(short)], until_screen="No setup signature found...", timeout=60)
    assert any(r.endswith("No setup signature found...") for r in rows), "\n".join(rows)



MIB = 1 << 20
TOO_LITTLE_MEMORY = "This machine has too little memory for this kernel image."


def smallest_memory(path):
    """The smallest guest, in whole MiB, whose RAM holds the working area
    [16 MiB, 16 MiB + init_size) with a MiB to spare for what SeaBIOS keeps
    at the top of RAM."""
    with open(path, "rb") as f:
        init_size = struct.unpack_from("<I", f.read(0x264), 0x260)[0]
    return 16 + (init_size + MIB - 1) // MIB + 1


def test_too_little_memory_is_said_on_screen_and_serial_not_reset(build_dir):
    """16 MiB cannot hold the 32-bit entry's working area from 16 MiB: the
    setup says so from the BIOS's memory map and stops, where paging would
    otherwise reset the machine without a word (-no-reboot would end QEMU
    before the message could be read)."""
    serial, rows = boot_held(["-kernel", image(build_dir), "-append", "earlyprintk=serial"],
                             until_serial=TOO_LITTLE_MEMORY, memory="16M", timeout=90)
    assert TOO_LITTLE_MEMORY in serial.split("\n"), serial
    assert any(r.endswith(TOO_LITTLE_MEMORY) for r in rows), "\n".join(rows)
    assert "kernel: running" not in serial


def test_setup_hands_on_what_seabios_answers_on_a_small_machine(build_dir):
    """The smallest machine that holds the working area boots (the memory
    check refuses nothing it should not), and the setup's own BIOS calls
    come through: Caps Lock is pressed while SeaBIOS offers its boot menu,
    so int 16h AH=02h answers the shift flags 0x40, the byte the BIOS data
    area holds; SeaBIOS has no IST, so int 15h AX=E980h comes back as
    unsupported (AH=86h, AL and EBX, ECX as they went in, EDX still "GSIC")."""
    path = image(build_dir)
    memory = f"{smallest_memory(path)}M"
    serial, _ = boot_held(["-kernel", path, "-append", "earlyprintk=serial nokaslr",
                           "-boot", "menu=on,splash-time=20000"],
                          keys_when=("Press ESC for boot menu", ["caps_lock", "a"]),
                          until_serial="report: ok", memory=memory, timeout=150)
    assert "report: ok" in serial.split("\n"), serial
    keys = {}
    for line in serial.split("\n"):
        k, sep, v = line.partition("=")
        if sep:
            keys.setdefault(k, v)
    assert int(keys["bda.kbd_flags"], 16) == 0x40, "Caps Lock did not reach SeaBIOS"
    assert int(keys["kbd_status"], 16) == int(keys["bda.kbd_flags"], 16)
    assert [int(keys[f"ist.{f}"], 16) for f in ("signature", "command", "event", "perf_level")] == \
        [0x8680, 0, 0, 0x47534943]
