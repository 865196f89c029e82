"""Threads of one process inside the library: stores into one key ring
from several threads, a passphrase change beside a store, and a program
that ends while its daemon threads parse, save keys, work in a mandate
directory and download over EBICS."""

import contextlib
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import tempfile
import threading
import time

import pytest

import camt_fixtures as fx
from ebics_clients import HOST, PASS, bank_key_objects, public_of, the_bank, server  # noqa: F401
from timing import HANG, busy_cores, few_cores, on_cores
from zelvo import ebics

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def user_keys():
    """Two private key sets (type -> EbicsKey) of a user."""
    sets = []
    for _ in range(2):
        u = ebics.EbicsUser(ebics.EbicsKeyRing({}, PASS), "PARTNER", "USER", "SYSTEM1")
        u.create_keys("A006", 2048)
        sets.append(dict(u._keys))
    return sets


def run_threads(targets):
    """Runs every target in its own thread, all released at once; raises the first failure."""
    start = threading.Barrier(len(targets))
    failures = []

    def body(target):
        start.wait()
        try:
            target()
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=body, args=(t,)) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]


def file_of(path):
    """The key sets of a key file; its list of keys removed on purpose (hashes, never a key) apart."""
    with open(path, encoding="utf-8") as f:
        content = json.load(f)
    listed = content.pop("_removed_private_keys", [])
    # Hashes removed on purpose, and those a change of passphrase wrapped anew.
    marks = [h for item in listed for h in (item["rewrapped"] if isinstance(item, dict) else [item])]
    assert all(list(item) == ["rewrapped"] for item in listed if isinstance(item, dict)), listed
    assert all(isinstance(h, str) and len(h) == 64 for h in marks), listed
    return content


def fingerprint(keyset):
    return {t: k.export("DER") for t, k in keyset.items()}


# ---------------------------------------------------------------------------
# Stores from several threads

def test_every_store_of_eight_threads_is_in_the_key_file(tmp_path, the_bank, user_keys):
    banks = bank_key_objects(the_bank)
    for n in range(30):
        path = str(tmp_path / ("keys%d.json" % n))
        ring = ebics.EbicsKeyRing(path, PASS)
        ring.set_pbkdf_iterations(1000)

        def bank_stores(i):
            def store():
                for j in range(3):
                    ring["@BANK%d%d" % (i, j)] = banks
            return store

        def user_store():
            ring["#USER"] = user_keys[0]

        run_threads([user_store] + [bank_stores(i) for i in range(7)])
        assert len(ring._keys) == 22
        assert file_of(path) == ring._keys, "round %d" % n


@pytest.mark.parametrize("round_", range(5))
def test_a_passphrase_change_beside_a_store_leaves_every_set_readable(tmp_path, user_keys, round_):
    path = str(tmp_path / "keys.json")
    ring = ebics.EbicsKeyRing(path, PASS)
    ring.set_pbkdf_iterations(20000)
    ring["#USER"] = user_keys[0]
    ring["#OTHER"] = user_keys[0]

    run_threads([lambda: ring.change_passphrase("new passphrase"),
                 lambda: ring.__setitem__("#USER", user_keys[1])])

    # The store returned: its keys are the user's now, under the new passphrase,
    # in memory and in the file.
    assert fingerprint(ring["#USER"]) == fingerprint(user_keys[1])
    assert fingerprint(ring["#OTHER"]) == fingerprint(user_keys[0])
    assert file_of(path) == ring._keys
    copy = str(tmp_path / "copy.json")
    shutil.copyfile(path, copy)
    fresh = ebics.EbicsKeyRing(copy, "new passphrase")
    assert fingerprint(fresh["#USER"]) == fingerprint(user_keys[1])
    assert fingerprint(fresh["#OTHER"]) == fingerprint(user_keys[0])


# ---------------------------------------------------------------------------
# The end of a program whose daemon threads are inside the library

CHILD = r'''
import logging, os, sys, threading, time
logging.getLogger("zelvo.iban").setLevel(logging.ERROR)  # no bank data on this machine
import zelvo, zelvo.iban
from zelvo import ebics, sepa, swift

I = zelvo.__loader__._internals("zelvo.ebics")
url, ca, keyfile, workdir, camt_file, mt940_file, userid = sys.argv[1:8]
I._replace_ca_bundle(ca)
zelvo.iban.kontocheck_version = None

ring = ebics.EbicsKeyRing(keyfile, PASS)
client = ebics.EbicsClient(ebics.EbicsBank(ring, HOST, url),
                           ebics.EbicsUser(ring, "PARTNER", userid, "SYSTEM1"), "H004")
with open(camt_file, "rb") as f:
    camt = f.read()
with open(mt940_file, "rb") as f:
    mt940 = f.read()
creditor = sepa.Account(("DE89370400440532013000", "COBADEFFXXX"), "Creditor GmbH", "DE", "Berlin",
                        "10115", "Hauptstr. 1")
creditor.set_creditor_id("DE98ZZZ09999999999")
mandates = sepa.MandateManager(workdir, creditor)
debtor = sepa.Account("DE89370400440532013000", "Hans Muster", "DE", "Bonn", "53111", "Weg 2")
bank_keys = ring["@" + HOST]


def camt_bytes():
    for t in sepa.CAMTDocument(camt):
        pass

def camt_text():
    for t in sepa.CAMTDocument(camt.decode()):
        pass

def statements():
    swift.parse_mt940(mt940)

def keys():
    ring["@OTHER%d" % threading.get_ident()] = bank_keys

def mandate():
    mandates.add_mandate(debtor)

def download():
    assert client.download("STA") == b"statement"

works = [camt_bytes, camt_text, statements, keys, mandate, download, download]
ready = [threading.Event() for _ in works]

def loop(work, event):
    while True:
        work()
        event.set()

for work, event in zip(works, ready):
    threading.Thread(target=loop, args=(work, event), daemon=True).start()
for event in ready:
    assert event.wait(60)
time.sleep(float(os.environ.get("PAUSE", "0.05")))
print("main thread ends")
'''


# The interpreter of the test run, and the system's own one (whose threads end
# at the interpreter's end as the older releases of the host end them) where
# it can import this build.
INTERPRETERS = [sys.executable] + [p for p in ["/usr/bin/python3"]
                                   if os.path.exists(p) and os.path.realpath(p) != os.path.realpath(sys.executable)]


def child_script(tmp_path, python, text, module="zelvo.ebics"):
    """tmp_path/child.py holding `text`, for `python`; the test is skipped where
    that interpreter cannot import `module` of this build."""
    if subprocess.run([python, "-c", "import " + module], capture_output=True).returncode != 0:
        pytest.skip("%s cannot import this build" % python)
    script = tmp_path / "child.py"
    script.write_text(text)
    return script


@pytest.mark.parametrize("python", INTERPRETERS)
def test_a_program_ends_cleanly_while_its_daemon_threads_work_in_the_library(tmp_path, the_bank, server, python):
    the_bank.download_STA = lambda subscriber, params: b"statement"
    keyfile = str(tmp_path / "keys.json")
    ring = ebics.EbicsKeyRing(keyfile, PASS)
    ring.set_pbkdf_iterations(1000)
    user = ebics.EbicsUser(ring, "PARTNER", "DAEMONS", "SYSTEM1")
    user.create_keys("A006", 2048)
    the_bank.add_user("PARTNER", "DAEMONS", {t: public_of(k) for t, k in user._keys.items()})
    ring["@" + HOST] = bank_key_objects(the_bank)
    camt = tmp_path / "statement.xml"
    text = fx.big_statement(2000)
    camt.write_bytes(text if isinstance(text, bytes) else text.encode())
    script = child_script(tmp_path, python, "PASS = %r\nHOST = %r\n" % (PASS, HOST) + textwrap.dedent(CHILD))
    for n in range(10):
        # A mandate directory of its own: the lock of one that a run left
        # behind is taken over with a warning.
        args = [python, str(script), server.url("good"), server.ca_file, keyfile, str(tmp_path / ("run%d" % n)),
                str(camt), os.path.join(HERE, "data", "mt940_sparkasse.sta"), "DAEMONS"]
        env = dict(os.environ, PAUSE=str(0.01 * n))
        done = subprocess.run(args, capture_output=True, text=True, timeout=300, env=env)
        assert (done.returncode, done.stderr) == (0, ""), "run %d: %s" % (n, done.stderr)
        assert done.stdout == "main thread ends\n"


KEYS_CHILD = r'''
import logging, sys, threading, time
logging.basicConfig(level=logging.DEBUG, stream=open(sys.argv[1], "w"))
from zelvo import ebics

started = threading.Barrier(5)

def create():
    started.wait()
    while True:
        # A ring holds one user's keys: each round a new one.
        ring = ebics.EbicsKeyRing({}, PASS)
        ring.set_pbkdf_iterations(1000)
        user = ebics.EbicsUser(ring, "PARTNER", "U%d" % threading.get_ident(), "SYSTEM1")
        user.create_keys("A006", 2048)

def derive():
    started.wait()
    while True:
        ebics.EbicsKeyRing({}, "passphrase %d" % time.monotonic_ns()).set_pbkdf_iterations(100000)

for work in [create, create, create, derive]:
    threading.Thread(target=work, daemon=True).start()
started.wait()
time.sleep(0.2)
'''


@pytest.mark.parametrize("python", INTERPRETERS)
def test_a_program_ends_cleanly_while_its_daemon_threads_create_keys(tmp_path, python):
    # Generation and derivation go on without the interpreter lock while the
    # host ends; the C library's exit handlers must not run beneath them.
    script = child_script(tmp_path, python, "PASS = %r\n" % PASS + textwrap.dedent(KEYS_CHILD))
    for n in range(10):
        done = subprocess.run([python, str(script), str(tmp_path / "log")], capture_output=True, text=True,
                              timeout=120)
        assert (done.returncode, done.stderr) == (0, ""), "run %d: %s" % (n, done.stderr)


# What a child program runs before its main thread ends while its daemon
# threads are at work in the library: it waits until each of them is inside
# its call (`targets`, one call each at a time), however slow a busy machine
# makes their start.
INSIDE_THE_CALLS = """
import zelvo as _zelvo
_until = time.monotonic() + 60
while _zelvo.__loader__._calls_inside() < len(targets):
    assert time.monotonic() < _until, "the threads never came into their calls"
    time.sleep(0.001)
"""


# A daemon thread in a call whose work runs on helper threads of the library
# as the program ends: creating a user's keys (two of the three made on
# helpers the call joins), reading the private sets of a key file (their keys
# unwrapped side by side). The end waits for the call with its helpers, and
# the whole end stays within its bound of 10 s; a call still at work when the
# wait gives up is told on stderr. Each run on one core, where the calling
# thread sleeps in its join for longest.
KEY_WORK_CHILD = r"""
import logging, sys, threading, time
logging.getLogger("zelvo.iban").setLevel(logging.ERROR)  # an expired bank-data file warns
from zelvo import ebics

work, keyfile, names = sys.argv[1], sys.argv[2], sys.argv[3:]
if work == "create keys":
    ring = ebics.EbicsKeyRing(keyfile, PASS)
    ring.set_pbkdf_iterations(1000)
    user = ebics.EbicsUser(ring, "PARTNER", "USER", "SYSTEM1")
    bits = int(names[0]) if names else 4096
    targets = [lambda: user.create_keys("A006", bits)]
else:
    def read_sets(ring):
        for name in names:
            ring[name]
    rings = [ebics.EbicsKeyRing(keyfile, PASS) for _ in range(4)]
    targets = [lambda ring=ring: read_sets(ring) for ring in rings]
for target in targets:
    threading.Thread(target=target, daemon=True).start()
""" + INSIDE_THE_CALLS + """
print("main thread ends", flush=True)
"""

# What the program is told when calls the end waited for are not done.
def unfinished(threads):
    who = ("a thread is still in a call of zelvo after waiting 9 s for it: what that call began" if threads == 1
           else "%d threads are still in calls of zelvo after waiting 9 s for them: what those calls began" % threads)
    return ("WARNING:zelvo:the program ends while %s (a key generated, a key file read or saved) is not done; "
            "join such threads before the program ends\n" % who)


@pytest.fixture
def high_iteration_sets(tmp_path_factory, request):
    """A key file of three private sets wrapped with 4 000 000 iterations, and their names: a copy
    of its own for each test, of one made once for the whole run (the wraps take a minute or two
    under the sanitizers)."""
    from conftest import made_once
    names = ["#USER%d" % n for n in range(3)]

    def make(path):
        ring = ebics.EbicsKeyRing(str(path), PASS)
        ring.set_pbkdf_iterations(4000000)
        for name in names:
            ring[name] = request.getfixturevalue("user_keys")[0]

    path = tmp_path_factory.mktemp("sets") / "keys.json"
    shutil.copy2(made_once(tmp_path_factory, "high-iteration-sets.json", make), path)
    return str(path), names


def runs_on_one_core_each(runs, run, side_by_side):
    """run(n, core) for n < runs, side by side on up to `side_by_side` cores of
    this process (which ones, by its id: the suite's workers take different
    ones), one run at a time on each; the results in the order of n."""
    cores = few_cores(side_by_side)
    results = [None] * runs

    def on(core_index):
        for n in range(core_index, runs, len(cores)):
            results[n] = run(n, cores[core_index])

    threads = [threading.Thread(target=on, args=(i,)) for i in range(len(cores))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


@pytest.mark.parametrize("python", INTERPRETERS)
@pytest.mark.parametrize("work, runs", [("create keys", 20), ("read key sets", 4)])
def test_the_end_of_a_program_finishes_the_key_work_it_waits_for_within_its_bound_or_says_so(
        tmp_path, request, work, runs, python):
    script = child_script(tmp_path, python, "PASS = %r\n" % PASS + KEY_WORK_CHILD)
    # The key sets only where they are read: a worker that creates keys does not wait for the
    # worker that makes them (half a minute under the sanitizers).
    sets, names = request.getfixturevalue("high_iteration_sets") if work == "read key sets" else (None, [])

    def run(n, core, *bits):
        keyfile = sets if work == "read key sets" else str(tmp_path / ("keys%d.json" % n))
        try:
            done, took = run_to_its_end(["taskset", "-c", str(core), python, str(script), work, keyfile, *names,
                                         *bits],
                                        timeout=120, record=tmp_path / ("end%d" % n))
        except subprocess.TimeoutExpired:
            return "run %d did not end" % n
        return n, keyfile, done, took

    def told(result):
        """Checks a run; whether it told the program of unfinished calls."""
        assert not isinstance(result, str), result
        n, keyfile, done, took = result
        assert (done.returncode, done.stdout) == (0, "main thread ends\n"), "run %d: %s" % (n, done.stderr)
        # The library's bound (10 s), as it set and kept it.
        steps = done.end[0]
        assert kept_its_bound(steps, 0), "run %d: %s" % (n, done.end)
        # The warning only where the wait gave up. A wait that gave up as the
        # last call ended finds none unfinished: no warning, the work whole.
        assert steps[1] == "calls unfinished" or not done.stderr, "run %d: %s %s" % (n, steps, done.stderr)
        if done.stderr:
            assert done.stderr in [unfinished(k) for k in range(1, 5)], "run %d: %s" % (n, done.stderr)
            return True
        assert steps[2:] in ([], ["work done"]), "run %d ended quietly with work left: %s" % (n, steps)
        if work == "create keys":
            kept = sorted(file_of(keyfile).get("#USER", {})) if os.path.exists(keyfile) else "no key file"
            assert kept == ["A", "E", "X"], "run %d ended quietly without its keys: %s" % (n, kept)
        return False

    # The runs ask of the machine about what a worker of the suite has, one
    # core, rather than four: a run that reads key sets keeps twelve threads at
    # work on its core (four readers, two helpers each), so its runs go one
    # after another; a run that creates keys keeps two or three, so two go
    # side by side.
    side_by_side = 1 if work == "read key sets" else 2
    gave_up = [told(result) for result in runs_on_one_core_each(runs, run, side_by_side)]
    if work == "create keys":
        # Some run ends with its keys made: where a busy machine (or the
        # sanitizers) slowed every one past the bound, more runs follow, with
        # keys of 2048 bits (some 20 times less work), until one does.
        deadline = time.monotonic() + HANG  # a hang guard only
        while all(gave_up) and time.monotonic() < deadline:
            gave_up.append(told(run(len(gave_up), few_cores(1)[0], "2048")))
        assert not all(gave_up), "every run gave up"


# A program that ends while four daemon threads read key sets of many
# iterations (work that goes on past the bound of the end, here shortened to
# 0.2 s: the threads are then stopped) and another daemon thread waits
# elsewhere: on stdin in the C library (stdin an open pipe, the stream's lock
# held all along), at input() under a terminal (the same in the host's own
# reading of a line), holding a stream of the C library's of its own (not
# stdout or stderr, which the host itself flushes as it ends), or asleep in a
# C call. Or the host used the crypto library first, so that its clean-up
# runs among the exit handlers.
# Or the program holds C exit handlers of its own: a library loaded with
# ctypes registers one and has a destructor (both append to the file its
# arm() names), and a stream of the C library's holds a line not yet written.
# The program ends with its status; the handlers run and the line is written
# as in plain Python ("none": no key work under way at the end). So too
# where that library also uses the halt signal itself (its own handler, and
# a timer that sends it to the process every millisecond, as a sampler
# does), where the program ends at nice 15 on one core beside sixteen busy
# processes (the test starts them; the program moves there once its work is
# under way), where one of the threads at work blocks the halt signal alone,
# and where the library's handler runs on a signal stack that one thread at
# work set on memory whose first touch waits in the system (the halt's frame,
# written there, waits as it does for memory on a loaded machine): these end
# with status 3.
STOPPED_WORK_CHILD = r"""
import ctypes, logging, os, signal, sys, threading, time
if sys.argv[1] == "OpenSSL used first":
    import hashlib, ssl  # the host's use registers the crypto library's exit-time clean-up
    hashlib.sha256(b"x").digest()
logging.getLogger("zelvo").setLevel(logging.ERROR)  # the end says that the work is not done
import zelvo
from zelvo import ebics

other, work, keyfile, marks, names = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
other, _, library = other.partition("=")  # "what=the library of the program's"
status = 0 if other in ("ctypes library", "nothing") or not library else 3
zelvo.__loader__._exit_wait(0.2)
libc = ctypes.CDLL(None)
libc.fopen.restype = ctypes.c_void_p
if library:
    handlers = ctypes.CDLL(library)
    handlers.arm(marks.encode())
    libc.fputs(b"buffered by C", ctypes.c_void_p(libc.fopen(marks.encode() + b".stream", b"w")))
    if other == "halt signal's owner":
        assert handlers.own_the_halt_signal() == 0
    if other == "signal stack waits":
        assert handlers.halt_signal_on_own_stack() == 0
    if other == "exit handler computes":
        handlers.at_exit_compute()
    if other == "exit handler waits for ever":
        handlers.at_exit_wait_for_ever()
if other == "fgets(stdin)":
    line = ctypes.create_string_buffer(100)
    waits = lambda: libc.fgets(line, 100, ctypes.c_void_p.in_dll(libc, "stdin"))
elif other == "input()":
    waits = input
elif other == "flockfile(a stream)":
    libc.fopen.restype = ctypes.c_void_p
    def waits():
        stream = ctypes.c_void_p(libc.fopen(b"/dev/null", b"w"))
        libc.flockfile(stream)
        threading.Event().wait()
elif other == "sleep(3600)":
    waits = lambda: libc.sleep(3600)
else:
    waits = None
if waits is not None:
    threading.Thread(target=waits, daemon=True).start()

def read_sets(ring, blocks=False, stack_waits=False):
    if blocks:
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGRTMAX - 2})
    if stack_waits:
        assert handlers.signal_stack_that_waits() == 0
    for name in names:
        ring[name]

targets = [ebics.EbicsKeyRing(keyfile, PASS) for _ in range(4)] if work == "key work" else []
for n, ring in enumerate(targets):
    blocks = n == 0 and other == "blocks the halt signal"
    stack_waits = n == 0 and other == "signal stack waits"
    threading.Thread(target=read_sets, args=(ring, blocks, stack_waits), daemon=True).start()
""" + INSIDE_THE_CALLS + """
if other.startswith("busy core "):
    for thread in os.listdir("/proc/self/task"):  # each thread (its helpers to come take after it)
        os.sched_setaffinity(int(thread), {int(other.split()[-1])})
        os.setpriority(os.PRIO_PROCESS, int(thread), 15)
print("main thread ends", flush=True)
if status:
    sys.exit(status)
"""

EXIT_HANDLER_LIBRARY = r"""
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static char marks[4096];

static void mark(const char* what) {
    int fd = open(marks, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd < 0) return;
    if (write(fd, what, strlen(what)) < 0) {}
    close(fd);
}

static void at_exit(void) { mark("exit handler\n"); }

__attribute__((destructor)) static void destructor(void) {
    if (marks[0] != 0) mark("destructor\n");
}

void arm(const char* where) {
    strncpy(marks, where, sizeof marks - 1);
    atexit(at_exit);
}

/* The library's own use of the signal that the end halts threads with: a
   handler of its own, and a timer that sends it to the process every 1 ms. */
static volatile sig_atomic_t ticks;

static void tick(int sig) {
    (void)sig;
    ticks = ticks + 1;
}

/* Exit handlers of the library's that take long: one that computes for 6 s of
   its thread's time on a core, one that waits for ever. */
static void compute(void) {
    mark("computing\n");
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    const time_t until = t.tv_sec + 6;
    do clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t); while (t.tv_sec < until);
    mark("computed\n");
}

static void wait_for_ever(void) {
    mark("waiting\n");
    for (;;) pause();
}

/* A handler of the library's for the halt signal that runs on the thread's
   own signal stack, and for the calling thread such a stack on memory whose
   first touch waits for an answer that never comes (userfaultfd, none
   reading it): a signal taken there waits in the system while its frame is
   written, as on a loaded machine where that write waits for memory. */
static long waiting_memory(size_t size, void** at) {
    long fd = syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct uffdio_api api;
    memset(&api, 0, sizeof api);
    api.api = UFFD_API;
    void* memory = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ioctl((int)fd, UFFDIO_API, &api) != 0 || memory == MAP_FAILED) return -1;
    struct uffdio_register range;
    memset(&range, 0, sizeof range);
    range.range.start = (unsigned long)memory;
    range.range.len = size;
    range.mode = UFFDIO_REGISTER_MODE_MISSING;
    if (ioctl((int)fd, UFFDIO_REGISTER, &range) != 0) return -1;
    *at = memory;
    return fd;
}

int memory_that_waits_can_be_made(void) {
    void* at;
    long fd = waiting_memory(1 << 16, &at);
    if (fd < 0) return 0;
    close((int)fd);
    munmap(at, 1 << 16);
    return 1;
}

int halt_signal_on_own_stack(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = tick;
    action.sa_flags = SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGRTMAX - 2, &action, NULL);
}

int signal_stack_that_waits(void) {
    stack_t stack;
    memset(&stack, 0, sizeof stack);
    stack.ss_size = 1 << 16;
    if (waiting_memory(stack.ss_size, &stack.ss_sp) < 0) return -1;
    return sigaltstack(&stack, NULL);
}

void at_exit_compute(void) { atexit(compute); }
void at_exit_wait_for_ever(void) { atexit(wait_for_ever); }

int own_the_halt_signal(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = tick;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGRTMAX - 2, &action, NULL) != 0) return -1;
    struct sigevent event;
    memset(&event, 0, sizeof event);
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGRTMAX - 2;
    timer_t timer;
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return -1;
    struct itimerspec every = {{0, 1000000}, {0, 1000000}};
    return timer_settime(timer, 0, &every, NULL);
}
"""


def exit_handler_library(tmp_path):
    """A small shared library whose arm(path) registers an exit handler; it
    and the library's destructor append their names to that file."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    source = tmp_path / "handlers.c"
    source.write_text(EXIT_HANDLER_LIBRARY)
    library = tmp_path / "libhandlers.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    return str(library)


def run_on_a_terminal(args, env, timeout):
    """Runs `args` with stdin, stdout and stderr on a new pseudo-terminal: its
    status, what it wrote there and its process id, or
    subprocess.TimeoutExpired."""
    import pty
    import selectors
    controller, terminal = pty.openpty()
    try:
        child = subprocess.Popen(args, stdin=terminal, stdout=terminal, stderr=terminal, env=env)
    finally:
        os.close(terminal)
    out = b""
    try:
        until = time.monotonic() + timeout
        with selectors.DefaultSelector() as sel:
            sel.register(controller, selectors.EVENT_READ)
            while True:
                if not sel.select(max(0.0, until - time.monotonic())):
                    raise subprocess.TimeoutExpired(args, timeout)
                try:
                    chunk = os.read(controller, 65536)
                except OSError:  # the terminal's last holder is gone
                    break
                if not chunk:
                    break
                out += chunk
        status = child.wait(timeout=max(1.0, until - time.monotonic()))
        return status, out.decode().replace("\r\n", "\n"), child.pid
    except BaseException:
        child.kill()
        child.wait()
        raise
    finally:
        os.close(controller)


def after_the_exit_began(record, seconds, then):
    """Calls then() `seconds` after the end's record says the C exit handlers began (at once
    should that not come within a hang guard)."""
    until = time.monotonic() + HANG
    while time.monotonic() < until:
        try:
            if ": exit status" in record.read_text(encoding="ascii", errors="replace"):
                time.sleep(seconds)
                break
        except FileNotFoundError:
            pass
        time.sleep(0.1)
    then()


OWN_LIBRARY = ("ctypes library", "halt signal's owner", "busy core", "blocks the halt signal", "signal stack waits")


@pytest.mark.parametrize("python", INTERPRETERS)
@pytest.mark.parametrize("other, work", [("fgets(stdin)", "key work"), ("input()", "key work"),
                                         ("flockfile(a stream)", "key work"), ("sleep(3600)", "key work"),
                                         ("OpenSSL used first", "key work"), ("ctypes library", "key work"),
                                         ("ctypes library", "none"), ("halt signal's owner", "key work"),
                                         ("busy core", "key work"), ("blocks the halt signal", "key work"),
                                         ("signal stack waits", "key work")])
def test_the_end_stops_key_work_past_its_bound_whatever_other_threads_wait_for(
        tmp_path, high_iteration_sets, other, work, python):
    script = child_script(tmp_path, python, "PASS = %r\n" % PASS + STOPPED_WORK_CHILD)
    sets, names = high_iteration_sets
    with open(sets, "rb") as f:
        keys = f.read()
    marks = tmp_path / "marks"
    record = tmp_path / "end"
    what, status, busy = other, 0, contextlib.nullcontext()
    if other == "busy core":
        core = few_cores(1)[0]
        what, busy = "busy core %d" % core, busy_cores([core] * 16)
    if other in OWN_LIBRARY:
        what += "=" + exit_handler_library(tmp_path)
        status = 0 if other == "ctypes library" else 3
    if other == "signal stack waits" and not ctypes.CDLL(what.partition("=")[2]).memory_that_waits_can_be_made():
        pytest.skip("userfaultfd is not open to this user here")
    args = [python, str(script), what, work, sets, str(marks), *names]
    # A guard against a hang alone: the end takes 1.2 s at most here (beside the busy processes,
    # what the program has of its core stretches it).
    # What the end decided, with its moments, goes into every message below.
    if other == "input()":
        status_, out, pid = run_on_a_terminal(args, dict(os.environ, ZELVO_END_RECORD=str(record)), timeout=120)
        end = the_end(record, pid)
        assert (status_, out) == (0, "main thread ends\n"), end
    else:
        read, write = os.pipe()  # stdin, open for as long as the program runs
        try:
            with busy as end_busy:
                if end_busy is not None:
                    # The busy processes stay until 7 s after the exit handlers began (past the
                    # backstop's 5 s), then leave the core to the program, whose end would
                    # otherwise take minutes under the sanitizers.
                    threading.Thread(target=after_the_exit_began, args=(record, 7, end_busy), daemon=True).start()
                done, _ = run_to_its_end(args, timeout=HANG, record=record, stdin=read)
        finally:
            os.close(read)
            os.close(write)
        end = done.end
        assert (done.returncode, done.stdout, done.stderr) == (status, "main thread ends\n", ""), end
    steps = end[0]
    if other in OWN_LIBRARY:
        assert (marks.read_text() if marks.exists() else "") == "exit handler\ndestructor\n", end
        assert (tmp_path / "marks.stream").read_text() == "buffered by C", end
    with open(sets, "rb") as f:
        assert f.read() == keys
    if work == "none":
        assert steps == ["calls wait 200, work stops at 700, threads stopped by 1200", "calls done", "work done"], end
    else:
        # Every thread at the work stopped (the four callers and their helpers), and the
        # C library's exit handlers ran from then on.
        assert steps[:3] == ["calls wait 200, work stops at 700, threads stopped by 1200", "calls unfinished",
                             "work left"], end
        assert steps[4:] in (["exit status %d" % status], ["exit status %d" % status, BACKSTOP]), end
        stopped = steps[3].split()
        assert stopped[0] == "stopped" and stopped[1] == stopped[3] and int(stopped[1]) >= 4, end


# The backstop ends the process where a C exit handler run after the halt is
# stuck (it waits for ever: in plain Python the program would hang), and
# never where one merely takes long (it computes for 6 s, past the backstop's
# 5 s): that one, those after it and the library's destructor all run, as on
# a machine too busy to give the program's exit handlers their core in time.
@pytest.mark.parametrize("python", INTERPRETERS)
@pytest.mark.parametrize("handler", ["computes", "waits for ever"])
def test_the_backstop_ends_only_exit_handlers_that_are_stuck(tmp_path, high_iteration_sets, handler, python):
    script = child_script(tmp_path, python, "PASS = %r\n" % PASS + STOPPED_WORK_CHILD)
    sets, names = high_iteration_sets
    marks = tmp_path / "marks"
    what = "exit handler %s=%s" % (handler, exit_handler_library(tmp_path))
    read, write = os.pipe()  # stdin, open for as long as the program runs
    try:
        done, _ = run_to_its_end([python, str(script), what, "key work", sets, str(marks), *names], timeout=HANG,
                                 record=tmp_path / "end", stdin=read)
    finally:
        os.close(read)
        os.close(write)
    assert (done.returncode, done.stdout, done.stderr) == (3, "main thread ends\n", ""), done.end
    steps = done.end[0]
    assert steps[:3] == ["calls wait 200, work stops at 700, threads stopped by 1200", "calls unfinished",
                         "work left"] and steps[4] == "exit status 3", done.end
    if handler == "computes":
        assert steps[5:] == [], done.end
        assert marks.read_text() == "computing\ncomputed\nexit handler\ndestructor\n", done.end
        assert (tmp_path / "marks.stream").read_text() == "buffered by C", done.end
    else:
        assert steps[5:] == [BACKSTOP], done.end
        assert marks.read_text() == "waiting\n", done.end


# A helper job that begins as the end of the program stops the threads at
# work: counted among them, it sees the end stopping only after, and stops
# there for good; the end still finds it stopped, and the C library's exit
# handlers run (a small library's exit handler marks it, a stream of the C
# library's writes what it buffered). The helpers of a key-set read (three
# keys unwrapped side by side) are held until then.
LATE_HELPERS_CHILD = r"""
import ctypes, logging, sys, threading, time
logging.getLogger("zelvo").setLevel(logging.ERROR)  # the end says that the work is not done
import zelvo
from zelvo import ebics

keyfile, name, library, marks = sys.argv[1:]
zelvo.__loader__._exit_wait(0.2)
zelvo.__loader__._exit_late_helpers(True)
ctypes.CDLL(library).arm(marks.encode())
libc = ctypes.CDLL(None)
libc.fopen.restype = ctypes.c_void_p
libc.fputs(b"buffered by C", ctypes.c_void_p(libc.fopen(marks.encode() + b".stream", b"w")))
ring = ebics.EbicsKeyRing(keyfile, PASS)
targets = [ring]
threading.Thread(target=lambda: ring[name], daemon=True).start()
""" + INSIDE_THE_CALLS + """
print("main thread ends", flush=True)
"""


@pytest.mark.parametrize("python", INTERPRETERS)
def test_a_helper_job_that_begins_as_the_end_stops_the_work_is_stopped_with_it(tmp_path, user_keys, python):
    script = child_script(tmp_path, python, "PASS = %r\n" % PASS + LATE_HELPERS_CHILD)
    keyfile = str(tmp_path / "keys.json")
    ring = ebics.EbicsKeyRing(keyfile, PASS)
    ring.set_pbkdf_iterations(1000)
    ring["#USER"] = user_keys[0]
    marks = tmp_path / "marks"
    done, _ = run_to_its_end([python, str(script), keyfile, "#USER", exit_handler_library(tmp_path), str(marks)],
                             timeout=120, record=tmp_path / "end")
    assert (done.returncode, done.stdout, done.stderr) == (0, "main thread ends\n", ""), done.end
    # The caller in its join and its two helpers, each stopped.
    assert done.end[0][:4] == ["calls wait 200, work stops at 700, threads stopped by 1200", "calls unfinished",
                               "work left", "stopped 3 of 3 threads"], done.end
    assert done.end[0][4:] in (["exit status 0"], ["exit status 0", BACKSTOP]), done.end
    assert marks.read_text() == "exit handler\ndestructor\n"
    assert (tmp_path / "marks.stream").read_text() == "buffered by C"


# A daemon thread that blocks every signal before it reads key sets. Where its
# read unwraps one key, it does that work itself: the end cannot halt it,
# waits for it as long as its bound allows, then ends the process with its
# status at once: the C library's exit handlers are skipped (a small
# library's exit handler and destructor would mark it), and so is what a
# stream of the C library's still buffers (a line written with fputs to a file
# it opened; the host itself flushes stdout and stderr as it ends). Where its
# read unwraps three keys side by side, the thread hands all three to helper
# threads, which take the halt whatever mask they inherited, and only waits:
# every one of them is halted, and the exit handlers run.
BLOCKED_WORK_CHILD = r"""
import ctypes, logging, signal, sys, threading, time
logging.getLogger("zelvo").setLevel(logging.ERROR)  # the end says that the work is not done
import zelvo
from zelvo import ebics

keyfile, library, marks, names = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
zelvo.__loader__._exit_wait(0.2)
ctypes.CDLL(library).arm(marks.encode())
libc = ctypes.CDLL(None)
libc.fopen.restype = ctypes.c_void_p
libc.fputs(b"buffered by C", ctypes.c_void_p(libc.fopen(marks.encode() + b".stream", b"w")))

def read_sets(ring):
    signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
    for name in names:
        ring[name]

ring = ebics.EbicsKeyRing(keyfile, PASS)
targets = [ring]
threading.Thread(target=read_sets, args=(ring,), daemon=True).start()
""" + INSIDE_THE_CALLS + """
print("main thread ends", flush=True)
"""


@pytest.fixture
def one_key_set(tmp_path_factory, request):
    """A key file of one private set of one key wrapped with 4 000 000 iterations, and its name."""
    from conftest import made_once

    def make(path):
        ring = ebics.EbicsKeyRing(str(path), PASS)
        ring.set_pbkdf_iterations(4000000)
        ring["#ONE"] = {"A": request.getfixturevalue("user_keys")[0]["A"]}

    path = tmp_path_factory.mktemp("one") / "keys.json"
    shutil.copy2(made_once(tmp_path_factory, "one-key-set.json", make), path)
    return str(path), ["#ONE"]


@pytest.mark.parametrize("python", INTERPRETERS)
@pytest.mark.parametrize("keys", ["one", "three"])
def test_a_thread_at_work_that_blocks_every_signal_is_halted_only_where_its_work_is_on_helpers(
        tmp_path, request, keys, python):
    script = child_script(tmp_path, python, "PASS = %r\n" % PASS + BLOCKED_WORK_CHILD)
    sets, names = request.getfixturevalue("one_key_set" if keys == "one" else "high_iteration_sets")
    marks = tmp_path / "marks"
    done, _ = run_to_its_end([python, str(script), sets, exit_handler_library(tmp_path), str(marks), *names],
                             timeout=120, record=tmp_path / "end")
    steps, moments = done.end
    assert (done.returncode, done.stdout, done.stderr) == (0, "main thread ends\n", ""), done.end
    assert steps[:3] == ["calls wait 200, work stops at 700, threads stopped by 1200", "calls unfinished",
                         "work left"], done.end
    if keys == "three":
        # The caller in its join and its three helpers, each halted; the exit handlers ran.
        assert steps[3:4] == ["stopped 4 of 4 threads"] and steps[4:] in (["exit status 0"],
                                                                          ["exit status 0", BACKSTOP]), done.end
        assert marks.read_text() == "exit handler\ndestructor\n"
        assert (tmp_path / "marks.stream").read_text() == "buffered by C"
        return
    # The caller, not stopped; the end gave up at its bound, not before, and says where it was.
    assert steps[3] == "stopped 0 of 1 threads" and moments[steps[3]] >= 1200, done.end
    assert steps[4][:31] == "a thread not stopped, in state " and steps[4][31] in "RSD", done.end
    assert steps[5:] == ["exit status 0, exit handlers skipped"], done.end
    assert not marks.exists()
    assert (tmp_path / "marks.stream").read_text() == ""


# Other exit handlers run while daemon threads are inside the library:
# kontocheck's own frees its bank data (registered as it is imported, here
# before the program's first call of the library).
# The end of a child whose four daemon threads look bank data up for ever
# (LOOKUPS on IBAN, each answer checked against EXPECTED) while its main
# thread ends.
LOOKING_UP = r'''
def loop(event):
    while True:
        try:
            answer = tuple(look_up(IBAN) for look_up in LOOKUPS)
        except BaseException as e:  # noqa: BLE001 - reported below
            answer = repr(e)
        if answer != EXPECTED:
            print("wrong answer: %r" % (answer,), flush=True)
        event.set()

ready = [threading.Event() for _ in range(4)]
for event in ready:
    threading.Thread(target=loop, args=(event,), daemon=True).start()
for event in ready:
    assert event.wait(60)
print("main thread ends", flush=True)
'''


BANK_DATA_CHILD = r'''
import logging, sys, threading
logging.getLogger("zelvo.iban").setLevel(logging.ERROR)  # an expired bank-data file warns
import zelvo.iban
from zelvo.iban import check_iban, get_bic

IBAN = "DE02120300000000202051"
LOOKUPS, EXPECTED = (check_iban, get_bic), (True, "BYLADEM1001")
''' + LOOKING_UP


def run_to_its_end(args, timeout, signal_after=None, record=None, stdin=None):
    """Runs a program whose first line of output tells that its main thread
    ends: the finished process (its whole output, and `record`: what the end
    of the library decided, see the_end) and the seconds from that line to its
    exit, which only a guard against a hang may look at. With `signal_after`,
    that signal is sent to the program once the line is read; `stdin`, a file
    descriptor the program reads (the caller keeps it open).
    subprocess.TimeoutExpired when it runs longer than `timeout` seconds."""
    import selectors
    env = None
    if record is not None:
        env = dict(os.environ, ZELVO_END_RECORD=str(record))
    # Read from the pipe itself: what a buffered reader took beyond the first
    # line would be lost to communicate(), which reads the pipe directly.
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=stdin, env=env)
    first = b""
    try:
        until = time.monotonic() + timeout
        with selectors.DefaultSelector() as sel:
            sel.register(child.stdout, selectors.EVENT_READ)
            while b"\n" not in first:
                if not sel.select(max(0.0, until - time.monotonic())):
                    raise subprocess.TimeoutExpired(args, timeout)
                chunk = os.read(child.stdout.fileno(), 65536)
                if not chunk:
                    break
                first += chunk
        started = time.monotonic()
        if signal_after is not None:
            child.send_signal(signal_after)
        out, err = child.communicate(timeout=timeout)
        took = time.monotonic() - started
    except BaseException:
        child.kill()
        child.communicate()
        raise
    done = subprocess.CompletedProcess(args, child.returncode, (first + out).decode(), err.decode())
    if record is not None:
        done.end = the_end(record, child.pid)
    return done, took


# What the end of a program decided, as the library writes it where
# ZELVO_END_RECORD names (the test suite alone sets it), line by line, with
# the moments of each step in ms since its wait for threads in calls began;
# steps without a moment are its bounds: "calls wait 9000, work stops at 9500,
# threads stopped by 10000" (the library's bound of the end, 10 s from the
# start of that wait).
BOUND = "calls wait 9000, work stops at 9500, threads stopped by 10000"
# Where an exit handler waits for good on a lock that a stopped thread holds
# (one of the allocator's, say), the process ends with its status 5 s after
# the handlers began.
BACKSTOP = "backstop ends the process"


def the_end(record, pid, backstop=False):
    """The steps of process `pid`'s end in its record, each without its
    moment ("calls done", "calls unfinished", "calls interrupted", "work
    done", "work left", "stopped 4 of 4 threads", "exit status 0"), and the
    moment of each of them that has one. The backstop's thread being made
    ("backstop ready") is left out unless `backstop` is true."""
    import re
    steps, moments = [], {}
    if os.path.exists(record):
        with open(record, encoding="ascii") as f:
            for line in f.read().splitlines():
                who, _, step = line.partition(": ")
                if who != str(pid) or (step == "backstop ready" and not backstop):
                    continue
                timed = re.fullmatch(r"(.*) at (-?\d+)", step)
                if timed:
                    step = timed.group(1)
                    moments[step] = int(timed.group(2))
                steps.append(step)
    return steps, moments


def kept_its_bound(steps, status, bound=BOUND):
    """Whether `steps` are those of an end that kept the bound it set: its
    wait for calls done, given up or interrupted; then the library's work
    done (no step where the library never worked without the interpreter
    lock), or every thread still at it stopped and the C library's exit
    handlers run on with the program's status."""
    if steps[:1] != [bound] or len(steps) < 2 or steps[1] not in ("calls done", "calls unfinished",
                                                                   "calls interrupted"):
        return False
    if steps[2:] in ([], ["work done"]):
        return True
    stopped = steps[3].split() if len(steps) >= 5 else []
    return (steps[2] == "work left" and stopped[:1] == ["stopped"] and stopped[1] == stopped[3]
            and steps[4:] in (["exit status %d" % status], ["exit status %d" % status, BACKSTOP]))


def runs_with_kontocheck(python):
    check = "import zelvo.iban, sys; sys.exit(zelvo.iban.kontocheck_version is None)"
    if subprocess.run([python, "-c", check], capture_output=True).returncode != 0:
        pytest.skip("%s cannot import this build with kontocheck" % python)


@pytest.mark.parametrize("python", INTERPRETERS)
def test_daemon_threads_checking_accounts_get_right_answers_while_kontocheck_cleans_up_at_exit(tmp_path, python):
    runs_with_kontocheck(python)
    script = tmp_path / "child.py"
    script.write_text(BANK_DATA_CHILD)
    for n in range(20):
        done = subprocess.run([python, str(script)], capture_output=True, text=True, timeout=120)
        assert (done.returncode, done.stderr, done.stdout) == (0, "", "main thread ends\n"), "run %d" % n


# A daemon thread in a call of the library whose host code (called back by
# the library) is still running when the end of the program stops waiting for
# it: the host ends that thread as it takes the interpreter lock back.
CALLBACK_CHILD = r'''
import logging, sys, threading, time
logging.getLogger("zelvo.iban").setLevel(logging.ERROR)
import zelvo, zelvo.iban
from zelvo import ebics, sepa

kind = sys.argv[1]
zelvo.__loader__._exit_wait(float(sys.argv[2]))
inside = threading.Event()

def looks_something_up(step=lambda: None):
    inside.set()
    while True:
        step()
        time.sleep(0.001)

if kind == "key ring _write":
    class SlowRing(ebics.EbicsKeyRing):
        def _write(self, keys):
            looks_something_up()
    ring = SlowRing({"@BANK": {}}, "passphrase")
    def work():
        del ring["@BANK"]
elif kind == "key ring save":
    # Reached through the key ring's own _write, itself called back.
    class SlowSaves(ebics.EbicsKeyRing):
        def save(self, path=None, keep_keys=False):
            looks_something_up()
    ring = SlowSaves(sys.argv[3] + ".keys", "passphrase")
    def work():
        ring["@BANK"] = {}
elif kind == "bank _next_order_id":
    class OwnOrderIds(ebics.EbicsBank):
        def _next_order_id(self, partnerid):
            looks_something_up()
    ring = ebics.EbicsKeyRing(sys.argv[3] + ".user", "passphrase")
    client = ebics.EbicsClient(OwnOrderIds(ring, "HOST", "https://bank.example/ebics"),
                               ebics.EbicsUser(ring, "PARTNER", "USER"), "H003")
    def work():
        client._get_order_id()
elif kind == "Amount update_exchange_rates":
    class OwnRates(sepa.Amount):
        @classmethod
        def update_exchange_rates(cls):
            looks_something_up()
    amount = OwnRates("10.00", "EUR")
    def work():
        amount.convert("USD")
elif kind == "logging filter":
    class SlowFilter(logging.Filter):
        def filter(self, record):
            looks_something_up()
    logging.getLogger("zelvo.sepa").addFilter(SlowFilter())
    with open(sys.argv[3], "rb") as f:
        camt = f.read()
    def work():
        list(sepa.CAMTDocument(camt))
else:
    # The common wrapper: the package's own function, asked over and over
    # (the bank data must stay while it runs).
    import kontocheck
    original = kontocheck.get_bic
    def get_bic(iban):
        looks_something_up(lambda: original(iban))
    kontocheck.get_bic = get_bic
    def work():
        zelvo.iban.get_bic("DE02120300000000202051")

def works_without_the_lock_first():
    # The library's work without the interpreter lock, before the call that
    # calls back: the end knows this thread from then on.
    with open(sys.argv[4], "rb") as f:
        list(sepa.CAMTDocument(f.read()))
    work()

threading.Thread(target=works_without_the_lock_first, daemon=True).start()
assert inside.wait(60)
print("main thread ends", flush=True)
sys.exit(7)
'''


@pytest.mark.parametrize("python", INTERPRETERS)
@pytest.mark.parametrize("kind", ["key ring _write", "key ring save", "bank _next_order_id", "Amount update_exchange_rates",
                                  "logging filter", "replaced kontocheck function"])
def test_a_program_ends_quietly_when_a_callback_outlives_the_wait_at_its_end(tmp_path, kind, python, request):
    if kind == "replaced kontocheck function":
        runs_with_kontocheck(python)
    if kind == "bank _next_order_id":  # a client needs the user's keys
        ring = ebics.EbicsKeyRing(str(tmp_path / "zka.xml.user"), "passphrase")
        ring.set_pbkdf_iterations(1000)
        ring["#USER"] = request.getfixturevalue("user_keys")[0]
    script = child_script(tmp_path, python, CALLBACK_CHILD, "zelvo.iban, zelvo.ebics, zelvo.sepa")
    camt = tmp_path / "zka.xml"
    camt.write_bytes(fx.document("053", "02", [fx.sheet_xml("053", "02", [
        {"amount": "10.00", "ind": "CRDT", "txs": [{"name": "X", "tx_code": "NMSC+166+9310+997+EXTRA",
                                                    "tx_issuer": "ZKA"}]}])]))
    plain = tmp_path / "plain.xml"
    plain.write_bytes(fx.document("053", "02", [fx.sheet_xml("053", "02", [
        {"amount": "10.00", "ind": "CRDT", "txs": [{"name": "X"}]}])]))
    wait = 0.5
    for n in range(3):
        done, _ = run_to_its_end([python, str(script), kind, str(wait), str(camt), str(plain)], timeout=120,
                                 record=tmp_path / ("end%d" % n))
        assert (done.returncode, done.stderr, done.stdout) == (7, "", "main thread ends\n"), "run %d" % n
        # The wait gave up at its bound; the callback is no work of the library's.
        assert done.end[0] == ["calls wait 500, work stops at 1000, threads stopped by 1500", "calls unfinished",
                               "work done"], "run %d" % n


# A daemon thread blocked in a system call (a FIFO that no one reads) holds
# nothing the end of the program needs.
FIFO_CHILD = r'''
import logging, os, sys, threading, time
logging.getLogger("zelvo.iban").setLevel(logging.ERROR)
import zelvo.iban
from zelvo import sepa

workdir = sys.argv[1]
zelvo.iban.kontocheck_version = None
creditor = sepa.Account(("DE89370400440532013000", "COBADEFFXXX"), "Creditor GmbH", "DE", "Berlin", "10115",
                        "Hauptstr. 1")
creditor.set_creditor_id("DE98ZZZ09999999999")
mandates = sepa.MandateManager(os.path.join(workdir, "mandates"), creditor)
ref = mandates.add_mandate(sepa.Account("DE89370400440532013000", "Hans Muster", "DE", "Bonn", "53111", "Weg 2"))
fifo = os.path.join(workdir, "fifo")
os.mkfifo(fifo)
targets = [lambda: mandates.get_pdf(ref, save_as=fifo)]
threading.Thread(target=targets[0], daemon=True).start()
''' + INSIDE_THE_CALLS + '''
print("main thread ends", flush=True)
'''


@pytest.mark.parametrize("python", INTERPRETERS)
def test_a_daemon_thread_blocked_on_a_fifo_does_not_delay_the_end(tmp_path, python):
    script = child_script(tmp_path, python, FIFO_CHILD, module="zelvo.sepa")
    done, _ = run_to_its_end([python, str(script), str(tmp_path)], timeout=120, record=tmp_path / "end")
    assert (done.returncode, done.stderr, done.stdout) == (0, "", "main thread ends\n")
    # Not waited for: the wait for calls was done before its bound.
    assert done.end[0] == [BOUND, "calls done", "work done"]


# A function put in kontocheck's place that logs runs while the library holds
# its bank-data lock; a logging handler that looks bank data up goes behind a
# queue, so that no thread waits for that lock while it holds a handler's.
LOCK_ORDER_CHILD = r'''
import logging, logging.handlers, queue, sys, threading
import kontocheck
import zelvo.iban
from zelvo import sepa

IBAN = "DE02120300000000202051"
names = []

class BankNames(logging.Handler):
    def emit(self, record):
        names.append(zelvo.iban.get_bankname(IBAN))

records = queue.SimpleQueue()
root = logging.getLogger()
root.addHandler(logging.handlers.QueueHandler(records))
root.setLevel(logging.INFO)
listener = logging.handlers.QueueListener(records, BankNames())
listener.start()

original = kontocheck.get_bic
def get_bic(iban):
    logging.getLogger("app").info("get_bic %s", iban)
    return original(iban)
kontocheck.get_bic = get_bic

with open(sys.argv[1], "rb") as f:
    camt = f.read()

def bics():
    for _ in range(300):
        assert zelvo.iban.get_bic(IBAN) == "BYLADEM1001"

def statements():
    for _ in range(300):
        list(sepa.CAMTDocument(camt))

threads = [threading.Thread(target=bics), threading.Thread(target=statements)]
for t in threads:
    t.start()
for t in threads:
    t.join()
listener.stop()
print(len(names) >= 600, len(set(names)))
'''


def test_a_replaced_kontocheck_function_that_logs_beside_a_handler_that_looks_up_bank_data(tmp_path):
    runs_with_kontocheck(sys.executable)
    script = tmp_path / "child.py"
    script.write_text(LOCK_ORDER_CHILD)
    camt = tmp_path / "zka.xml"
    camt.write_bytes(fx.document("053", "02", [fx.sheet_xml("053", "02", [
        {"amount": "10.00", "ind": "CRDT", "txs": [{"name": "X", "tx_code": "NMSC+166+9310+997+EXTRA",
                                                    "tx_issuer": "ZKA"}]}])]))
    done = subprocess.run([sys.executable, str(script), str(camt)], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "True 1\n"), done.stderr


# The common service: an exit handler, registered after the imports, stops
# the daemon worker and joins it. It runs before the library's wait for
# daemon threads (registered as the library is imported), so the worker
# leaves the library and ends.
STOP_AND_JOIN_CHILD = r'''
import atexit, logging, os, sys, threading
logging.getLogger("zelvo.iban").setLevel(logging.ERROR)  # an expired bank-data file warns
import zelvo.iban
from zelvo import ebics, sepa

kind, workdir = sys.argv[1:3]
IBAN = "DE02120300000000202051"
if kind == "accounts":
    def work():
        answer = (zelvo.iban.check_iban(IBAN), zelvo.iban.get_bic(IBAN))
        if answer != (True, "BYLADEM1001"):
            print("wrong answer: %r" % (answer,), flush=True)
elif kind == "camt":
    with open(os.path.join(workdir, "camt.xml"), "rb") as f:
        camt = f.read()
    def work():
        assert len(list(sepa.CAMTDocument(camt))) == 1
else:
    ring = ebics.EbicsKeyRing(os.path.join(workdir, "keys.json"), "passphrase")
    ring.set_pbkdf_iterations(1000)
    def work():
        ring["@BANK"] = {}

stop = threading.Event()
ran = threading.Event()

def loop():
    while not stop.is_set():
        try:
            work()
        except BaseException as e:  # noqa: BLE001 - reported below
            print("failed: %r" % (e,), flush=True)
            return
        ran.set()

worker = threading.Thread(target=loop, daemon=True)
worker.start()

def stop_worker():
    stop.set()
    worker.join()
    print("worker stopped", flush=True)

atexit.register(stop_worker)
assert ran.wait(60)
print("main thread ends", flush=True)
'''


@pytest.mark.parametrize("python", INTERPRETERS)
@pytest.mark.parametrize("kind", ["accounts", "camt", "key ring"])
def test_an_exit_handler_that_stops_and_joins_a_daemon_worker_lets_the_program_end(tmp_path, kind, python):
    if kind == "accounts":
        runs_with_kontocheck(python)
    script = child_script(tmp_path, python, STOP_AND_JOIN_CHILD)
    (tmp_path / "camt.xml").write_bytes(fx.document("053", "02", [fx.sheet_xml("053", "02", [
        {"amount": "10.00", "ind": "CRDT", "txs": [{"name": "X"}]}])]))
    for n in range(3):
        try:
            done, _ = run_to_its_end([python, str(script), kind, str(tmp_path)], timeout=120,
                                     record=tmp_path / ("end%d" % n))
        except subprocess.TimeoutExpired:
            pytest.fail("run %d: the program did not end" % n)
        assert (done.returncode, done.stderr, done.stdout) == (0, "", "main thread ends\nworker stopped\n"), \
            "run %d" % n
        assert done.end[0] == [BOUND, "calls done", "work done"], "run %d" % n


# kontocheck's clean-up, called by a program's own exit handler while daemon
# threads check accounts: registered before the library is imported (it runs
# after the library's wait) or after it (it runs while the threads work).
EXPLICIT_CLEANUP_CHILD = r'''
import atexit, logging, sys, threading

def clean_up():
    import kontocheck
    kontocheck.cleanup()

if sys.argv[1] == "before":
    atexit.register(clean_up)
logging.getLogger("zelvo.iban").setLevel(logging.ERROR)  # an expired bank-data file warns
import zelvo.iban
from zelvo.iban import check_iban, get_bic, get_bankname
if sys.argv[1] == "after":
    atexit.register(clean_up)

IBAN = "DE02120300000000202051"
NAME = get_bankname(IBAN)
LOOKUPS, EXPECTED = (check_iban, get_bic, get_bankname), (True, "BYLADEM1001", NAME)
''' + LOOKING_UP


@pytest.mark.parametrize("python", INTERPRETERS)
@pytest.mark.parametrize("registered", ["before", "after"])
def test_an_exit_handler_that_cleans_kontocheck_up_beside_daemon_threads_checking_accounts(tmp_path, registered,
                                                                                           python):
    runs_with_kontocheck(python)
    script = tmp_path / "child.py"
    script.write_text(EXPLICIT_CLEANUP_CHILD)
    for n in range(10):
        done = subprocess.run([python, str(script), registered], capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stderr, done.stdout) == (0, "", "main thread ends\n"), "run %d" % n


# Ctrl-C while the end of the program waits for a daemon thread whose
# callback does not return.
INTERRUPTED_WAIT_CHILD = r'''
import signal, sys, threading, time
from zelvo import ebics

# Ctrl-C raises KeyboardInterrupt even where the suite runs with SIGINT
# ignored (nohup, background, cron), which a child inherits.
signal.signal(signal.SIGINT, signal.default_int_handler)

inside = threading.Event()

class SlowRing(ebics.EbicsKeyRing):
    def _write(self, keys):
        inside.set()
        while True:
            time.sleep(0.01)

ring = SlowRing({"@BANK": {}}, "passphrase")
threading.Thread(target=lambda: ring.__delitem__("@BANK"), daemon=True).start()
assert inside.wait(60)
print("main thread ends", flush=True)
'''


@pytest.mark.parametrize("python", INTERPRETERS)
def test_ctrl_c_ends_the_wait_for_daemon_threads_at_the_end_of_a_program(tmp_path, python):
    script = child_script(tmp_path, python, INTERRUPTED_WAIT_CHILD)
    for n in range(3):
        record = tmp_path / ("end%d" % n)
        child = subprocess.Popen([python, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=dict(os.environ, ZELVO_END_RECORD=str(record)))
        assert child.stdout.readline() == "main thread ends\n"
        # Ctrl-C once the end waits for the call: its record holds the bound
        # it set (a signal before that would meet the host's own shutdown).
        waited = time.monotonic()
        while the_end(record, child.pid)[0][:1] != [BOUND]:
            assert child.poll() is None and time.monotonic() - waited < HANG, "run %d" % n
            time.sleep(0.01)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)  # a guard against a hang alone
        assert child.returncode == 0 and "Fatal Python error" not in err, "run %d: %s" % (n, err)
        assert err.rstrip().endswith("KeyboardInterrupt:"), "run %d: %s" % (n, err)
        # Ctrl-C ended the wait (before its bound of 9 s).
        assert the_end(record, child.pid)[0] == [BOUND, "calls interrupted", "work done"], "run %d" % n


# Programs whose daemon threads hold one of the program's own locks while they
# call the library as the program ends: a logging handler's (which the host's
# logging.shutdown, registered as `logging` is imported, takes after the
# library's wait) or a cache lock that an exit handler registered before the
# import takes. Every thread is served for as long as exit handlers run, as
# plain Python serves it, gives the lock back as its work goes on, and the
# program ends with the status it set. The rows without the library's call in
# the handler, and daemon threads that only call the library, are the
# controls.
ENDINGS_CHILD = r'''
import atexit, logging, logging.handlers, os, queue, signal, sys, threading, time, warnings

# The handler (calling the library, plain, none), where it is (behind a
# never-stopped queue listener, on the program's logger), what the daemon threads
# do, and how the program ends (its main thread returns, or SIGTERM; "join":
# it returns, and an exit handler registered before the import stops the
# daemon threads and joins them; "keys": it returns, and an exit handler starts a thread
# creating keys and leaves it).
handler_kind, place, work, ending = sys.argv[1:5]
cache_lock = threading.Lock()
workers = []
if work == "lock and look up":
    def flush_cache():
        with cache_lock:
            print("cache flushed", flush=True)
    atexit.register(flush_cache)
if work == "fork":
    # A daemon thread forks a worker process once the library's wait has
    # begun (as a pool's supervising thread does): the child is a program of
    # its own, which the library serves. One that does not report is killed.
    warnings.simplefilter("ignore", DeprecationWarning)  # a fork beside threads
    fork_now, statuses, children = threading.Event(), queue.SimpleQueue(), []
    def reap_children():
        fork_now.set()
        try:
            got = [statuses.get(timeout=20)]
        except queue.Empty:
            got = ["no answer"]
            for pid in children:
                os.kill(pid, signal.SIGKILL)
        print("child ended with %s" % got, flush=True)
    atexit.register(reap_children)
stop = threading.Event()
if ending == "join":
    def join_workers():
        stop.set()
        for worker in workers:
            worker.join()
        print("workers joined", flush=True)
    atexit.register(join_workers)

logging.getLogger("zelvo.iban").setLevel(logging.ERROR)  # an expired bank-data file warns
import zelvo.iban

IBAN = "DE02120300000000202051"
if zelvo.iban.kontocheck_version is not None:
    def look_up():
        return zelvo.iban.get_bankname(IBAN)
else:
    def look_up():
        return zelvo.iban.check_iban(IBAN)
EXPECTED = look_up()

def checked():
    answer = look_up()
    if answer != EXPECTED:
        print("wrong answer: %r" % (answer,), flush=True)

# Work that holds a lock for a while: names looked up, and written out
# (a pause) between them.
def looks_up_and_writes():
    for _ in range(3):
        checked()
        time.sleep(0.001)

class BankNames(logging.Handler):
    def emit(self, record):
        looks_up_and_writes()

class Plain(logging.Handler):
    def emit(self, record):
        for _ in range(3):
            self.format(record)
            time.sleep(0.001)

# The program's own logger (the root one has the library's console handler).
app = logging.getLogger("app")
app.setLevel(logging.INFO)
app.propagate = False
handler = {"library": BankNames, "plain": Plain}[handler_kind]() if handler_kind != "none" else None
if place == "listener":
    records = queue.SimpleQueue()
    app.addHandler(logging.handlers.QueueHandler(records))
    listener = logging.handlers.QueueListener(records, handler)
    listener.start()  # never stopped
elif place == "logger":
    app.addHandler(handler)

# A pause between two takings of a lock: the host's locks are not fair, and
# a thread that takes one again at once may keep it from a waiting one for
# good in plain Python too.
def logs(ran):
    while True:
        app.info("payment run step")
        ran.set()
        time.sleep(0.001)

def locks_and_looks_up(ran):
    while True:
        with cache_lock:
            looks_up_and_writes()
        ran.set()
        time.sleep(0.001)

def looks_up(ran):
    while not stop.is_set():
        checked()
        ran.set()

if ending == "keys":
    # An exit handler registered after the import starts a thread creating
    # keys and leaves it: the thread is served on, and is inside the library
    # as the host finalizes, where the end of the process ends it quietly.
    def creates_keys():
        from zelvo import ebics
        ring = ebics.EbicsKeyRing({}, "passphrase")
        ring.set_pbkdf_iterations(1000)
        for n in range(3):
            ebics.EbicsUser(ring, "PARTNER", "USER%d" % n, "SYSTEM1").create_keys("A006", 4096)
    atexit.register(lambda: threading.Thread(target=creates_keys).start())

def forks(ran):
    ran.set()
    # One thread forks, while the others wait and allocate nothing that the
    # child could find half-done.
    if threading.current_thread() is not workers[0]:
        threading.Event().wait()
    fork_now.wait()
    pid = os.fork()
    if pid == 0:
        try:
            right = look_up() == EXPECTED
        except BaseException:
            os._exit(2)
        os._exit(0 if right else 1)
    children.append(pid)
    statuses.put(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))

target = {"log": logs, "lock and look up": locks_and_looks_up, "look up": looks_up, "fork": forks}[work]
started = [threading.Event() for _ in range(4)]
for event in started:
    workers.append(threading.Thread(target=target, args=(event,), daemon=True))
    workers[-1].start()
for event in started:
    assert event.wait(60)
if ending == "SIGTERM":
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(3))
    print("main thread ends", flush=True)
    # Waits for the signal on a pipe from the test: a test run gone without
    # sending it (killed from outside) leaves no service behind.
    os.read(0, 1)
    sys.exit(4)
print("main thread ends", flush=True)
sys.exit(3)
'''

# row: the child's arguments (see above), and its output after the first line
ENDINGS = {
    "never-stopped listener whose handler calls the library": (("library", "listener", "log", "exit"), ""),
    "handler calling the library from daemon threads": (("library", "logger", "log", "exit"), ""),
    "SIGTERM ends a service whose handler calls the library": (("library", "logger", "log", "SIGTERM"), ""),
    "exit handler before the import takes a lock a worker holds inside": (
        ("none", "none", "lock and look up", "exit"), "cache flushed\n"),
    "exit handler before the import stops and joins daemon threads calling the library": (
        ("none", "none", "look up", "join"), "workers joined\n"),
    "exit handler after the import leaves a thread creating keys": (("none", "none", "look up", "keys"), ""),
    "a daemon thread forks a worker process that calls the library": (
        ("none", "none", "fork", "exit"), "child ended with [0]\n"),
    # controls
    "never-stopped listener with a plain handler": (("plain", "listener", "log", "exit"), ""),
    "plain handler from daemon threads": (("plain", "logger", "log", "exit"), ""),
    "daemon threads calling the library": (("none", "none", "look up", "exit"), ""),
}


# What a plain program without the library does in an exit handler: start a
# thread, or fork; prints the host's refusal (3.12 refuses both at its end).
HOST_AT_EXIT = r'''
import atexit, os, sys, threading

def at_exit():
    try:
        if sys.argv[1] == "thread":
            threading.Thread(target=lambda: None).start()
        else:
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            os.waitpid(pid, 0)
    except RuntimeError as e:
        print(e)

atexit.register(at_exit)
'''


def skip_where_the_host_refuses_at_exit(python, what):
    done = subprocess.run([python, "-c", HOST_AT_EXIT, what], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
    if done.stdout:
        pytest.skip("%s itself refuses this at the end of a program: %s" % (python, done.stdout.strip()))


@pytest.mark.parametrize("python", INTERPRETERS)
@pytest.mark.parametrize("row", list(ENDINGS))
def test_a_program_ends_with_its_status_while_daemon_threads_hold_its_locks_in_the_library(tmp_path, row, python):
    script = child_script(tmp_path, python, ENDINGS_CHILD, module="zelvo.iban")
    args, after = ENDINGS[row]
    if args[3] == "keys":
        skip_where_the_host_refuses_at_exit(python, "thread")
    if args[2] == "fork":
        skip_where_the_host_refuses_at_exit(python, "fork")
    sigterm = signal.SIGTERM if args[-1] == "SIGTERM" else None
    for n in range(3):
        # The service waiting for its SIGTERM reads a pipe that the test holds open.
        waits, held = os.pipe() if sigterm else (None, None)
        try:
            done, _ = run_to_its_end([python, str(script), *args], timeout=120, signal_after=sigterm,
                                     record=tmp_path / ("end%d" % n), stdin=waits)
        except subprocess.TimeoutExpired:
            pytest.fail("run %d: the program did not end" % n)
        finally:
            for fd in (waits, held):
                if fd is not None:
                    os.close(fd)
        assert (done.returncode, done.stderr, done.stdout) == (3, "", "main thread ends\n" + after), \
            "run %d" % n
        # Within the library's bound for the end, as it set and kept it.
        assert kept_its_bound(done.end[0], 3), "run %d: %s" % (n, done.end)
    if sigterm:
        # A test run killed before the signal: the pipe closes, and the service ends by itself.
        waits, held = os.pipe()
        try:
            child = subprocess.Popen([python, str(script), *args], stdin=waits, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        except BaseException:
            os.close(held)
            raise
        finally:
            os.close(waits)
        try:
            first = child.stdout.readline()
            os.close(held)
            held = None
            _, err = child.communicate(timeout=HANG)  # a guard against a hang alone
        finally:
            if held is not None:
                os.close(held)
            if child.poll() is None:
                child.kill()
                child.communicate()
        assert (first, child.returncode, err) == ("main thread ends\n", 4, "")


# A daemon thread that only waits in the library (for a key file's lock that
# another process holds, for the answer of a server that never answers) has
# begun nothing the end of the program must let finish: the end does not
# wait for it.
WAITING_CHILD = r'''
import logging, os, socket, subprocess, sys, threading
logging.getLogger("zelvo.iban").setLevel(logging.ERROR)  # an expired bank-data file warns
import zelvo.ebics as ebics

kind, outdir, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
started = threading.Event()
if kind == "key-file lock":
    path = os.path.join(outdir, "keys.json")
    ring = ebics.EbicsKeyRing(path, "passphrase1")
    ring.set_pbkdf_iterations(1000)
    ebics.EbicsUser(ring, "PARTNER", "USER", "SYSTEM1").create_keys("A006", 2048)
    # Holds the key file's lock until this program ends (its stdin closes).
    holder = subprocess.Popen(
        [sys.executable, "-c", "import fcntl, sys; f = open(sys.argv[1], 'r+'); fcntl.flock(f, fcntl.LOCK_EX); "
         "print('held', flush=True); sys.stdin.read()", path],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    assert holder.stdout.readline() == b"held\n"
    def wait():
        while True:
            started.set()
            try:
                ebics.EbicsKeyRing(path, "passphrase1")
            except Exception:
                pass
elif kind == "silent server":
    # Accepts connections and never answers.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(50)
    ring = ebics.EbicsKeyRing({}, "passphrase1")
    ring.set_pbkdf_iterations(1000)
    user = ebics.EbicsUser(ring, "PARTNER", "USER", "SYSTEM1")
    user.create_keys("A006", 2048)
    url = "https://127.0.0.1:%d/ebics" % silent.getsockname()[1]
    client = ebics.EbicsClient(ebics.EbicsBank(ring, "HOST", url), user, "H004")
    def wait():
        while True:
            started.set()
            try:
                client.HEV()
            except Exception:
                pass
# More than one: the others wait for the one inside (for the same key ring
# file, the same client).
for _ in range(threads):
    threading.Thread(target=wait, daemon=True).start()
started.wait()
threading.Event().wait(0.5)
print("main thread ends", flush=True)
'''


@pytest.mark.parametrize("python", INTERPRETERS)
@pytest.mark.parametrize("kind, threads", [("key-file lock", 1), ("key-file lock", 3),
                                           ("silent server", 1), ("silent server", 3)])
def test_a_daemon_thread_that_only_waits_in_the_library_does_not_delay_the_end(tmp_path, kind, threads, python):
    script = child_script(tmp_path, python, WAITING_CHILD)
    for n in range(2):
        outdir = tmp_path / str(n)
        outdir.mkdir()
        done, _ = run_to_its_end([python, str(script), kind, str(outdir), str(threads)], timeout=120,
                                 record=tmp_path / ("end%d" % n))
        assert (done.returncode, done.stderr, done.stdout) == (0, "", "main thread ends\n"), "run %d" % n
        # Not waited for: the wait for calls was done before its bound.
        assert done.end[0] == [BOUND, "calls done", "work done"], "run %d" % n


# Exit handlers registered before the library is imported (by the program,
# or a module it imports first) run after the library's wait at the end, as
# exit handlers run the one registered last first. They get what plain Python
# gives them: every thread they wait for is served, its work done.
BEFORE_THE_IMPORT_CHILD = r'''
import atexit, logging, logging.handlers, os, queue, sys, threading, time
from multiprocessing.pool import ThreadPool

ending, outdir = sys.argv[1:3]
PAYMENTS = 100
queued = list(range(PAYMENTS))
work = queue.Queue()

def written():
    return len([name for name in os.listdir(outdir) if name.endswith(".xml")])

def flush():
    if ending == "own threads":
        halves = [queued[0::2], queued[1::2]]
        threads = [threading.Thread(target=lambda half=half: [write(n) for n in half]) for half in halves]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    elif ending == "joined worker":
        for n in queued:
            work.put(n)
        work.join()
    elif ending == "thread pool":
        with ThreadPool(4) as pool:
            pool.map(write, queued)
    elif ending == "listener":
        listener.stop()
        with open(os.path.join(outdir, "log")) as f:
            print("logged: %d records" % len(f.read().splitlines()), flush=True)
        return
    elif ending == "server":
        time.sleep(0.3)  # connections closed
        return
    print("flushed: %d files" % written(), flush=True)

atexit.register(flush)

logging.getLogger("zelvo.iban").setLevel(logging.ERROR)  # an expired bank-data file warns
import zelvo.iban
from zelvo.sepa import Account, SEPACreditTransfer

company = Account(("DE89370400440532013000", "COBADEFFXXX"), "Muster GmbH")
IBAN = "DE89370400440532013000"

def write(n):
    transfer = SEPACreditTransfer(company)
    transfer.add_transaction(Account(("FR1420041010050500013M02606", "PSSTFRPPLIL"), "Jean Dupont"),
                             10 + n, "Invoice %d" % n)
    with open(os.path.join(outdir, "payment%03d.xml" % n), "wb") as f:
        f.write(transfer.render())

if ending == "joined worker":
    def worker():
        while True:
            n = work.get()
            try:
                write(n)
            finally:
                work.task_done()
    threading.Thread(target=worker, daemon=True).start()
elif ending == "listener":
    class Checked(logging.Handler):
        def emit(self, record):
            with open(os.path.join(outdir, "log"), "a") as f:
                f.write("%s %s\n" % (record.getMessage(), zelvo.iban.check_iban(IBAN)))
    records = queue.SimpleQueue()
    app = logging.getLogger("app")
    app.setLevel(logging.INFO)
    app.propagate = False
    app.addHandler(logging.handlers.QueueHandler(records))
    listener = logging.handlers.QueueListener(records, Checked())
    listener.start()
    for n in range(300):
        app.info("payment %d queued", n)
elif ending == "server":
    # A server in a daemon thread that logs what its requests raise.
    log = logging.getLogger("server")
    served = threading.Event()
    def serve():
        while True:
            try:
                zelvo.iban.check_iban(IBAN)
                served.set()
            except BaseException:
                log.exception("Exception when servicing a request")
    for _ in range(2):
        threading.Thread(target=serve, daemon=True).start()
    assert served.wait(60)
print("main thread ends", flush=True)
'''

BEFORE_THE_IMPORT = {
    "a flush through the handler's own threads": ("own threads", "flushed: 100 files\n"),
    "a flush through a daemon worker the handler joins": ("joined worker", "flushed: 100 files\n"),
    "a flush through ThreadPool.map": ("thread pool", "flushed: 100 files\n"),
    "a QueueListener stopped by the handler": ("listener", "logged: 300 records\n"),
    "a server in a daemon thread that logs what it catches": ("server", ""),
}


@pytest.mark.parametrize("python", INTERPRETERS)
@pytest.mark.parametrize("row", list(BEFORE_THE_IMPORT))
def test_an_exit_handler_registered_before_the_import_gets_the_work_of_its_threads(tmp_path, row, python):
    script = child_script(tmp_path, python, BEFORE_THE_IMPORT_CHILD, module="zelvo.sepa")
    ending, after = BEFORE_THE_IMPORT[row]
    if ending in ("own threads", "thread pool"):
        skip_where_the_host_refuses_at_exit(python, "thread")
    for n in range(3):
        outdir = tmp_path / ("run%d" % n)
        outdir.mkdir()
        try:
            done, _ = run_to_its_end([python, str(script), ending, str(outdir)], timeout=120,
                                     record=tmp_path / ("end%d" % n))
        except subprocess.TimeoutExpired:
            pytest.fail("run %d: the program did not end" % n)
        assert (done.returncode, done.stderr, done.stdout) == (0, "", "main thread ends\n" + after), "run %d" % n
        assert kept_its_bound(done.end[0], 0), "run %d: %s" % (n, done.end)


# Daemon threads whose calls of the library run host code with the
# interpreter lock held, outside any callback of the program's (the host's
# hmac module, called with a digest constructor of the program's), while the
# host finalizes: the host ends such a thread inside that code, and nothing
# of the library is unwound then (under the sanitizers, a reference dropped
# without the lock ends the process with SIGABRT).
HOST_CODE_IN_A_CALL_CHILD = r'''
import hashlib, logging, sys, threading, time
logging.getLogger("zelvo.iban").setLevel(logging.ERROR)  # an expired bank-data file warns
import zelvo, zelvo.ebics

PBKDF2 = zelvo.__loader__._internals("zelvo.ebics").PBKDF2

def sha256():
    sum(range(200))  # host code that runs long enough to give the lock up
    return hashlib.sha256()

def derive(ready):
    while True:
        PBKDF2("passphrase %d" % time.monotonic_ns(), digestmod=sha256)
        ready.set()

ready = [threading.Event() for _ in range(4)]
for event in ready:
    threading.Thread(target=derive, args=(event,), daemon=True).start()
for event in ready:
    assert event.wait(60)
time.sleep(float(sys.argv[1]))
print("main thread ends", flush=True)
'''


@pytest.mark.parametrize("python", INTERPRETERS)
def test_daemon_threads_running_host_code_inside_the_library_as_the_host_finalizes(tmp_path, python):
    script = child_script(tmp_path, python, HOST_CODE_IN_A_CALL_CHILD)
    for n in range(10):
        done, _ = run_to_its_end([python, str(script), str(0.01 * n)], timeout=120, record=tmp_path / ("end%d" % n))
        assert (done.returncode, done.stderr, done.stdout) == (0, "", "main thread ends\n"), "run %d" % n
        assert kept_its_bound(done.end[0], 0), "run %d: %s" % (n, done.end)


# A thread forks; the child reads a statement and its thread returns, so the
# child's C library ends the process without the host finalizing: nothing the
# library holds of the host is released then (under the sanitizers, a release
# without the interpreter lock ends the child with SIGABRT).
FORKED_BY_A_THREAD_CHILD = r'''
import os, sys, threading, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # a fork beside threads
import logging
logging.getLogger("zelvo.iban").setLevel(logging.ERROR)  # an expired bank-data file warns
from zelvo import sepa

with open(sys.argv[1], "rb") as f:
    camt = f.read()
statuses = []

def forks():
    pid = os.fork()
    if pid == 0:
        assert len(list(sepa.CAMTDocument(camt))) == 1
        assert str(round(sepa.Amount("1.555"), 1)) == "1.60 EUR"
        return  # the only thread of the child ends: so does the child
    statuses.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))

for _ in range(int(sys.argv[2])):
    t = threading.Thread(target=forks)
    t.start()
    t.join()
print(statuses)
'''


@pytest.mark.parametrize("python", INTERPRETERS)
def test_a_child_forked_by_a_thread_ends_without_releasing_host_objects(tmp_path, python):
    script = child_script(tmp_path, python, FORKED_BY_A_THREAD_CHILD, module="zelvo.sepa")
    camt = tmp_path / "statement.xml"
    camt.write_bytes(fx.document("053", "02", [fx.sheet_xml("053", "02", [
        {"amount": "10.00", "ind": "CRDT", "txs": [{"name": "X"}]}])]))
    done = subprocess.run([python, str(script), str(camt), "10"], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0]\n"), done.stderr


# A signal handler that forks while the main thread waits for a lock of the
# library that another thread holds (the bank-data lock, held through a slow
# function put in kontocheck's place; a key ring's, held through a slow
# _write): the child has no such thread, so it finds the lock free and goes on.
FORK_IN_A_WAIT_CHILD = r'''
import logging, os, signal, sys, threading, time
logging.getLogger("zelvo.iban").setLevel(logging.ERROR)  # an expired bank-data file warns
import zelvo.iban
from zelvo import ebics

parent = os.getpid()
inside, release = threading.Event(), threading.Event()

def hold():
    if os.getpid() == parent and not release.is_set():
        inside.set()
        assert release.wait(120)

IBAN = "DE02120300000000202051"
if sys.argv[1] == "bank data":
    import kontocheck
    original = kontocheck.get_bic
    def get_bic(iban):
        hold()
        return original(iban)
    kontocheck.get_bic = get_bic
    def holder():
        zelvo.iban.get_bic(IBAN)
    def waiter():
        return zelvo.iban.check_iban(IBAN)
else:
    class SlowRing(ebics.EbicsKeyRing):
        def _write(self, keys):
            hold()
    ring = SlowRing({}, "passphrase")
    def holder():
        ring["@HOLDER"] = {}
    def waiter():
        ring["@WAITER"] = {}
        return "@WAITER" in ring

forked = []

def fork(signum, frame):
    pid = os.fork()
    forked.append(pid)
    if pid != 0:
        release.set()

signal.signal(signal.SIGALRM, fork)
threading.Thread(target=holder, daemon=True).start()
assert inside.wait(60)
signal.setitimer(signal.ITIMER_REAL, 0.5)
answer = waiter()
if forked == [0]:
    os._exit(0 if answer is True else 1)
until = time.monotonic() + 120  # a hang guard only
while True:
    pid, status = os.waitpid(forked[0], os.WNOHANG)
    if pid != 0:
        status = os.waitstatus_to_exitcode(status)
        break
    if time.monotonic() > until:
        os.kill(forked[0], signal.SIGKILL)
        os.waitpid(forked[0], 0)
        status = "waits for ever"
        break
    time.sleep(0.02)
print(answer, status)
'''


@pytest.mark.parametrize("lock", ["bank data", "key ring"])
def test_a_child_forked_by_a_signal_handler_during_a_lock_wait_finds_the_lock_free(tmp_path, lock):
    if lock == "bank data":
        runs_with_kontocheck(sys.executable)
    script = tmp_path / "child.py"
    script.write_text(FORK_IN_A_WAIT_CHILD)
    for n in range(3):
        done = subprocess.run([sys.executable, str(script), lock], capture_output=True, text=True, timeout=300)
        assert (done.returncode, done.stdout) == (0, "True 0\n"), "run %d: %s" % (n, done.stderr)


# A child forked while another thread is in a call of the library (inside a
# function put in kontocheck's place, which does not return) ends as a program
# of its own: that thread is not in the child, and the child's end does not
# wait for it.
FORK_BESIDE_A_CALL_CHILD = r'''
import logging, os, sys, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # a fork beside threads
logging.getLogger("zelvo.iban").setLevel(logging.ERROR)  # an expired bank-data file warns
import kontocheck
import zelvo.iban

IBAN = "DE02120300000000202051"
inside = threading.Event()

def get_bic(iban):
    inside.set()
    threading.Event().wait()

kontocheck.get_bic = get_bic
threading.Thread(target=zelvo.iban.get_bic, args=(IBAN,), daemon=True).start()
assert inside.wait(60)
pid = os.fork()
if pid == 0:
    sys.exit(0 if zelvo.iban.check_iban(IBAN) is True else 1)
status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
print(status, pid, flush=True)
os._exit(0)  # the parent's own end would wait for its thread
'''


def test_a_child_forked_beside_a_call_of_another_thread_ends_without_waiting_for_it(tmp_path):
    runs_with_kontocheck(sys.executable)
    script = tmp_path / "child.py"
    script.write_text(FORK_BESIDE_A_CALL_CHILD)
    record = tmp_path / "end"
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, ZELVO_END_RECORD=str(record)))
    assert (done.returncode, done.stderr) == (0, "")
    status, pid = done.stdout.split()
    assert status == "0"
    # The child's end did not wait for the call of its parent's thread.
    steps = the_end(record, pid)[0]
    assert steps[:2] == [BOUND, "calls done"] and kept_its_bound(steps, 0), steps


# The tests of this file whose verdicts once rested on seconds (the end of a
# program within its bound, a wait not held up): run on a few cores of the
# machine, each gives the same verdict with a busy process beside it on every
# one of those cores as with nothing else there. One row of each, on the
# interpreter of the test run.
TIMED_TESTS = [
    "test_the_end_of_a_program_finishes_the_key_work_it_waits_for_within_its_bound_or_says_so[read key sets-4-",
    "test_the_end_stops_key_work_past_its_bound_whatever_other_threads_wait_for[fgets(stdin)-key work-",
    "test_the_end_stops_key_work_past_its_bound_whatever_other_threads_wait_for[ctypes library-key work-",
    "test_a_program_ends_quietly_when_a_callback_outlives_the_wait_at_its_end[key ring _write-",
    "test_a_daemon_thread_blocked_on_a_fifo_does_not_delay_the_end[",
    "test_an_exit_handler_that_stops_and_joins_a_daemon_worker_lets_the_program_end[camt-",
    "test_ctrl_c_ends_the_wait_for_daemon_threads_at_the_end_of_a_program[",
    "test_a_program_ends_with_its_status_while_daemon_threads_hold_its_locks_in_the_library[",
    "test_a_daemon_thread_that_only_waits_in_the_library_does_not_delay_the_end[key-file lock-3-",
    "test_an_exit_handler_registered_before_the_import_gets_the_work_of_its_threads[",
    "test_daemon_threads_running_host_code_inside_the_library_as_the_host_finalizes[",
    "test_a_child_forked_beside_a_call_of_another_thread_ends_without_waiting_for_it",
    "test_an_embedding_program_that_goes_on_keeps_no_backstop_thread_once_the_work_ended_in_time[",
]


def verdicts(nodes, cores, why=None):
    """The verdict of each test node, run one after another on `cores` in a pytest of its own (its
    JUnit report names every node, a skipped one too). `why`, a dict, gets what each node that did
    not pass reported: its message and the last 3,000 characters of the rest."""
    import xml.etree.ElementTree as ET
    with tempfile.TemporaryDirectory() as folder:
        report = os.path.join(folder, "report.xml")
        subprocess.run(on_cores([sys.executable, "-m", "pytest", "-q", "-n", "0", "-p", "no:cacheprovider",
                                 "--junitxml", report, *nodes], cores),
                       capture_output=True, text=True, cwd=os.path.dirname(HERE), timeout=3600)
        found = {}
        for case in ET.parse(report).iter("testcase"):
            node = case.get("classname").replace(".", "/") + ".py::" + case.get("name")
            kinds = [child.tag for child in case]
            found[node] = ("FAILED" if "failure" in kinds else "ERROR" if "error" in kinds
                           else "SKIPPED" if "skipped" in kinds else "PASSED")
            if why is not None and found[node] in ("FAILED", "ERROR"):
                why[node] = "\n".join((child.get("message") or "") + "\n" + (child.text or "")[-3000:]
                                      for child in case if child.tag in ("failure", "error"))
    return found


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the plain build's run shows it")
def test_the_timed_tests_give_the_same_verdicts_on_a_machine_busy_on_every_core():
    listed = subprocess.run([sys.executable, "-m", "pytest", "-q", "--collect-only", "-p", "no:cacheprovider",
                             os.path.join(HERE, "test_threads.py")], capture_output=True, text=True,
                            cwd=os.path.dirname(HERE), timeout=600)
    nodes = []
    for name in TIMED_TESTS:
        rows = [n for n in listed.stdout.splitlines() if n.startswith("tests/test_threads.py::" + name)
                and (not n.endswith("]") or n.endswith("-%s]" % sys.executable) or n.endswith("[%s]" % sys.executable))]
        assert rows, name
        nodes.append(rows[0])
    cores = few_cores()
    quiet = verdicts(nodes, cores)
    # What did not pass alone, named whole (a long message is cut short).
    assert sorted(quiet) == sorted(nodes), sorted(set(nodes) ^ set(quiet))
    assert set(quiet.values()) <= {"PASSED", "SKIPPED"}, {
        n: v for n, v in quiet.items() if v not in ("PASSED", "SKIPPED")}
    why = {}
    with busy_cores(cores):
        busy = verdicts(nodes, cores, why)
    # What a node that did not pass on the busy machine reported (the last 3,000 characters of each).
    assert busy == quiet, "\n\n".join("%s:\n%s" % item for item in why.items())


# Interpreters the library cannot serve, as its host objects live as long as
# the process: a subinterpreter of either kind (the legacy one that an
# embedding program or a server gets from Py_NewInterpreter, sharing the
# interpreter lock; an isolated one, with a lock of its own), before or after
# the main interpreter has imported the library. The import fails with a clear
# ImportError, and the main interpreter then imports and uses the library.
SUBINTERPRETER_CHILD = r'''
import sys

kind, main_imported = sys.argv[1:]
# What the subinterpreter's import raised, written where the main interpreter
# reads it whatever the kind of subinterpreter does with an error.
IMPORT = """
import os
try:
    import zelvo.iban
    result = "imported"
except BaseException as e:
    result = "%s: %s" % (type(e).__name__, e)
os.write(1, (result + "\\n").encode())
"""
if main_imported == "before":
    import zelvo.iban
if kind == "legacy":
    import _testcapi
    _testcapi.run_in_subinterp(IMPORT)
else:
    try:
        import _interpreters as interpreters
    except ImportError:
        import _xxsubinterpreters as interpreters
    sub = interpreters.create()
    interpreters.run_string(sub, IMPORT)
    interpreters.destroy(sub)
import zelvo.iban
print(zelvo.iban.check_iban("DE89370400440532013000"), flush=True)
'''

# Where each kind of subinterpreter comes from; None: the interpreter has no
# such kind (before 3.12 every subinterpreter shares the interpreter lock).
SUBINTERPRETER_KIND = r'''
import sys
if sys.argv[1] == "legacy":
    import _testcapi
    print(_testcapi.__name__ if hasattr(_testcapi, "run_in_subinterp") else None)
elif sys.version_info < (3, 12):
    print(None)
else:
    try:
        import _interpreters as interpreters
    except ImportError:
        import _xxsubinterpreters as interpreters
    print(interpreters.__name__)
'''


@pytest.mark.parametrize("python", INTERPRETERS)
@pytest.mark.parametrize("kind", ["legacy", "isolated"])
@pytest.mark.parametrize("main_imported", ["before", "after"])
def test_an_import_in_a_subinterpreter_is_refused(tmp_path, python, kind, main_imported):
    script = child_script(tmp_path, python, SUBINTERPRETER_CHILD, "zelvo")
    where = subprocess.run([python, "-c", SUBINTERPRETER_KIND, kind], capture_output=True, text=True)
    if where.returncode != 0 or where.stdout.strip() == "None":
        pytest.skip("%s has no %s subinterpreters%s" % (python, kind, " (3.12 on)" if kind == "isolated" else ""))
    try:
        done = subprocess.run([python, str(script), kind, main_imported], capture_output=True, text=True,
                              timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the import in the subinterpreter did not end")
    assert (done.returncode, done.stdout) == (
        0, "ImportError: zelvo cannot be imported in a subinterpreter: import it in the main interpreter\n"
           "True\n"), done.stderr


# A program that embeds the interpreter, uses the library from two threads,
# ends the interpreter and starts another one: the second refuses the import
# clearly (what the library kept belonged to the first). No daemon thread is
# left in the first: the host itself does not survive one into the second.
EMBEDDING_PROGRAM = r'''
#include <Python.h>
#include <stdio.h>

int main(int argc, char** argv) {
    (void)argc;
    for (int round = 0; round < 2; ++round) {
        Py_Initialize();
        int failed = PyRun_SimpleString(argv[1]);
        int finalized = Py_FinalizeEx();
        printf("round %d: %d %d\n", round, failed, finalized);
        fflush(stdout);
    }
    return 0;
}
'''

EMBEDDED_SCRIPT = r'''
import threading
try:
    import zelvo.iban
except ImportError as e:
    print(e, flush=True)
else:
    worker = threading.Thread(target=lambda: zelvo.iban.check_iban("DE89370400440532013000"))
    worker.start()
    worker.join()
    print("imported", zelvo.iban.check_iban("DE89370400440532013000"), flush=True)
'''


def embedding_program(tmp_path, python, source_text):
    """`source_text` built into a program that embeds `python`, and the
    environment it runs in; skipped where headers or the C compiler are
    missing, or the embedded interpreter cannot import this build (a program
    whose argv[1] is the code it runs, and whose first line of output then
    begins with "round 0: 0 0" or "finalized: 0 0")."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    config = subprocess.run([python, "-c", "import sysconfig as s; print(s.get_config_var('INCLUDEPY'));"
                             "print(s.get_config_var('LIBDIR')); print(s.get_config_var('LDVERSION'))"],
                            capture_output=True, text=True)
    if compiler is None or config.returncode != 0:
        pytest.skip("no C compiler or no interpreter configuration")
    include, libdir, version = config.stdout.split()
    if not os.path.exists(os.path.join(include, "Python.h")):
        pytest.skip("no headers of %s" % python)
    source = tmp_path / "embed.c"
    source.write_text(source_text)
    program = tmp_path / "embed"
    built = subprocess.run([compiler, "-o", str(program), str(source), "-I" + include, "-L" + libdir,
                            "-Wl,-rpath," + libdir, "-lpython" + version], capture_output=True, text=True)
    if built.returncode != 0:
        pytest.skip("cannot embed %s here: %s" % (python, built.stderr[-200:]))
    # An embedded interpreter knows nothing of a virtual environment: it is
    # given the path of the interpreter the test runs for.
    path = subprocess.run([python, "-c", "import os, sys; print(os.pathsep.join(p for p in sys.path if p))"],
                          capture_output=True, text=True, check=True).stdout.strip()
    env = dict(os.environ, PYTHONPATH=path)
    tried = subprocess.run([str(program), "import zelvo"], capture_output=True, text=True, env=env, timeout=60)
    if not tried.stdout.startswith(("round 0: 0 0\n", "finalized: 0 0\n")):
        pytest.skip("the embedded %s cannot import this build: %s"
                    % (python, (tried.stderr.strip().splitlines() or [tried.stdout])[-1]))
    return program, env


@pytest.mark.parametrize("python", INTERPRETERS)
def test_a_second_embedded_interpreter_refuses_the_import_clearly(tmp_path, python):
    program, env = embedding_program(tmp_path, python, EMBEDDING_PROGRAM)
    for n in range(3):
        done = subprocess.run([str(program), EMBEDDED_SCRIPT], capture_output=True, text=True, env=env, timeout=60)
        assert (done.returncode, done.stdout) == (
            0, "imported True\nround 0: 0 0\nzelvo cannot be imported again once the interpreter that imported it has "
               "ended: start a new process\nround 1: 0 0\n"), "run %d: %s" % (n, done.stderr)


# A program that registers an exit handler of its own before it starts the
# embedded interpreter, whose daemon threads read key sets past the bound of
# the end as it finalizes the interpreter ("none": no such work): the
# handler runs, and the program ends with its status.
EMBEDDER_WITH_AN_EXIT_HANDLER = r'''
#include <Python.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static void at_exit(void) {
    static const char text[] = "the program's exit handler\n";
    if (write(1, text, sizeof text - 1) < 0) {}
}

int main(int argc, char** argv) {
    (void)argc;
    atexit(at_exit);
    Py_Initialize();
    int failed = PyRun_SimpleString(argv[1]);
    int finalized = Py_FinalizeEx();
    printf("finalized: %d %d\n", failed, finalized);
    fflush(stdout);
    return 3;
}
'''


@pytest.mark.parametrize("python", INTERPRETERS)
@pytest.mark.parametrize("work", ["key work", "none"])
def test_an_embedding_program_keeps_its_exit_handler_when_the_end_stops_key_work(
        tmp_path, high_iteration_sets, work, python):
    program, env = embedding_program(tmp_path, python, EMBEDDER_WITH_AN_EXIT_HANDLER)
    script = tmp_path / "child.py"
    script.write_text("PASS = %r\n" % PASS + STOPPED_WORK_CHILD)
    sets, names = high_iteration_sets
    record = tmp_path / "end"
    argv = [str(script), "nothing", work, sets, str(tmp_path / "marks"), *names]
    code = "import sys; sys.argv = %r; exec(compile(open(sys.argv[0]).read(), sys.argv[0], 'exec'))" % argv
    env["ZELVO_END_RECORD"] = str(record)
    done = subprocess.run([str(program), code], capture_output=True, text=True, env=env, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (
        3, "main thread ends\nfinalized: 0 0\nthe program's exit handler\n", "")
    steps = the_end(record, next(iter(open(record, encoding="ascii"))).partition(": ")[0])[0]
    if work == "none":
        assert steps == ["calls wait 200, work stops at 700, threads stopped by 1200", "calls done", "work done"]
    else:
        assert steps[:3] + steps[4:5] == ["calls wait 200, work stops at 700, threads stopped by 1200",
                                          "calls unfinished", "work left", "exit status 3"], steps
        assert steps[5:] in ([], [BACKSTOP]), steps


# A program that embeds the interpreter and goes on after ending it, where
# the end found key work left and saw it done in time (a daemon thread reads
# key sets over and over: its next read, begun once the end waits, is no call
# the end waits for, but work that it lets finish): the backstop's thread,
# made as the end found work left, is gone by then.
EMBEDDER_GOING_ON = r"""
#include <Python.h>
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static int backstops(void) {
    int n = 0;
    DIR* tasks = opendir("/proc/self/task");
    struct dirent* e;
    while (tasks != NULL && (e = readdir(tasks)) != NULL) {
        char path[300], name[64] = "";
        if (e->d_name[0] == '.') continue;
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
        FILE* f = fopen(path, "r");
        if (f == NULL) continue;
        if (fgets(name, sizeof name, f) != NULL && strcmp(name, "zelvo backstop\n") == 0) ++n;
        fclose(f);
    }
    if (tasks != NULL) closedir(tasks);
    return n;
}

int main(int argc, char** argv) {
    (void)argc;
    Py_Initialize();
    int failed = PyRun_SimpleString(argv[1]);
    int finalized = Py_FinalizeEx();
    printf("finalized: %d %d\n", failed, finalized);
    /* A guard against a thread that never ends, not a measure of time. */
    struct timespec step = {0, 10 * 1000 * 1000};
    for (int i = 0; i < 6000 && backstops() > 0; ++i) nanosleep(&step, NULL);
    printf("backstop threads left: %d\n", backstops());
    return 0;
}
"""

GOING_ON_CHILD = """
import logging, sys, threading, time
logging.getLogger("zelvo.iban").setLevel(logging.ERROR)  # an expired bank-data file warns
import zelvo
from zelvo import ebics

keyfile, names = sys.argv[1], sys.argv[2:]
zelvo.__loader__._exit_wait(60)
targets = [ebics.EbicsKeyRing(keyfile, PASS)]

def reads_over_and_over(ring):
    while True:
        ring[names[0]]

threading.Thread(target=reads_over_and_over, args=(targets[0],), daemon=True).start()
""" + INSIDE_THE_CALLS + """
print("main thread ends", flush=True)
"""


@pytest.mark.parametrize("python", INTERPRETERS)
def test_an_embedding_program_that_goes_on_keeps_no_backstop_thread_once_the_work_ended_in_time(
        tmp_path, user_keys, python):
    program, env = embedding_program(tmp_path, python, EMBEDDER_GOING_ON)
    script = tmp_path / "child.py"
    script.write_text("PASS = %r\n" % PASS + GOING_ON_CHILD)
    # A read of some 0.1 s, nearly all of it without the interpreter lock.
    sets = str(tmp_path / "keys.json")
    ring = ebics.EbicsKeyRing(sets, PASS)
    ring.set_pbkdf_iterations(200000)
    ring["#USER"] = user_keys[0]
    argv = [str(script), sets, "#USER"]
    code = "import sys; sys.argv = %r; exec(compile(open(sys.argv[0]).read(), sys.argv[0], 'exec'))" % argv
    # The thread's next read begins after the end's wait, and the end finds it
    # at work: the backstop's thread is made, then ends by itself. On a busy
    # machine the thread may not have begun that read when the end looks (no
    # backstop made, nothing to show): more runs follow until one has it.
    runs = []
    deadline = time.monotonic() + HANG  # a hang guard only
    while not runs or (runs[-1][2:3] != ["backstop ready"] and time.monotonic() < deadline):
        record = tmp_path / ("end%d" % len(runs))
        env["ZELVO_END_RECORD"] = str(record)
        done = subprocess.run([str(program), code], capture_output=True, text=True, env=env, timeout=180)
        assert (done.returncode, done.stdout, done.stderr) == (
            0, "main thread ends\nfinalized: 0 0\nbackstop threads left: 0\n", ""), "run %d" % len(runs)
        runs.append(the_end(record, next(iter(open(record, encoding="ascii"))).partition(": ")[0],
                            backstop=True)[0])
        assert runs[-1] in (["calls wait 60000, work stops at 60500, threads stopped by 61000", "calls done",
                             "backstop ready", "work done"],
                            ["calls wait 60000, work stops at 60500, threads stopped by 61000", "calls done",
                             "work done"]), runs
    assert runs[-1][2:3] == ["backstop ready"], "no run made the backstop: %s" % runs


# Worker processes forked (without exec) while other threads save the key
# file: a child never keeps the lock of a save that its parent's thread
# makes, so neither the parent's next save nor the child's own waits for it.
# While a child saves, the parent's threads start no new save (the one under
# way at the fork ends): the child then waits for no lock that another save
# holds in turn, however long a busy machine leaves it waiting for its turn.
FORK_WHILE_SAVING_CHILD = r'''
import os, sys, threading
from zelvo import ebics

ring = ebics.EbicsKeyRing(os.path.join(sys.argv[1], "keys.json"), "passphrase")
ring.set_pbkdf_iterations(1000)
failures = []
stop = threading.Event()
go = threading.Event()
go.set()

def saves(k):
    while not stop.is_set():
        go.wait()
        try:
            ring["@T%d" % k] = {}
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(repr(e))
            return

threads = [threading.Thread(target=saves, args=(k,)) for k in range(3)]
for t in threads:
    t.start()
failed = 0
for _ in range(int(sys.argv[2])):
    pid = os.fork()
    if pid == 0:
        try:
            ring["@CHILD"] = {}
        except BaseException as e:
            sys.stderr.write("child: %r\n" % (e,))
            sys.stderr.flush()
            os._exit(3)
        os._exit(0)
    go.clear()
    failed += os.waitpid(pid, 0)[1] != 0
    go.set()
stop.set()
for t in threads:
    t.join()
print(failed, failures)
'''


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="a child forked while other threads allocate waits for ever on the sanitizer's allocator")
@pytest.mark.parametrize("python", INTERPRETERS)
def test_children_forked_while_threads_save_the_key_file_keep_none_of_its_locks(tmp_path, python):
    if subprocess.run([python, "-c", "import zelvo.ebics"], capture_output=True).returncode != 0:
        pytest.skip("%s cannot import this build" % python)
    script = tmp_path / "child.py"
    script.write_text(FORK_WHILE_SAVING_CHILD)
    done = subprocess.run([python, str(script), str(tmp_path), "200"], capture_output=True, text=True, timeout=600)
    assert (done.returncode, done.stdout) == (0, "0 []\n"), done.stderr
    ring = ebics.EbicsKeyRing(str(tmp_path / "keys.json"), "passphrase")
    assert all(name in ring for name in ["@T0", "@T1", "@T2", "@CHILD"])
