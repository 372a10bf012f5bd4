#!/usr/bin/env python3
"""Drives the dummy_host command line through a whole session (load, links,
carrier, traffic from four threads, queries, unload) and checks its answers
and its exit status; the host runs with the leak checker, so memory left
allocated at exit fails the session."""
import subprocess
import sys

host, module = sys.argv[1], sys.argv[2]
commands = [
    f"load {module} numdummies=2",
    "link add dummy address 02:00:00:00:00:01",
    "link add dummy address 01:00:5e:00:00:01",
    "link add dummy",
    "up dummy0",
    "up dummy2",
    "carrier dummy2 off",
    "send dummy0 10000 4",
    "send dummy2 5 1",
    "stats dummy0",
    "stats dummy2",
    "drvinfo dummy2",
    "tsinfo dummy2",
    "show",
    "unload dummy",
    "stats dummy0",
]
run = subprocess.run([host, *commands], capture_output=True, text=True, timeout=120)
out = run.stdout
print(out)
print(run.stderr, file=sys.stderr)
expected = [
    "created dummy2",
    "link add dummy address 01:00:5e:00:00:01: error -99",
    "created dummy3",
    "sent 10000 packets, 16082544 bytes, from 4 threads",
    "dummy0: tx_packets 10000 tx_bytes 16082544 rx_packets 0 rx_bytes 0",
    "dummy2: tx_packets 5 tx_bytes 2328 rx_packets 0 rx_bytes 0",
    "driver: dummy\nversion: 1.0",
    "so_timestamping: 0x1a\nphc_index: -1",
    "dummy2: address 02:00:00:00:00:01 flags 0x83 mtu 1500 carrier off",
    "stats dummy0: error -19",  # gone with the module
]
missing = [e for e in expected if e not in out]
if missing:
    sys.exit(f"missing from the output: {missing}")
# the refused link request and the query after unload are the only failures
if run.returncode != 1 or out.count(": error ") != 2 or "left behind" in out:
    sys.exit(f"exit status {run.returncode}")
