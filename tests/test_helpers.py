"""The lock file as a host context manager (through the importer's test hook)."""
import errno
import gc
import io
import os
import random
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

import pytest

import zelvo
import zelvo.iban
from file_faults import in_pid_namespace, wait_stopped
from timing import HANG, in_call

LockFile = zelvo.__loader__._lockfile


@pytest.fixture
def pdf(tmp_path):
    path = tmp_path / "m.pdf"
    path.write_bytes(b"%PDF-1.4\n")
    return path


def test_enter_with_mode_yields_the_open_file(pdf):
    lock = LockFile(str(pdf), "r+b")
    assert lock.path == str(pdf)
    assert lock.lock_dir == str(pdf) + ".lock"
    assert lock.timeout == 0.5
    assert not os.path.exists(lock.lock_dir)
    with lock as f:
        assert isinstance(f, io.BufferedRandom)
        assert os.path.isdir(lock.lock_dir)
        assert f.read() == b"%PDF-1.4\n"
        f.write(b"tail")
    assert f.closed
    assert not os.path.exists(lock.lock_dir)
    assert pdf.read_bytes() == b"%PDF-1.4\ntail"
    with lock as f:  # usable again
        assert f.read(4) == b"%PDF"
    assert not os.path.exists(lock.lock_dir)


@pytest.mark.parametrize("gone", [False, True], ids=["released", "deleted"])
def test_an_opener_kept_by_the_host_opens_nothing_once_the_lock_is_left(pdf, monkeypatch, gone):
    # The host's open() (here replaced) may keep the opener it is given and
    # call it after the block, or after the lock itself is gone.
    import builtins
    kept = []
    real = builtins.open

    def keeping(*args, opener=None, **kw):
        kept.append(opener)
        return real(*args, opener=opener, **kw)

    monkeypatch.setattr(builtins, "open", keeping)
    lock = LockFile(str(pdf), "rb")
    with lock as f:
        assert f.read() == b"%PDF-1.4\n"
    monkeypatch.undo()
    if gone:
        del lock, f
        gc.collect()
        junk = [bytearray(200) for _ in range(1000)]  # noqa: F841 (takes the freed memory)
    with pytest.raises(ValueError, match="^the lock's file is opened only while it is held$"):
        kept[0](pdf.name, os.O_RDONLY)


@pytest.mark.parametrize("mode", [None, ""])
def test_enter_without_mode_yields_the_lock(pdf, mode):
    lock = LockFile(pdf, mode)
    with lock as held:
        assert held is lock
        assert os.path.isdir(lock.lock_dir)
    assert not os.path.exists(lock.lock_dir)


def test_error_in_block_closes_and_releases(pdf):
    lock = LockFile(str(pdf), "rb")
    with pytest.raises(KeyError):
        with lock as f:
            raise KeyError("x")
    assert f.closed
    assert not os.path.exists(lock.lock_dir)


def test_failed_opening_releases_the_lock(pdf):
    lock = LockFile(str(pdf), "r+b")
    pdf.unlink()
    with pytest.raises(FileNotFoundError) as info:
        with lock:
            pass
    assert info.value.filename == str(pdf)
    assert not os.path.exists(lock.lock_dir)
    pdf.write_bytes(b"")
    with pytest.raises(ValueError, match="invalid mode: 'rr'"):
        with LockFile(str(pdf), "rr"):
            pass
    assert not os.path.exists(lock.lock_dir)


@pytest.mark.parametrize("name", ["none.pdf", "."])
def test_only_existing_files(tmp_path, name):
    with pytest.raises(ValueError, match="^file does not exist$"):
        LockFile(str(tmp_path / name))


def test_directory_errors_are_the_hosts(tmp_path):
    sub = tmp_path / "sub"
    sub.mkdir()
    (sub / "m.pdf").write_bytes(b"")
    lock = LockFile(str(sub / "m.pdf"), timeout=HANG * 5)
    (sub / "m.pdf").unlink()
    sub.rmdir()
    start = time.monotonic()
    with pytest.raises(FileNotFoundError) as info:
        lock.lock()
    # Raised at once, not after waiting its timeout out (a hang guard only:
    # the wait it would have made is five times as long).
    assert time.monotonic() - start < HANG
    assert info.value.errno == 2
    assert info.value.filename == lock.lock_dir


def other_name(pdf, d, kind):
    """Another name of `pdf`, made in the folder `d`."""
    if kind == "link":
        os.symlink(str(pdf), str(d / "link.pdf"))
        return d / "link.pdf"
    if kind == "chain":  # one of the links relative to its own folder
        os.symlink("m.pdf", str(pdf.parent / "rel.pdf"))
        os.symlink(str(pdf.parent / "rel.pdf"), str(d / "chain.pdf"))
        return d / "chain.pdf"
    if kind == "linked folder":
        os.symlink(str(pdf.parent), str(d / "folder"))
        return d / "folder" / "m.pdf"
    if kind == "dot-dot in a link's text":  # taken after the folder link before it
        (pdf.parent / "releases" / "v2").mkdir(parents=True)
        (d / "srv").mkdir()
        os.symlink(str(pdf.parent / "releases" / "v2"), str(d / "srv" / "sub"))
        os.symlink("sub/../../m.pdf", str(d / "srv" / "cur"))
        (d / "m.pdf").write_bytes(b"another file\n")  # where the text leads without the link
        return d / "srv" / "cur"
    # "..": taken after the link, not against the path's text.
    (pdf.parent / "sub").mkdir()
    os.symlink(str(pdf.parent / "sub"), str(d / "up"))
    return d / "up" / ".." / "m.pdf"


NAMES = ["link", "chain", "linked folder", "dot-dot after a link", "dot-dot in a link's text"]


@pytest.mark.parametrize("kind", NAMES)
def test_every_name_of_a_file_shares_its_lock(pdf, tmp_path_factory, kind):
    name = other_name(pdf, tmp_path_factory.mktemp("other"), kind)
    assert os.path.samefile(str(name), str(pdf))
    holder = LockFile(str(pdf))
    holder.lock()
    waiter = LockFile(str(name), "rb", timeout=0.1)
    assert waiter.path == str(name)
    assert waiter.lock_dir == str(pdf) + ".lock"
    with pytest.raises(RuntimeError, match="^could not acquire lock$"):
        waiter.lock()
    holder.unlock()
    with waiter as f:
        assert f.read() == b"%PDF-1.4\n"
        assert os.path.isdir(str(pdf) + ".lock")
    assert not os.path.exists(str(pdf) + ".lock")


def test_other_threads_run_while_waiting(pdf):
    holder = LockFile(str(pdf))
    holder.lock()
    main = threading.main_thread().ident
    seen = []  # what the releaser saw of the waiting thread, in order

    def release():
        # Runs only while the waiter lets other threads run: it first sees the
        # waiter inside its lock() (its frame at that call), then, longer than
        # the waiter's first timeout later, releases the lock.
        while not in_call(main, "waiter.lock()"):
            time.sleep(0.01)
        seen.append("waiting")
        time.sleep(0.3)
        seen.append("released")
        holder.unlock()

    thread = threading.Thread(target=release)
    waiter = LockFile(str(pdf), timeout=0.1)
    waiter.timeout = HANG  # read afresh by every lock()
    thread.start()
    waiter.lock()
    thread.join(HANG)
    # Taken only once released: the releaser ran while this thread waited.
    assert seen == ["waiting", "released"]
    waiter.unlock()
    assert not os.path.exists(str(pdf) + ".lock")


def test_two_processes(pdf):
    code = (
        "import sys, zelvo\n"
        "lock = zelvo.__loader__._lockfile(sys.argv[1])\n"
        "lock.lock()\n"
        "print('held', flush=True)\n"
        "sys.stdin.readline()\n"
        "lock.unlock()\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", code, str(pdf)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline() == "held\n"
        start = time.monotonic()
        with pytest.raises(RuntimeError, match="^could not acquire lock$"):
            with LockFile(str(pdf), "rb", timeout=0.3):
                pytest.fail("block ran without the lock")
        assert time.monotonic() - start >= 0.3
        assert os.path.isdir(str(pdf) + ".lock")
    finally:
        child.communicate("go\n", timeout=30)
    assert child.returncode == 0
    assert not os.path.exists(str(pdf) + ".lock")
    with LockFile(str(pdf), "rb") as f:
        assert f.read() == b"%PDF-1.4\n"
    assert not os.path.exists(str(pdf) + ".lock")


def test_destruction_releases(pdf):
    lock = LockFile(str(pdf))
    lock.lock()
    del lock
    assert not os.path.exists(str(pdf) + ".lock")


@pytest.mark.parametrize("mode", [None, "rb"])
def test_entering_twice_nests(pdf, mode):
    lock = LockFile(str(pdf), mode)
    with lock as outer:
        with lock as inner:
            assert inner is outer
            assert inner is lock if mode is None else not inner.closed
        # the inner exit keeps the lock and the file: the outer block still
        # runs under the lock, on the same open file
        assert os.path.isdir(lock.lock_dir)
        if mode:
            assert not outer.closed and outer.read(4) == b"%PDF"
    assert not os.path.exists(lock.lock_dir)
    if mode:
        assert outer.closed


def test_lock_then_with_opens_and_closes_at_the_inner_level(pdf):
    lock = LockFile(str(pdf), "rb")
    lock.lock()
    with lock as f:
        assert f.read(4) == b"%PDF"
    assert f.closed and os.path.isdir(lock.lock_dir)
    lock.unlock()
    assert not os.path.exists(lock.lock_dir)


@pytest.mark.parametrize("steps", [
    "lu", "llu u", "ll uu", "lllu u u", "luu", "lluul u",
])
def test_lock_and_unlock_count(pdf, steps):
    """l locks, u unlocks; a blank checks that the lock is still held."""
    lock = LockFile(str(pdf))
    held = 0
    for step in steps:
        if step == "l":
            lock.lock()
            held += 1
        elif step == "u":
            lock.unlock()
            held = max(held - 1, 0)
        else:
            assert held and os.path.isdir(lock.lock_dir)
    assert os.path.isdir(lock.lock_dir) == bool(held)


def test_threads_sharing_one_object_are_excluded(pdf):
    lock = LockFile(str(pdf), timeout=10)
    inside, most, lock_errors = [0], [0], []

    def work():
        for _ in range(5):
            try:
                with lock:
                    inside[0] += 1
                    most[0] = max(most[0], inside[0])
                    time.sleep(0.005)
                    inside[0] -= 1
            except Exception as e:  # pragma: no cover - reported below
                lock_errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert lock_errors == [] and most[0] == 1
    assert not os.path.exists(lock.lock_dir)


def test_other_thread_and_second_object_wait_and_time_out(pdf):
    lock = LockFile(str(pdf), timeout=0.2)
    lock.lock()
    errors = []
    thread = threading.Thread(target=lambda: errors.append(pytest.raises(RuntimeError, lock.lock)))
    thread.start()
    thread.join()
    assert str(errors[0].value) == "could not acquire lock"
    with pytest.raises(RuntimeError, match="^could not acquire lock$"):
        LockFile(str(pdf), timeout=0.2).lock()  # same thread, another object
    lock.unlock()
    assert not os.path.exists(lock.lock_dir)


HOLDER = (
    "import sys, time, zelvo\n"
    "lock = zelvo.__loader__._lockfile(sys.argv[1])\n"
    "lock.lock()\n"
    "print('held', flush=True)\n"
    "time.sleep(60)\n"
)

TAKER = (
    "import logging, sys, zelvo\n"
    "records = []\n"
    "class H(logging.Handler):\n"
    "    def emit(self, r): records.append((r.name, r.levelname, r.getMessage()))\n"
    "logging.getLogger('zelvo').addHandler(H())\n"
    "lock = zelvo.__loader__._lockfile(sys.argv[1], timeout=float(sys.argv[2]))\n"
    "try:\n"
    "    lock.lock()\n"
    "    print('took', records)\n"
    "    lock.unlock()\n"
    "except RuntimeError as e:\n"
    "    print('refused', e, records)\n"
)

def run_python(code, *args, **kwargs):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, "-c", code, *map(str, args)], stdout=subprocess.PIPE,
                            text=True, env=env, **kwargs)


def test_lock_of_a_killed_holder_is_taken_over(pdf):
    holder = run_python(HOLDER, pdf)
    try:
        assert holder.stdout.readline() == "held\n"
        lock_dir = str(pdf) + ".lock"
        # Alive: never broken.
        out = run_python(TAKER, pdf, 0.2).communicate(timeout=30)[0]
        assert out == "refused could not acquire lock []\n"
    finally:
        holder.send_signal(signal.SIGKILL)
        holder.communicate(timeout=30)
    assert holder.returncode == -signal.SIGKILL
    assert os.path.isdir(lock_dir)  # left behind by the killed holder
    # Taken over at the first attempt: a waiter with no time to wait takes it.
    out = run_python(TAKER, pdf, 0).communicate(timeout=HANG)[0]
    assert out.startswith("took [('zelvo', 'WARNING', 'removed stale lock %s of process %d on " %
                          (lock_dir, holder.pid))
    assert os.listdir(pdf.parent) == [pdf.name]


FORKING_HOLDER = (
    "import os, sys, time, zelvo\n"
    "lock = zelvo.__loader__._lockfile(sys.argv[1])\n"
    "lock.lock()\n"
    "if os.fork() == 0:\n"  # a worker, forked without exec while the lock is held
    "    time.sleep(60)\n"
    "    os._exit(0)\n"
    "print('held', flush=True)\n"
    "time.sleep(60)\n"
)


def test_a_worker_forked_by_a_killed_holder_does_not_keep_its_lock(pdf):
    holder = run_python(FORKING_HOLDER, pdf, start_new_session=True)
    try:
        assert holder.stdout.readline() == "held\n"
        holder.kill()
        assert holder.wait(timeout=30) == -signal.SIGKILL
        out = run_python(TAKER, pdf, 2).communicate(timeout=30)[0]
    finally:
        try:
            os.killpg(holder.pid, signal.SIGKILL)  # the worker, still alive
        except ProcessLookupError:
            pass
        holder.stdout.close()
    assert out.startswith("took [('zelvo', 'WARNING', 'removed stale lock %s.lock of process %d on " %
                          (pdf, holder.pid))
    assert os.listdir(pdf.parent) == [pdf.name]


def test_mode_without_truth_value_releases_the_lock(pdf):
    class Mode:
        def __bool__(self):
            raise ZeroDivisionError("no truth value")

    lock = LockFile(str(pdf), Mode())
    with pytest.raises(ZeroDivisionError, match="no truth value"):
        with lock:
            pass
    assert not os.path.exists(lock.lock_dir)


def test_waiting_is_interruptible(pdf):
    holder = LockFile(str(pdf))
    holder.lock()
    # The wait could only end by its timeout after HANG seconds: ended with
    # KeyboardInterrupt, it was the interrupt that ended it. How soon an
    # interrupt ends a wait is measured by bench/bench_waits.py.
    waiter = LockFile(str(pdf), timeout=HANG)
    main = threading.main_thread().ident
    sent = threading.Event()

    def interrupt():
        # Once the waiter is inside lock(), and has had time for a few of its pauses.
        while not in_call(main, "waiter.lock()"):
            time.sleep(0.01)
        time.sleep(0.2)
        sent.set()
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Thread(target=interrupt, daemon=True)
    # Ctrl-C raises KeyboardInterrupt even where the suite runs with SIGINT
    # ignored (nohup, background, cron).
    old_handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    start = time.monotonic()
    try:
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            waiter.lock()
        timer.join()
    finally:
        signal.signal(signal.SIGINT, old_handler)
        holder.unlock()
    assert sent.is_set()
    assert time.monotonic() - start < HANG  # a hang guard only
    assert not waiter.lock() and os.path.isdir(waiter.lock_dir)  # usable afterwards
    waiter.unlock()


def test_init_again_releases_the_held_lock_then_reinitialises(pdf, tmp_path):
    other = tmp_path / "other.pdf"
    other.write_bytes(b"x")
    lock = LockFile(str(pdf))
    lock.lock()
    lock.lock()  # held twice: re-initialising releases every hold
    assert os.path.isdir(lock.lock_dir)
    lock.__init__(str(other), None, 0.1)
    assert not os.path.exists(str(pdf) + ".lock")
    assert (lock.path, lock.lock_dir, lock.timeout) == (str(other), str(other) + ".lock", 0.1)
    with pytest.raises(ValueError, match="file does not exist"):
        lock.__init__(str(tmp_path / "missing"))
    assert lock.path == str(other)  # a failed re-initialisation keeps the object


def test_lockfile_is_a_plain_host_class(pdf):
    import inspect
    cls = type(LockFile(str(pdf)))
    assert type(cls) is type and cls.__module__ == "zelvo" and cls.__qualname__ == "LockFile"
    assert str(inspect.signature(cls)) == "(path, mode=None, timeout=0.5)"
    for name in ("lock", "unlock", "__enter__", "__exit__", "__init__"):
        assert getattr(cls, name).__qualname__ == "LockFile." + name
    with pytest.raises(TypeError, match="^LockFile object is not initialized$"):
        cls.__new__(cls).lock()
    with pytest.raises(TypeError, match="'timeout' must be of type float"):
        cls(str(pdf), None, "1")


# ---------------------------------------------------------------------------
# Lockers killed at any moment

FAULTED_LOCKER = (
    "import sys, zelvo\n"
    "for point, action in zip(sys.argv[2::2], sys.argv[3::2]):\n"
    "    zelvo.__loader__._file_fault(point, action)\n"
    "lock = zelvo.__loader__._lockfile(sys.argv[1])\n"
    "lock.lock()\n"
    "print('held', flush=True)\n"
    "sys.stdin.readline()\n"
    "lock.unlock()\n"
)


def record_of(pid):
    """The holder record this library writes: its holder keeps it flocked."""
    return "%d\n%s\nflock\n" % (pid, socket.gethostname())


WITHOUT_NOREPLACE = ["lock-rename", "errno:22"]  # the lock is made in place, then its record


@pytest.mark.parametrize("faults, warning", [
    # Killed with its lock built beside the lock's name, not yet renamed to it.
    (["lock-built", "kill"], None),
    # Killed with the lock made in place, before its record was begun.
    (WITHOUT_NOREPLACE + ["lock-made", "kill"], "removed stale lock {lock}, which a process that no longer "
                                                "exists made without recording itself"),
    # Killed with the record complete beside its final name.
    (WITHOUT_NOREPLACE + ["lock-recorded", "kill"], "removed stale lock {lock} of process {pid} on {host}, "
                                                    "which no longer exists"),
], ids=["built", "made", "recorded"])
def test_a_locker_killed_while_taking_the_lock(pdf, faults, warning):
    child = run_python(FAULTED_LOCKER, pdf, *faults)
    child.communicate(timeout=30)
    assert child.returncode == -signal.SIGKILL
    # Taken at the first attempt: a waiter with no time to wait takes it.
    out = run_python(TAKER, pdf, 0).communicate(timeout=HANG)[0]
    expected = [] if warning is None else [("zelvo", "WARNING", warning.format(
        lock=str(pdf) + ".lock", pid=child.pid, host=socket.gethostname()))]
    assert out == "took %r\n" % expected
    assert os.listdir(pdf.parent) == [pdf.name]  # the killed locker's folder is gone


@pytest.mark.parametrize("point", ["lock-made", "lock-recorded"])
def test_a_live_locker_half_way_through_making_the_lock_is_never_broken(pdf, point):
    child = run_python(FAULTED_LOCKER, pdf, *WITHOUT_NOREPLACE, point, "stop", stdin=subprocess.PIPE)
    try:
        wait_stopped(child)
        assert run_python(TAKER, pdf, 0.3).communicate(timeout=30)[0] == "refused could not acquire lock []\n"
        child.send_signal(signal.SIGCONT)
        assert child.stdout.readline() == "held\n"
        with open(str(pdf) + ".lock/holder") as f:
            assert f.read() == record_of(child.pid)
    finally:
        child.send_signal(signal.SIGCONT)
        child.communicate("go\n", timeout=30)
    assert child.returncode == 0 and os.listdir(pdf.parent) == [pdf.name]


def test_a_lock_left_without_its_record_by_a_killed_holder_is_taken_over(pdf):
    # A volume without room for the record (a read takes the lock all the
    # same, as the directory alone): never broken while its holder lives, taken
    # over once it was killed, not refused for ever.
    child = run_python(FAULTED_LOCKER, pdf, *WITHOUT_NOREPLACE, "lock-recorded", "errno:28", stdin=subprocess.PIPE)
    try:
        assert child.stdout.readline() == "held\n"
        assert os.listdir(str(pdf) + ".lock") == []
        assert run_python(TAKER, pdf, 0.3).communicate(timeout=30)[0] == "refused could not acquire lock []\n"
    finally:
        child.kill()
        child.communicate(timeout=30)
    out = run_python(TAKER, pdf, 5).communicate(timeout=30)[0]
    assert out == "took %r\n" % [("zelvo", "WARNING", "removed stale lock %s.lock, which a process that no longer "
                                                       "exists made without recording itself" % pdf)]
    assert os.listdir(pdf.parent) == [pdf.name]


@pytest.mark.parametrize("made", ["empty by another program", "by a holder that lives",
                                  "in place by a holder that lives"])
def test_a_lock_whose_record_is_gone_is_never_taken_and_names_its_owner_and_command(pdf, made):
    # A lock folder without any record that is not half-made: another
    # program's empty lock, or one whose record an age-based cleaner removed
    # while its holder still runs (holding the record under no name), also
    # one made in place once its record was whole. No one
    # can tell whether its holder lives: the wait ends naming the lock, its
    # owner and the command; the holder still releases it.
    import pwd
    lock_dir = str(pdf) + ".lock"
    holder = None
    if made == "empty by another program":
        os.mkdir(lock_dir)
    else:
        faults = WITHOUT_NOREPLACE if made.startswith("in place") else []
        holder = run_python(FAULTED_LOCKER, pdf, *faults, stdin=subprocess.PIPE)
        assert holder.stdout.readline() == "held\n"
        os.unlink(os.path.join(lock_dir, "holder"))
    try:
        me = "user " + pwd.getpwuid(os.geteuid()).pw_name
        out = run_python(TAKER, pdf, 0.3).communicate(timeout=30)[0]
        assert out == (
            "refused could not acquire lock: %s (%s) has no holder record (a cleaner of old files may have removed "
            "it, or its maker never wrote it), so whether its holder still runs cannot be told and it is never "
            "taken over; once no process holds it, %s []\n" % (lock_dir, me, removed_by(me)))
        assert os.path.isdir(lock_dir)
    finally:
        if holder is not None:
            holder.communicate("go\n", timeout=30)
    if holder is not None:
        assert holder.returncode == 0 and os.listdir(pdf.parent) == [pdf.name]


def test_a_record_that_could_not_be_put_in_place_stays_flocked_while_the_lock_stands(pdf):
    # The maker stops with its whole record written beside its final name; a
    # waiter opens it then; the rename fails (a folder took the name). The
    # record is removed, but a waiter that opened it must find it held, not
    # free, or it would take a live holder's lock over (two holders at once).
    import fcntl
    child = run_python(FAULTED_LOCKER, pdf, *WITHOUT_NOREPLACE, "lock-recorded", "stop", stdin=subprocess.PIPE)
    lock_dir = str(pdf) + ".lock"
    opened = None
    try:
        wait_stopped(child)
        opened = os.open(os.path.join(lock_dir, "holder.tmp"), os.O_RDONLY)
        assert os.read(opened, 100) == record_of(child.pid).encode()
        os.mkdir(os.path.join(lock_dir, "holder"))
        child.send_signal(signal.SIGCONT)
        assert child.stdout.readline() == "held\n"
        os.rmdir(os.path.join(lock_dir, "holder"))
        with pytest.raises(BlockingIOError):
            fcntl.flock(opened, fcntl.LOCK_SH | fcntl.LOCK_NB)
        assert run_python(TAKER, pdf, 0.3).communicate(timeout=30)[0] == "refused could not acquire lock []\n"
    finally:
        if opened is not None:
            os.close(opened)
        child.send_signal(signal.SIGCONT)
        child.communicate("go\n", timeout=30)
    assert child.returncode == 0 and os.listdir(pdf.parent) == [pdf.name]


@pytest.mark.parametrize("err", [22, 38, 1])  # EINVAL, ENOSYS, EPERM (a system call filter)
def test_locks_without_renames_that_never_replace(pdf, err):
    child = run_python(FAULTED_LOCKER, pdf, "lock-rename", "errno:%d" % err, stdin=subprocess.PIPE)
    try:
        assert child.stdout.readline() == "held\n"
        with open(str(pdf) + ".lock/holder") as f:
            assert f.read() == record_of(child.pid)
        assert run_python(TAKER, pdf, 0.2).communicate(timeout=30)[0] == "refused could not acquire lock []\n"
    finally:
        child.communicate("go\n", timeout=30)
    assert child.returncode == 0 and os.listdir(pdf.parent) == [pdf.name]


def test_a_folder_flocked_by_another_program_never_keeps_lockers_out(pdf):
    # Anyone who may read the folder may flock it, for as long as he likes: a
    # lock made in place is then made all the same (unmarked: valid, never
    # taken over), not refused at the timeout.
    import fcntl
    folder = os.open(str(pdf.parent), os.O_RDONLY | os.O_DIRECTORY)
    child = None
    try:
        fcntl.flock(folder, fcntl.LOCK_EX)
        child = run_python(FAULTED_LOCKER, pdf, *WITHOUT_NOREPLACE, stdin=subprocess.PIPE)
        assert child.stdout.readline() == "held\n"
        with open(str(pdf) + ".lock/holder") as f:
            assert f.read() == record_of(child.pid)
        assert run_python(TAKER, pdf, 0.2).communicate(timeout=30)[0] == "refused could not acquire lock []\n"
    finally:
        if child is not None:
            child.communicate("go\n", timeout=30)
        os.close(folder)
    assert child.returncode == 0 and os.listdir(pdf.parent) == [pdf.name]


def _stopped_or_ended(proc, timeout=HANG):
    """True once the child `proc` has stopped itself at its fault point, False once it ended."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        pid, status = os.waitpid(proc.pid, os.WUNTRACED | os.WNOHANG)
        if pid and os.WIFSTOPPED(status):
            return True
        if pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return False
        time.sleep(0.01)
    raise AssertionError("the child neither stopped nor ended within %d s" % timeout)


def test_a_waiter_never_takes_over_a_lock_made_after_the_one_it_read(pdf):
    # A waiter reads a lock through the folder it opened; the lock's name may
    # lead to another folder by then. Here the waiter is held after opening a
    # lock made in place (while its holder releases it and another makes one
    # in place), then after opening that one under the takeover's flock (while
    # that holder releases it too and a third locker renames its lock into
    # place). What the waiter read is an empty folder both times; the
    # lock standing under the name is the third locker's, alive.
    lockers = [run_python(FAULTED_LOCKER, pdf, *WITHOUT_NOREPLACE, stdin=subprocess.PIPE)]
    taker = None
    try:
        assert lockers[0].stdout.readline() == "held\n"
        taker = run_python("import zelvo\nzelvo.__loader__._file_fault('lock-probe', 'stop')\n" + TAKER, pdf, 0)
        for faults in [WITHOUT_NOREPLACE, []]:
            if not _stopped_or_ended(taker):
                break  # it found the name leading elsewhere and gave up (timeout 0)
            lockers[-1].communicate("go\n", timeout=30)
            lockers.append(run_python(FAULTED_LOCKER, pdf, *faults, stdin=subprocess.PIPE))
            assert lockers[-1].stdout.readline() == "held\n"
            taker.send_signal(signal.SIGCONT)
        assert taker.communicate(timeout=30)[0] == "refused could not acquire lock []\n"
        with open(str(pdf) + ".lock/holder") as f:
            assert f.read() == record_of(lockers[-1].pid)
    finally:
        if taker is not None:
            taker.kill()
            taker.communicate(timeout=30)
        for locker in lockers:
            if locker.returncode is None:
                locker.communicate("go\n", timeout=30)
    assert all(locker.returncode == 0 for locker in lockers) and os.listdir(pdf.parent) == [pdf.name]


def test_a_live_lockers_private_folder_is_left_alone(pdf):
    # The locker's wait began before it stopped: it waits long enough for the
    # lock to be released however slowly this process gets there.
    patient = FAULTED_LOCKER.replace("_lockfile(sys.argv[1])", "_lockfile(sys.argv[1], timeout=60)")
    child = run_python(patient, pdf, "lock-built", "stop", stdin=subprocess.PIPE)
    try:
        wait_stopped(child)
        [built] = [n for n in os.listdir(pdf.parent) if n.startswith(pdf.name + ".lock.new-")]
        lock = LockFile(str(pdf))
        lock.lock()  # the lock itself is free
        assert os.path.isdir(os.path.join(pdf.parent, built))
        child.send_signal(signal.SIGCONT)
        time.sleep(0.2)
        lock.unlock()
        assert child.stdout.readline() == "held\n"  # the live locker took it after all
    finally:
        child.send_signal(signal.SIGCONT)
        child.communicate("go\n", timeout=30)
    assert child.returncode == 0 and os.listdir(pdf.parent) == [pdf.name]


LOOPING_LOCKER = (
    "import sys, zelvo\n"
    "lock = zelvo.__loader__._lockfile(sys.argv[1])\n"
    "print('ready', flush=True)\n"
    "while True:\n"
    "    lock.lock()\n"
    "    lock.unlock()\n"
)


def test_lockers_killed_at_any_moment_never_block_the_file(pdf):
    rng = random.Random(7)
    for _ in range(20):
        child = run_python(LOOPING_LOCKER, pdf)
        assert child.stdout.readline() == "ready\n"
        time.sleep(rng.uniform(0.005, 0.05))
        child.kill()
        child.communicate(timeout=30)
        lock = LockFile(str(pdf), timeout=2)
        lock.lock()
        lock.unlock()
        assert os.listdir(pdf.parent) == [pdf.name]


# ---------------------------------------------------------------------------
# Paths are the host's file-system names

def _creditor():
    from zelvo.sepa import Account
    a = Account(("DE89370400440532013000", "COBADEFFXXX"), "Creditor GmbH", "DE", "Berlin", "10115", "Hauptstr. 1")
    a.set_creditor_id("DE98ZZZ09999999999")
    return a


def _mandate_directory(name):
    from zelvo.sepa import MandateManager
    m = MandateManager(name, _creditor())
    assert m.path == os.path.abspath(name) and m._cfg_file == os.path.join(m.path, ".sepa")
    assert MandateManager(name, _creditor()).path == m.path  # opened again, not made anew


def _saved_mandate(name):
    from zelvo.sepa import Account, MandateManager
    m = MandateManager("m", _creditor())
    ref = m.add_mandate(Account("DE89370400440532013000", "Hans Muster", "DE", "Bonn", "53111", "Weg 2"))
    m.get_pdf(ref, save_as=name)


def _signed_from(name):
    from zelvo.sepa import Account, MandateManager
    m = MandateManager("m", _creditor())
    ref = m.add_mandate(Account("DE89370400440532013000", "Hans Muster", "DE", "Bonn", "53111", "Weg 2"))
    m.get_pdf(ref, save_as=name)
    m.sign_mandate(name, ref)
    assert m.get_mandate(ref).signed


def _key_file(name):
    import zelvo.ebics as ebics
    r = ebics.EbicsKeyRing(name)
    assert r.keyfile == os.path.abspath(name)
    r._keys["@B"] = {}
    r.save()
    assert ebics.EbicsKeyRing(name) is r


def _key_file_moved(name):
    import zelvo.ebics as ebics
    r = ebics.EbicsKeyRing({})
    r.save(name)
    assert r.keyfile == os.path.abspath(name)


def _lock(name):
    open(name, "wb").close()
    lock = LockFile(name)
    with lock:
        assert lock.lock_dir == os.path.abspath(name) + ".lock"
        assert os.path.isdir(os.fsencode(name) + b".lock")


@pytest.mark.parametrize("use, made", [
    (_mandate_directory, b"d\xff"),
    (_saved_mandate, b"d\xff"),
    (_signed_from, b"d\xff"),
    (_key_file, b"d\xff"),
    (_key_file_moved, b"d\xff"),
    (_lock, b"d\xff"),
])
def test_paths_are_the_hosts_file_system_names(tmp_path, monkeypatch, use, made):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", None)
    name = os.fsdecode(made)  # a byte outside UTF-8, as the host lists it
    use(name)
    assert made in os.listdir(b".")
    assert not any(b"\xed\xb3\xbf" in n for n in os.listdir(b"."))  # never its UTF-8 surrogate form


# A holder that puts something into its lock directory, then releases the
# lock: what the release then says (or "released"), whether the lock can be
# taken again at once ("relocked"), and the WARNINGs logged, in a child, so
# that a release that blocks holds up nothing but the child. `outside`
# (argv[4]) is a folder beside, with the file keep.txt, that links lead to.
RELEASER = (
    "import errno, logging, os, sys, zelvo\n"
    "records = []\n"
    "class H(logging.Handler):\n"
    "    def emit(self, r): records.append((r.levelname, r.getMessage()))\n"
    "logging.getLogger('zelvo').addHandler(H())\n"
    "lock = zelvo.__loader__._lockfile(sys.argv[1])\n"
    "lock.lock()\n"
    "name = os.path.join(lock.lock_dir, sys.argv[2])\n"
    "outside = sys.argv[4]\n"
    "kind = sys.argv[3]\n"
    "if os.path.lexists(name):\n"
    "    os.unlink(name)\n"
    "def tree(top, depth, width):\n"
    "    os.mkdir(top)\n"
    "    for i in range(width):\n"
    "        open(os.path.join(top, 'f%d' % i), 'w').close()\n"
    "    if depth > 1:\n"
    "        tree(os.path.join(top, 'sub'), depth - 1, width)\n"
    "if kind == 'file':\n"
    "    open(name, 'w').write('x')\n"
    "elif kind == 'fifo':\n"
    "    os.mkfifo(name)\n"
    "elif kind == 'device':\n"
    "    os.mknod(name, 0o20600, os.makedev(1, 3))  # /dev/null's\n"
    "elif kind == 'folder':\n"
    "    os.mkdir(name)\n"
    "elif kind == 'zero link':\n"
    "    os.symlink('/dev/zero', name)\n"
    "elif kind == 'file link':\n"
    "    os.symlink(os.path.join(outside, 'keep.txt'), name)\n"
    "elif kind == 'folder link':\n"
    "    os.symlink(outside, name)\n"
    "elif kind == 'full folder':\n"
    "    tree(name, 1, 3)\n"
    "    os.mkfifo(os.path.join(name, 'fifo'))\n"
    "    os.symlink(outside, os.path.join(name, 'link'))\n"
    "elif kind == 'nested folder':\n"
    "    tree(name, 3, 2)\n"
    "elif kind == 'deep folder':\n"
    "    tree(name, 40, 0)\n"
    "elif kind == 'wide folder':\n"
    "    tree(name, 1, 5000)\n"
    "else:\n"
    "    os.symlink('/dev/null', name)\n"
    "try:\n"
    "    lock.unlock()\n"
    "    print('released')\n"
    "except OSError as e:\n"
    "    print(errno.errorcode[e.errno], e.filename == lock.lock_dir)\n"
    "again = zelvo.__loader__._lockfile(sys.argv[1], timeout=0.2)\n"
    "try:\n"
    "    again.lock()\n"
    "    again.unlock()\n"
    "    print('relocked')\n"
    "except RuntimeError as e:\n"
    "    print(e)\n"
    "print(records)\n"
)

LEFTOVER = "leftover"  # released; what is beyond a bounded removal stays beside under a leftover's name


@pytest.mark.parametrize("name, kind, said, left", [
    # Something else in the lock directory: the lock goes back with its record,
    # so that it can be taken over once its holder ends.
    ("stranger", "file", "ENOTEMPTY True", ["holder", "stranger"]),
    # Under the name of the record being written: removed with the lock,
    # whatever it is, never followed.
    ("holder.tmp", "file", "released", None),
    ("holder.tmp", "fifo", "released", None),
    ("holder.tmp", "link", "released", None),
    pytest.param("holder.tmp", "device", "released", None,
                 marks=pytest.mark.skipif(os.geteuid() != 0, reason="a device needs root")),
    ("holder.tmp", "zero link", "released", None),
    ("holder.tmp", "file link", "released", None),
    ("holder.tmp", "folder link", "released", None),
    ("holder.tmp", "folder", "released", None),
    ("holder.tmp", "full folder", "released", None),
    ("holder.tmp", "nested folder", "released", None),
    # Beyond what a bounded removal takes: released all the same.
    ("holder.tmp", "deep folder", "released", LEFTOVER),
    ("holder.tmp", "wide folder", "released", LEFTOVER),
    # Under the record's own name: removed with the lock.
    ("holder", "fifo", "released", None),
    ("holder", "link", "released", None),
    ("holder", "zero link", "released", None),
    pytest.param("holder", "device", "released", None,
                 marks=pytest.mark.skipif(os.geteuid() != 0, reason="a device needs root")),
    ("holder", "folder", "released", None),
    ("holder", "folder link", "released", None),
    ("holder", "nested folder", "released", None),
])
def test_a_lock_that_cannot_be_removed_goes_back_with_its_record(pdf, tmp_path, name, kind, said, left):
    """Unlocking never waits on what is in the lock directory (a FIFO nobody
    reads, a link) and never follows a link: what lies at the record's names
    goes with the lock, which the next lock() takes at once."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("keep")
    releaser = run_python(RELEASER, pdf, name, kind, outside)
    try:
        out = releaser.communicate(timeout=60)[0]
    finally:
        releaser.kill()
        releaser.communicate()
    lines = out.split("\n")
    assert lines[0] == said
    # Nothing outside was touched through a link.
    assert os.listdir(outside) == ["keep.txt"] and (outside / "keep.txt").read_text() == "keep"
    lock_dir = str(pdf) + ".lock"
    if left is None or left == LEFTOVER:
        assert lines[1] == "relocked"
        assert not os.path.lexists(lock_dir)
        beside = sorted(set(os.listdir(pdf.parent)) - {pdf.name, "outside"})
        if left is None:
            assert beside == [] and lines[2] == "[]"
            return
        leftover, = beside
        assert leftover.startswith(pdf.name + ".lock.new-")
        assert os.listdir(pdf.parent / leftover) == ["holder.tmp"]
        assert lines[2] == str([("WARNING", "released lock %s, but what was put at its holder record's names "
                                            "could not be removed (Directory not empty): it stays in %s"
                                 % (lock_dir, pdf.parent / leftover))])
        return
    assert lines[1].startswith("could not acquire lock")
    assert sorted(os.listdir(lock_dir)) == left
    with open(os.path.join(lock_dir, "holder")) as f:
        assert f.read().split("\n")[0] == str(releaser.pid)


# ---------------------------------------------------------------------------
# Holders that the process id cannot tell apart

def removed_by(owner):
    """What a message says of who removes a lock folder of `owner` (a user as
    the library names one), and how: in words, with no command."""
    return ("its owner (%s) removes that directory with what it holds, or root once it has checked that it is still "
            "a directory of that user's, not a link (that user may swap it or anything in it for a link, so no "
            "command is given)" % owner)


def removed_unheld(owner, record):
    """The same for a lock that a waiter may hold where it stands, keeping its
    record (the path `record`) flocked."""
    st = os.stat(record)
    return ("while a process holds it, /proc/locks lists a FLOCK on %02x:%02x:%d (its holder record), "
            "and removing it then would let the next locker in beside that holder: once the programs that use "
            "the file are stopped and none is listed there, %s"
            % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino, removed_by(owner)))


def plant_lock(pdf, record):
    lock_dir = str(pdf) + ".lock"
    os.mkdir(lock_dir)
    with open(os.path.join(lock_dir, "holder"), "w") as f:
        f.write(record)
    return lock_dir


@pytest.mark.parametrize("pid", [1, pytest.param(os.getpid(), id="this-process")])  # a killed container's process 1, a reused id
def test_a_record_no_one_holds_is_stale_whatever_process_has_its_id(pdf, pid):
    lock_dir = plant_lock(pdf, record_of(pid))
    out = run_python(TAKER, pdf, 2).communicate(timeout=30)[0]
    assert out.startswith("took [('zelvo', 'WARNING', 'removed stale lock %s of process %d on " %
                          (lock_dir, pid))
    assert os.listdir(pdf.parent) == [pdf.name]


def test_a_holder_record_that_is_a_fifo_never_blocks_the_waiter(pdf):
    lock_dir = str(pdf) + ".lock"
    os.mkdir(lock_dir)
    os.mkfifo(os.path.join(lock_dir, "holder"))
    taker = run_python(TAKER, pdf, 0.3)
    try:
        start = time.monotonic()
        me = "user " + __import__("pwd").getpwuid(os.geteuid()).pw_name
        assert taker.communicate(timeout=HANG)[0] == (
            "refused could not acquire lock: %s (%s) has no holder record: its holder is not a regular file "
            "(another program's, or put there by hand), so whether its holder still runs cannot be told and it is "
            "never taken over; once no process holds it, %s []\n" % (lock_dir, me, removed_by(me)))
        # Its answer came: the waiter never blocked on the FIFO (which would
        # hold it for ever), and only a hang takes this long.
        assert time.monotonic() - start < HANG
    finally:
        taker.kill()
        taker.communicate()
    assert os.listdir(lock_dir) == ["holder"]


def test_a_lock_that_is_a_link_is_never_followed(pdf, tmp_path):
    # Planted by someone who can write into the folder: a link to a folder with a stale
    # record. The waiter neither reads nor removes anything through it.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "holder").write_text(record_of(2 ** 22 + 1))
    os.symlink(elsewhere, str(pdf) + ".lock")
    lock_dir = str(pdf) + ".lock"
    me = "user " + __import__("pwd").getpwuid(os.geteuid()).pw_name
    assert run_python(TAKER, pdf, 0.3).communicate(timeout=30)[0] == (
        "refused could not acquire lock: %s (%s) is a link, not a lock directory (another program's lock, or put "
        "there by hand), so whether its holder still runs cannot be told and it is never taken over; once no "
        "process holds it, its owner (%s) or root removes it: rm '%s' []\n" % (lock_dir, me, me, lock_dir))
    assert os.listdir(elsewhere) == ["holder"]
    assert os.readlink(str(pdf) + ".lock") == str(elsewhere)
    # A file under the lock's name is named so too, and stays.
    os.unlink(lock_dir)
    _write(lock_dir, record_of(2 ** 22 + 1))
    assert run_python(TAKER, pdf, 0.3).communicate(timeout=30)[0] == (
        "refused could not acquire lock: %s (%s) is a file, not a lock directory (another program's lock, or put "
        "there by hand), so whether its holder still runs cannot be told and it is never taken over; once no "
        "process holds it, its owner (%s) or root removes it: rm '%s' []\n" % (lock_dir, me, me, lock_dir))
    assert os.path.isfile(lock_dir)


def test_a_killed_container_holder_is_taken_over_and_a_live_one_never(pdf):
    holder = subprocess.Popen(
        in_pid_namespace(sys.executable, "-c", HOLDER, str(pdf)), stdout=subprocess.PIPE, text=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    lock_dir = str(pdf) + ".lock"
    try:
        assert holder.stdout.readline() == "held\n"
        with open(os.path.join(lock_dir, "holder")) as f:
            assert f.read() == record_of(1)
        # Alive: never broken.
        assert run_python(TAKER, pdf, 0.3).communicate(timeout=30)[0] == "refused could not acquire lock []\n"
    finally:
        holder.kill()  # and with it process 1 of its namespace
        holder.communicate(timeout=30)
    deadline = time.monotonic() + HANG  # the end of a killed namespace's process 1 takes its moment
    out = ""
    while time.monotonic() < deadline and not out.startswith("took"):
        out = run_python(TAKER, pdf, 1).communicate(timeout=30)[0]
    assert out.startswith("took [('zelvo', 'WARNING', 'removed stale lock %s of process 1 on " % lock_dir)
    assert os.listdir(pdf.parent) == [pdf.name]


def in_uts_namespace(host, *cmd):
    """The command line that runs `cmd` under the host name `host` of a new UTS namespace (a
    container's own host name); skips the test where that needs root or unshare is missing."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("a UTS namespace needs root and unshare")
    if subprocess.run(["unshare", "--uts", "true"], capture_output=True).returncode != 0:
        pytest.skip("unshare --uts refused here")
    return ["unshare", "--uts", "sh", "-c", 'hostname "$0" && exec "$@"', host, *cmd]


def test_a_holder_killed_in_a_container_with_its_own_host_name_is_taken_over(pdf):
    holder = subprocess.Popen(
        in_uts_namespace("zelvo-container", sys.executable, "-c", HOLDER, str(pdf)), stdout=subprocess.PIPE,
        text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    lock_dir = str(pdf) + ".lock"
    try:
        assert holder.stdout.readline() == "held\n"
        with open(os.path.join(lock_dir, "holder")) as f:
            assert f.read() == "%d\nzelvo-container\nflock\n" % holder.pid
        # Alive: never broken.
        assert run_python(TAKER, pdf, 0.3).communicate(timeout=30)[0] == "refused could not acquire lock []\n"
    finally:
        holder.send_signal(signal.SIGKILL)
        holder.communicate(timeout=30)
    assert holder.returncode == -signal.SIGKILL
    out = run_python(TAKER, pdf, 5).communicate(timeout=30)[0]
    assert out == ("took [('zelvo', 'WARNING', 'removed stale lock %s of process %d on zelvo-container, which no "
                   "longer exists')]\n" % (lock_dir, holder.pid))
    assert os.listdir(pdf.parent) == [pdf.name]


FAULTED_TAKER = "import sys, zelvo\nzelvo.__loader__._file_fault(*sys.argv[3:5])\n" + TAKER

ELSEWHERE = ("refused could not acquire lock: {lock} is held by process 4321 on host zelvo-elsewhere, which this "
             "host cannot check (the lock lies on a network file system, or another program made it); once that "
             "process no longer runs, remove that directory []\n")


@pytest.mark.parametrize("record, network, expected", [
    # This library's record, no longer flocked, on a local file system: its holder has ended.
    ("4321\nzelvo-elsewhere\nflock\n", False,
     "took [('zelvo', 'WARNING', 'removed stale lock {lock} of process 4321 on zelvo-elsewhere, which no longer "
     "exists')]\n"),
    # On a network file system another host's flock may not reach this one: the host rule.
    ("4321\nzelvo-elsewhere\nflock\n", True, ELSEWHERE),
    # Another program's record flocks nothing: its process on another host cannot be checked.
    ("4321\nzelvo-elsewhere\n", False, ELSEWHERE),
], ids=["local", "network", "unmarked"])
def test_a_record_of_another_host(pdf, record, network, expected):
    lock_dir = plant_lock(pdf, record)
    fault = ["lock-network-fs", "errno:1" if network else ""]
    out = run_python(FAULTED_TAKER, pdf, 0.3, *fault).communicate(timeout=30)[0]
    assert out == expected.format(lock=lock_dir)
    assert os.path.exists(lock_dir) == expected.startswith("refused")


# ---------------------------------------------------------------------------
# Locks of other programs, takeovers that need no flock of the folder, and
# releases of nothing but one's own lock

def ended_pid():
    """A process id that existed and has ended."""
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def test_another_programs_record_keeps_the_process_id_rule(pdf):
    # A program that writes the plain record "pid\nhost\n" and flocks nothing:
    # while its process lives, its lock stands; once it has ended, it is stale.
    other = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        lock_dir = plant_lock(pdf, "%d\n%s\n" % (other.pid, socket.gethostname()))
        assert run_python(TAKER, pdf, 0.3).communicate(timeout=30)[0] == "refused could not acquire lock []\n"
        assert os.listdir(lock_dir) == ["holder"]
    finally:
        other.kill()
        other.wait()
    out = run_python(TAKER, pdf, 2).communicate(timeout=30)[0]
    assert out.startswith("took [('zelvo', 'WARNING', 'removed stale lock %s of process %d on " %
                          (lock_dir, other.pid))
    assert os.listdir(pdf.parent) == [pdf.name]


@pytest.mark.parametrize("planted, expected", [
    # A whole record of a killed holder: taken over without the folder's flock.
    ("record", "took [('zelvo', 'WARNING', 'removed stale lock {lock} of process {pid} on {host}, which no "
               "longer exists')]\n"),
    # Made in place, killed before its record: only the folder's flock rules
    # out a maker half-way, so the waiter says why it cannot take it over.
    ("half-made", "refused could not acquire lock: {lock} has no holder record, and another process holds a "
                  "flock on its folder, so a process still making it cannot be ruled out; remove that "
                  "directory once no process is making it []\n"),
])
def test_a_killed_holders_lock_in_a_folder_another_process_flocks(pdf, planted, expected):
    import fcntl
    pid = ended_pid()
    if planted == "record":
        lock_dir = plant_lock(pdf, record_of(pid))
    else:
        lock_dir = str(pdf) + ".lock"
        os.mkdir(lock_dir)
        os.chmod(lock_dir, 0o1755)  # the mark of a lock made in place
    folder = os.open(str(pdf.parent), os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(folder, fcntl.LOCK_EX)
        out = run_python(TAKER, pdf, 0.5 if planted == "half-made" else 5).communicate(timeout=30)[0]
    finally:
        os.close(folder)
    assert out == expected.format(lock=lock_dir, pid=pid, host=socket.gethostname())
    assert os.listdir(pdf.parent) == ([pdf.name] if planted == "record" else sorted([pdf.name, pdf.name + ".lock"]))


FORKING_LOCKER = (
    "import os, sys, zelvo\n"
    "lock = zelvo.__loader__._lockfile(sys.argv[1])\n"
    "lock.lock()\n"
    "with lock:\n"
    "    pid = os.fork()\n"
    "    if pid == 0:\n"  # a worker, forked without exec while the lock is held
    "        if sys.argv[2] == 'unlocks':\n"
    "            lock.unlock()\n"
    "            lock.unlock()\n"
    "            os._exit(0)\n"
    "        sys.exit(0)\n"  # through the block's exit, then the object's end
    "    assert os.waitpid(pid, 0)[1] == 0\n"
    "    print(os.path.isdir(lock.lock_dir), flush=True)\n"
    "lock.unlock()\n"
    "print(os.path.isdir(lock.lock_dir), flush=True)\n"
)


@pytest.mark.parametrize("worker", ["ends", "unlocks"])
def test_a_worker_forked_inside_the_block_never_releases_its_parents_lock(pdf, worker):
    out = run_python(FORKING_LOCKER, pdf, worker).communicate(timeout=30)[0]
    assert out == "True\nFalse\n"
    assert os.listdir(pdf.parent) == [pdf.name]


def test_a_holder_releases_only_the_lock_it_made(pdf):
    first = LockFile(str(pdf))
    first.lock()
    import shutil
    shutil.rmtree(first.lock_dir)  # removed by hand, and taken anew by another
    second = LockFile(str(pdf))
    second.lock()
    first.unlock()
    with open(os.path.join(second.lock_dir, "holder")) as f:
        assert f.read() == record_of(os.getpid())
    second.unlock()
    assert os.listdir(pdf.parent) == [pdf.name]


def test_a_lock_made_in_place_is_changed_only_through_its_folder(pdf):
    # The maker stops right after its mkdir; meanwhile its folder is moved
    # aside and another put under the lock's name. Its record then fails, so
    # its own folder stays marked as made in place (its holder keeps the
    # folder's flock, see below); what the name leads to by then is left as it
    # is, and it releases nothing but its own.
    child = run_python(FAULTED_LOCKER, pdf, *WITHOUT_NOREPLACE, "lock-made", "stop", "lock-recorded", "errno:5",
                       stdin=subprocess.PIPE)
    lock_dir = str(pdf) + ".lock"
    aside = str(pdf.parent / "aside")
    try:
        wait_stopped(child)
        os.rename(lock_dir, aside)
        os.mkdir(lock_dir)
        os.chmod(lock_dir, 0o1777)
        child.send_signal(signal.SIGCONT)
        assert child.stdout.readline() == "held\n"
        assert os.stat(lock_dir).st_mode & 0o7777 == 0o1777 and os.listdir(lock_dir) == []
        assert os.stat(aside).st_mode & 0o1000 and os.listdir(aside) == []
    finally:
        child.send_signal(signal.SIGCONT)
        child.communicate("go\n", timeout=30)
    assert child.returncode == 0 and os.path.isdir(lock_dir)
    os.rmdir(lock_dir)
    os.rmdir(aside)


@pytest.fixture
def shared_sticky(tmp_path):
    """A folder that anyone may write, with the sticky bit, as /tmp."""
    d = tmp_path / "shared"
    d.mkdir()
    d.chmod(0o1777)
    return d


def _link_of_another_user(pdf, shared, kind):
    if os.geteuid() != 0:
        pytest.skip("a link of another user needs root")
    if kind == "link":
        name = shared / "m.pdf"
        os.symlink(str(pdf), str(name))
        os.lchown(str(name), 65534, 65534)
        return name
    os.symlink(str(pdf.parent), str(shared / "folder"))
    os.lchown(str(shared / "folder"), 65534, 65534)
    return shared / "folder" / pdf.name


@pytest.mark.parametrize("kind", ["link", "linked folder"])
def test_another_users_link_in_a_shared_sticky_folder_leads_no_lock_or_save_elsewhere(pdf, shared_sticky, kind):
    name = _link_of_another_user(pdf, shared_sticky, kind)
    with pytest.raises(PermissionError) as info:
        LockFile(str(name))
    assert info.value.errno == errno.EACCES and info.value.filename == str(name)
    import zelvo.sepa  # noqa: F401
    sepa = zelvo.__loader__._internals("zelvo.sepa")
    with pytest.raises(PermissionError):
        sepa.set_sepa_info(str(name), {"mref": "M1"})
    assert sorted(os.listdir(pdf.parent)) == sorted([pdf.name, "shared"])


def _held_under_open_umask(pdf):
    # The lock of `pdf`, taken under a umask that lets everyone write what
    # it makes.
    old = os.umask(0)
    try:
        holder = LockFile(str(pdf))
        holder.lock()
    finally:
        os.umask(old)
    return holder


@pytest.mark.parametrize("host", ["elsewhere", socket.gethostname()])
def test_a_record_another_user_put_in_a_live_lock_never_frees_it(pdf, host):
    # A holder whose umask lets others write its lock folder: another user
    # replaces its record with one of her own that no one flocks. The lock
    # is still alive, and no waiter takes it over.
    if os.geteuid() != 0:
        pytest.skip("a record of another user needs root")
    holder = _held_under_open_umask(pdf)
    record = os.path.join(holder.lock_dir, "holder")
    os.unlink(record)
    with open(record, "w") as f:
        f.write("%d\n%s\nflock\n" % (2 ** 22 + 1, host))
    os.chown(record, 65534, 65534)
    me = "user " + __import__("pwd").getpwuid(os.geteuid()).pw_name
    try:
        # The wait's end says why, whose and the command.
        assert run_python(TAKER, pdf, 0.3).communicate(timeout=30)[0] == (
            "refused could not acquire lock: %s (%s) has a holder record of user %s, not of the directory's owner "
            "(put there by another user, or copied in), so whether its holder still runs cannot be told and it is "
            "never taken over; once no process holds it, %s []\n"
            % (holder.lock_dir, me, __import__("pwd").getpwuid(65534).pw_name, removed_by(me)))
        assert os.path.isdir(holder.lock_dir)
    finally:
        holder.unlock()
    assert os.listdir(pdf.parent) == [pdf.name]


@pytest.mark.parametrize("links, mode", [(2, 0o644), (1, 0o664)])
def test_a_record_of_the_folders_owner_that_its_lock_never_wrote_never_frees_a_live_lock(pdf, tmp_path, links, mode):
    # Someone who may write the lock folder (made so by a umask that lets
    # everyone) puts another file of the holder's at its record's name: a
    # hard link of one (it keeps its other name), or one that others may
    # write. The record is the folder owner's, but the lock's own code never
    # writes such a record: the lock stays alive, and no waiter takes it over.
    holder = _held_under_open_umask(pdf)
    # Lock folders are made so that no one but their owner may write them.
    assert stat.S_IMODE(os.stat(holder.lock_dir).st_mode) & 0o022 == 0
    forged = tmp_path / "notes"
    forged.write_text("%d\n%s\nflock\n" % (2 ** 22 + 1, socket.gethostname()))
    forged.chmod(mode)
    record = os.path.join(holder.lock_dir, "holder")
    os.unlink(record)
    if links == 2:
        os.link(forged, record)
    else:
        os.rename(forged, record)
    try:
        out = run_python(TAKER, pdf, 0.3).communicate(timeout=30)[0]
        if links == 2:  # the wait's end tells of the second link (mostly a hard-link snapshot's)
            assert out.startswith("refused could not acquire lock: %s has a holder record with a second (hard) "
                                  "link" % holder.lock_dir), out
        else:  # the wait's end says why, whose and the command
            me = "user " + __import__("pwd").getpwuid(os.geteuid()).pw_name
            assert out == (
                "refused could not acquire lock: %s (%s) has a holder record that users other than its owner may "
                "write (another program's, or changed by hand), so whether its holder still runs cannot be told "
                "and it is never taken over; once no process holds it, %s []\n" % (holder.lock_dir, me, removed_by(me)))
        assert os.path.isdir(holder.lock_dir)
    finally:
        holder.unlock()


DAEMON_WAITER = (
    "import sys, threading, time, zelvo\n"
    "lock = zelvo.__loader__._lockfile(sys.argv[1], timeout=30)\n"
    "threading.Thread(target=lock.lock, daemon=True).start()\n"
    "time.sleep(0.3)\n"
    "print('main thread ends', flush=True)\n"
)


def test_a_daemon_thread_waiting_for_the_lock_ends_quietly_with_the_program(pdf):
    # The host ends such a thread when it takes the interpreter lock again
    # (to run the signal handlers between attempts): the program ends
    # normally, with no abort on the thread's way out.
    holder = LockFile(str(pdf))
    holder.lock()
    try:
        child = run_python(DAEMON_WAITER, pdf, stderr=subprocess.PIPE)
        out, err = child.communicate(timeout=60)
    finally:
        holder.unlock()
    assert (child.returncode, out) == (0, "main thread ends\n")
    assert "terminate" not in err and "Abort" not in err


def test_a_leftover_folder_swapped_for_a_link_leads_no_removal_elsewhere(pdf, tmp_path_factory):
    # A locker removes what killed lockers left beside the lock; a folder
    # swapped for a link after it was found a folder is never followed.
    elsewhere = tmp_path_factory.mktemp("elsewhere")
    for name in ("holder", "holder.tmp"):
        (elsewhere / name).write_text("not a lock's\n")
    leftover = str(pdf) + ".lock.new-00112233445566778899aabb"
    os.mkdir(leftover)
    open(leftover + "/holder", "w").close()
    child = run_python(FAULTED_LOCKER, pdf, "leftover-folder", "stop", stdin=subprocess.PIPE)
    try:
        wait_stopped(child)
        os.unlink(leftover + "/holder")
        os.rmdir(leftover)
        os.symlink(str(elsewhere), leftover)
        child.send_signal(signal.SIGCONT)
        assert child.stdout.readline() == "held\n"
    finally:
        child.send_signal(signal.SIGCONT)
        child.communicate("go\n", timeout=30)
    assert child.returncode == 0
    assert sorted(os.listdir(elsewhere)) == ["holder", "holder.tmp"]
    assert os.path.islink(leftover)


@pytest.mark.parametrize("mode", ["r+b", "rb", "a"])
def test_entering_opens_the_file_found_when_the_lock_was_made(pdf, tmp_path_factory, mode):
    # The name is never resolved again: a link put in its place since is
    # refused, not followed to the file it names.
    other = tmp_path_factory.mktemp("other") / "secret"
    other.write_bytes(b"SECRET")
    lock = LockFile(str(pdf), mode)
    os.unlink(pdf)
    os.symlink(other, pdf)
    with pytest.raises(OSError) as caught:
        with lock as f:
            f.write(b"OWNED!")
    assert (caught.value.errno, caught.value.filename) == (errno.ELOOP, str(pdf))
    assert other.read_bytes() == b"SECRET"
    assert not os.path.exists(lock.lock_dir)
    # The file found then, by its name in the folder found then.
    os.unlink(pdf)
    pdf.write_bytes(b"%PDF-1.4\n")
    with lock as f:
        assert f.name == str(pdf)


FORK_WHILE_LOCKING = (
    "import os, sys, threading, time, zelvo\n"
    "zelvo.__loader__._file_fault('held-opened', 'sleep:2')\n"
    "lock = zelvo.__loader__._lockfile(sys.argv[1])\n"
    "taker = threading.Thread(target=lock.lock)\n"
    "taker.start()\n"
    "time.sleep(0.5)\n"  # the taker has just opened the lock's record
    "pid = os.fork()\n"
    "if pid == 0:\n"
    "    fds = os.listdir('/proc/self/fd')\n"
    "    names = [os.readlink('/proc/self/fd/' + fd) for fd in fds if os.path.exists('/proc/self/fd/' + fd)]\n"
    "    os._exit(sum('.lock' in name for name in names))\n"
    "taker.join()\n"
    "lock.unlock()\n"
    "print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))\n"
)


def test_a_child_forked_while_another_thread_opens_the_lock_gets_none_of_it(pdf):
    # A worker forked by one thread while another takes the lock never shares
    # the lock's record (and its flock) or folder, whatever the moment.
    out = run_python(FORK_WHILE_LOCKING, pdf).communicate(timeout=60)[0]
    assert out == "0\n"


def _write(path, text, mode=0o644):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
    os.write(fd, text.encode())
    os.fchmod(fd, mode)
    os.close(fd)


@pytest.mark.parametrize("contents, said", [
    (lambda lock: _write(lock + "/holder.tmp", ""),
     "has no holder record, only holder.tmp, one never put in place (its maker may have been killed while "
     "writing it)"),
    (lambda lock: _write(lock + "/holder.tmp", "12"),
     "has no holder record, only holder.tmp, one never put in place (its maker may have been killed while "
     "writing it)"),
    (lambda lock: os.mkfifo(lock + "/holder.tmp"),
     "has no holder record, only holder.tmp, one never put in place (its maker may have been killed while "
     "writing it)"),
    (lambda lock: os.mkdir(lock + "/holder"),
     "has no holder record: its holder is a folder (another program's, or put there by hand)"),
    (lambda lock: os.symlink("/etc/hostname", lock + "/holder"),
     "has no holder record: its holder is a link (another program's, or put there by hand)"),
    (lambda lock: os.mkfifo(lock + "/holder"),
     "has no holder record: its holder is not a regular file (another program's, or put there by hand)"),
    (lambda lock: os.symlink("/dev/zero", lock + "/holder"),
     "has no holder record: its holder is a link (another program's, or put there by hand)"),
    pytest.param(lambda lock: os.mknod(lock + "/holder", 0o20600, os.makedev(1, 5)),  # /dev/zero's
                 "has no holder record: its holder is not a regular file (another program's, or put there by hand)",
                 marks=pytest.mark.skipif(os.geteuid() != 0, reason="a device needs root")),
    (lambda lock: os.symlink("/dev/zero", lock + "/holder.tmp"),
     "has no holder record, only holder.tmp, one never put in place (its maker may have been killed while "
     "writing it)"),
    (lambda lock: os.mkdir(lock + "/holder.tmp"),
     "has no holder record, only holder.tmp, one never put in place (its maker may have been killed while "
     "writing it)"),
    # A regular record that cannot be judged: another program's form, a
    # torn one, one of another user, one that others may write.
    (lambda lock: _write(lock + "/holder", "hello\n"),
     "has a holder record in no form this library writes (another program's, or damaged)"),
    (lambda lock: _write(lock + "/holder", record_of(2 ** 22 + 1)[:-3]),
     "has a holder record in no form this library writes (another program's, or damaged)"),
    pytest.param(lambda lock: (_write(lock + "/holder", record_of(2 ** 22 + 1)),
                               os.chown(lock + "/holder", 65534, 65534)),
                 "has a holder record of %s, not of the directory's owner (put there by another user, or copied in)"
                 % ("user " + __import__("pwd").getpwuid(65534).pw_name if os.geteuid() == 0 else ""),
                 marks=pytest.mark.skipif(os.geteuid() != 0, reason="another user's file needs root")),
    (lambda lock: _write(lock + "/holder", record_of(2 ** 22 + 1), 0o664),
     "has a holder record that users other than its owner may write (another program's, or changed by hand)"),
])
def test_a_lock_with_something_else_in_its_records_place_names_it_its_owner_and_command(pdf, contents, said):
    # A lock folder, not made in place, without its record: one its maker
    # was killed while writing (never marked: the folder could not be
    # flocked), or something else under the record's name. The lock is never taken over; the
    # wait's end names the lock, what it holds, its owner and the command.
    import pwd
    lock_dir = str(pdf) + ".lock"
    os.mkdir(lock_dir)
    contents(lock_dir)
    before = sorted(os.listdir(lock_dir))
    me = "user " + pwd.getpwuid(os.geteuid()).pw_name
    out = run_python(TAKER, pdf, 0.3).communicate(timeout=30)[0]
    assert out == (
        "refused could not acquire lock: %s (%s) %s, so whether its holder still runs cannot be told and it is "
        "never taken over; once no process holds it, %s []\n" % (lock_dir, me, said, removed_by(me)))
    assert sorted(os.listdir(lock_dir)) == before



# ---------------------------------------------------------------------------
# Another user's: a record a waiter may not read, a tree it may not remove

@pytest.fixture
def shared_folder():
    """A folder every user may write, with the sticky bit (as /tmp), holding
    the file m.pdf of user 65534."""
    if os.geteuid() != 0:
        pytest.skip("other users need root")
    import tempfile
    folder = tempfile.mkdtemp(prefix="zelvo-shared-")
    os.chmod(folder, 0o1777)
    pdf = os.path.join(folder, "m.pdf")
    with open(pdf, "wb") as f:
        f.write(b"%PDF-1.4\n")
    os.chown(pdf, 65534, 65534)
    yield folder, pdf
    shutil.rmtree(folder)


def refusal(pdf):
    """What a lock() of `pdf` that cannot take the lock says."""
    def take():
        lock = zelvo.__loader__._lockfile(pdf, timeout=0.2)
        try:
            lock.lock()
        except RuntimeError as e:
            return str(e)
        lock.unlock()
        return "took"
    return take


def test_a_record_this_user_cannot_read_names_its_owner_and_the_command(shared_folder):
    """Root's lock whose record other users may not read (made under umask
    077, or changed by hand): whether its holder runs cannot be told, so it
    is never taken over, and the wait's end says why, whose and the command
    (under the record's flock: a member may hold it where it stands)."""
    from file_faults import as_user
    folder, pdf = shared_folder
    lock_dir = pdf + ".lock"
    os.mkdir(lock_dir, 0o755)
    _write(lock_dir + "/holder", record_of(2 ** 22 + 1), 0o600)

    assert as_user(refusal(pdf), 65534) == (
        "could not acquire lock: %s (user root) has a holder record that this user cannot read (Permission "
        "denied), so whether its holder still runs cannot be told and it is never taken over; %s"
        % (lock_dir, removed_unheld("user root", lock_dir + "/holder")))
    assert os.listdir(lock_dir) == ["holder"]


def test_another_users_tree_at_the_records_name_never_keeps_the_lock(shared_folder):
    """Root puts a folder with contents of its own at holder.tmp of a
    user's lock, which that user may not empty: the user's release frees the
    lock all the same (what it cannot remove stays beside under a leftover's
    name, with a WARNING), and the next lock() takes it at once."""
    from file_faults import as_user
    folder, pdf = shared_folder
    lock_dir = pdf + ".lock"
    held, planted = os.path.join(folder, "held"), os.path.join(folder, "planted")

    def hold_and_release():
        import logging
        records = []

        class H(logging.Handler):
            def emit(self, r):
                records.append(r.getMessage())
        logging.getLogger("zelvo").addHandler(H())
        lock = zelvo.__loader__._lockfile(pdf)
        lock.lock()
        open(held, "w").close()
        deadline = time.monotonic() + HANG  # a hang guard only
        while not os.path.exists(planted) and time.monotonic() < deadline:
            time.sleep(0.01)
        lock.unlock()
        again = zelvo.__loader__._lockfile(pdf, timeout=0.2)
        again.lock()
        again.unlock()
        return "relocked %s" % records

    out = []
    worker = threading.Thread(target=lambda: out.append(as_user(hold_and_release, 65534)))
    worker.start()
    try:
        deadline = time.monotonic() + HANG  # a hang guard only
        while not os.path.exists(held) and time.monotonic() < deadline:
            time.sleep(0.01)
        tmp = os.path.join(lock_dir, "holder.tmp")
        os.makedirs(os.path.join(tmp, "root's"), 0o755)
        open(os.path.join(tmp, "root's", "file"), "w").close()
        open(planted, "w").close()
    finally:
        worker.join(120)
    assert not os.path.lexists(lock_dir)
    leftover, = [n for n in os.listdir(folder) if n.startswith("m.pdf.lock.new-")]
    assert out == ["relocked %s" % ["released lock %s, but what was put at its holder record's names could not be "
                                    "removed (Directory not empty): it stays in %s" % (lock_dir,
                                                                                      os.path.join(folder, leftover))]]
    assert os.listdir(os.path.join(folder, leftover, "holder.tmp")) == ["root's"]


# The dead locker's user, a member who takes its lock over where it stands,
# and a third who comes later; the group of a group folder.
DEAD_LOCKER, TAKER_OVER, LATER, GROUP = 12345, 12346, 12347, 4321


def as_member(job, uid):
    """job() as user `uid` of the group GROUP, with umask 002 (see as_user)."""
    from file_faults import as_user

    def with_umask():
        os.umask(0o002)
        return job()
    return as_user(with_umask, uid, GROUP, [GROUP])


@pytest.mark.skipif(os.geteuid() != 0, reason="other users need root")
@pytest.mark.parametrize("swapped", ["holder", "lock folder"])
@pytest.mark.parametrize("said", ["WARNING of the takeover", "hard-link snapshot", "record unreadable"])
@pytest.mark.parametrize("mode", [0o1777, 0o3775])
def test_what_the_operator_is_told_of_a_held_dead_lock_follows_no_name_its_owner_can_change(open_tmp, mode, said,
                                                                                             swapped):
    """A member's locker dies in a shared sticky folder (as /tmp, or a group
    folder 3775); another member takes its lock over where it stands and
    holds it. What the operator is told (her WARNING; the refusal of a third
    member once a hard-link snapshot gave the record a second link, or its
    owner made it unreadable) names no command with a path that the dead
    locker's user may swap for a link: that user swaps the record, or the
    lock folder's own name, for a link to a new file's path; root runs what
    was printed; nothing is created and the held lock stays. The check the
    words name (the record's FLOCK in /proc/locks) shows it held until its
    taker releases it; the owner then removes the folder, and the lock is
    free."""
    import json
    folder = open_tmp / "shared"
    folder.mkdir()
    os.chown(folder, 0, GROUP)
    os.chmod(folder, mode)
    pdf = str(folder / "m.pdf")
    with open(pdf, "wb") as f:
        f.write(b"%PDF-1.4\n")
    lock = pdf + ".lock"
    signals = open_tmp / "signals"
    signals.mkdir()
    os.chmod(signals, 0o777)
    held, release = signals / "held", signals / "release"
    root_only = open_tmp / "root's"
    root_only.mkdir(0o700)
    victim = root_only / "created"

    def die_holding():
        lock = zelvo.__loader__._lockfile(pdf)
        lock.lock()
        os.kill(os.getpid(), signal.SIGKILL)
    as_member(die_holding, DEAD_LOCKER)
    assert os.stat(lock).st_uid == DEAD_LOCKER and os.listdir(lock) == ["holder"]

    def hold():
        import logging
        warnings = []

        class Keep(logging.Handler):
            def emit(self, r):
                warnings.append(r.getMessage())
        logging.getLogger("zelvo").addHandler(Keep())
        lock = zelvo.__loader__._lockfile(pdf, timeout=30)
        lock.lock()
        (signals / "held.tmp").write_text(json.dumps(warnings))
        os.rename(str(signals / "held.tmp"), str(held))
        deadline = time.monotonic() + HANG  # a hang guard only
        while not release.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        lock.unlock()
        return "released"
    out = []
    taker = threading.Thread(target=lambda: out.append(as_member(hold, TAKER_OVER)))
    taker.start()
    try:
        deadline = time.monotonic() + HANG  # a hang guard only
        while not held.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        warnings = json.loads(held.read_text())
        record = os.path.join(lock, "holder")
        if said == "WARNING of the takeover":
            message, = warnings
            assert message.startswith("took over stale lock %s of process " % lock), message
        else:
            if said == "hard-link snapshot":
                os.link(record, str(signals / "snapshot"))
            else:
                os.chmod(record, 0o600)
            message = as_member(refusal(pdf), LATER)
            assert message.startswith("could not acquire lock: %s " % lock), message
        flock_id = os.stat(record)
        flock_id = "%02x:%02x:%d" % (os.major(flock_id.st_dev), os.minor(flock_id.st_dev), flock_id.st_ino)
        try:
            owner = "user " + __import__("pwd").getpwuid(DEAD_LOCKER).pw_name
        except KeyError:
            owner = "uid %d" % DEAD_LOCKER
        words = removed_unheld(owner, record)

        def swap():
            if swapped == "holder":
                os.unlink(record)
                os.symlink(str(victim), record)
            else:
                decoy = str(folder / "decoy")
                os.mkdir(decoy)
                os.symlink(str(victim), os.path.join(decoy, "holder"))
                os.rename(lock, lock + ".moved")
                os.symlink(decoy, lock)
        assert as_member(swap, DEAD_LOCKER) == "done"
        # Root runs whatever command was printed.
        for command in re.findall(r"(?:flock -n '[^']*' )?rm(?: -r)? '[^']*'", message):
            subprocess.run(["sh", "-c", command], timeout=60,
                           env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
        assert not os.path.lexists(victim)
        assert os.path.lexists(lock)
        assert as_member(refusal(pdf), LATER).startswith("could not acquire lock: %s " % lock)
        assert "'" + lock not in message, message
        # The check the words name: the record's FLOCK, listed while the
        # taker holds the lock.
        assert message.endswith(words), message
        assert "/proc/locks lists a FLOCK on %s (its holder record)" % flock_id in message, message
        assert " %s " % flock_id in open("/proc/locks").read()
    finally:
        release.touch()
        taker.join(HANG)
    assert out == ["released"]
    assert " %s " % flock_id not in open("/proc/locks").read()

    def remove():  # the owner undoes what he did and removes the lock
        for name in (lock, lock + ".moved", str(folder / "decoy")):
            if os.path.islink(name):
                os.unlink(name)
            elif os.path.lexists(name):
                shutil.rmtree(name)
    assert as_member(remove, DEAD_LOCKER) == "done"
    assert as_member(refusal(pdf), LATER) == "took"


def test_a_stale_lock_whose_folder_cannot_be_flocked_names_its_holder_and_the_command(pdf):
    """Where the file system refuses the flock that a takeover holds on the
    lock folder, a dead holder's lock is never taken over: the wait's end says
    so, names the dead holder, the owner and the command."""
    lock_dir = plant_lock(pdf, record_of(2 ** 22 + 1))
    me = "user " + __import__("pwd").getpwuid(os.geteuid()).pw_name
    out = run_python(FAULTED_TAKER, pdf, 0.3, "lock-takeover-flock", "errno:37").communicate(timeout=30)[0]
    assert out == (
        "refused could not acquire lock: %s (%s), left by process %d on %s, which no longer exists, cannot be "
        "flocked here (No locks available), which taking a lock over needs, so it is never taken over; %s []\n"
        % (lock_dir, me, 2 ** 22 + 1, socket.gethostname(), removed_by(me)))
    assert os.listdir(lock_dir) == ["holder"]
