#!/usr/bin/env python3
"""Watches the load of the machine while a command runs, for the test command's summary.

    python3 scripts/load.py FILE [COMMAND]

Every 5 s, until it is ended, it reads the 1-minute load average (/proc/loadavg) and counts the
threads that a program of the command that started it (COMMAND, a process id; default: its
parent), started by that command or by one it started, keeps waiting on purpose: a program bound to fewer cores than this watcher may use
(taskset, sched_setaffinity), with more threads at work or waiting for a core (state R or D in
/proc/PID/task/*/stat, what the load average counts) than it has cores, keeps the rest queued
behind them whatever else the machine runs. Tests of the end of a program do that, to
hold a call of the library inside its work for long. Those queued threads are averaged as the load
average averages (a minute's decay over 5-s samples). FILE then holds two figures, each the highest
seen so far: the load average, and the load average less the queued threads' average at the same
moment. A program of another command (another user's, or one left behind by an earlier run and
adopted by the system) is not counted as queued: it stays in the second figure. The watcher ends
on SIGTERM, and by itself within 5 s once the command that started it is gone.

Takes: as long as it is left to run (the test command ends it); a sample reads a few hundred small
files of /proc, some milliseconds of one core."""
import math
import os
import signal
import stat
import sys
import time

EVERY = 5.0  # seconds between samples, as the kernel samples its load average
DECAY = math.exp(-EVERY / 60.0)  # the 1-minute average's weight of what came before


def cores_in(text):
    """The set of cores named by a list such as "0-3,5" (Cpus_allowed_list); None where it is not one."""
    cores = set()
    for part in text.strip().split(","):
        first, dash, last = part.partition("-")
        if not first.isdigit() or (dash and not last.isdigit()):
            return None
        low, high = int(first), int(last) if dash else int(first)
        if high < low or high - low > 65536:
            return None
        cores.update(range(low, high + 1))
    return cores or None


def read(path):
    try:
        with open(path, encoding="ascii", errors="replace") as f:
            return f.read()
    except OSError:  # gone, or not ours to read
        return None


def at_work(proc, pid):
    """How many threads of process `pid` are at work or wait for a core (R or D)."""
    try:
        tasks = os.listdir(os.path.join(proc, pid, "task"))
    except OSError:
        return 0
    count = 0
    for task in tasks:
        stat = read(os.path.join(proc, pid, "task", task, "stat"))
        # The state follows the command's name, which is in parentheses and may hold any byte.
        if stat and stat.rpartition(")")[2].split()[:1] in (["R"], ["D"]):
            count += 1
    return count


def queued_by(pid, proc="/proc", allowed=None):
    """The threads that process `pid` keeps waiting behind the cores it is bound to, where those
    are fewer of the `allowed` cores (default: this process's): its threads at work beyond the
    number of its cores; 0 for a process bound to no fewer, or gone."""
    allowed = set(os.sched_getaffinity(0)) if allowed is None else set(allowed)
    status = read(os.path.join(proc, pid, "status"))
    if status is None:
        return 0
    cores = None
    for line in status.splitlines():
        if line.startswith("Cpus_allowed_list:"):
            cores = cores_in(line.partition(":")[2])
            break
    if cores is None:
        return 0
    cores &= allowed
    if not cores or len(cores) >= len(allowed):
        return 0
    return max(0, at_work(proc, pid) - len(cores))


def parents(proc="/proc"):
    """Each process's parent, by id (as text), from its status."""
    found = {}
    try:
        pids = [entry for entry in os.listdir(proc) if entry.isdigit()]
    except OSError:
        return found
    for pid in pids:
        for line in (read(os.path.join(proc, pid, "status")) or "").splitlines():
            if line.startswith("PPid:"):
                found[pid] = line.partition(":")[2].strip()
                break
    return found


def descendants(root, proc="/proc"):
    """The processes started by process `root` or by those it started (one reparented to another
    since, as an orphan is, is none of them)."""
    parent_of = parents(proc)
    found, outside = {root}, set()
    for pid in parent_of:
        chain, up = [], pid
        while up in parent_of and up not in found and up not in outside and len(chain) < len(parent_of):
            chain.append(up)
            up = parent_of[up]
        (found if up in found else outside).update(chain)
    return found - {root}


def queued(proc="/proc", allowed=None, skip=(), root=None):
    """The threads that processes keep queued behind their cores: all but those in `skip`, or
    with `root` (a process id as text) only those that descend from it."""
    allowed = set(os.sched_getaffinity(0)) if allowed is None else set(allowed)
    if root is not None:
        pids = descendants(root, proc)
    else:
        try:
            pids = [entry for entry in os.listdir(proc) if entry.isdigit()]
        except OSError:
            return 0
    return sum(queued_by(pid, proc, allowed) for pid in pids if pid not in skip)


def load_average(proc="/proc"):
    text = read(os.path.join(proc, "loadavg"))
    try:
        return float(text.split()[0])
    except (AttributeError, IndexError, ValueError):
        return None


def write(path, highest, without):
    """FILE's two figures, replaced whole: a reader never sees half a line. Where the file beside it
    that is written first cannot be (a link, a pipe or a folder there), FILE stays as it was."""
    partial = path + ".partial"
    try:
        fd = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK, 0o644)
    except OSError:
        return
    try:
        # Emptied only once it is known to be a file of this user's with no other name (a hard link
        # to another file there is left whole).
        held = os.fstat(fd)
        if not stat.S_ISREG(held.st_mode) or held.st_nlink != 1 or held.st_uid != os.geteuid():
            return
        os.ftruncate(fd, 0)
        os.write(fd, b"%.2f %.2f\n" % (highest, without))
    finally:
        os.close(fd)
    os.replace(partial, path)


def watch(path, samples=None, command=None):
    """Samples until ended (or `samples` times), writing the figures after each; the programs
    counted are those of process `command` (default: this one's parent), and the watch ends once
    that is no longer its parent."""
    own = (str(os.getpid()),)
    command = os.getppid() if command is None else command
    average = 0.0  # the queued threads, averaged the kernel's way
    highest = without = 0.0
    taken = 0
    while samples is None or taken < samples:
        if os.getppid() != command:  # that command is gone (killed, its clean-up not run)
            return
        start = time.monotonic()
        average = average * DECAY + queued(skip=own, root=str(command)) * (1 - DECAY)
        load = load_average()
        if load is not None:
            highest = max(highest, load)
            without = max(without, load - average)
        write(path, highest, without)
        taken += 1
        if samples is None or taken < samples:
            time.sleep(max(0.0, EVERY - (time.monotonic() - start)))


def main(argv):
    if any(arg in ("-h", "--help") for arg in argv[1:]):
        print(__doc__)
        return 0
    if len(argv) == 2 and argv[1].startswith("-"):
        print("unknown option: %s (python3 scripts/load.py --help says what it does)" % argv[1], file=sys.stderr)
        return 2
    if len(argv) not in (2, 3) or len(argv) == 3 and not argv[2].isdigit():
        print("usage: python3 scripts/load.py FILE [COMMAND]", file=sys.stderr)
        return 2
    # Ended by the command that started it: quietly, FILE as the last sample left it.
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    try:
        watch(argv[1], command=int(argv[2]) if len(argv) == 3 else None)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
