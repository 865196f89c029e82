"""The end of a program with key work under way, side by side with plain Python.

    bash scripts/bench.sh end [--repeat 3]

Each program starts four daemon threads at key work and a fifth that waits
in the C library's fgets(stdin) (stdin a pipe kept open), prints a line and
lets its main thread return. Timed: from that line to the end of the
process (status and seconds of each run).
zelvo: the threads read key sets wrapped with 4,000,000 iterations (about
10 s of work each on this machine), past the library's bound of the end.
zelvo, finished: the threads make one 1024-bit key each, done within the
bound. Python: the threads derive keys with hashlib.pbkdf2_hmac, the same
work without the library (the host ends daemon threads as it finalizes).
"busy core": once its threads are at work, the program moves them to one
core at nice 15, beside sixteen busy processes there. "MALLOC_ARENA_MAX=1":
one arena of the allocator for all threads.
"""
import argparse
import os
import selectors
import statistics
import subprocess
import sys
import tempfile
import time

import zelvo.ebics as ebics

PASS = "bench passphrase"

CHILD = r"""
import ctypes, hashlib, logging, os, sys, threading, time
logging.getLogger("zelvo").setLevel(logging.ERROR)
kind, keyfile, names = sys.argv[1], sys.argv[2], sys.argv[3:]
libc = ctypes.CDLL(None)
line = ctypes.create_string_buffer(100)
threading.Thread(target=lambda: libc.fgets(line, 100, ctypes.c_void_p.in_dll(libc, "stdin")), daemon=True).start()
if kind == "python":
    def work():
        hashlib.pbkdf2_hmac("sha256", b"passphrase", b"salt", 40000000)
else:
    from zelvo import ebics
    if kind == "zelvo":
        def work():
            ring = ebics.EbicsKeyRing(keyfile, %r)
            for name in names:
                ring[name]
    else:
        def work():
            ebics.EbicsUser(ebics.EbicsKeyRing({}, %r), "PARTNER", "USER", "SYSTEM1").create_keys("A006", 1024)
for _ in range(4):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.3)
if os.environ.get("BENCH_BUSY_CORE"):  # each thread there, at nice 15 (helpers to come take after them)
    for thread in os.listdir("/proc/self/task"):
        os.sched_setaffinity(int(thread), {int(os.environ["BENCH_BUSY_CORE"])})
        os.setpriority(os.PRIO_PROCESS, int(thread), 15)
print("main thread ends", flush=True)
""" % (PASS, PASS)


HOG = "while True: pass"


def end_of(args, load=None):
    """(status, seconds from the child's line to its exit). `load`: "busy" (the child moves to one
    core at nice 15 once its threads are at work, beside sixteen busy processes on that core), or
    "one arena" (MALLOC_ARENA_MAX=1)."""
    env = dict(os.environ)
    hogs = []
    if load == "busy":
        core = sorted(os.sched_getaffinity(0))[-1]
        env["BENCH_BUSY_CORE"] = str(core)
        bind = "import os, sys; os.sched_setaffinity(0, {%d}); exec(sys.argv[1])" % core
        hogs = [subprocess.Popen([sys.executable, "-c", bind, HOG]) for _ in range(16)]
    elif load == "one arena":
        env["MALLOC_ARENA_MAX"] = "1"
    try:
        return timed_end(args, env)
    finally:
        for hog in hogs:
            hog.kill()
            hog.wait()


def timed_end(args, env):
    read, write = os.pipe()
    child = subprocess.Popen(args, stdin=read, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    try:
        with selectors.DefaultSelector() as sel:
            sel.register(child.stdout, selectors.EVENT_READ)
            sel.select(300)
            child.stdout.readline()
        started = time.monotonic()
        status = child.wait(timeout=300)
        return status, time.monotonic() - started
    finally:
        os.close(read)
        os.close(write)
        if child.poll() is None:
            child.kill()
            child.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs of each program (3)")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        keyfile = os.path.join(tmp, "keys.json")
        ring = ebics.EbicsKeyRing(keyfile, PASS)
        ring.set_pbkdf_iterations(4000000)
        user = ebics.EbicsUser(ebics.EbicsKeyRing({}, PASS), "PARTNER", "USER", "SYSTEM1")
        user.create_keys("A006", 2048)
        names = ["#USER%d" % n for n in range(3)]
        for name in names:
            ring[name] = dict(user._keys)
        script = os.path.join(tmp, "child.py")
        with open(script, "w") as f:
            f.write(CHILD)
        print("%-44s %-10s %s" % ("program", "statuses", "end of the program, s (median, longest)"))
        for label, kind, load in [("zelvo: key work past the bound", "zelvo", None),
                                  ("zelvo: key work done within the bound", "zelvo finished", None),
                                  ("Python: hashlib.pbkdf2_hmac", "python", None),
                                  ("zelvo: past the bound, busy core", "zelvo", "busy"),
                                  ("Python: hashlib.pbkdf2_hmac, busy core", "python", "busy"),
                                  ("zelvo: past the bound, MALLOC_ARENA_MAX=1", "zelvo", "one arena")]:
            runs = [end_of([sys.executable, script, kind, keyfile, *names], load) for _ in range(options.repeat)]
            statuses = ",".join(sorted({str(s) for s, _ in runs}))
            seconds = [t for _, t in runs]
            print("%-44s %-10s %.2f, %.2f" % (label, statuses, statistics.median(seconds), max(seconds)))


if __name__ == "__main__":
    main()
