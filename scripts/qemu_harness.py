"""What the QEMU runners share: the tools they need, swtpm started with
absolute paths in a run's own directory and stopped for sure, QEMU run under a
time-out, per-run work directories, and the logs they read back.

Used by image/run (the bare-metal image) and ovmf/run (Debian's OVMF).
"""
import os
import shutil
import signal
import subprocess
import tempfile
import time

SWTPM_TIMEOUT_S = 10
INSTALL_HINT = "bash scripts/install-deps.sh (Debian: qemu-system-x86 swtpm swtpm-tools ovmf)"


class Failure(Exception):
    pass


def tool(name):
    path = shutil.which(name)
    if path is None:
        raise Failure(f"{name} not found: {INSTALL_HINT}")
    return os.path.abspath(path)


def read_pid(pidfile):
    try:
        with open(pidfile) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def our_swtpm(pid, statedir):
    """True when pid is the swtpm this run started (its state dir is on its command line)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return statedir.encode() in f.read()
    except OSError:
        return False


class Swtpm:
    """swtpm for one run: TPM "2.0" or "1.2"; extra_flags such as
    ["--flags", "startup-clear"] go on its command line."""

    def __init__(self, rundir, tpm, extra_flags=()):
        self.statedir = os.path.join(rundir, "state")
        self.socket = os.path.join(rundir, "swtpm.sock")
        self.pidfile = os.path.join(rundir, "swtpm.pid")
        self.log = os.path.join(rundir, "swtpm.log")
        self.tpm = tpm
        self.extra_flags = list(extra_flags)
        self.pid = None

    def start(self):
        os.makedirs(self.statedir)
        cmd = [tool("swtpm"), "socket", "--tpmstate", f"dir={self.statedir}",
               "--ctrl", f"type=unixio,path={self.socket}",
               "--log", f"file={self.log},level=20", "--pid", f"file={self.pidfile}",
               "--terminate", "--daemon"]
        if self.tpm == "2.0":
            cmd.append("--tpm2")
        cmd += self.extra_flags
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=SWTPM_TIMEOUT_S)
        if done.returncode != 0:
            raise Failure(f"swtpm failed ({done.returncode}): {done.stderr.strip()}")
        deadline = time.monotonic() + SWTPM_TIMEOUT_S
        while not (os.path.exists(self.socket) and read_pid(self.pidfile)):
            if time.monotonic() > deadline:
                raise Failure("swtpm did not create its control socket and pid file")
            time.sleep(0.01)
        self.pid = read_pid(self.pidfile)

    def stop(self):
        """swtpm --terminate ends once QEMU closes the socket; it may linger as a
        zombie for a while, so its pid file is what tells that it is gone."""
        if self.pid is None:
            return
        deadline = time.monotonic() + 5
        while os.path.exists(self.pidfile) and time.monotonic() < deadline:
            time.sleep(0.01)
        if os.path.exists(self.pidfile) and our_swtpm(self.pid, self.statedir):
            for sig, wait in ((signal.SIGTERM, 2), (signal.SIGKILL, 2)):
                try:
                    os.kill(self.pid, sig)
                except ProcessLookupError:
                    break
                end = time.monotonic() + wait
                while our_swtpm(self.pid, self.statedir) and time.monotonic() < end:
                    time.sleep(0.01)
                if not our_swtpm(self.pid, self.statedir):
                    break
        self.pid = None


def read_text(path):
    if not os.path.exists(path):
        return ""
    with open(path, "rb") as f:
        return f.read().decode("latin-1").replace("\r", "")


def tail(path, lines=20):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return "(none)\n"




def work_dirs(name, workdir, prefix):
    """A fresh directory for one run's files (workdir, or a new one in /tmp),
    and the directory for swtpm's socket (the same, unless its path would be
    too long for a unix socket). Returns (workdir, rundir, keep): a run without
    a given workdir keeps its files only when it fails."""
    keep = workdir is not None
    workdir = os.path.abspath(workdir) if workdir else tempfile.mkdtemp(prefix=f"{prefix}-{name}-")
    if os.path.isdir(workdir):
        shutil.rmtree(workdir)
    os.makedirs(workdir)
    rundir = workdir
    if len(os.path.join(workdir, "swtpm.sock")) > 100:
        rundir = tempfile.mkdtemp(prefix="zulswtpm-")
    return workdir, rundir, keep


def clean_work_dirs(workdir, rundir, keep):
    if rundir != workdir:
        shutil.rmtree(rundir, ignore_errors=True)
    if not keep:
        shutil.rmtree(workdir, ignore_errors=True)


def stop_process(proc):
    """Ends a child: SIGTERM, then SIGKILL if it lingers."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
