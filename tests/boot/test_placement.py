"""Where the image puts the kernel.  The test loader enters the image at its
32-bit or 64-bit protocol entry; the test kernel reports its physical and
virtual placement, the load flags, the E820 map, the ACPI root pointer the
image recorded and the text screen; each test checks those against the
machine QEMU was given and the command line."""
import concurrent.futures
import os
import re
import struct

import pytest

from qemu import run_guest

MIB = 1 << 20
GIB = 1 << 30
KERNEL_PHYS_START = 0x1000000
KERNEL_MAP_BASE = 0xFFFFFFFF80000000   # the 1 GiB kernel mapping area
KERNEL_MAP_SIZE = GIB
LOADFLAG_KASLR = 0x02
E820_RAM = 1
NOKASLR_WARNING = "KASLR disabled: 'nokaslr' on cmdline."
# Boots run side by side; each is one single-threaded TCG process.
PARALLEL_BOOTS = 4


def image_path(build_dir, name="bootimage"):
    path = os.path.join(build_dir, "image", name)
    assert os.path.exists(path), f"{path} not built"
    return path


def boot(build_dir, cmdline, *, entry=32, memory="1G", cpu=None, extra=(), loader_options="", timeout=150):
    loader = os.path.join(build_dir, "tests", "boot", "test_loader.bin")
    run = run_guest(loader, initrd=image_path(build_dir), memory=memory, cpu=cpu, extra=extra, timeout=timeout,
                    append=f"entry={entry} {loader_options} --- {cmdline}")
    return Placement(run)


def boot_many(build_dir, boots):
    """boots: keyword-argument dicts for boot(); results in the same order."""
    with concurrent.futures.ThreadPoolExecutor(PARALLEL_BOOTS) as pool:
        return list(pool.map(lambda kw: boot(build_dir, **kw), boots))


class Placement:
    def __init__(self, run):
        self.run = run
        self.keys = {}
        for line in run.lines():
            m = re.match(r"^(\w[\w.]*)=(.*)$", line)
            if m:
                self.keys.setdefault(m.group(1), m.group(2))
        self.verdict = next((l for l in run.lines() if l.startswith("report: ")), None)

    def hex(self, key):
        return int(self.keys[key], 16)

    @property
    def phys(self):
        return self.hex("phys_base")

    @property
    def virt_offset(self):
        return self.hex("virt_base") - KERNEL_MAP_BASE

    @property
    def size(self):
        return self.hex("kernel_size")

    def ram(self):
        ranges = []
        for i in range(int(self.keys["e820_entries"])):
            addr, size, kind = self.keys[f"e820.{i}"].split(",")
            if int(kind) == E820_RAM:
                ranges.append((int(addr, 16), int(addr, 16) + int(size, 16)))
        return ranges

    def screen(self):
        return "\n".join(v for k, v in sorted(self.keys.items(), key=lambda kv: kv[0]) if k.startswith("screen."))

    def check_ok(self):
        assert self.verdict == "report: ok", self.run.serial
        assert not self.run.timed_out

    def check_valid(self):
        """A randomised placement that the kernel could run from."""
        self.check_ok()
        assert self.hex("loadflags") & LOADFLAG_KASLR, "the image did not say it randomised"
        phys, end = self.phys, self.phys + self.size
        assert phys % (2 * MIB) == 0
        assert phys >= KERNEL_PHYS_START
        assert any(s <= phys and end <= e for s, e in self.ram()), f"{phys:#x}-{end:#x} not inside one RAM range"
        off = self.virt_offset
        assert off % (2 * MIB) == 0
        assert KERNEL_PHYS_START <= off and off + self.size <= KERNEL_MAP_SIZE


def spread(values):
    return len(set(values))


# 30 randomised boots in all, ten at each size: at 10 to 15 seconds each
# under TCG, 30 at each size would hold the test for several minutes.
@pytest.mark.parametrize("memory", ["1G", "4G", "16G"])
def test_randomised_boots_are_valid_and_spread(build_dir, memory):
    boots = [dict(cmdline="earlyprintk=serial", memory=memory, entry=32 + 32 * (i % 2)) for i in range(10)]
    placements = boot_many(build_dir, boots)
    for p in placements:
        p.check_valid()
    # Even the smallest machine has a few hundred physical and about five
    # hundred virtual candidates: ten picks rarely meet twice, and never
    # three times over unless the choice is not random.
    assert spread(p.phys for p in placements) >= 8, [hex(p.phys) for p in placements]
    assert spread(p.virt_offset for p in placements) >= 8, [hex(p.virt_offset) for p in placements]
    if memory == "16G":
        assert any(p.phys >= 4 * GIB for p in placements), "nothing placed above 4 GiB"


@pytest.mark.parametrize("entry", [32, 64])
def test_nokaslr_keeps_the_entry_placement(build_dir, entry):
    p = boot(build_dir, "earlyprintk=serial nokaslr", entry=entry, loader_options="screen=text")
    p.check_ok()
    assert p.phys == KERNEL_PHYS_START
    assert p.hex("virt_base") == KERNEL_MAP_BASE + KERNEL_PHYS_START
    assert p.hex("loadflags") & LOADFLAG_KASLR == 0
    assert NOKASLR_WARNING in p.screen(), p.screen()
    assert NOKASLR_WARNING in p.run.serial


def test_no_command_line_is_not_randomised(build_dir):
    p = boot(build_dir, "", loader_options="cmdline=none screen=text")
    p.check_ok()
    assert p.phys == KERNEL_PHYS_START
    assert p.hex("loadflags") & LOADFLAG_KASLR == 0
    assert NOKASLR_WARNING in p.screen(), p.screen()


@pytest.mark.parametrize("cmdline,allowed", [
    # A memory limit: the whole kernel below it.
    ("mem=160M", [(0, 160 * MIB)]),
    ("memmap=160M", [(0, 160 * MIB)]),
    # A reserved range at 0 is a limit too.
    ("memmap=160M$0", [(0, 160 * MIB)]),
    # Reserved ranges: everything from 64 MiB up but a window at 512 MiB.
    ("memmap=448M$64M memmap=512M$576M", [(0, 64 * MIB), (512 * MIB, 576 * MIB)]),
])
def test_memory_options_confine_the_placement(build_dir, cmdline, allowed):
    placements = boot_many(build_dir, [dict(cmdline=cmdline, memory="1G", entry=32 + 32 * (i % 2)) for i in range(4)])
    for p in placements:
        p.check_valid()
        start, end = p.phys, p.phys + p.size
        assert any(a <= start and end <= b for a, b in allowed), f"{start:#x}-{end:#x} outside {cmdline}"


def test_hugepages_keep_gigabyte_pages_free(build_dir):
    # RAM from 1 MiB to the limit of 2100 MiB: one whole 1 GiB page,
    # [1 GiB, 2 GiB), fits before the end and is kept free.
    placements = boot_many(build_dir, [dict(cmdline="mem=2100M hugepagesz=1G hugepages=1", memory="4G",
                                            entry=32 + 32 * (i % 2)) for i in range(6)])
    for p in placements:
        p.check_valid()
        start, end = p.phys, p.phys + p.size
        assert end <= 1 * GIB or start >= 2 * GIB, f"{start:#x}-{end:#x} inside the kept 1 GiB page"


def srat_table(ranges):
    """An SRAT whose memory entries are (base, length, hot-pluggable)."""
    body = b""
    for base, length, hotplug in ranges:
        flags = 1 | (2 if hotplug else 0)
        body += struct.pack("<BBIHQQIIQ", 1, 40, 0, 0, base, length, 0, flags, 0)
    length = 36 + 12 + len(body)
    header = struct.pack("<4sIBB6s8sI4sI", b"SRAT", length, 3, 0, b"KOVRA ", b"PLACETST", 1, b"KOVR", 1)
    table = bytearray(header + struct.pack("<IQ", 1, 0) + body)
    table[9] = (-sum(table)) & 0xFF
    return bytes(table)


def test_srat_confines_the_placement(build_dir, tmp_path):
    # Only [384 MiB, 512 MiB) is fixed memory; the rest is hot-pluggable.
    path = tmp_path / "srat.bin"
    path.write_bytes(srat_table([(0, 384 * MIB, True), (384 * MIB, 128 * MIB, False), (512 * MIB, 512 * MIB, True)]))
    extra = ("-acpitable", f"file={path}")
    placements = boot_many(build_dir, [dict(cmdline="earlyprintk=serial", memory="1G", extra=extra,
                                            entry=32 + 32 * (i % 2)) for i in range(4)])
    for p in placements:
        p.check_valid()
        start, end = p.phys, p.phys + p.size
        assert 384 * MIB <= start and end <= 512 * MIB, f"{start:#x}-{end:#x} outside the fixed memory"
    # "acpi=off" leaves the SRAT unread: the whole of RAM is open again (an
    # eighth of it is the fixed memory, so four boots inside it are chance).
    free = boot_many(build_dir, [dict(cmdline="acpi=off", memory="1G", extra=extra, entry=32 + 32 * (i % 2))
                                 for i in range(4)])
    for p in free:
        p.check_valid()
    assert any(not (384 * MIB <= p.phys < 512 * MIB) for p in free), [hex(p.phys) for p in free]


def test_qemu_numa_srat_is_walked(build_dir):
    # QEMU's own SRAT for two nodes covers all RAM as fixed memory and adds
    # a hot-pluggable range above it: every RAM slot stays possible.
    extra = ("-object", "memory-backend-ram,id=m0,size=512M", "-object", "memory-backend-ram,id=m1,size=512M",
             "-numa", "node,nodeid=0,memdev=m0", "-numa", "node,nodeid=1,memdev=m1")
    placements = boot_many(build_dir, [dict(cmdline="earlyprintk=serial", memory="1G,slots=2,maxmem=2G", extra=extra,
                                            entry=32 + 32 * (i % 2)) for i in range(4)])
    for p in placements:
        p.check_valid()
    assert spread(p.phys for p in placements) >= 3


@pytest.mark.parametrize("entry", [32, 64])
def test_rsdp_is_found_under_seabios(build_dir, entry):
    p = boot(build_dir, "earlyprintk=serial nokaslr", entry=entry)
    p.check_ok()
    rsdp = p.hex("acpi_rsdp_addr")
    # SeaBIOS keeps it in the BIOS area, where the search looks.
    assert 0xE0000 <= rsdp < 0x100000 and rsdp % 16 == 0, hex(rsdp)
    assert p.keys["acpi_rsdp.signature"] == "RSD PTR "
    assert p.keys["acpi_rsdp.checksum"] == "ok"


@pytest.mark.parametrize("value,expected", [
    ("0x7f5000", 0x7F5000),
    ("7f5000", 0x7F5000),
    ("0x00000000007f5000", 0x7F5000),
    # Not hexadecimal, or longer than any address: the search follows.
    ("zz", None),
    ("0x000000000007f5000", None),
])
def test_rsdp_option(build_dir, value, expected):
    p = boot(build_dir, f"nokaslr acpi_rsdp={value}")
    p.check_ok()
    rsdp = p.hex("acpi_rsdp_addr")
    if expected is None:
        assert 0xE0000 <= rsdp < 0x100000, hex(rsdp)
        assert p.keys["acpi_rsdp.signature"] == "RSD PTR "
    else:
        assert rsdp == expected


@pytest.mark.parametrize("cpu", ["qemu64,-rdrand", "qemu64,-rdrand,-tsc"])
def test_placement_spreads_without_rdrand_or_tsc(build_dir, cpu):
    placements = boot_many(build_dir, [dict(cmdline="earlyprintk=serial", memory="1G", cpu=cpu,
                                            entry=32 + 32 * (i % 2)) for i in range(6)])
    for p in placements:
        p.check_valid()
    assert spread(p.phys for p in placements) >= 4, [hex(p.phys) for p in placements]
    assert spread(p.virt_offset for p in placements) >= 4, [hex(p.virt_offset) for p in placements]


# The firmware's RAM of a 1 GiB guest, with an extra "RAM" entry whose size
# wraps past the top of the address space: it is no candidate, and the
# kernel lands in real memory.
WRAPPING_E820 = "0x0:0x9fc00:1,0x100000:0x3fee0000:1,0x200000:0xffffffffffffffff:1"


def test_an_e820_entry_whose_size_wraps_is_no_candidate(build_dir):
    boots = [dict(cmdline="earlyprintk=serial", entry=32 + 32 * (i % 2), loader_options=f"e820={WRAPPING_E820}")
             for i in range(4)]
    for p in boot_many(build_dir, boots):
        p.check_ok()
        assert p.hex("loadflags") & LOADFLAG_KASLR
        assert "Physical KASLR disabled" not in p.run.serial, p.run.serial
        assert int(p.keys["e820_entries"]) == 3
        assert KERNEL_PHYS_START <= p.phys and p.phys + p.size <= 0x3FFE0000, hex(p.phys)


# The firmware's RAM of a 1 GiB guest and a reserved entry listed over most
# of it, [128 MiB, 960 MiB): firmware maps do overlap, and the reserved type
# wins.  Without that, about seven boots in eight would land inside it.
RESERVED_START, RESERVED_END = 128 * MIB, 960 * MIB
RESERVED_INSIDE_RAM_E820 = (f"0x0:0x9fc00:1,0x100000:0x3fee0000:1,"
                            f"{RESERVED_START:#x}:{RESERVED_END - RESERVED_START:#x}:2")


def test_a_reserved_entry_inside_ram_is_never_used(build_dir):
    boots = [dict(cmdline="earlyprintk=serial", entry=32 + 32 * (i % 2),
                  loader_options=f"e820={RESERVED_INSIDE_RAM_E820}") for i in range(6)]
    placements = boot_many(build_dir, boots)
    for p in placements:
        p.check_valid()
        assert "Physical KASLR disabled" not in p.run.serial, p.run.serial
        assert int(p.keys["e820_entries"]) == 3
        start, end = p.phys, p.phys + p.size
        assert end <= RESERVED_START or start >= RESERVED_END, f"{start:#x}-{end:#x} inside the reserved entry"
    assert spread(p.phys for p in placements) >= 3, [hex(p.phys) for p in placements]
