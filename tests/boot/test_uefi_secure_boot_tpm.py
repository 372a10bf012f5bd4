"""Secure Boot state and the TPM event log under OVMF.

The image signed at build time with the test key of Debian's OVMF package
boots under OVMF's Secure Boot build with that key enrolled, with a
software TPM (swtpm, on the CRB interface) and a virtio RNG: the kernel
reports Secure Boot enabled, finds the random seed, and finds the TPM event
log, which must replay to the PCR values the TPM itself returns.  The
unsigned image is refused by the same firmware; the signed image under the
plain OVMF, without TPM or RNG, reports Secure Boot disabled and gets
neither table.  OVMF is slow under emulation: the three boots run side by
side, once, and the tests read their transcripts."""
import functools
import hashlib
import os
import struct

import pytest

import ovmf
import swtpm

BOOT_TIMEOUT = 300
# What OVMF says when an image fails its signature check.
REFUSED = "Access Denied"

EV_NO_ACTION = 3
TPM_ALG_SHA256 = 0x000B
PCRS_READ = 10


def boot(name, image, folder):
    signed = image + ".snakeoil"
    if name == "secure_signed":
        with swtpm.swtpm(folder) as tpm:
            return ovmf.default_boot(signed, folder, secure=True, timeout=BOOT_TIMEOUT,
                                     extra=tpm + ["-device", "virtio-rng-pci"])
    if name == "secure_unsigned":
        # Refused, the firmware goes on to its menu: no need to wait there.
        return ovmf.default_boot(image, folder, secure=True, timeout=BOOT_TIMEOUT, stop_on=REFUSED)
    if name == "plain_signed":
        return ovmf.default_boot(signed, folder, timeout=BOOT_TIMEOUT)
    raise ValueError(name)


@pytest.fixture(scope="module")
def runs(build_dir):
    assert os.path.exists(os.path.join(build_dir, "image", "bootimage.snakeoil")), "signed image not built"
    names = ["secure_signed", "secure_unsigned", "plain_signed"]
    with ovmf.boots_in_parallel(build_dir, {n: functools.partial(boot, n) for n in names},
                                max_workers=3) as done:
        yield done


def assert_reported_ok(run):
    assert not run.timed_out, run.serial[-3000:]
    assert "report: ok" in run.lines(), run.serial[-3000:]
    assert run.exit_status == 0x10


def console(run):
    """The transcript before the kernel's report."""
    text = run.serial.replace("\r\n", "\n")
    return text.split("kernel: running")[0]


def test_signed_image_under_secure_boot_reports_it_enabled(runs):
    run = runs["secure_signed"]
    assert_reported_ok(run)
    assert int(ovmf.report(run)["secure_boot"], 16) == 3
    assert "EFI stub: UEFI Secure Boot is enabled.\n" in console(run)


def test_unsigned_image_is_refused_by_the_firmware(runs):
    run = runs["secure_unsigned"]
    assert any("HARDDISK" in line and line.rstrip().endswith(REFUSED) for line in run.lines()), run.serial[-3000:]
    assert "kernel: running" not in run.serial
    assert "EFI stub" not in run.serial


def test_signed_image_under_plain_firmware_reports_it_disabled(runs):
    run = runs["plain_signed"]
    assert_reported_ok(run)
    assert int(ovmf.report(run)["secure_boot"], 16) == 2
    assert "Secure Boot" not in console(run)


def test_without_tpm_or_rng_no_table_and_no_message(runs):
    run = runs["plain_signed"]
    r = ovmf.report(run)
    assert int(r["efi_seed_tables"], 16) == 0
    assert not any(k.startswith("tpm") for k in r), sorted(k for k in r if k.startswith("tpm"))
    assert "event log" not in console(run)


# ---- the TPM event log, read independently of the stub ----------------------

def spec_id_algorithms(log):
    """The log-header first entry (TPM 1.2 form) of a crypto-agile log: its
    size and {algorithm id: digest size}."""
    pcr, kind = struct.unpack_from("<II", log, 0)
    (event_size,) = struct.unpack_from("<I", log, 28)
    event = log[32:32 + event_size]
    assert (pcr, kind) == (0, EV_NO_ACTION) and log[8:28] == bytes(20)
    assert event[:16] == b"Spec ID Event03\0"
    (count,) = struct.unpack_from("<I", event, 24)
    algs = dict(struct.unpack_from("<HH", event, 28 + 4 * i) for i in range(count))
    return 32 + event_size, algs


def crypto_agile_events(data, algs, limit=None):
    """(pcr, type, {alg: digest}, event data, size) of each event in
    `data`, up to `limit` events."""
    out, off = [], 0
    while off < len(data) and (limit is None or len(out) < limit):
        pcr, kind, count = struct.unpack_from("<III", data, off)
        p = off + 12
        digests = {}
        for _ in range(count):
            (alg,) = struct.unpack_from("<H", data, p)
            digests[alg] = data[p + 2:p + 2 + algs[alg]]
            p += 2 + algs[alg]
        (size,) = struct.unpack_from("<I", data, p)
        event = data[p + 4:p + 4 + size]
        assert len(event) == size, "event runs past the data"
        out.append((pcr, kind, digests, event, p + 4 + size - off))
        off = p + 4 + size
    return out


def replay_sha256(events):
    pcrs = [bytes(32)] * 24
    for pcr, kind, digests, event, _ in events:
        if kind == EV_NO_ACTION:
            # The locality the TPM started in is PCR 0's first value.
            if event.startswith(b"StartupLocality\0"):
                pcrs[0] = bytes(31) + event[16:17]
            continue
        pcrs[pcr] = hashlib.sha256(pcrs[pcr] + digests[TPM_ALG_SHA256]).digest()
    return pcrs


def test_the_tpm_event_log_replays_to_the_tpms_own_pcrs(runs):
    run = runs["secure_signed"]
    assert_reported_ok(run)
    r = ovmf.report(run)
    assert int(r["tpm_log.version"], 16) == 2
    log = bytes.fromhex(r["tpm_log.log"])
    assert len(log) == int(r["tpm_log.size"], 16)
    header_size, algs = spec_id_algorithms(log)
    assert algs[TPM_ALG_SHA256] == 32
    events = crypto_agile_events(log[header_size:], algs)
    assert len(events) > 5
    # The copy ends exactly at the end of the last entry.
    assert header_size + sum(e[4] for e in events) == len(log)

    # The final-events table: what the firmware logged since the log was
    # first asked for.  The first final_events_preboot_size bytes of it are
    # in the copy already; the rest (the exit from the boot services) is not.
    final = bytes.fromhex(r["tpm_final_events"])
    (nr_events,) = struct.unpack_from("<Q", final, 8)
    final_events = crypto_agile_events(final[16:], algs, limit=nr_events)
    assert len(final_events) == nr_events
    preboot = int(r["tpm_log.final_events_preboot_size"], 16)
    boundaries = [sum(e[4] for e in final_events[:k]) for k in range(nr_events + 1)]
    assert preboot in boundaries
    later = final_events[boundaries.index(preboot):]
    assert later, "the exit from the boot services is measured after the copy"

    tpm = [bytes.fromhex(r[f"tpm.pcr{i}"]) for i in range(PCRS_READ)]
    replayed = replay_sha256(events + later)
    assert replayed[:PCRS_READ] == tpm
    # The log does measure something: PCRs the firmware extended differ
    # from their reset value.
    assert sum(p != bytes(32) for p in tpm) >= 5


def test_the_seed_table_is_there_under_secure_boot_too(runs):
    r = ovmf.report(runs["secure_signed"])
    assert int(r["efi_seed_tables"], 16) == 1
    assert int(r["efi_seed.size"], 16) == 64
    assert len(bytes.fromhex(r["efi_seed.bits"])) == 64
