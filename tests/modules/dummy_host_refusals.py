#!/usr/bin/env python3
"""Drives the dummy_host command line with bad input, as a user would type
it: every bad command is refused with its reason and a non-zero exit, and
leaves the devices as they were; a host error names its reason; --help
lists every command."""
import subprocess
import sys

host, module = sys.argv[1], sys.argv[2]
SETUP = [f"load {module} numdummies=1", "up dummy0"]
STATE = "dummy0: address {} flags 0x83 mtu 1500 carrier on"

# (bad command, the reason it must print)
CASES = [
    ("carrier dummy0 maybe", "carrier takes on or off, not 'maybe'"),
    ("carrier dummy0", "usage: carrier DEVICE on|off"),
    ("link add dummy mtu abc", "mtu takes a number, not 'abc'"),
    ("link add dummy mtu -5", "mtu takes a number, not '-5'"),
    ("link add dummy mtu 4294967296", "mtu takes a number, not '4294967296'"),
    ("link add dummy mtu 1500x", "mtu takes a number, not '1500x'"),
    ("link add dummy name", "name needs a value"),
    ("link add dummy colour red", "unknown link attribute 'colour'"),
    ("link add dummy name a name b", "name given twice"),
    ("link add dummy address 02:00:zz:00:00:01", "address takes hex bytes between colons"),
    ("link add dummy address 02:00:00:00:00:01:", "address takes hex bytes between colons"),
    ("link add dummy address 02:+0:00:00:00:01", "address takes hex bytes between colons"),
    ("link add dummy address 02:000:00:00:00:01", "address takes hex bytes between colons"),
    ("link add", "usage: link add KIND"),
    ("link move dummy0", "link takes add or del, not 'move'"),
    ("send dummy0 10 0", "threads takes a number from 1 to"),
    ("send dummy0 10 100000", "threads takes a number from 1 to"),
    ("send dummy0 ten 1", "packets takes a number, not 'ten'"),
    ("send dummy0 10", "usage: send DEVICE PACKETS THREADS"),
    ("stats", "usage: stats DEVICE"),
    ("show everything", "usage: show"),
    ("bounce dummy0", "unknown command 'bounce' (dummy_host --help lists them)"),
    # errors of the host name their reason, not only the number
    ("up dummy7", "error -19 (No such device)"),
    ("link add dummy address 01:00:5e:00:00:01", "error -99 (Cannot assign requested address)"),
    ("link add dummy address 02:00:00:00:01", "error -22 (Invalid argument)"),
    ("link add nosuchkind", "error -95 (Operation not supported)"),
]


def dummy_host(*commands):
    return subprocess.run([host, *commands], capture_output=True, text=True, timeout=120)


failures = []
baseline = dummy_host(*SETUP, "show")
address = baseline.stdout.split("address ")[1].split()[0] if "address " in baseline.stdout else "?"
if baseline.returncode != 0 or STATE.format(address) not in baseline.stdout:
    sys.exit(f"the session without a bad command failed:\n{baseline.stdout}{baseline.stderr}")

for command, reason in CASES:
    run = dummy_host(*SETUP, command, "show")
    line = f"{command}: {reason}"
    shown = [l for l in run.stdout.splitlines() if l.startswith("dummy")]
    if run.returncode != 1:
        failures.append(f"{command!r}: exit status {run.returncode}")
    if line not in run.stdout:
        failures.append(f"{command!r}: no '{line}' in\n{run.stdout}")
    # nothing changed: the one device, up, carrier on, MTU 1500
    if len(shown) != 1 or not shown[0].startswith("dummy0: ") or "flags 0x83 mtu 1500 carrier on" not in shown[0]:
        failures.append(f"{command!r} changed the devices: {shown}")

helped = dummy_host("--help")
if helped.returncode != 0:
    failures.append(f"--help: exit status {helped.returncode}")
for name in ["load", "unload", "link add", "link del", "up", "down", "carrier", "send", "stats", "drvinfo",
             "tsinfo", "show", "log"]:
    if f"\n  {name} " not in helped.stdout:
        failures.append(f"--help does not list {name}:\n{helped.stdout}")

if failures:
    sys.exit("\n".join(failures))
print(f"{len(CASES)} bad commands refused; --help lists every command")
