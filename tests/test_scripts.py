"""The test command's own parts: the interpreter its scripts take, the install check that runs or
fails, and the order the tests start in."""
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import conftest
from timing import running

pytestmark = conftest.no_library_code

ROOT = pathlib.Path(__file__).resolve().parent.parent
SYSTEM = "/usr/bin/python3"


def externally_managed(python):
    proc = subprocess.run(["bash", "-c", 'source scripts/interpreter.sh; externally_managed "$1"', "_", python],
                          cwd=ROOT, capture_output=True, text=True)
    return proc.returncode == 0


def script_env(**values):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHON", "SYSTEM_PYTHON", "VIRTUAL_ENV")}
    env.update(values)
    return env


@pytest.mark.skipif(not os.access(SYSTEM, os.X_OK) or not externally_managed(SYSTEM),
                    reason="needs a system Python that refuses installs at " + SYSTEM)
@pytest.mark.parametrize("python", [None, "python3", SYSTEM])
def test_the_system_python_the_scripts_take_is_named_by_its_path(python):
    """With the system's python3 first on PATH (a normal user's Debian), the virtual environment's
    base is that interpreter's path, which the install check tests with -x."""
    env = script_env(PATH="/usr/bin:/bin")
    if python:
        env["PYTHON"] = python
    proc = subprocess.run(["bash", "-c", 'source scripts/interpreter.sh; printf "%s\\n%s\\n" "$VENV_BASE" "$PY"'],
                          cwd=ROOT, env=env, capture_output=True, text=True, check=True)
    venv_base, py = proc.stdout.splitlines()
    assert venv_base == SYSTEM
    assert py == str(ROOT / ".venv" / "bin" / "python")


@pytest.mark.parametrize("make, message", [
    (lambda tmp: str(tmp / "absent" / "python3"), "FAILED: {} is absent"),
    (lambda tmp: "zelvo-no-such-python3", "FAILED: zelvo-no-such-python3 is absent"),
    # An interpreter without the venv module: every import fails.
    (lambda tmp: fake_python(tmp, "exit 1"), "FAILED: {} has no venv module with pip"),
], ids=["absent path", "absent name", "no venv module"])
def test_the_install_check_fails_where_it_cannot_run(tmp_path, make, message):
    """The test command's install from a read-only copy runs or fails it; it never passes as skipped."""
    python = make(tmp_path)
    proc = subprocess.run(["bash", "scripts/install-check.sh"], cwd=ROOT, env=script_env(SYSTEM_PYTHON=python),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert message.format(python) in proc.stdout
    assert "skipped" not in proc.stdout


def fake_python(tmp, body):
    path = tmp / "python3"
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(0o755)
    return str(path)


class Item:
    def __init__(self, nodeid):
        self.nodeid = nodeid

    def __repr__(self):
        return self.nodeid


@pytest.mark.parametrize("order, known, expected", [
    # The known ones first, the slowest first; the others after them, in their order.
    ("a b c d e", {"d": 3.0, "b": 9.5}, "b d a c e"),
    # Equal figures keep their order, as does a list of none known.
    ("a b c d", {"c": 2.0, "a": 2.0}, "a c b d"),
    ("a b c", {}, "a b c"),
    # A test the figures name that is not collected changes nothing.
    ("a b", {"gone": 50.0, "b": 1.0}, "b a"),
])
def test_the_longest_tests_start_first(order, known, expected):
    items = [Item(n) for n in order.split()]
    assert [i.nodeid for i in conftest.longest_first(items, known)] == expected.split()


@pytest.mark.parametrize("order, known, means, expected", [
    # After the known ones, the modules of slower tests first, each module's tests in their order;
    # a module of no figure counts as fast.
    ("m.py::a m.py::b s.py::c s.py::d n.py::e", {"m.py::b": 9.0}, {"s.py": 2.0, "m.py": 0.5},
     "m.py::b s.py::c s.py::d m.py::a n.py::e"),
    ("m.py::a s.py::b", {}, {}, "m.py::a s.py::b"),
])
def test_the_rest_go_module_by_module_the_slower_modules_first(order, known, means, expected):
    items = [Item(n) for n in order.split()]
    assert [i.nodeid for i in conftest.longest_first(items, known, means)] == expected.split()


def test_the_stored_figures_name_collected_tests_and_order_them():
    """tests/durations.txt parses, and a module's slowest tests are collected first, the slowest
    first."""
    known = conftest.known_durations()
    assert known and all(nodeid.startswith("tests/test_") and seconds > 0 for nodeid, seconds in known.items())
    module = max({n.split("::")[0] for n in known}, key=lambda m: sum(1 for n in known if n.startswith(m + "::")))
    proc = subprocess.run([sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "no:cacheprovider", module],
                          cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    collected = [line for line in proc.stdout.splitlines() if line.startswith(module + "::")]
    slow = [n for n in collected if n in known]
    assert slow, "none of %s's figures names a collected test" % module
    assert collected[:len(slow)] == sorted(slow, key=lambda n: -known[n])


def test_a_parse_of_figures_skips_what_is_not_a_line_of_them(tmp_path):
    figures = tmp_path / "durations.txt"
    figures.write_text("12.5\ttests/test_a.py::test_x[a b]\n\nno tab here\n0.5\ttests/test_b.py::test_y\n"
                       "x\ttests/test_c.py::test_z\n0.250\ttests/test_b.py\n")
    assert conftest.stored_figures(str(figures)) == ({"tests/test_a.py::test_x[a b]": 12.5,
                                                      "tests/test_b.py::test_y": 0.5},
                                                     {"tests/test_b.py": 0.25})
    assert conftest.known_durations(str(figures)) == conftest.stored_figures(str(figures))[0]
    assert conftest.stored_figures(str(tmp_path / "absent")) == ({}, {})


def test_a_run_writes_figures_that_parse_back(tmp_path):
    """ZELVO_TEST_DURATIONS=FILE: a run's figures, each module's mean among them."""
    out = tmp_path / "figures.txt"
    env = dict(os.environ, ZELVO_TEST_DURATIONS=str(out))
    env.pop("PYTEST_XDIST_WORKER", None)
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-n", "0", "-p", "no:cacheprovider",
                           "tests/test_scripts.py", "-k", "parse_of_figures or rest_go"], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    known, means = conftest.stored_figures(str(out))
    # Each test of the run, as a slower one of its own or in its module's mean (which one rests on
    # how busy the machine was).
    assert {conftest.module_of(n) for n in known} | set(means) == {"tests/test_scripts.py"}
    assert all(seconds >= 0 for seconds in [*known.values(), *means.values()])


# A script that says once a minute what it waits for (with_progress) around steps that take no time
# or a second, with an EXIT trap as the set-up scripts have (theirs remove folders and end stages).
QUICK_STEPS = r"""
set -euo pipefail
source scripts/options.sh
source scripts/interpreter.sh
trap 'echo "$BASHPID" >> "$RECORD"' EXIT
sleep 0.2 &
done_already=$!
sleep 0.5
for i in $(seq 20); do
  with_progress "a quick step" true
done
with_progress "a wait for what is done already" wait "$done_already"
with_progress "a short step" sleep 1
echo "main $$"
"""


def test_a_step_that_takes_no_time_runs_no_exit_trap_in_a_subshell_and_holds_no_output(tmp_path):
    record = tmp_path / "record"
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(["bash", "-c", QUICK_STEPS], cwd=ROOT, env=dict(os.environ, RECORD=str(record)),
                            stdout=subprocess.PIPE, stderr=write_end, text=True)
    os.close(write_end)
    out, _ = proc.communicate(timeout=300)
    assert proc.returncode == 0, out
    # The script's own shell ran the trap, once.
    assert record.read_text().split() == [out.split()[-1]], (record.read_text(), out)
    # Nothing of the script's holds its stderr once it ended: a reader sees the end at once.
    os.set_blocking(read_end, False)
    try:
        while os.read(read_end, 65536):
            pass
    except BlockingIOError:
        pytest.fail("a process of the script still holds its stderr")
    finally:
        os.close(read_end)


# A stand-in for the interpreter that scripts/setup.sh installs into: every module is there but
# kontocheck (until its wheel is installed), and its build does as $STUB_BUILD says.
STUB_PYTHON = r"""#!/bin/bash
case "$1" in
  -) exit 1 ;;  # not externally managed
  -c) case "$2" in *kontocheck*) [ -e "$STUB/installed" ];; *) exit 0;; esac; exit ;;
esac
[ "$1 $2" = "-m pip" ] || exit 1
shift 2
case "$1" in
  --version) exit 0 ;;
  install)
    echo "$*" >> "$STUB/installs"
    case "$*" in *"/wheel/kontocheck-"*.whl) touch "$STUB/installed" ;; esac
    exit 0 ;;
  wheel)
    while [ $# -gt 0 ]; do [ "$1" = -w ] && wheels=$2; shift; done
    echo "$$" > "$STUB/build.pid"
    case "$STUB_BUILD" in
      ok) mkdir -p "$wheels" && echo wheel > "$wheels/kontocheck-1.0-cp311-cp311-linux_x86_64.whl" ;;
      fails) echo "error: command 'gcc' failed"; exit 1 ;;
      dies) kill -KILL "$PPID"; exit 1 ;;  # its wrapper, before it writes a status
      hangs) exec sleep 600 ;;
    esac ;;
esac
"""


@pytest.mark.parametrize("build, tmpdir, interrupted, installed, said", [
    ("ok", "own", False, True, None),
    ("fails", "own", False, False, "error: command 'gcc' failed"),
    ("dies", "own", False, False, None),
    ("ok", "absent", False, False, None),
    ("hangs", "own", True, False, None),
    ("installed already", "own", False, True, None),
])
def test_the_set_up_builds_kontocheck_beside_the_rest_and_leaves_nothing_of_it(
        tmp_path, build, tmpdir, interrupted, installed, said):
    stub = tmp_path / "stub"
    stub.mkdir()
    python = tmp_path / "python3"
    python.write_text(STUB_PYTHON)
    python.chmod(0o755)
    if build == "installed already":
        (stub / "installed").touch()
    temp = tmp_path / "tmp"
    if tmpdir == "own":
        temp.mkdir()
    env = dict(script_env(PYTHON=str(python)), STUB=str(stub), STUB_BUILD=build, TMPDIR=str(temp))
    proc = subprocess.Popen(["bash", "scripts/setup.sh", "--tools"], cwd=ROOT, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)
    if interrupted:
        deadline = time.monotonic() + 120  # a hang guard only
        while not (stub / "build.pid").exists():
            assert time.monotonic() < deadline and proc.poll() is None, "the build never began"
            time.sleep(0.05)
        builder = int((stub / "build.pid").read_text())
        os.kill(proc.pid, signal.SIGTERM)
    out = proc.communicate(timeout=300)[0]
    if interrupted:
        assert proc.returncode != 0, out
        # The build's process group ended with the set-up (gone, or a zombie yet unreaped).
        deadline = time.monotonic() + 120  # a hang guard only
        while running(builder):
            assert time.monotonic() < deadline, "the build goes on after the set-up ended"
            time.sleep(0.05)
    else:
        assert proc.returncode == 0, out
    assert (stub / "installed").exists() == installed, out
    if build == "ok" and installed:
        (line,) = (stub / "installs").read_text().splitlines()
        assert line.startswith("install --disable-pip-version-check --no-index --no-deps " + str(temp)), line
    assert ("kontocheck could not be installed: its tests are skipped" in out) == (not installed and not interrupted), out
    assert said is None or said in out, out
    # Nothing of the build is left in the temporary folder.
    assert not temp.exists() or list(temp.iterdir()) == [], list(temp.iterdir())


def test_each_test_starts_with_no_recent_uploads_of_the_tests_before_it(tmp_path):
    """An upload of the same bytes as an earlier test's on the same worker would be refused as sent
    already: the suite's conftest gives every test an empty list of recent uploads, and puts the
    worker's own back after it."""
    (tmp_path / "test_order.py").write_text(textwrap.dedent("""
        from zelvo import ebics

        def test_first():
            ebics.EbicsClient._recent_uploads.append("sent by the first test")

        def test_second():
            assert ebics.EbicsClient._recent_uploads == []
        """))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "tests"), os.environ.get("PYTHONPATH", "")]))
    env.pop("PYTEST_XDIST_WORKER", None)
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:xdist",
                           "-p", "conftest", "test_order.py::test_first", "test_order.py::test_second"],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0 and "2 passed" in proc.stdout, proc.stdout + proc.stderr


class FakeConfig:
    def __init__(self, workers):
        self.workers = workers

    def getoption(self, name):
        return {"dist": "load", "maxschedchunk": None}[name]

    def getvalue(self, name):
        assert name == "tx"
        return ["%d*popen" % self.workers]


class FakeGateway:
    def __init__(self, name):
        self.id = name


class FakeWorker:
    shutting_down = False

    def __init__(self, n):
        self.gateway = FakeGateway("gw%d" % n)
        self.queue = []
        self.clock = 0.0

    def send_runtest_some(self, indices):
        self.queue.extend(indices)

    def shutdown(self):
        self.shutting_down = True


def simulated_end(scheduler, collection, seconds, workers):
    """Runs `collection` (node ids, each taking seconds[node id]) on `workers` simulated workers
    under `scheduler` as pytest-xdist drives it: each worker's clock when it ran out of tests."""
    nodes = [FakeWorker(n) for n in range(workers)]
    for node in nodes:
        scheduler.add_node(node)
    for node in nodes:
        scheduler.add_node_collection(node, collection)
    scheduler.schedule()
    ran = []
    while True:
        busy = [node for node in nodes if node.queue]
        if not busy:
            break
        node = min(busy, key=lambda n: n.clock)
        index = node.queue.pop(0)
        took = seconds[collection[index]]
        node.clock += took
        ran.append(index)
        scheduler.mark_test_complete(node, index, took)
    assert sorted(ran) == list(range(len(collection)))  # each test once
    assert not scheduler.pending
    return [node.clock for node in nodes]


class QuietLog:
    def __getattr__(self, name):
        return lambda *args: None


# The workers end together: whatever the modules' order, the last chunks are
# short (pytest-xdist's chunks by count handed one worker minutes of slow tests
# as a run ended, when a fast test's end had it ask for more just before them).
# Each module: (tests, seconds each); one known test of 30 s first.
@pytest.mark.parametrize("modules, workers", [
    ([(600, 0.01), (60, 3.0)], 3),
    ([(2000, 0.01), (300, 2.0), (1500, 0.02), (200, 0.5), (500, 0.01)], 5),
    ([(1000, 0.05), (400, 1.5), (3000, 0.01)], 5),
    ([(40, 0.01), (12, 3.0)], 4),
])
def test_the_workers_are_sent_chunks_of_a_few_seconds_and_end_together(tmp_path, monkeypatch, modules, workers):
    figures = tmp_path / "durations.txt"
    figures.write_text("30.0\ttests/test_k.py::test_long\n" + "".join(
        "%.3f\ttests/test_m%d.py\n" % (each, m) for m, (_, each) in enumerate(modules)))
    monkeypatch.setattr(conftest, "DURATIONS", str(figures))
    seconds = {"tests/test_k.py::test_long": 30.0}
    for m, (count, each) in enumerate(modules):
        seconds.update(("tests/test_m%d.py::test_%d" % (m, n), each) for n in range(count))
    collection = list(seconds)
    scheduler = conftest.pytest_xdist_make_scheduler(FakeConfig(workers), QuietLog())
    clocks = simulated_end(scheduler, collection, seconds, workers)
    # No schedule ends before an even share of the work or the longest test.
    least = max(sum(seconds.values()) / workers, 30.0)
    assert max(clocks) <= least + conftest.CHUNK_SECONDS + max(seconds.values()), (least, clocks)


DEV_TOOLS = {
    # The interpreter: not a system one, every module there; pytest records what it is given.
    "python3": '[ "$1" = - ] && exit 1\n[ "$1 $2" = "-m pybind11" ] && { echo /nowhere; exit 0; }\n'
               '[ "$1 $2" = "-m pytest" ] && { shift 2; printf "%s\\n" "$@" > "$PYTEST_ARGS"; }\nexit 0',
    "dpkg-query": 'echo "install ok installed"',
    "cmake": "mkdir -p build/dev",
    "ctest": 'echo "100% tests passed, 0 tests failed out of 1"',
}


@pytest.mark.parametrize("start, args, expected", [
    (".", [], ["tests"]),
    (".", ["-k", "iban"], ["tests", "-k", "iban"]),
    (".", ["-n", "0", "-x"], ["tests", "-n", "0", "-x"]),
    # An option's value that happens to be a folder's name is still the option's.
    (".", ["-k", "tests"], ["tests", "-k", "tests"]),
    (".", ["tests/test_a.py"], ["{root}/tests/test_a.py"]),
    (".", ["tests/test_a.py::test_x", "-k", "y"], ["{root}/tests/test_a.py::test_x", "-k", "y"]),
    (".", ["-x", "tests/test_a.py", "tests/test_b.py"], ["-x", "{root}/tests/test_a.py", "{root}/tests/test_b.py"]),
    # A path from the folder the script was started in.
    ("tests", ["test_b.py"], ["{root}/tests/test_b.py"]),
], ids=["nothing", "-k", "-n and a flag", "-k naming a folder", "a file", "a test and -k", "two files",
        "from tests/"])
def test_the_developer_loop_runs_the_tests_its_arguments_name(tmp_path, start, args, expected):
    """`bash scripts/dev.sh tests/test_a.py` runs that file, not the whole suite with it; options
    alone filter the whole suite."""
    root = tmp_path / "checkout"
    (root / "scripts").mkdir(parents=True)
    for name in ("dev.sh", "interpreter.sh", "options.sh"):
        (root / "scripts" / name).write_text((ROOT / "scripts" / name).read_text())
    (root / "tests").mkdir()
    for name in ("test_a.py", "test_b.py"):
        (root / "tests" / name).write_text("def test_x():\n    pass\n")
    tools = tmp_path / "bin"
    tools.mkdir()
    for name, body in DEV_TOOLS.items():
        (tools / name).write_text("#!/bin/sh\n" + body + "\n")
        (tools / name).chmod(0o755)
    recorded = tmp_path / "pytest-args"
    env = script_env(PATH="%s:/usr/bin:/bin" % tools, PYTHON="python3", JOBS="2", PYTEST_ARGS=str(recorded))
    proc = subprocess.run(["bash", str(root / "scripts" / "dev.sh")] + args, cwd=root / start, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert recorded.read_text().splitlines() == ["-q", "-n", "2"] + [a.format(root=root) for a in expected]


# Every script of the checkout, with the arguments before its options (the benchmark's name).
SCRIPTS = [
    ("scripts/test.sh", []), ("scripts/dev.sh", []), ("scripts/bench.sh", []), ("scripts/bench.sh", ["mt940"]),
    ("scripts/demo.sh", []), ("scripts/setup.sh", []), ("scripts/setup-check.sh", []),
    ("scripts/install-check.sh", []), ("scripts/test-interpreters.sh", []), ("scripts/asan-pytest.sh", []),
    ("scripts/ebics-crosscheck.sh", []), ("scripts/pytest-cores.sh", []), ("scripts/interpreter.sh", []),
    ("scripts/options.sh", []), ("scripts/readme-moved.py", []), ("scripts/load.py", []), (".ci/run", []),
]
# What builds or installs: each records that it ran, and fails.
BUILD_TOOLS = ("cmake", "ctest", "ninja", "make", "cc", "c++", "gcc", "g++", "apt-get", "sudo", "pip", "pip3",
               "npm", "node", "git", "setsid")


def test_the_table_of_scripts_names_every_script():
    present = {str(p.relative_to(ROOT)) for p in (ROOT / "scripts").iterdir() if p.is_file()
               and p.suffix in (".sh", ".py")} | {".ci/run"}
    assert {script for script, _ in SCRIPTS} == present


@pytest.fixture(scope="module")
def checkout_copy(tmp_path_factory):
    """What --help and the option checks read (the scripts, the benchmarks, pytest's set-up of tests/),
    copied once, with stand-ins for every build and install tool."""
    copy = tmp_path_factory.mktemp("checkout")
    for name in ("scripts", ".ci", "bench"):
        shutil.copytree(ROOT / name, copy / name, ignore=shutil.ignore_patterns("node_modules", "__pycache__"))
    (copy / "tests").mkdir()
    for name in ("conftest.py", "ports.py", "durations.txt"):
        shutil.copy(ROOT / "tests" / name, copy / "tests" / name)
    shutil.copy(ROOT / "pyproject.toml", copy / "pyproject.toml")
    tools = tmp_path_factory.mktemp("tools")
    ran = tools / "ran"
    for name in BUILD_TOOLS:
        (tools / name).write_text('#!/bin/sh\necho "%s $*" >> "%s"\nexit 1\n' % (name, ran))
        (tools / name).chmod(0o755)
    env = script_env(PATH="%s:%s" % (tools, os.environ["PATH"]), PYTHON=sys.executable,
                     SYSTEM_PYTHON=sys.executable)
    return copy, env, ran


def listing(root):
    """Every entry below root but Python's own byte-code caches."""
    return sorted((str(p.relative_to(root)), p.is_dir()) for p in root.rglob("*") if "__pycache__" not in p.parts)


@pytest.mark.parametrize("script, before", SCRIPTS, ids=[" ".join([s] + b) for s, b in SCRIPTS])
def test_every_script_answers_help_and_names_a_wrong_option_building_nothing(checkout_copy, script, before):
    """`--help` and `-h` (anywhere among the arguments) print what the script runs and how long it
    takes, and exit 0; a wrong option is named with status 2; none of them builds or installs a
    thing (no build/ or .venv/ appears, no build or install tool runs)."""
    copy, env, ran = checkout_copy
    files = listing(copy)
    run = [sys.executable] if script.endswith(".py") else ["bash"]

    def call(*args):
        return subprocess.run(run + [str(copy / script)] + before + list(args), cwd=copy, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)

    for option in ("--help", "-h"):
        proc = call(option)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert script in proc.stdout and "Takes:" in proc.stdout, proc.stdout
    proc = call("--zelvo-no-such-option")
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert "unknown option: --zelvo-no-such-option" in proc.stderr
    assert "Traceback" not in proc.stderr
    assert not ran.exists(), ran.read_text()
    assert listing(copy) == files


# A fresh clone's interpreter: the standard library alone (no pytest, no pybind11, no pip); what a
# benchmark or pip is asked is recorded instead. The set-up (scripts/setup.sh) records
# that it ran; the build tools record what they were asked and make the build's folder.
# The interpreter of a fresh clone: one that accepts installs (as pyenv's does), also where the suite
# runs in a virtual environment of a system Python that refuses them: with -S, which keeps the
# suite's packages away from it, such a one would find the system's marker file and take the
# checkout's .venv, which a fresh clone lacks. The scripts' probe is "python3 -" with its text on
# standard input and nothing more.
FRESH_PYTHON = """#!/bin/sh
[ "$#" = 1 ] && [ "$1" = - ] && { cat > /dev/null; exit 1; }
case "$1 ${2:-}" in
  "-m pybind11") echo /nowhere; exit 0 ;;
  "-m pip"|bench/*) echo "python $*" >> "$RAN"; exit 0 ;;
esac
exec %s -S "$@"
"""
FRESH_TOOLS = {
    "cmake": 'echo "cmake $*" >> "$RAN"\nmkdir -p build/dev',
    "ctest": 'echo "ctest $*" >> "$RAN"',
    "dpkg-query": 'echo "install ok installed"',
}


@pytest.fixture
def fresh_clone(tmp_path):
    """A checkout as cloned (no .venv, no build), its set-up and build tools recording what runs:
    call(script, *args) gives the finished process and the lines recorded, in order."""
    root = tmp_path / "checkout"
    shutil.copytree(ROOT / "scripts", root / "scripts", ignore=shutil.ignore_patterns("node_modules", "__pycache__"))
    shutil.copytree(ROOT / "bench", root / "bench", ignore=shutil.ignore_patterns("__pycache__"))
    (root / "tests").mkdir()
    (root / "scripts" / "setup.sh").write_text('echo "setup.sh $*" >> "$RAN"\n')
    tools = tmp_path / "bin"
    tools.mkdir()
    (tools / "python3").write_text(FRESH_PYTHON % sys.executable)
    for name, body in FRESH_TOOLS.items():
        (tools / name).write_text("#!/bin/sh\n" + body + "\n")
    for tool in tools.iterdir():
        tool.chmod(0o755)
    ran = tmp_path / "ran"
    env = script_env(PATH="%s:/usr/bin:/bin" % tools, PYTHON="python3", JOBS="2", RAN=str(ran))

    def call(script, *args):
        proc = subprocess.run(["bash", str(root / script), *args], cwd=root, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120)
        return proc, ran.read_text().splitlines() if ran.exists() else []
    return call


# Each benchmark's own arguments, at the sizes its smoke test runs it with (tests/test_bench.py).
from test_bench import TINY  # noqa: E402


@pytest.mark.parametrize("name", sorted(TINY))
def test_the_benchmark_script_passes_a_benchmarks_arguments_through(fresh_clone, name):
    """`bash scripts/bench.sh NAME ARGS`: the set-up and build first, then the benchmark with ARGS,
    its options included."""
    proc, ran = fresh_clone("scripts/bench.sh", name, *TINY[name])
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert ran[0] == "setup.sh --tools" and ran[1].startswith("cmake ") and ran[-1] == " ".join(
        ["python", "bench/bench_%s.py" % name, *TINY[name]]), ran


# A wrong argument is named before the set-up and the build, also on a fresh clone (no pytest yet:
# pytest's options are checked by their list there); right ones go on to the set-up.
@pytest.mark.parametrize("script, args, said", [
    ("scripts/dev.sh", ["--x"], "unknown option: --x"),
    ("scripts/dev.sh", ["-xvs", "-k", "iban", "--x"], "unknown option: --x"),
    ("scripts/dev.sh", ["-xz"], "unknown option: -xz"),
    ("scripts/dev.sh", ["--maxfail=x2"], None),        # a value: pytest's to check
    ("scripts/dev.sh", ["-xvs", "-n0", "-k", "--x", "--tb=short", "tests/test_a.py"], None),
    ("scripts/asan-pytest.sh", ["--x"], "unknown option: --x"),
    ("scripts/test.sh", ["-x", "--x"], "unknown option: --x"),
    ("scripts/asan-pytest.sh", [], None),
    ("scripts/asan-pytest.sh", ["--build"], None),
    ("scripts/bench.sh", ["iban", "--x"], "unknown option: --x"),
    ("scripts/bench.sh", ["iban", "200"], "an argument it does not take: 200"),
    ("scripts/bench.sh", ["iban", "-n", "many"], "argument -n: invalid int value: 'many'"),
    ("scripts/bench.sh", ["ebics", "--small"], "argument --small: expected one argument"),
    ("scripts/bench.sh", ["mt940", "-n", "5"], "unknown option: -n"),
    ("scripts/bench.sh", ["--repeat", "iban"], "unknown option: --repeat"),
])
def test_a_developer_script_on_a_fresh_clone_names_a_wrong_argument_before_its_set_up(fresh_clone, script, args,
                                                                                       said):
    proc, ran = fresh_clone(script, *args)
    if said:
        assert proc.returncode == 2, proc.stdout + proc.stderr
        assert said in proc.stderr and "Traceback" not in proc.stderr, proc.stderr
        assert ran == []
    else:
        # The set-up of the tools first, then the build.
        assert ran[:2] and ran[0] == "setup.sh --tools" and ran[1].startswith("cmake "), (ran, proc.stderr)


def test_the_list_of_pytest_options_holds_every_option_the_installed_pytest_takes():
    """scripts/pytest-options.txt names each option of pytest, pytest-xdist and Hypothesis as the
    interpreter of the tests has them, and whether it takes a value."""
    pytest.importorskip("xdist")
    pytest.importorskip("hypothesis")
    dump = textwrap.dedent("""
        import sys
        import pytest

        class Dump:
            @pytest.hookimpl(tryfirst=True)
            def pytest_cmdline_main(self, config):
                for action in config._parser.optparser._actions:
                    for option in action.option_strings:
                        print(option + (" VALUE" if action.nargs != 0 else ""))
                return 0

        sys.exit(pytest.main(["tests", "-p", "no:cacheprovider", "-p", "xdist.plugin", "-p", "xdist.looponfail",
                              "-p", "_hypothesis_pytestplugin"], plugins=[Dump()]))
        """)
    env = dict(os.environ, PYTEST_DISABLE_PLUGIN_AUTOLOAD="1")
    env.pop("PYTEST_XDIST_WORKER", None)
    proc = subprocess.run([sys.executable, "-c", dump], cwd=ROOT, env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    listed = {line for line in (ROOT / "scripts" / "pytest-options.txt").read_text().splitlines()
              if line and not line.startswith("#")}
    assert set(proc.stdout.splitlines()) - listed == set(), "lines to add to scripts/pytest-options.txt"


def test_no_script_runs_a_bare_python():
    """Every script runs the interpreter the set-up chose ($PY of scripts/interpreter.sh, or one it is
    given), never whichever `python3` comes first on PATH (Debian's, without the set-up's packages)."""
    import re
    bare = re.compile(r"(^|[;&|({]|\bexec|\bthen|\bdo|\belse|\$\()\s*python3?(\s|$)")
    found = []
    for script in [s for s, _ in SCRIPTS if not s.endswith(".py")]:
        for number, line in enumerate((ROOT / script).read_text().splitlines(), 1):
            code = line.split("#", 1)[0] if line.lstrip().startswith("#") else line
            if bare.search(code):
                found.append("%s:%d: %s" % (script, number, line.strip()))
    assert not found


@pytest.mark.skipif(not shutil.which("node"), reason="needs Node.js")
def test_the_ebics_cross_check_asks_the_chosen_interpreter_for_the_banks_modules(tmp_path):
    """Its bank runs on the set-up's interpreter: where that one lacks the bank's modules, the
    cross-check says so and what to run, before it installs its client."""
    python = fake_python(tmp_path, 'echo "$0 $*" >> "%s"\nexit 1' % (tmp_path / "asked"))
    proc = subprocess.run(["bash", "scripts/ebics-crosscheck.sh"], cwd=ROOT, env=script_env(PYTHON=python),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert "needs lxml and cryptography in %s: run bash scripts/setup.sh first" % python in proc.stderr
    assert "import lxml, cryptography" in (tmp_path / "asked").read_text()


def load_watch():
    """scripts/load.py as a module."""
    import importlib.util
    spec = importlib.util.spec_from_file_location("load_watch", ROOT / "scripts" / "load.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("text, cores", [("0-3,5", {0, 1, 2, 3, 5}), ("7", {7}), ("0-1,1-2\n", {0, 1, 2}),
                                         ("", None), ("3-1", None), ("a", None), ("1-", None), ("-2", None),
                                         ("0-99999999", None)])
def test_the_load_watch_reads_a_list_of_cores(text, cores):
    assert load_watch().cores_in(text) == cores


# A program in a /proc of its own making: its Cpus_allowed_list (None: no status file, as for one that
# ended), the state of each of its threads, and the threads it keeps queued behind its cores among the
# watcher's cores 0-7.
@pytest.mark.parametrize("allowed, states, expected", [
    ("3", "RRSR", 2),                # bound to one core: all but one of those at work wait
    ("0-1", "RRR", 1),
    ("2", "DR", 1),                  # one waiting for the disk counts as the load average counts it
    ("0-3,5", "RRRRRRR", 2),
    ("0-7", "RRRRRRRRRR", 0),        # bound to no fewer cores than the watcher: the scheduler's to spread
    ("0-15", "RRRRRRRRRR", 0),
    ("9", "RRR", 0),                 # none of the watcher's cores
    ("4", "SSZ", 0),
    (None, "RRR", 0),                # gone between the listing and the reading
    ("four", "RRR", 0),
    ("5", ["R) S", "S) R"], 0),      # the state is what follows the command's name, whatever that holds
])
def test_the_load_watch_counts_the_threads_a_bound_program_keeps_queued(tmp_path, allowed, states, expected):
    program = tmp_path / "4242"
    (program / "task").mkdir(parents=True)
    if allowed is not None:
        (program / "status").write_text("Name:\tx\nThreads:\t%d\nCpus_allowed_list:\t%s\n" % (len(states), allowed))
    for n, state in enumerate(states):
        name, _, state = ("x) " + state).rpartition(" ") if len(state) > 1 else ("x", "", state)
        (program / "task" / str(4242 + n)).mkdir()
        (program / "task" / str(4242 + n) / "stat").write_text("%d (%s) %s 1 4242 4242 0 -1\n" % (4242 + n, name, state))
    (tmp_path / "self").mkdir()  # what is not a process is passed over
    watch = load_watch()
    assert watch.queued_by("4242", str(tmp_path), allowed=range(8)) == expected
    assert watch.queued(str(tmp_path), allowed=range(8)) == expected  # "self" passed over


# Threads at work in a program of their own (the hash releases the interpreter lock), bound to the
# cores it is given, if any.
AT_WORK = """
import hashlib, os, sys, threading, time
if sys.argv[1]:
    os.sched_setaffinity(0, {int(sys.argv[1])})
def work():
    while True:
        hashlib.pbkdf2_hmac("sha256", b"x", b"y", 100000)
for _ in range(4):
    threading.Thread(target=work, daemon=True).start()
print("at work", flush=True)
time.sleep(600)
"""


@pytest.mark.parametrize("bound, expected", [(True, 3), (False, 0)])
def test_the_load_watch_finds_a_program_that_keeps_threads_queued_behind_its_core(bound, expected):
    from timing import few_cores
    watch = load_watch()
    core = str(few_cores(1)[0]) if bound else ""
    child = subprocess.Popen([sys.executable, "-c", AT_WORK, core], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "at work\n"
        seen = []
        for _ in range(40):  # the most seen: a thread between two hashes may be waiting for the lock
            seen.append(watch.queued_by(str(child.pid)))
            if expected in seen and (bound or len(seen) >= 20):
                break
            time.sleep(0.05)
    finally:
        child.kill()
        child.wait()
    if len(os.sched_getaffinity(0)) < 2 and bound:
        pytest.skip("one core: a program bound to it is bound to no fewer cores than the watcher")
    assert max(seen) == expected, seen
    assert watch.queued_by(str(child.pid)) == 0  # ended


@pytest.mark.parametrize("planted", ["link", "pipe", "folder", "hard link"])
def test_the_load_watch_leaves_its_figures_as_they_were_where_its_partial_file_cannot_be_written(tmp_path, planted):
    figures, partial, elsewhere = tmp_path / "load.txt", tmp_path / "load.txt.partial", tmp_path / "elsewhere"
    figures.write_text("0 0\n")
    if planted == "hard link":
        elsewhere.write_text("another file's bytes\n")
    {"link": lambda: partial.symlink_to(elsewhere), "pipe": lambda: os.mkfifo(partial),
     "folder": partial.mkdir, "hard link": lambda: os.link(elsewhere, partial)}[planted]()
    import threading
    from timing import HANG
    sample = threading.Thread(target=load_watch().watch, args=(str(figures),), kwargs={"samples": 1}, daemon=True)
    sample.start()
    sample.join(HANG)  # a hang guard only: a pipe without a reader does not block it
    assert not sample.is_alive(), "the watch waits for a reader of the pipe"
    assert figures.read_text() == "0 0\n"
    if planted == "hard link":
        assert elsewhere.read_text() == "another file's bytes\n"
    else:
        assert not elsewhere.exists()


# Processes in a /proc of the test's making: id, parent, cores, states of their threads. The watcher
# counts those that descend from its command (100), however deep, and no others.
FAMILY = [("101", "100", "3", "RRR"),      # started by the command: 2 queued
          ("102", "101", "4", "RR"),       # started by one it started: 1
          ("103", "102", "0-7", "RRRR"),   # not bound
          ("200", "1", "5", "RRRR"),       # another command's, or one left behind and adopted: 3
          ("201", "200", "6", "RR"),       # started by that one: 1
          ("300", "301", "2", "RR"),       # a loop of parents that never reaches the command
          ("301", "300", "2", "RR")]


@pytest.mark.parametrize("root, expected", [("100", 3), ("101", 1), ("200", 1), ("999", 0), (None, 3 + 4 + 2)])
def test_the_load_watch_counts_the_programs_of_its_own_command(tmp_path, root, expected):
    for pid, parent, allowed, states in FAMILY:
        (tmp_path / pid / "task").mkdir(parents=True)
        (tmp_path / pid / "status").write_text("Name:\tx\nPPid:\t%s\nCpus_allowed_list:\t%s\n" % (parent, allowed))
        for n, state in enumerate(states):
            (tmp_path / pid / "task" / ("%s%d" % (pid, n))).mkdir()
            (tmp_path / pid / "task" / ("%s%d" % (pid, n)) / "stat").write_text("%s (x) %s %s\n" % (pid, state, parent))
    assert load_watch().queued(str(tmp_path), allowed=range(8), root=root) == expected


# The watcher started by a command that names itself and is then killed (at once: before the
# watcher has begun, too), as a test command killed from outside runs none of its clean-up: prints
# the watcher's id, then waits.
WATCHED_COMMAND = """
import os, subprocess, sys, time
watch = subprocess.Popen([sys.executable, sys.argv[1], sys.argv[2], str(os.getpid())])
print(watch.pid, flush=True)
time.sleep(600)
"""


def test_the_load_watch_ends_once_the_command_that_started_it_is_gone(tmp_path):
    from timing import HANG
    command = subprocess.Popen([sys.executable, "-c", WATCHED_COMMAND, str(ROOT / "scripts" / "load.py"),
                                str(tmp_path / "load.txt")], stdout=subprocess.PIPE, text=True)
    try:
        watcher = int(command.stdout.readline())
    finally:
        command.kill()
        command.wait()
    deadline = time.monotonic() + HANG  # a hang guard only: it looks every 5 s
    while running(watcher) and time.monotonic() < deadline:
        time.sleep(0.1)
    left = running(watcher)
    if left:
        os.kill(watcher, signal.SIGKILL)
    assert not left, "the watcher outlived the command that started it"


def test_the_load_watch_writes_its_two_figures_and_ends_quietly(tmp_path):
    figures = tmp_path / "load.txt"
    watch = subprocess.Popen([sys.executable, str(ROOT / "scripts" / "load.py"), str(figures)],
                             stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60  # a hang guard only: the first sample is written at once
        while not figures.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        highest, without = (float(figure) for figure in figures.read_text().split())
    finally:
        watch.terminate()
        _, err = watch.communicate(timeout=60)
    assert watch.returncode == 0 and err == ""
    assert 0 <= without <= highest
    assert [p.name for p in tmp_path.iterdir()] in (["load.txt"], ["load.txt", "load.txt.partial"])


# An asker of conftest.made_once in a process of its own: argv the tests folder, the asker's base
# folder (pytest's temporary folder of the run, or of its xdist worker), the file where each make
# leaves a line; it prints what the made file holds.
MADE_ONCE_ASKER = r"""
import pathlib, sys, time
sys.path.insert(0, sys.argv[1])
import conftest

class Factory:
    def getbasetemp(self):
        return pathlib.Path(sys.argv[2])

def make(path):
    with open(sys.argv[3], "a") as f:
        f.write("made\n")
    time.sleep(1)  # the other askers come meanwhile
    path.write_text("made for " + sys.argv[2])

print(conftest.made_once(Factory(), "data.json", make).read_text())
"""


@pytest.mark.parametrize("bases, workers, made_in", [
    (["run"], False, ["run"]),
    # The workers of one run, asking at once: one makes, the others take it.
    (["run/popen-gw0", "run/popen-gw1", "run/popen-gw2"], True, ["run"]),
    # Two runs (no workers) each make their own.
    (["run1", "run2"], False, ["run1", "run2"]),
], ids=["alone", "three workers at once", "two runs"])
def test_costly_test_data_is_made_once_a_run(tmp_path, bases, workers, made_in):
    makes = tmp_path / "makes"
    env = {k: v for k, v in os.environ.items() if k != "PYTEST_XDIST_WORKER"}
    askers = []
    for n, base in enumerate(bases):
        (tmp_path / base).mkdir(parents=True)
        if workers:
            env["PYTEST_XDIST_WORKER"] = "gw%d" % n
        askers.append(subprocess.Popen([sys.executable, "-c", MADE_ONCE_ASKER, str(ROOT / "tests"),
                                        str(tmp_path / base), str(makes)], env=dict(env), stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True))
    said = [asker.communicate(timeout=120) for asker in askers]
    assert [asker.returncode for asker in askers] == [0] * len(bases), said
    assert makes.read_text() == "made\n" * len(made_in)
    made = {out for out, _ in said}
    if workers:
        assert len(made) == 1, made
    else:
        assert made == {"made for %s\n" % (tmp_path / base) for base in bases}, made
    for folder in made_in:
        assert sorted(os.listdir(tmp_path / folder / "made-once")) == ["data.json", "data.json.lock"]


def test_costly_test_data_whose_make_fails_is_made_by_the_next_asker(tmp_path, monkeypatch):
    monkeypatch.delenv("PYTEST_XDIST_WORKER", raising=False)  # tmp_path is the run's own folder here

    class Factory:
        def getbasetemp(self):
            return tmp_path

    def failing(path):
        path.write_text("half")
        raise OSError("no room")

    with pytest.raises(OSError, match="no room"):
        conftest.made_once(Factory(), "data.json", failing)
    assert sorted(os.listdir(tmp_path / "made-once")) == ["data.json.lock", "data.json.making"]
    made = conftest.made_once(Factory(), "data.json", lambda path: path.write_text("whole"))
    assert made.read_text() == "whole"
    assert sorted(os.listdir(tmp_path / "made-once")) == ["data.json", "data.json.lock"]


def _forked(work, piped):
    read, write = os.pipe() if piped else (None, None)
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        try:
            if read is not None:
                os.close(read)
            work(write)
        finally:
            os._exit(3)
    if write is not None:
        os.close(write)
    return pid, read


def _says_and_ends(fd):
    os.write(fd, b"said")
    os._exit(0)


def _says_and_is_killed(fd):
    os.write(fd, b"part")
    os.kill(os.getpid(), signal.SIGKILL)


def _hangs(fd):
    time.sleep(3600)


def _hangs_silent_after_a_word(fd):
    os.write(fd, b"word")
    time.sleep(3600)


def _leaves_a_process_holding_the_pipe(fd):
    os.setpgid(0, 0)  # its group outlives it: the test ends the process it left
    if os.fork() == 0:
        time.sleep(3600)
    os._exit(0)


def _says_two_lines_and_ends(fd):
    os.write(fd, b"one\ntw")
    time.sleep(0.1)
    os.write(fd, b"o\n")
    os._exit(0)


def _is_open(fd, inode):
    """Whether `fd` is still the pipe of that inode (a closed number may be
    taken again by another file since)."""
    try:
        return os.fstat(fd).st_ino == inode
    except OSError:
        return False


# The wait for a forked child (the tests' other users): what it said and how it
# ended, or, for a child that never ends, a failure naming it, the child gone;
# for one that ends while a process it started holds its pipe open, a failure
# that says so.
@pytest.mark.parametrize("work, piped, expected", [
    (_says_and_ends, True, (b"said", "exit 0")),
    (_says_and_is_killed, True, (b"part", "signal 9")),
    (lambda fd: None, False, (b"", "exit 3")),
    (_hangs, True, "hang"),
    (_hangs, False, "hang"),
    (_hangs_silent_after_a_word, True, "hang"),
    (_leaves_a_process_holding_the_pipe, True, "held open"),
])
def test_the_wait_for_a_forked_child_reads_what_it_said_or_fails_on_a_hang(work, piped, expected):
    from file_faults import reap
    pid, read = _forked(work, piped)
    inode = os.fstat(read).st_ino if piped else None
    if expected == "hang":
        with pytest.raises(AssertionError, match=r"^the child \(process %d\) did not end within 0.5 s, a hang: "
                                                 r"it waited in " % pid):
            reap(pid, read, bound=0.5)
    elif expected == "held open":
        try:
            # The child has ended (not reaped yet) before the wait begins, however slow its start.
            os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
            with pytest.raises(AssertionError, match=r"^the child \(process %d\) ended, but its pipe stayed open "
                                                     r"for 0.5 s: a process it started holds it$" % pid):
                reap(pid, read, bound=0.5)
        finally:
            os.killpg(pid, signal.SIGKILL)
    else:
        data, status = reap(pid, read)
        how = ("exit %d" % os.WEXITSTATUS(status) if os.WIFEXITED(status)
               else "signal %d" % os.WTERMSIG(status))
        assert (data, how) == expected
    with pytest.raises(ChildProcessError):
        os.waitpid(pid, os.WNOHANG)  # reaped, the one that hung killed first
    if piped:
        assert not _is_open(read, inode)


# A child that talks line by line: each line whole, however it came, None at
# the pipe's end; a child silent for the bound fails the test.
@pytest.mark.parametrize("work, expected", [
    (_says_two_lines_and_ends, ["one\n", "two\n", None]),
    (_hangs_silent_after_a_word, ["hang"]),
])
def test_the_line_reader_of_a_forked_child_gives_whole_lines_or_fails_on_a_hang(work, expected):
    from file_faults import next_line, reap
    pid, read = _forked(work, True)
    try:
        for want in expected:
            if want == "hang":
                with pytest.raises(AssertionError, match=r"^the service said nothing within 0.5 s, a hang$"):
                    next_line(read, "the service", bound=0.5)
            else:
                assert next_line(read, "the service") == want
    finally:
        if expected[-1] == "hang":
            os.kill(pid, signal.SIGKILL)
        reap(pid, read)
