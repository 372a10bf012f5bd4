"""The protected-mode part's link layout refuses what loaders could not run:
an entry off its fixed offset, or a pointer in initialised data that would
need a run-time relocation.  Links the real entry and layout sources with
small planted objects through the real linker script."""
import os
import subprocess

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LINKER_SCRIPT = os.path.join(ROOT, "image", "part", "part.ld")

PAYLOAD = '.section .payload, "a"\n.byte 0x1f, 0x8b\n'
HEAP = ('.section .bss.decompressor_heap, "aw", @nobits\n.globl decompressor_heap\n'
        'decompressor_heap:\n.skip 0x10000\n')

# What the entries call and the layout places, from outside head.S and
# layout_data.S: stand-ins so that the link sees only the layout's rules.
ENTRY_DEPS = """
    .text
    .globl verify_processor, sev_cbit_position, boot_entry_64_body
verify_processor: ret
sev_cbit_position: ret
boot_entry_64_body: hlt
    .section .text.relocated_entry, "ax"
    .globl relocated_entry
relocated_entry: hlt
    .section .bss.boot_params_temp, "aw", @nobits
    .globl boot_params_temp
boot_params_temp: .skip 0x1000
    .text
    .globl call_firmware_64, call_firmware_32, build_boot_params, efi_main
call_firmware_64: ret
call_firmware_32: ret
build_boot_params: ret
efi_main: hlt
    .data
    .globl firmware_config_current, firmware_config_32, firmware_config_64
    .globl firmware_gdt_save, firmware_cs_save, firmware_ds_save
firmware_config_current: .quad 0
firmware_config_32: .skip 49
firmware_config_64: .skip 49
firmware_gdt_save: .skip 10
firmware_cs_save: .word 0
firmware_ds_save: .word 0
"""

# The entries with the 64-bit firmware handover 16 bytes late.
MOVED_HEAD = """
    .section .head.text, "ax"
    .globl boot_entry_32, firmware_handover_32, boot_entry_64, pe_image_entry, firmware_handover_64
boot_entry_32: hlt
    .org 0x190
firmware_handover_32: hlt
    .org 0x200
boot_entry_64: hlt
    .org 0x2d0
pe_image_entry: hlt
    .org 0x3a0
firmware_handover_64: hlt
"""

POINTER_IN_DATA = '.section .data, "aw"\n.globl table\ntable: .quad boot_entry_64\n'


def assemble(tmp_path, name, source=None, path=None):
    obj = tmp_path / (name + ".o")
    if source is not None:
        path = tmp_path / (name + ".S")
        path.write_text(source)
    subprocess.run(["cc", "-c", "-fPIE", f"-I{ROOT}", str(path), "-o", str(obj)], check=True)
    return str(obj)


def link(tmp_path, head=None, extra=()):
    objs = [
        assemble(tmp_path, "head", source=head) if head else
        assemble(tmp_path, "head", path=os.path.join(ROOT, "image", "part", "head.S")),
        assemble(tmp_path, "layout", path=os.path.join(ROOT, "image", "part", "layout_data.S")),
        assemble(tmp_path, "payload", source=PAYLOAD),
        assemble(tmp_path, "heap", source=HEAP),
        assemble(tmp_path, "entry_deps", source=ENTRY_DEPS),
    ]
    objs += [assemble(tmp_path, f"extra{i}", source=s) for i, s in enumerate(extra)]
    return subprocess.run(["ld", "-pie", "--no-dynamic-linker", "-z", "noexecstack", "-z", "norelro",
                           "-T", LINKER_SCRIPT, "-o", str(tmp_path / "part.elf"), *objs],
                          capture_output=True, text=True)


def test_the_real_entries_link(tmp_path):
    r = link(tmp_path)
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("name,head,extra,message", [
    ("moved entry", MOVED_HEAD, (), "firmware_handover_64 is off its offset 0x390"),
    ("pointer in data", None, (POINTER_IN_DATA,), "the part needs run-time relocations"),
])
def test_the_layout_refuses(tmp_path, name, head, extra, message):
    r = link(tmp_path, head=head, extra=extra)
    assert r.returncode != 0
    assert message in r.stderr
