import contextlib
import fcntl
import gc
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import ports


# The longest tests start first. tests/durations.txt holds the seconds each of the slower tests
# took (setup, call and teardown, as "seconds<TAB>node id", the slowest first), then the mean
# seconds of each module's other tests ("seconds<TAB>module"); the slower tests run first, the
# slowest first, and the rest follow module by module, the modules of slower tests first, each
# module's tests in their usual order. Across pytest-xdist's workers each of the slower tests then
# goes to the first worker that is free, so that the long ones do not meet at the end on fewer and
# fewer workers, and the run ends on short tests.
# ZELVO_TEST_DURATIONS=FILE writes a run's figures there (for tests/durations.txt).
DURATIONS = os.path.join(os.path.dirname(__file__), "durations.txt")
DURATIONS_KEPT = 8.0  # seconds: a test that took less keeps its place (and its module's fixtures)


def stored_figures(path=None):
    """The figures of tests/durations.txt: (the seconds of each slower test by its node id, the mean
    seconds of each module's other tests by the module's path); ({}, {}) without the file. A line
    that names a module alone ("seconds<TAB>tests/test_x.py") holds its mean."""
    known, means = {}, {}
    try:
        with open(path or DURATIONS, encoding="utf-8") as f:
            for line in f:
                seconds, sep, name = line.rstrip("\n").partition("\t")
                if not sep or not name:
                    continue
                try:
                    figure = float(seconds)
                except ValueError:
                    continue
                (known if "::" in name else means)[name] = figure
    except FileNotFoundError:
        pass
    return known, means


def known_durations(path=None):
    """The stored seconds of each slower test, by node id ({} without the file)."""
    return stored_figures(path)[0]


def module_of(nodeid):
    return nodeid.partition("::")[0]


def longest_first(items, known, means=None):
    """items with those of a known duration first, the slowest first; then the rest by their
    module's mean seconds, the slowest modules first, so that the run ends on short tests; a
    module's tests keep their order (a stable sort: every worker of pytest-xdist collects the same
    order)."""
    means = means or {}
    return sorted(items, key=lambda item: (-known.get(item.nodeid, 0.0), -means.get(module_of(item.nodeid), 0.0)))


# A module that runs none of the library's code (the test bank on its own, the XML schemas, the
# scripts' options) gains nothing under the sanitizers, which slow every process it starts: its run
# against the sanitizer build skips it (pytestmark = conftest.no_library_code), the runs against
# the plain build (the test command's Python lane among them) have it.
UNDER_SANITIZERS = "asan" in os.environ.get("LD_PRELOAD", "")
no_library_code = pytest.mark.skipif(UNDER_SANITIZERS, reason="runs none of the library's code: the plain build's "
                                                              "run has it")


_seconds = {}  # node id -> seconds of its setup, call and teardown in this run

# What a worker is sent at once of the tests of no known duration: about this many seconds of them by
# their module's mean (one test at least), so that the last chunks are short and the workers end
# together; fast tests still go many at a time.
CHUNK_SECONDS = 10.0


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_make_scheduler(config, log):
    """pytest-xdist's load scheduling, but the tests of a known duration, which come first, go out
    one at a time, each to the first worker that is free; the rest go in chunks of about
    CHUNK_SECONDS each (pytest-xdist's own chunks by count could hand one worker minutes of slow
    tests as the run ends), so that a worker still keeps a module's fixtures for many of its
    tests."""
    if config.getoption("dist") != "load":
        return None
    import itertools

    from xdist.scheduler import LoadScheduling

    known, means = stored_figures()

    class LongestFirst(LoadScheduling):
        def estimate(self, index):
            nodeid = self.collection[index]
            return known.get(nodeid) or means.get(module_of(nodeid), 0.0)

        def schedule(self):
            if self.collection is None and self.collection_is_completed:
                collection = next(iter(self.node2collection.values()))
                self._chunk = self.maxschedchunk or len(collection)
                if collection and collection[0] in known:
                    self.maxschedchunk = 1
            super().schedule()

        def check_schedule(self, node, duration=0):
            if self.collection is None or not self.pending or node.shutting_down:
                return super().check_schedule(node, duration)
            if self.collection[self.pending[0]] in known:
                self.maxschedchunk = 1
                return super().check_schedule(node, duration)
            # What the worker holds already counts against its chunk: one busy with fast tests is
            # not sent more and more of the slow ones that come next.
            node_pending = self.node2pending[node]
            budget = CHUNK_SECONDS - sum(self.estimate(index) for index in node_pending)
            if budget <= 0 and len(node_pending) >= 2:
                return None
            count = 0
            for index in itertools.islice(self.pending, self._chunk):
                count += 1
                budget -= self.estimate(index)
                if budget <= 0:
                    break
            self.maxschedchunk = count
            return super().check_schedule(node, duration)

    scheduler = LongestFirst(config, log)
    scheduler._chunk = None
    return scheduler


@pytest.hookimpl(trylast=True)  # after pytest's own grouping by fixtures
def pytest_collection_modifyitems(session, config, items):
    items[:] = longest_first(items, *stored_figures())


def pytest_runtest_logreport(report):
    _seconds[report.nodeid] = _seconds.get(report.nodeid, 0.0) + report.duration


def pytest_sessionfinish(session):
    out = os.environ.get("ZELVO_TEST_DURATIONS")
    if not out or hasattr(session.config, "workerinput"):
        return
    slow = sorted(((s, n) for n, s in _seconds.items() if s >= DURATIONS_KEPT), key=lambda sn: (-sn[0], sn[1]))
    modules = {}
    for nodeid, seconds in _seconds.items():
        if seconds < DURATIONS_KEPT:
            total = modules.setdefault(module_of(nodeid), [0.0, 0])
            total[0] += seconds
            total[1] += 1
    with open(out + ".new", "w", encoding="utf-8") as f:
        f.writelines("%.1f\t%s\n" % sn for sn in slow)
        f.writelines("%.3f\t%s\n" % (total / count, module) for module, (total, count) in sorted(modules.items()))
    os.replace(out + ".new", out)


@contextlib.contextmanager
def recent_uploads_of_its_own():
    """The client's list of recent uploads empty within, the worker's own put back after: the list
    keeps the last 100, which the tests that ran before on the worker may have filled."""
    from zelvo import ebics
    saved = list(ebics.EbicsClient._recent_uploads)
    del ebics.EbicsClient._recent_uploads[:]
    try:
        yield
    finally:
        ebics.EbicsClient._recent_uploads[:] = saved


@pytest.fixture(autouse=True)
def _recent_uploads_of_its_own():
    """Each test starts with the client's list of recent uploads empty, whatever ran before it on
    its worker and in whichever order: an upload of the same bytes as an earlier test's is refused
    as sent already."""
    if "zelvo.ebics" not in sys.modules:  # nothing uploaded yet (and no import for a test without it)
        yield
        return
    with recent_uploads_of_its_own():
        yield


def made_once(tmp_path_factory, name, make):
    """The path of a file that make(path) writes, made once for the whole run: across
    pytest-xdist's workers the first that asks makes it while the others wait for it, so that
    costly test data (keys wrapped with millions of iterations) is not made again on each worker.
    Whoever changes the file works on a copy of it."""
    root = tmp_path_factory.getbasetemp()
    if os.environ.get("PYTEST_XDIST_WORKER"):
        root = root.parent  # the run's own folder, above each worker's
    folder = root / "made-once"
    folder.mkdir(exist_ok=True)
    path = folder / name
    with open(folder / (name + ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not path.exists():
            # Made aside and put in place whole: a make that fails leaves nothing under the name.
            aside = folder / (name + ".making")
            shutil.rmtree(aside, ignore_errors=True)
            aside.mkdir()
            make(aside / name)
            os.replace(aside / name, path)
            shutil.rmtree(aside)
    return path


# Defined in every fresh interpreter: the peak-memory probe of the tests
# that measure what a call holds at once.
_PRELUDE = """\
def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))
def restart_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak (VmHWM) starts again from here
    return status("VmRSS")
"""


@pytest.fixture
def open_tmp():
    """A folder that other users may enter (pytest's own are root's alone)."""
    import tempfile
    folder = tempfile.mkdtemp(prefix="zelvo-group-")
    os.chmod(folder, 0o755)
    # What the test makes there is for the other users to enter and read, as
    # under the usual umask, whatever umask the suite was started with (077).
    umask = os.umask(0o022)
    try:
        yield __import__("pathlib").Path(folder)
    finally:
        os.umask(umask)
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def run_fresh():
    """Runs a snippet in a fresh interpreter and returns its stdout. The
    snippet may call restart_peak() (returns VmRSS in KiB) and status(key)
    (a /proc/self/status field in KiB, such as "VmHWM")."""

    def run(code, check=True):
        proc = subprocess.run([sys.executable, "-c", _PRELUDE + textwrap.dedent(code)],
                              capture_output=True, text=True, timeout=120)
        if check and proc.returncode != 0:
            raise AssertionError(proc.stderr)
        return proc

    return run


@pytest.fixture(autouse=True)
def _release_refused_ports():
    """Frees the ports that refused connections for the test (ports.refused_port)."""
    yield
    ports.release()


@pytest.fixture(scope="module")
def server(bank, tmp_path_factory):
    """The module's test bank (its own `bank` fixture) served over TLS on
    127.0.0.1, with the library trusting the bank's test CA."""
    import ebics_bank
    import zelvo

    internals = zelvo.__loader__._internals("zelvo.ebics")
    with ebics_bank.serving(bank, str(tmp_path_factory.mktemp("certs")), internals._replace_ca_bundle) as srv:
        yield srv


@pytest.fixture
def young_heap():
    """For a test that runs the cycle collector again and again: what the process held before the
    test (a worker's whole heap, after thousands of tests) is set aside for it (gc.freeze), so that
    each collection looks at what the test made, in milliseconds, rather than at the whole heap."""
    gc.freeze()
    yield
    gc.unfreeze()
