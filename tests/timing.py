"""What the tests use in place of wall-clock verdicts.

A test checks what the library decided (a wait ended by an interrupt, a lock
taken without a pause, a timeout applied), never how many seconds something
took: a loaded machine stretches every run. A bound on seconds is there only
to catch a hang, HANG seconds away from any run, however busy the machine.
"""
import contextlib
import linecache
import os
import subprocess
import sys
import time

HANG = 120  # seconds: only a hang takes this long
# The sanitizer build is several times slower: ratios hold, what is added grows.
SLOW = 6 if "asan" in os.environ.get("LD_PRELOAD", "") else 1


def in_call(thread_id, text):
    """True while the thread `thread_id` runs the line of Python holding `text`
    (a call into the library shows as its caller's line)."""
    frame = sys._current_frames().get(thread_id)
    while frame is not None:
        line = linecache.getline(frame.f_code.co_filename, frame.f_lineno)
        if text in line:
            return True
        frame = frame.f_back
    return False


def cpu_seconds(work):
    """The processor time of work(): what other processes of a busy machine take
    does not count. A SyntaxError (a refusal) ends the work as well."""
    start = time.process_time()
    try:
        work()
    except SyntaxError:
        pass
    return time.process_time() - start


def within(t_work, t_control, factor):
    """True where a work's processor time is at most `factor` times that of its
    control (and a little more for what a run takes besides)."""
    return t_work < factor * t_control + 0.05 * SLOW


def assert_costs_at_most(work, control, factor):
    """work() costs at most `factor` times what control() costs, a control of
    the same shape. The two run in turns, so that both see the same machine,
    and the best of three rounds counts (a round that misses the bound is
    measured again)."""
    t_control = t_work = float("inf")
    for _ in range(3):
        t_control = min(t_control, cpu_seconds(control))
        t_work = min(t_work, cpu_seconds(work))
        if within(t_work, t_control, factor):
            break
    assert within(t_work, t_control, factor), (t_control, t_work)
    assert t_work < HANG, (t_control, t_work)  # a hang guard only


def assert_linear(read, control, doc, times=16):
    """read(doc), where `doc` is some `times` times the size of `control` (or
    of its part that grows), costs time linear in its size: some `times`
    times as long, where a quadratic cost takes `times` squared. The bound
    sits between the two: at sixteen times the size it is 84 times the
    control's time, some three times from 256 and from the 27 of the most
    that a linear reader takes there (a tree of two million siblings that
    outgrows the processor's caches). The figures themselves:
    bench/bench_linear.py."""
    assert_costs_at_most(lambda: read(doc), lambda: read(control), times ** 1.6)


def few_cores(count=2):
    """`count` of the cores this process may run on (all where fewer are
    there), which ones by its id, so that the suite's workers take different
    ones and the rest of the machine is left to other work."""
    allowed = sorted(os.sched_getaffinity(0))
    first = os.getpid() % len(allowed)
    return (allowed[first:] + allowed[:first])[:count]


def on_cores(command, cores):
    """`command` run on `cores` alone (what it starts too)."""
    bind = "import os, sys; os.sched_setaffinity(0, %r); os.execvp(sys.argv[1], sys.argv[1:])" % (list(cores),)
    return [sys.executable, "-c", bind, *command]


def state_of(pid):
    """The state the system gives process `pid` ("R", "S", "Z" for one ended and not yet reaped,
    ...), and its parent's id; None where it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rpartition(")")[2].split()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return fields[0], int(fields[1])


def running(pid):
    """Whether process `pid` has not ended (a zombie has)."""
    state = state_of(pid)
    return state is not None and state[0] != "Z"


# A process that keeps its core busy for as long as the process that started it
# (the first argument) lives: the kernel ends it when that one ends, however
# (a test run killed from outside runs no clean-up of its own).
HOG = """
import ctypes, os, signal, sys
ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
if os.getppid() != int(sys.argv[1]):
    sys.exit()
while True:
    pass
"""


@contextlib.contextmanager
def busy_cores(cores):
    """A process keeping each of `cores` busy, bound to it, ended with this one at the latest; gives
    a function that ends them earlier."""
    hogs = [subprocess.Popen(on_cores([sys.executable, "-c", HOG, str(os.getpid())], [core])) for core in cores]

    def end():
        for hog in hogs:
            hog.kill()
        for hog in hogs:
            hog.wait()
    try:
        yield end
    finally:
        end()
