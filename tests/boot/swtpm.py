"""A software TPM (swtpm) for one QEMU run: started in a folder of its own,
listening on a socket there, and killed when the run is over."""
import contextlib
import os
import shutil
import subprocess
import time

START_TIMEOUT = 30


@contextlib.contextmanager
def swtpm(folder):
    """Yields the QEMU arguments of a TPM 2.0 on the CRB interface backed by
    a fresh swtpm whose state lives in `folder`."""
    assert shutil.which("swtpm"), "swtpm missing (swtpm, swtpm-tools)"
    state = os.path.join(folder, "tpm-state")
    os.makedirs(state, exist_ok=True)
    sock = os.path.join(folder, "swtpm.sock")
    proc = subprocess.Popen(["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={state}",
                             "--ctrl", f"type=unixio,path={sock}", "--terminate"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + START_TIMEOUT
        while not os.path.exists(sock):
            if proc.poll() is not None:
                raise RuntimeError("swtpm ended: " + proc.stderr.read().decode(errors="replace"))
            if time.monotonic() > deadline:
                raise RuntimeError("swtpm did not open its socket")
            time.sleep(0.05)
        yield ["-chardev", f"socket,id=chrtpm,path={sock}", "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
               "-device", "tpm-crb,tpmdev=tpm0"]
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=30)
