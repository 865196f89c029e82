"""The tests of timing promises (an interrupt ending a wait, a lock taken
without a pause, a read timeout, reading in linear time) give the same
verdicts on a busy machine as on a quiet one: each is run on a few cores of
the machine, once with nothing else there, and once beside a busy process on
each of those cores, its processes held still now and then for a second (as a
loaded machine leaves a process waiting for its turn), and every verdict must
be the same. The rest of the machine is left to other work."""
import contextlib
import os
import pathlib
import signal
import subprocess
import sys
import threading
import xml.etree.ElementTree as ET

import pytest

import zelvo
from timing import HANG, busy_cores, few_cores, on_cores, running, state_of

HERE = pathlib.Path(__file__).resolve().parent

PYTHON_TESTS = [
    "test_helpers.py::test_directory_errors_are_the_hosts",
    "test_helpers.py::test_other_threads_run_while_waiting",
    "test_helpers.py::test_waiting_is_interruptible",
    "test_helpers.py::test_lock_of_a_killed_holder_is_taken_over",
    "test_helpers.py::test_a_locker_killed_while_taking_the_lock",
    "test_helpers.py::test_a_holder_record_that_is_a_fifo_never_blocks_the_waiter",
    "test_ebics_messages.py::test_time_outs",
    "test_ebics_messages.py::test_ctrl_c_ends_a_stalled_exchange",
    "test_http.py::test_ctrl_c_ends_a_long_transfer",
    "test_http.py::test_other_threads_run_during_a_transfer",
    "test_ebics_keyring.py::test_the_wait_for_a_key_file_lock_is_bounded_and_runs_the_signal_handlers",
    "test_ebics_keyring.py::test_a_key_file_replaced_again_and_again_is_waited_for_as_long_as_one_lock",
    "test_ebics_distributed_signature.py::test_a_large_overview_costs_little",
    "test_xml_limits.py::test_time_is_linear_in_size[stream-many_attributes]",
    "test_xml_limits.py::test_time_is_linear_in_size[element-deep]",
    "test_xml_limits.py::test_limits_hold_in_any_encoding",
]

CPP_TESTS = ("LockFileTest.SecondObjectTimesOutThenSucceeds:LockFileTest.ZeroAndNanTimeoutsTryOnce:"
             "LockFileTest.HookBetweenAttemptsCanEndTheWait:LockFileTest.WaiterGetsTheLockSoonAfterRelease:"
             "LockFileTest.AHolderRecordThatIsNoFileNeverBlocksTheWaiter:"
             "LockFileTest.OtherDirectoryErrorsPropagateAtOnce:LocalServer.ConnectTimeOutIsAUrlError:"
             "LocalServer.ReadStallIsATimeoutError:LocalServer.ReadTimeOutCountsPerReadAndTheCapCountsTheWhole:"
             "LocalServer.CancelCheckEndsATransfer:Camt.LinearInEntries")

# Seconds the tests run, then are held still, in turns: a stretch of more
# than RUNS seconds has a hold of HELD seconds in it.
RUNS, HELD = 0.2, 1.0


def run(command, busy, **kwargs):
    """The standard output of `command`, run on few_cores(); with `busy`, beside
    a busy process on each of them, its process group held still for HELD
    seconds after every RUNS seconds."""
    cores = few_cores()
    with busy_cores(cores) if busy else contextlib.nullcontext():
        proc = subprocess.Popen(on_cores(command, cores), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True, start_new_session=True, **kwargs)
        ended = threading.Event()

        def stutter():
            while not ended.wait(RUNS):
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(proc.pid, signal.SIGSTOP)
                ended.wait(HELD)
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(proc.pid, signal.SIGCONT)

        holder = threading.Thread(target=stutter, daemon=True)
        if busy:
            holder.start()
        try:
            return proc.communicate(timeout=20 * HANG)[0]
        finally:
            ended.set()
            if busy:
                holder.join()
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGCONT)
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def python_verdicts(tmp_path, name, busy):
    report = tmp_path / ("%s.xml" % name)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    for name in ("PYTEST_XDIST_WORKER", "PYTEST_ADDOPTS", "ZELVO_TEST_DURATIONS"):  # the outer run's
        env.pop(name, None)
    run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:xdist", "--junitxml", str(report),
         *PYTHON_TESTS], busy, cwd=HERE, env=env)
    verdicts = {}
    for case in ET.parse(report).iter("testcase"):
        kinds = [child.tag for child in case if child.tag in ("failure", "error", "skipped")]
        verdicts[case.get("classname") + "::" + case.get("name")] = kinds[0] if kinds else "passed"
    return verdicts


def cpp_verdicts(unit, busy):
    out = run([unit, "--gtest_filter=" + CPP_TESTS, "--gtest_brief=0"], busy)
    verdicts = {}
    for line in out.splitlines():
        for tag, kind in (("[       OK ] ", "passed"), ("[  FAILED  ] ", "failure")):
            if line.startswith(tag) and " (" in line:
                verdicts[line[len(tag):].split(" (")[0]] = kind
    return verdicts


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the plain build's run shows it")
def test_timing_verdicts_are_the_same_on_a_busy_machine(tmp_path):
    quiet = python_verdicts(tmp_path, "quiet", busy=False)
    busy = python_verdicts(tmp_path, "busy", busy=True)
    assert len(quiet) >= len(PYTHON_TESTS)
    differ = {n: (quiet[n], busy.get(n)) for n in quiet if busy.get(n) != quiet[n]}
    unit = os.path.join(os.path.dirname(zelvo.__file__), "zelvo_unit")  # beside the extension of a build
    if os.path.exists(unit):
        quiet, busy = cpp_verdicts(unit, busy=False), cpp_verdicts(unit, busy=True)
        assert len(quiet) == CPP_TESTS.count(":") + 1
        differ.update({n: (quiet[n], busy.get(n)) for n in quiet if busy.get(n) != quiet[n]})
    assert differ == {}  # name: (verdict alone, verdict on the busy machine)


# A test run killed from outside (SIGKILL, or a SIGTERM that ends pytest before
# its clean-up) leaves no busy process behind: each ends with the process that
# started it, or at once where that one is gone before it looked.
KILLED_WHILE_BUSY = """
import os, sys, time
sys.path.insert(0, sys.argv[1])
from timing import busy_cores
with busy_cores([sorted(os.sched_getaffinity(0))[0]] * 2):
    print(os.getpid(), flush=True)
    time.sleep(3600)
"""


def children_of(pid):
    """The processes whose parent is `pid` and that have not ended."""
    states = {int(entry): state_of(int(entry)) for entry in os.listdir("/proc") if entry.isdigit()}
    return [child for child, state in states.items() if state is not None and state[0] != "Z" and state[1] == pid]


def test_busy_processes_end_with_the_test_process_that_started_them():
    import time
    child = subprocess.Popen([sys.executable, "-c", KILLED_WHILE_BUSY, str(HERE)], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == str(child.pid)
        hogs = children_of(child.pid)
        assert len(hogs) == 2, hogs
    finally:
        child.kill()
        child.wait()
    deadline = time.monotonic() + HANG  # a hang guard only
    while any(running(hog) for hog in hogs) and time.monotonic() < deadline:
        time.sleep(0.05)
    left = [hog for hog in hogs if running(hog)]
    for hog in left:
        os.kill(hog, signal.SIGKILL)
    assert not left, "busy processes outlived the test that started them"
