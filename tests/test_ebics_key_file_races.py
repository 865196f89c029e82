"""Two writers of one key file killed at random moments: two processes (or
two threads in each) change the keys by hand over and over, each keeping the
set it replaces under a backup name, and are killed with SIGKILL at a moment
drawn at random (alone, with their process group, or as the main process of
a container's process-id namespace killed from outside). Every key whose
store returned to its caller is in the key file afterwards, in every layout
(a folder the saver may write, a single-file bind mount, a folder it may not
write), and the file reads as a key file."""
import hashlib
import json
import os
import random
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from file_faults import in_pid_namespace
from test_ebics_key_file_kills import driver_command
from zelvo import ebics

P1 = "passphrase1"

# Changes the keys by hand until killed: a new key made, the set it replaces
# kept under a backup name of its own, the new one stored; the key's digest
# printed once its store returned. A refusal to save over a set that the
# other writer changed too is followed as the docs say (the key file loaded
# again, the change repeated); any other error ends the writer.
WRITER = r"""
import hashlib, sys, threading, zelvo, zelvo.ebics as ebics
I = zelvo.__loader__._internals("zelvo.ebics")
path, tag, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
printing = threading.Lock()

def change(name):
    ring = ebics.EbicsKeyRing(path, "passphrase1")
    ring.set_pbkdf_iterations(1000)
    for n in range(10 ** 6):
        new = {"A": I.EbicsKey.new("A006", 1536)}
        for attempt in range(100):
            try:
                if name in ring:
                    ring["%s_BACKUP_%s_%d_%d" % (name, tag, n, attempt)] = ring[name]
                ring[name] = new
                break
            except RuntimeError as e:
                if not str(e).endswith("must be loaded again"):
                    raise
                ring = ebics.EbicsKeyRing(path, "passphrase1")
        with printing:
            print(hashlib.sha256(new["A"].export("DER")).hexdigest(), flush=True)

names = ["#USER"] if threads == 0 else ["#T%s_%d" % (tag, i) for i in range(threads)]
workers = [threading.Thread(target=change, args=(name,)) for name in names]
for w in workers:
    w.start()
for w in workers:
    w.join()
"""


def private_digests(path):
    """The private keys of the key file as the next load finds them (a file
    that a killed writer left cut is put right by that load)."""
    ring = ebics.EbicsKeyRing(path, P1)
    json.load(open(path))  # and it reads as JSON again
    return {hashlib.sha256(k.export("DER")).hexdigest()
            for name in list(ring._keys) if name.startswith("#") for k in ring[name].values()}


def first_line(writer):
    """The first key a writer stored, once it printed it (a hang guard only)."""
    # Byte by byte from the descriptor, so that nothing after the line waits in a buffer that
    # communicate() would not read.
    line = b""
    while not line.endswith(b"\n"):
        ready, _, _ = select.select([writer.stdout], [], [], 300)
        assert ready, "a writer stored no key within 300 s"
        byte = os.read(writer.stdout.fileno(), 1)
        assert byte, "a writer ended before it stored a key: " + writer.stderr.read()
        line += byte
    return line.decode().strip()


@pytest.mark.parametrize("layout, kill, threads", [
    ("own folder", "process", 0),
    ("own folder", "process group", 0),
    ("own folder", "PID namespace", 0),
    ("own folder", "process", 2),
    ("bind mount", "process", 0),
    ("bind mount", "PID namespace", 0),
    ("read-only folder", "process group", 0),
    ("read-only folder", "process", 2),
])
def test_two_writers_killed_at_random_moments_lose_no_stored_key(tmp_path, layout, kill, threads):
    folder = tmp_path / "keys"
    folder.mkdir()
    path = str(folder / "keys.json")
    with open(path, "w") as f:
        f.write("{}")
    os.chmod(path, 0o600)
    cmd = driver_command(layout, str(tmp_path), path)[:-2]  # the layout's wrapper and the interpreter
    cmd += ["-c", textwrap.dedent(WRITER)]
    if kill == "PID namespace":
        cmd = in_pid_namespace(*cmd)
    on_disk = str(tmp_path / "volume.json") if layout == "bind mount" else path
    if layout == "bind mount":
        with open(on_disk, "w") as f:
            f.write("{}")
    draw = random.Random(layout + kill + str(threads))
    stored = set()
    if layout == "read-only folder":
        os.chmod(folder, 0o555)
    try:
        for cycle in range(4):
            writers = [subprocess.Popen(cmd + [path, "%d_%d" % (cycle, w), str(threads)], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, start_new_session=True)
                       for w in range(2)]
            first = []
            if cycle % 2:
                # Every other cycle kills only once each writer has stored a key, so that the
                # writers get that far on a machine of any speed; the others may be killed at once.
                first = [first_line(writer) for writer in writers]
            time.sleep(draw.uniform(0.5, 2.5))  # where the kill lands is the draw; no verdict rests on it
            for writer in writers:
                if kill == "process group":
                    os.killpg(writer.pid, signal.SIGKILL)
                else:
                    writer.kill()  # a namespace's starter: its main process and all in it go with it
                time.sleep(draw.uniform(0, 0.3))
            for writer in writers:
                out, err = writer.communicate(timeout=120)
                assert "Traceback" not in err, err
                stored |= set(out.split())
            stored |= set(first)
    finally:
        os.chmod(folder, 0o755)
    assert stored  # the writers got far enough to store keys
    held = private_digests(on_disk)
    assert stored <= held, "%d of %d stored keys lost" % (len(stored - held), len(stored))
