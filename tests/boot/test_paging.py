"""Paging depth, borrowed low memory, on-demand mapping and the page-fault
report, seen from outside the guest: the test kernel's report, QEMU's
interrupt log (-d int: every exception with its error code and CR2) and the
serial transcript.

All boots of this file start together (TCG, one thread each) and the tests
read their results; a guest that is expected to stop is watched until it
has stopped, then killed."""
import concurrent.futures
import dataclasses
import os
import re
import subprocess
import tempfile
import time
import zlib

import pytest

from qemu import DEBUG_EXIT_PORT, QEMU, GuestClock
from qemu_monitor import Qmp

LOW_BORROWED = range(0x80000, 0x9F000)  # filled by the loader's lowpattern=on
GIB = 1 << 30
TWO_MIB = 1 << 21
# setup_data records above 4 GiB: two in one 2 MiB page, one whose header
# crosses into the next page, and one only its predecessor's next leads to.
HIGH_RECORDS = [0x1C0000000, 0x1C0100000, 0x1C03FFFF8, 0x1E0000000]
HIGH_RECORD_PAGES = {0x1C0000000, 0x1C0200000, 0x1C0400000, 0x1E0000000}
HIGH_CMDLINE = 0x180000000
# qemu64 has 40 physical address bits: an entry with bit 40 set has a
# reserved bit set.
BEYOND_ADDRESS_WIDTH = 1 << 40
# A command line above the 32-bit entry's 4 GiB map, in the RAM of a 5 GiB
# guest (3 GiB below 4 GiB, 2 GiB above).
ABOVE_ENTRY_MAP_CMDLINE = 5 * GIB
FAR_CMDLINE = BEYOND_ADDRESS_WIDTH + 0x11000
# A processor that reports 33 bits, as a hypervisor may give a guest (QEMU
# then allows at most 8 GiB of address space: a 1 GiB guest), reaches below
# 8 GiB only; a line at 8 GiB is as far out of reach as one at 1 TiB.
NARROW_CPU = "qemu64,phys-bits=33"
NARROW_FAR_CMDLINE = 8 * GIB
LOADFLAG_KASLR = 0x2
TEXT_MEM, TEXT_COLS, TEXT_LINES = 0xB8000, 80, 25


def low_pattern_adler32():
    return zlib.adler32(bytes((a * 7 + (a >> 8) + 3) & 0xFF for a in LOW_BORROWED))


@dataclasses.dataclass
class Boot:
    serial: str
    interrupts: str
    exit_status: int | None
    still_running: bool
    screen: str = ""  # the 80 x 25 text screen's characters, row after row, when it was watched

    def lines(self):
        return self.serial.replace("\r\n", "\n").split("\n")

    def keys(self):
        keys = {}
        for line in self.lines():
            m = re.match(r"^(\w[\w.]*)=(.*)$", line)
            if m:
                keys.setdefault(m.group(1), m.group(2))
        return keys

    def page_faults(self):
        """(error code, CR2) of every page fault, in order."""
        return [(int(e, 16), int(cr2, 16))
                for e, cr2 in re.findall(r"v=0e e=([0-9a-f]+) .*?CR2=([0-9a-f]+)", self.interrupts)]


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1")
    except FileNotFoundError:
        return ""


def text_screen(qmp, tmp):
    """The text screen's characters, read from outside through QMP."""
    path = os.path.join(tmp, "screen.bin")
    qmp.call("pmemsave", val=TEXT_MEM, size=2 * TEXT_COLS * TEXT_LINES, filename=path)
    with open(path, "rb") as f:
        return f.read()[0::2].decode("latin-1")


def run(program, *, initrd=None, append=None, memory="1G", cpu=None, stopped_when=None, timeout=120,
        screen=False):
    """Runs one guest to isa-debug-exit, a reset or the timeout.  With
    stopped_when(serial, interrupts, screen), a guest that is expected to stop
    is watched until that holds and two more seconds pass, then killed; it
    must still be running then (halted, not reset).  With screen, its text
    screen is read as it runs (for stops said before any serial console)."""
    with tempfile.TemporaryDirectory() as tmp:
        serial_path = os.path.join(tmp, "serial.txt")
        log_path = os.path.join(tmp, "int.log")
        cmd = [QEMU, "-machine", "pc", "-accel", "tcg", "-m", memory, "-display", "none", "-no-reboot",
               "-net", "none", "-serial", f"file:{serial_path}", "-monitor", "none",
               "-device", f"isa-debug-exit,iobase={DEBUG_EXIT_PORT:#x},iosize=0x04",
               "-d", "int", "-D", log_path, "-kernel", program]
        if cpu:
            cmd += ["-cpu", cpu]
        if initrd:
            cmd += ["-initrd", initrd]
        if append is not None:
            cmd += ["-append", append]
        qmp_path = os.path.join(tmp, "qmp.sock")
        if screen:
            cmd += ["-qmp", f"unix:{qmp_path},server=on,wait=off"]
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        qmp = Qmp(qmp_path, timeout=10) if screen else None
        clock = GuestClock(p.pid, timeout, serial_path)
        settled = None
        text = ""
        while p.poll() is None and not clock.expired():
            if qmp:
                text = text_screen(qmp, tmp)
            if stopped_when and settled is None and stopped_when(read(serial_path), read(log_path), text):
                settled = time.monotonic() + 2
            if settled and time.monotonic() > settled:
                break
            time.sleep(0.25)
        still_running = p.poll() is None
        if qmp:
            if still_running:
                text = text_screen(qmp, tmp)
            qmp.close()
        if still_running:
            p.kill()
        rc = p.wait()
        status = rc >> 1 if not still_running and rc & 1 else None
        return Boot(read(serial_path), read(log_path), status, still_running, text)


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    loader: str
    cmdline: str = "earlyprintk=serial"
    cpu: str | None = None
    memory: str = "1G"
    expect_stop: bool = False
    screen: bool = False


# Paging depth: every boot also fills the low memory the trampoline may
# borrow with a pattern, which must be there unchanged for the kernel.
DEPTH_CASES = {
    # name: (case, LA57 the kernel must see)
    "qemu64-entry32": (Case("qemu64-entry32", "entry=32", cpu="qemu64"), 0),
    "qemu64-entry64": (Case("qemu64-entry64", "entry=64", cpu="qemu64"), 0),
    "max-entry32": (Case("max-entry32", "entry=32", cpu="max"), 1),
    "max-entry64": (Case("max-entry64", "entry=64", cpu="max"), 1),
    "max-no5lvl-entry32": (Case("max-no5lvl-entry32", "entry=32", "earlyprintk=serial no5lvl", cpu="max"), 0),
    "max-no5lvl-entry64": (Case("max-no5lvl-entry64", "entry=64", "no5lvl earlyprintk=serial", cpu="max"), 0),
    # Entered with five levels in force: kept, or switched down to four.
    "max-5level-entry": (Case("max-5level-entry", "entry=64 paging=5", cpu="max"), 1),
    "max-5level-entry-no5lvl": (Case("max-5level-entry-no5lvl", "entry=64 paging=5", "no5lvl", cpu="max"), 0),
    "max-5level-entry-no-cmdline": (Case("max-5level-entry-no-cmdline", "entry=64 paging=5 cmdline=none", cpu="max"), 0),
}

RECORDS = ",".join(hex(a) for a in HIGH_RECORDS)
HIGH_CASES = {
    32: Case("high-entry32", f"entry=32 poison=off setup_data={RECORDS}", memory="8G"),
    # A 64-bit loader may also put the command line above 4 GiB (it maps it).
    64: Case("high-entry64", f"entry=64 poison=off setup_data={RECORDS} cmdline_at={HIGH_CMDLINE:#x}", memory="8G"),
}


def far_record_stop_seen(serial, interrupts, screen):
    return "-- System halted" in serial + screen or any(
        cr2 >> 21 == BEYOND_ADDRESS_WIDTH >> 21 for e, cr2 in Boot(serial, interrupts, None, True).page_faults())


FAR_CASES = {
    entry: Case(f"far-entry{entry}", f"entry={entry} poison=off setup_data=0x1c0000,{BEYOND_ADDRESS_WIDTH:#x}",
                cpu="qemu64", expect_stop=True)
    for entry in (32, 64)
}
FAR_RECORD_MESSAGE = (f"setup_data record at 0x{BEYOND_ADDRESS_WIDTH:016x} lies beyond the processor's "
                      "physical address width\n\n\nStopping.\n\n\n -- System halted")

# The 32-bit entry maps 4 GiB and no more; the paging-depth choice reads
# "no5lvl" before anything maps memory on demand.  name: (case, flags the
# kernel must see as taken: la57, LOADFLAG_KASLR)
HIGH_CMDLINE_CASES = {
    "entry32-no5lvl-nokaslr": (Case("high-cmdline-entry32-no5lvl", f"entry=32 cmdline_at={ABOVE_ENTRY_MAP_CMDLINE:#x}",
                                    "earlyprintk=serial no5lvl nokaslr", cpu="max", memory="5G"), (0, 0)),
    "entry32": (Case("high-cmdline-entry32", f"entry=32 cmdline_at={ABOVE_ENTRY_MAP_CMDLINE:#x}",
                     "earlyprintk=serial", cpu="max", memory="5G"), (1, LOADFLAG_KASLR)),
}

# A command line where the processor cannot address it: its serial console
# is unknown, so the stop is said on the text screen.  name: (case, line)
FAR_CMDLINE_CASES = {
    f"{name}-entry{entry}": (Case(f"far-cmdline-{name}-entry{entry}",
                                  f"entry={entry} poison=off screen=text cmdline_at={line:#x}",
                                  cpu=cpu, expect_stop=True, screen=True), line)
    for name, cpu, line in (("40bits", "qemu64", FAR_CMDLINE), ("33bits", NARROW_CPU, NARROW_FAR_CMDLINE))
    for entry in (32, 64)
}


def far_cmdline_message(line):
    return (f"command line at 0x{line:016x} lies beyond the processor's "
            "physical address width Stopping. -- System halted")


def report_seen(serial, interrupts, screen):
    return "-- System halted" in serial


@pytest.fixture(scope="module")
def boots(build_dir):
    loader = os.path.join(build_dir, "tests", "boot", "test_loader.bin")
    image = os.path.join(build_dir, "image", "bootimage")
    guest = os.path.join(build_dir, "tests", "boot", "page_fault_guest.bin")
    for path in (loader, image, guest):
        assert os.path.exists(path), f"{path} not built"

    def boot(case):
        return run(loader, initrd=image, append=f"{case.loader} lowpattern=on --- {case.cmdline}",
                   memory=case.memory, cpu=case.cpu, stopped_when=far_record_stop_seen if case.expect_stop else None,
                   screen=case.screen)

    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for case, _ in DEPTH_CASES.values():
            jobs[case.name] = pool.submit(boot, case)
        for case, _ in HIGH_CMDLINE_CASES.values():
            jobs[case.name] = pool.submit(boot, case)
        for case in (*HIGH_CASES.values(), *FAR_CASES.values(), *(c for c, _ in FAR_CMDLINE_CASES.values())):
            jobs[case.name] = pool.submit(boot, case)
        jobs["guest"] = pool.submit(run, guest, cpu="qemu64", stopped_when=report_seen, timeout=60)
        return {name: job.result() for name, job in jobs.items()}


@pytest.mark.parametrize("name", DEPTH_CASES)
def test_paging_depth_and_borrowed_low_memory(boots, name):
    case, la57 = DEPTH_CASES[name]
    run = boots[case.name]
    keys = run.keys()
    assert "report: ok" in run.lines(), run.serial
    assert int(keys["la57"], 16) == la57
    assert int(keys["low_adler32"], 16) == low_pattern_adler32(), "low memory changed under the trampoline"


@pytest.mark.parametrize("entry", HIGH_CASES)
def test_records_above_4gib_are_mapped_on_first_touch(boots, entry):
    run = boots[HIGH_CASES[entry].name]
    assert "report: ok" in run.lines(), run.serial
    keys = run.keys()
    assert keys["cmdline"] == "earlyprintk=serial"
    if entry == 64:
        assert int(keys["cmdline_ptr"], 16) == HIGH_CMDLINE
    faults = run.page_faults()
    assert all(e == 0 or e == 2 for e, _ in faults), faults  # not present, read or write
    pages = [cr2 >> 21 for _, cr2 in faults]
    assert len(pages) == len(set(pages)), f"a 2 MiB page faulted twice: {[hex(p << 21) for p in pages]}"
    # Every record was read, the last one only through its predecessor's
    # next field, and each page that holds one was mapped by its fault.
    assert {p >> 21 for p in HIGH_RECORD_PAGES} <= set(pages), [hex(p << 21) for p in pages]


@pytest.mark.parametrize("entry", FAR_CASES)
def test_a_record_beyond_the_address_width_stops_the_boot_with_a_message(boots, entry):
    run = boots[FAR_CASES[entry].name]
    # Never touched: no page fault at the record, and the stop is said on
    # the serial console the command line names.
    assert not [cr2 for _, cr2 in run.page_faults() if cr2 >> 21 == BEYOND_ADDRESS_WIDTH >> 21]
    assert run.serial.replace("\r\n", "\n").endswith(FAR_RECORD_MESSAGE), run.serial
    assert run.still_running, "the guest must stop where it is, not reset"
    assert not any(line.startswith("report:") for line in run.lines()), run.serial


@pytest.mark.parametrize("name", HIGH_CMDLINE_CASES)
def test_a_command_line_above_the_32bit_entry_map_is_read_and_its_flags_taken(boots, name):
    case, (la57, kaslr) = HIGH_CMDLINE_CASES[name]
    run = boots[case.name]
    assert "report: ok" in run.lines(), run.serial
    keys = run.keys()
    assert int(keys["cmdline_ptr"], 16) == ABOVE_ENTRY_MAP_CMDLINE
    assert keys["cmdline"] == case.cmdline
    assert int(keys["la57"], 16) == la57
    assert int(keys["loadflags"], 16) & LOADFLAG_KASLR == kaslr


@pytest.mark.parametrize("name", FAR_CMDLINE_CASES)
def test_a_command_line_beyond_the_address_width_stops_the_boot_with_a_message(boots, name):
    case, line = FAR_CMDLINE_CASES[name]
    run = boots[case.name]
    assert run.still_running, "the guest must stop where it is, not reset"
    # Never touched, and the stop is said on the screen: the rows joined,
    # runs of blanks (line ends, the rest of a row) as one.
    assert not [cr2 for _, cr2 in run.page_faults() if cr2 >> 21 == line >> 21]
    assert far_cmdline_message(line) in " ".join(run.screen.split()), run.screen
    assert not any(line.startswith("report:") for line in run.lines()), run.serial


def test_the_fault_report_on_serial(boots):
    """The boot IDT's stub and handler on the emulated processor, with the
    serial console up: the exact report, then the stop."""
    run = boots["guest"]
    assert run.still_running, run.serial
    offset = int(run.keys()["fault_offset"], 16)
    text = run.serial.replace("\r\n", "\n")
    code = next(e for e, cr2 in run.page_faults() if cr2 == BEYOND_ADDRESS_WIDTH and e & 0x8)
    expected = (
        "on-demand: ok\n"
        f"fault_offset={offset:016x}\n"
        "Unexpected page-fault:\n"
        f"Error Code: {code:016x}\n"
        f"CR2: 0x{BEYOND_ADDRESS_WIDTH:016x}\n"
        f"RIP relative to _head: 0x{offset:016x}\n"
        "\n\nStopping.\n\n\n -- System halted"
    )
    assert text == expected
    # The page above the guest's own map faulted once for both reads in it.
    assert [cr2 for e, cr2 in run.page_faults() if cr2 >> 21 == (5 * GIB) >> 21] == [5 * GIB]
