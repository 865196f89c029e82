"""The lock file as a host context manager (through the importer's test hook)."""
import io
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import zelvo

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
    lock = LockFile(str(sub / "m.pdf"), timeout=5)
    (sub / "m.pdf").unlink()
    sub.rmdir()
    start = time.monotonic()
    with pytest.raises(FileNotFoundError) as info:
        lock.lock()
    assert time.monotonic() - start < 0.5
    assert info.value.errno == 2
    assert info.value.filename == lock.lock_dir


def test_other_threads_run_while_waiting(pdf):
    holder = LockFile(str(pdf))
    holder.lock()

    def release():
        time.sleep(0.2)
        holder.unlock()

    thread = threading.Thread(target=release)
    thread.start()
    waiter = LockFile(str(pdf), timeout=0.1)
    waiter.timeout = 3  # read afresh by every lock()
    start = time.monotonic()
    waiter.lock()
    thread.join()
    assert 0.15 < time.monotonic() - start < 1.0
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
    start = time.monotonic()
    out = run_python(TAKER, pdf, 5).communicate(timeout=30)[0]
    assert time.monotonic() - start < 4
    assert out.startswith("took [('zelvo', 'WARNING', 'removed stale lock %s of process %d on " %
                          (lock_dir, holder.pid))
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
    waiter = LockFile(str(pdf), timeout=5)
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            waiter.lock()
    finally:
        timer.cancel()
        holder.unlock()
    assert time.monotonic() - start < 1.0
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
