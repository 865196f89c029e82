"""Helpers of the crash tests of temporary files and locks: children stopped or killed
at a named point of the library's file code (zelvo.__loader__._file_fault), and holders
run as process 1 of a process-id namespace (a container's main process)."""
import os
import select
import shutil
import signal
import subprocess
import time

import pytest

from timing import HANG


def _where_it_waits(pid):
    """What the kernel says of where the process `pid` waits (its wait channel,
    and its stack where this process may read it)."""
    said = []
    for name in ("wchan", "stack"):
        try:
            with open("/proc/%d/%s" % (pid, name)) as f:
                text = f.read().strip()
        except OSError:
            continue
        if text:
            said.append("%s: %s" % (name, " | ".join(text.splitlines()[:8])))
    return "; ".join(said) or "nothing the kernel says"


def _read_some(fd, deadline, size):
    """Up to `size` bytes from the pipe `fd` once it has some (b"" at its end),
    or None where nothing came before `deadline` (time.monotonic())."""
    poller = select.poll()  # no FD_SETSIZE limit, unlike select
    poller.register(fd, select.POLLIN)
    if not poller.poll(max(0.0, deadline - time.monotonic()) * 1000):
        return None
    return os.read(fd, size)


def reap(pid, fd=None, what="the child", bound=HANG):
    """Waits for the forked child `pid` to end, reading first whatever it
    writes into the pipe whose read end is `fd` (closed here): (the bytes read,
    the wait status). A child that has not ended within `bound` seconds (HANG:
    only a hang takes that long) is killed, and the test fails, saying where it
    waited; so does one whose pipe a process it started still holds open then."""
    deadline = time.monotonic() + bound
    data = []
    held_open = False
    try:
        if fd is not None:
            while True:
                chunk = _read_some(fd, deadline, 65536)
                if not chunk:
                    held_open = chunk is None
                    break
                data.append(chunk)
        while True:
            ended, status = os.waitpid(pid, os.WNOHANG)
            if ended:
                if held_open:
                    raise AssertionError("%s (process %d) ended, but its pipe stayed open for %g s: a process it "
                                         "started holds it" % (what, pid, bound))
                return b"".join(data), status
            if time.monotonic() > deadline:
                break
            time.sleep(0.01)
    finally:
        if fd is not None:
            os.close(fd)
    where = _where_it_waits(pid)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    raise AssertionError("%s (process %d) did not end within %g s, a hang: it waited in %s"
                         % (what, pid, bound, where))


def next_line(fd, what="the child", bound=HANG):
    """The next line that a child writes into the pipe `fd` (None at its end),
    waiting `bound` seconds at most: a child that says nothing for that long hangs."""
    deadline = time.monotonic() + bound
    line = b""
    while not line.endswith(b"\n"):
        byte = _read_some(fd, deadline, 1)
        if byte is None:
            raise AssertionError("%s said nothing within %g s, a hang" % (what, bound))
        if not byte:
            return None
        line += byte
    return line.decode()


def wait_stopped(proc, timeout=60):
    """Waits (bounded) until the child `proc` has stopped itself at its fault point."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        pid, status = os.waitpid(proc.pid, os.WUNTRACED | os.WNOHANG)
        if pid and os.WIFSTOPPED(status):
            return
        if pid:
            raise AssertionError("the child ended (status %d) instead of stopping" % status)
        time.sleep(0.01)
    raise AssertionError("the child did not stop within %d s" % timeout)


def run_stopped(args, meanwhile, env):
    """Runs `args` (a child that stops itself at a fault point), runs
    `meanwhile` while it is stopped, lets it go on; its output and errors."""
    import signal
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        wait_stopped(child)
        meanwhile()
    finally:
        child.send_signal(signal.SIGCONT)
        out, err = child.communicate(timeout=120)
    return out, err


def in_pid_namespace(*cmd):
    """The command line that runs `cmd` as process 1 of a new process-id namespace, killed
    with its starter; skips the test where that needs root or unshare is missing."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("a process-id namespace needs root and unshare")
    if subprocess.run(["unshare", "--pid", "--fork", "true"], capture_output=True).returncode != 0:
        pytest.skip("unshare --pid refused here")
    return ["unshare", "--pid", "--fork", "--kill-child", *cmd]


def run_in_read_only_folder(cmd, folder, **kwargs):
    """subprocess.run(cmd, **kwargs) while `folder` is read-only to the child
    (root gives up its power to override permissions through setpriv; the test
    is skipped where that tool is missing)."""
    if os.geteuid() == 0:  # root writes into any folder unless it gives up that power
        if not shutil.which("setpriv"):
            pytest.skip("setpriv needed to run without the power to override permissions")
        cmd = ["setpriv", "--bounding-set", "-dac_override,-dac_read_search"] + list(cmd)
    mode = os.stat(folder).st_mode & 0o7777
    os.chmod(folder, 0o555)
    try:
        return subprocess.run(cmd, **kwargs)
    finally:
        os.chmod(folder, mode)


def as_user(job, uid, gid=None, groups=()):
    """Runs job() in a child forked from this process (the library is imported
    already: the other user need not read it), as user `uid` with the group
    `gid` (default: `uid`) and the supplementary `groups`: what it returned (a
    str, "done" for None), or what it raised as "<type>: <message>"."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        try:
            os.close(r)
            os.setgroups(list(groups))
            os.setgid(uid if gid is None else gid)
            os.setuid(uid)
            try:
                out = job()
                out = "done" if out is None else out
            except BaseException as e:  # noqa: BLE001 - reported to the parent
                out = "%s: %s" % (type(e).__name__, e)
            os.write(w, out.encode())
        finally:
            os._exit(0)
    os.close(w)
    return reap(pid, r, "the child acting as user %d" % uid)[0].decode()
