"""How soon the library's waits end: what the tests check as decisions (a
wait ended by the interrupt, the read timeout applied) measured here in
seconds, on this machine as it is (a loaded one stretches them).

- an interrupt (SIGINT) sent to a thread waiting for a lock another object
  holds: seconds from the signal to KeyboardInterrupt (the wait looks at its
  signals between two attempts, 0.05 s apart);
- a transfer whose peer accepts and then says nothing, with a read timeout
  of 0.5 s: seconds to TimeoutError, and the silence the transfer recorded
  when it gave up.

Each figure is the median and the largest of --repeat runs. On the shared
8-core build machine (load about 25 from other builds): an interrupt ended a
lock wait after 0.013 s (largest 0.052 s of 20); a read timeout of 0.5 s gave
up after 0.60 s from the start of the transfer (largest 0.70 s), with 0.50 s
of silence recorded (largest 0.60 s: the transfer looks every 0.1 s).

    bash scripts/bench.sh waits [--repeat 20]
"""
import argparse
import os
import signal
import socket
import statistics
import sys
import tempfile
import threading
import time

import zelvo

LOADER = zelvo.__loader__


def interrupt_ends_a_lock_wait(path):
    holder = LOADER._lockfile(path)
    holder.lock()
    waiter = LOADER._lockfile(path, timeout=600)
    sent = []

    def interrupt():
        time.sleep(0.2)
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    thread = threading.Thread(target=interrupt)
    try:
        thread.start()
        try:
            waiter.lock()
            raise AssertionError("the lock was taken")
        except KeyboardInterrupt:
            ended = time.perf_counter()
        thread.join()
    finally:
        signal.signal(signal.SIGINT, old)
        holder.unlock()
    return ended - sent[0]


def read_stall(port, timeout=0.5):
    start = time.perf_counter()
    try:
        LOADER._http_fetch("GET", "http://127.0.0.1:%d/" % port, timeout=timeout)
        raise AssertionError("answered")
    except TimeoutError:
        took = time.perf_counter() - start
    return took, LOADER._http_last_stall()


def silent_peer():
    """A listener on 127.0.0.1 that accepts and never answers; returns its port."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    held = []

    def accept():
        while True:
            conn, _ = server.accept()
            held.append(conn)

    threading.Thread(target=accept, daemon=True).start()
    return server.getsockname()[1]


def show(name, values):
    print("%-52s median %.3f s  largest %.3f s  (%d runs)" % (name, statistics.median(values), max(values),
                                                               len(values)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=20)
    opts = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "m.pdf")
        open(path, "wb").close()
        show("interrupt to the end of a lock wait", [interrupt_ends_a_lock_wait(path) for _ in range(opts.repeat)])
    port = silent_peer()
    runs = [read_stall(port) for _ in range(opts.repeat)]
    show("read timeout 0.5 s: start to TimeoutError", [took for took, _ in runs])
    show("read timeout 0.5 s: silence recorded at giving up", [stall[1] for _, stall in runs])
    assert all(stall[0] == 0.5 for _, stall in runs), runs
    return 0


if __name__ == "__main__":
    sys.exit(main())
