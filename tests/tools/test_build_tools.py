"""The build tools driven as a build system or a user drives them: a run
that fails (file-size limit, missing folder, a target that is a folder)
leaves no partial or temporary file and keeps the old output; bad options
and kernels the payload cannot carry are refused with a message."""
import os
import resource
import subprocess

import pytest

OLD = b"output of an earlier build\n"
PAYLOAD_FILES = ["payload.gz", "payload.bin", "payload_constants.h"]


def tool(build_dir, *parts):
    path = os.path.join(build_dir, "tools", *parts)
    assert os.path.exists(path), f"{path} not built"
    return path


def run(cmd, file_limit=None):
    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))
    return subprocess.run([str(c) for c in cmd], capture_output=True, text=True, timeout=120,
                          preexec_fn=limit if file_limit else None)


def image_inputs(build_dir):
    with open(os.path.join(build_dir, "image", "images.txt")) as f:
        part = next(line.split()[1] for line in f if line.split() and line.split()[0] == "bootimage")
    return ["--setup", os.path.join(build_dir, "image", "setup", "setup.bin"), "--part", part]


def test_kernel(build_dir):
    return os.path.join(build_dir, "tests", "kernel", "test_kernel.elf")


def payload_build(build_dir):
    return tool(build_dir, "payload", "payload_build")


def image_build(build_dir):
    return tool(build_dir, "image_build", "image_build")


@pytest.mark.parametrize("limit", [4096, 300 * 1024])
def test_payload_build_past_a_file_size_limit_keeps_the_old_output(build_dir, tmp_path, limit):
    # 4 KiB: the first file already fails; 300 KiB: the gzip member fits, the
    # unpacked payload (megabytes) does not.
    for name in PAYLOAD_FILES:
        (tmp_path / name).write_bytes(OLD)
    r = run([payload_build(build_dir), test_kernel(build_dir), tmp_path], file_limit=limit)
    assert r.returncode == 1, r.stderr
    assert "File too large" in r.stderr
    assert sorted(os.listdir(tmp_path)) == sorted(PAYLOAD_FILES)
    for name in PAYLOAD_FILES:
        assert (tmp_path / name).read_bytes() == OLD, name


def test_image_build_past_a_file_size_limit_keeps_the_old_image(build_dir, tmp_path):
    out = tmp_path / "bootimage"
    out.write_bytes(OLD)
    r = run([image_build(build_dir), *image_inputs(build_dir), "--out", out], file_limit=64 * 1024)
    assert r.returncode == 1, r.stderr
    assert f"cannot write {out}: File too large" in r.stderr
    assert os.listdir(tmp_path) == ["bootimage"] and out.read_bytes() == OLD
    # without the limit the same command writes the image
    r = run([image_build(build_dir), *image_inputs(build_dir), "--out", out])
    assert r.returncode == 0, r.stderr
    assert out.stat().st_size > 64 * 1024 and os.listdir(tmp_path) == ["bootimage"]


def test_tools_name_the_reason_a_target_cannot_be_written(build_dir, tmp_path):
    r = run([image_build(build_dir), *image_inputs(build_dir), "--out", tmp_path / "missing" / "bootimage"])
    assert r.returncode == 1 and "No such file or directory" in r.stderr, r.stderr
    # a target that is a folder fails only at the rename: every file written
    # so far is removed again
    (tmp_path / "payload_constants.h").mkdir()
    r = run([payload_build(build_dir), test_kernel(build_dir), tmp_path])
    assert r.returncode == 1 and "payload_constants.h: Is a directory" in r.stderr, r.stderr
    assert not [n for n in os.listdir(tmp_path) if ".tmp." in n]


def private_mount_works():
    r = subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=64k none /mnt"],
                       capture_output=True, text=True)
    return r.returncode == 0


# A folder on a file system of its own, in a private mount namespace: full
# (64 KiB, less than an image) or mounted read-only after the old output
# went in.
@pytest.mark.skipif(not private_mount_works(), reason="no private mounts here (needs CAP_SYS_ADMIN)")
@pytest.mark.parametrize("kind, remount, reason", [
    ("full", "", "No space left on device"),
    ("read_only", "mount -o remount,ro {dir}", "Read-only file system"),
])
def test_image_build_on_a_full_or_read_only_file_system(build_dir, tmp_path, kind, remount, reason):
    folder = tmp_path / kind
    folder.mkdir()
    command = " ".join(["'" + str(a) + "'" for a in
                        [image_build(build_dir), *image_inputs(build_dir), "--out", folder / "bootimage"]])
    script = (f"mount -t tmpfs -o size=64k none {folder} && printf '%s' '{OLD.decode()}' > {folder}/bootimage && "
              f"{remount.format(dir=folder)}\n{command}; echo status=$?; ls -A {folder}; cat {folder}/bootimage")
    r = subprocess.run(["unshare", "-m", "sh", "-c", script], capture_output=True, text=True, timeout=120)
    assert "status=1" in r.stdout, r.stdout + r.stderr
    assert f"cannot write {folder}/bootimage: {reason}" in r.stderr
    # the folder holds the old image alone, unchanged
    assert r.stdout.split("status=1\n")[1] == "bootimage\n" + OLD.decode(), r.stdout


@pytest.mark.parametrize("args, message", [
    (["--bogus"], "unknown option --bogus"),
    (["--placed", "x", "--bogus", "1"], "unknown option --bogus"),
    (["--placed"], "option --placed needs a value"),
    (["--virt-base", "0x12zz"], "--virt-base takes an address, not 0x12zz"),
    (["--virt-base", "-1"], "--virt-base takes an address, not -1"),
])
def test_payload_build_refuses_bad_options(build_dir, tmp_path, args, message):
    r = run([payload_build(build_dir), test_kernel(build_dir), tmp_path, *args])
    assert r.returncode == 2
    assert message in r.stderr and "usage: payload_build" in r.stderr
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("args, message", [
    (["--verbose", "--bogus"], "unknown option --bogus"),
    (["--out"], "option --out needs a value"),
    ([], "--setup, --part and --out are all needed"),
])
def test_image_build_refuses_bad_options(build_dir, tmp_path, args, message):
    r = run([image_build(build_dir), *image_inputs(build_dir)[:2], *args])
    assert r.returncode == 2
    assert message in r.stderr and "usage: image_build" in r.stderr


def test_image_build_names_an_input_it_cannot_read(build_dir, tmp_path):
    missing = tmp_path / "part.elf"
    r = run([image_build(build_dir), *image_inputs(build_dir)[:2], "--part", missing, "--out", tmp_path / "image"])
    assert r.returncode == 1
    assert f"cannot read {missing}: No such file or directory" in r.stderr
    assert os.listdir(tmp_path) == []


# A kernel with two loadable segments, the second placed by `second`: its
# virtual address and the physical address that keeps the usual distance.
KERNEL_SOURCE = """
    .section .text, "ax"
    .globl kernel_entry
kernel_entry:
    movq $kernel_data, %rax
    ret
    .section .data, "aw"
kernel_data:
    .quad kernel_entry
"""

LINK_SCRIPT = """
ENTRY(kernel_entry_phys)
PHDRS {{ text PT_LOAD FLAGS(5); data PT_LOAD FLAGS(6); }}
SECTIONS {{
    . = 0xffffffff81000000;
    .text : AT(0x1000000) {{ *(.text) }} :text
    kernel_entry_phys = kernel_entry - 0xffffffff81000000 + 0x1000000;
    . = {second:#x};
    .data : AT({second:#x} - 0xffffffff81000000 + 0x1000000) {{ *(.data) }} :data
    /DISCARD/ : {{ *(.note*) *(.comment) }}
}}
"""


def link_kernel(tmp_path, second):
    src, obj, script, elf = (tmp_path / n for n in ("k.S", "k.o", "k.ld", "k.elf"))
    src.write_text(KERNEL_SOURCE)
    script.write_text(LINK_SCRIPT.format(second=second))
    subprocess.run(["gcc", "-c", src, "-o", obj], check=True)
    subprocess.run(["ld", "--emit-relocs", "--no-check-sections", "-z", "max-page-size=0x200000",
                    "-T", script, obj, "-o", elf], check=True, capture_output=True)
    return elf


@pytest.mark.parametrize("second, message", [
    (0xfffffffffffff000, "segment at 0xfffffffffffff000 of 0x8 bytes ends beyond the 1 GiB kernel mapping area"),
    (0xffffffff81000000, "two loadable segments at the same address 0xffffffff81000000"),
    (0xffffffffc0000000, "ends beyond the 1 GiB kernel mapping area"),
    (0xffffffff81200000, None),
])
def test_payload_build_refuses_segments_it_cannot_place(build_dir, tmp_path, second, message):
    elf = link_kernel(tmp_path, second)
    out = tmp_path / "out"
    out.mkdir()
    r = run([payload_build(build_dir), elf, out])
    if message is None:
        assert r.returncode == 0, r.stderr
        assert sorted(os.listdir(out)) == sorted(PAYLOAD_FILES)
        return
    assert r.returncode == 1
    assert message in r.stderr
    assert os.listdir(out) == []
