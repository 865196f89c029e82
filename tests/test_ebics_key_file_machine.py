"""The key file as a state machine: two processes with live key rings (the
second one reaches the same file through another name of its folder, so it is
a key ring of its own, as in another process) run every operation that reads
or writes the key file, in any order, while the operator puts copies back (cp,
rsync, an editor's save), another process changes the keys and is killed at a
step of its save, and the last refusal's advice is followed to the letter.
After every step, every private key that a key ring or a file ever held is in a
file the library loads (the key file, a put-back copy, a file of its own that
a save wrote), with the certificates it had, unless a call removed it on
purpose.

In the suite the machine runs a few fixed, derandomised examples. By hand:
ZELVO_MACHINE_EXAMPLES=N (and ZELVO_MACHINE_STEPS=M) raise the bounds."""
import gc
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, settings, strategies as st  # noqa: E402
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule  # noqa: E402

import zelvo  # noqa: E402
from test_ebics_key_file_kills import find_shim  # noqa: E402
from zelvo import ebics  # noqa: E402

I = zelvo.__loader__._internals("zelvo.ebics")
PASSPHRASES = ("passphrase1", "passphrase2")
NAMES = ("#USER", "#USER_PENDING", "#USER_BACKUP_2026-12-14_23:00:00", "#ODD_NAME")
EXAMPLES = int(os.environ.get("ZELVO_MACHINE_EXAMPLES", "0"))
STEPS = int(os.environ.get("ZELVO_MACHINE_STEPS", "0"))
_POOL = []  # keys made once for the whole run: each example draws them from the start again


def pooled_key(n):
    """The n-th key of the pool (new keys within one example, made once for all)."""
    while len(_POOL) <= n:
        _POOL.append(I.EbicsKey.new("A006", 1536).export("DER"))
    return I.EbicsKey("A006", _POOL[n])


def der(key):
    return key.export("DER")


def certs_of(key):
    return tuple(c.export("DER") for c in key.cert_chain)


def opened(path):
    """{private key: certificates} of a file as the library loads it (under any
    passphrase the run used); nothing where it loads under none."""
    try:
        with open(path) as f:
            content = json.load(f)
    except (OSError, ValueError):
        return {}
    if not isinstance(content, dict):
        return {}
    out = {}
    for passphrase in PASSPHRASES:
        try:
            ring = ebics.EbicsKeyRing(dict(content), passphrase)
            for name in [n for n in ring._keys if n.startswith("#")]:
                for key in ring[name].values():
                    out.setdefault(der(key), set()).add(certs_of(key))
        except Exception:
            continue
    return out


# Another process's key change, killed at the N-th write step of its save by
# the preload shim (the key file's old content or the new one stays).
KILLED = r"""
import gc, os, sys, zelvo, zelvo.ebics as ebics
I = zelvo.__loader__._internals("zelvo.ebics")
path = sys.argv[1]
for passphrase in sys.argv[2:]:
    ring = ebics.EbicsKeyRing(path, passphrase)
    try:
        current = ring["#USER"] if "#USER" in ring else None
        break
    except Exception:
        del ring
        gc.collect()
else:
    sys.exit(0)
ring.set_pbkdf_iterations(1000)
if current is not None:
    ring["#USER_BACKUP_KILLED_" + os.urandom(4).hex()] = current
ring["#USER"] = {"A": I.EbicsKey.new("A006", 1536)}
"""


class KeyFileMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.folder = tempfile.mkdtemp(prefix="zelvo-machine-")
        self.path = os.path.join(self.folder, "keys.json")
        # The second process's name of the same file: another key ring.
        self.names = [self.path, "/proc/self/root" + self.path]
        self.passphrases = [PASSPHRASES[0], PASSPHRASES[0]]  # each process's
        self.rings = [None, None]
        self.last = [None, None]  # (refusal, what failed) of each process
        self.held = {}  # every private key ever held -> the certificates it had (the newest)
        self.removed = set()  # keys removed on purpose
        self.own_files = []
        self.snapshots = []
        self.drawn = 0
        for p in (0, 1):
            self.load(p)

    def teardown(self):
        self.rings = [None, None]
        gc.collect()
        shutil.rmtree(self.folder, ignore_errors=True)

    # --- the two processes

    def load(self, p):
        """The process loads the key file anew, under the passphrase that opens it."""
        self.rings[p] = None
        gc.collect()
        for passphrase in sorted(PASSPHRASES, key=lambda pw: pw != self.passphrases[p]):
            ring = ebics.EbicsKeyRing(self.names[p], passphrase)
            try:
                for name in [n for n in ring._keys if n.startswith("#")]:
                    ring[name]
            except Exception:
                del ring
                gc.collect()
                continue
            ring.set_pbkdf_iterations(1000)
            self.rings[p], self.passphrases[p] = ring, passphrase
            return
        raise AssertionError("the key file opens under no passphrase")

    def act(self, p, what, do):
        """`do(ring)` on the process's key ring; a refusal that gives advice is
        noted with what failed (repeated on the key ring the process then has)."""
        try:
            do(self.rings[p])
            self.last[p] = None
        except (RuntimeError, OSError, ValueError) as e:
            # A refusal with advice is noted; any other refusal ends the call.
            advice = any(words in str(e) for words in ("must be loaded again", "keep_keys=True",
                                                       "keyring.save(<new path>)"))
            self.last[p] = (str(e), what, do) if advice else None
        self.note(self.rings[p])

    def new_key(self):
        self.drawn += 1
        return pooled_key(self.drawn - 1)

    def note(self, ring):
        """Every key the key ring holds is one that must not be lost; returns them."""
        live = set()
        if ring is None:
            return live
        for name in [n for n in ring._keys if n.startswith("#")]:
            for key in ring[name].values():
                self.held[der(key)] = certs_of(key)
                live.add(der(key))
        return live

    def keys_of(self, p, name):
        ring = self.rings[p]
        return {der(k) for k in ring[name].values()} if name in ring else set()

    def others(self, p, name):
        ring = self.rings[p]
        return {der(k) for n in ring._keys if n.startswith("#") and n != name.upper() for k in ring[n].values()}

    process = st.sampled_from((0, 1))
    set_name = st.sampled_from(NAMES)

    @rule(p=process, name=set_name)
    def store(self, p, name):
        replaced = self.keys_of(p, name) - self.others(p, name)
        keys = {"A": self.new_key()}

        def do(ring):
            ring[name] = keys
            self.removed |= replaced
        self.act(p, "store", do)

    @rule(p=process, name=set_name)
    def delete(self, p, name):
        if name not in self.rings[p]:
            return
        gone = self.keys_of(p, name) - self.others(p, name)

        def do(ring):
            del ring[name]
            self.removed |= gone
        self.act(p, "delete", do)

    @rule(p=process)
    def key_creation(self, p):
        gone = self.keys_of(p, "#USER") - self.others(p, "#USER")

        def do(ring):
            ebics.EbicsUser(ring, "PARTNER", "USER1", "SYSTEM1").create_keys("A006", 1536)
            self.removed |= gone
        self.act(p, "key creation", do)

    @rule(p=process)
    def certificates(self, p):
        if "#USER" not in self.rings[p]:
            return
        self.act(p, "certificates", lambda ring: ebics.EbicsUser(ring, "PARTNER", "USER1", "SYSTEM1")
                 .create_certificates(commonName="Zelvo Test"))

    @rule(p=process)
    def key_change_sent(self, p):
        """A PUB whose answer is lost: its new keys wait as "#USER_PENDING"."""
        self.store(p, "#USER_PENDING")

    @rule(p=process)
    def key_change_installed(self, p):
        """The bank confirmed it: the key change installed as its WARNING says."""
        if "#USER_PENDING" not in self.rings[p]:
            return

        def do(ring):
            pending = ring["#USER_PENDING"]
            if pending is None:  # another process installed or dropped them meanwhile
                return
            if "#USER" in ring:
                ring["#USER_BACKUP_2026-12-15_08:00:00"] = ring["#USER"]
            ring["#USER"] = pending
            del ring["#USER_PENDING"]
        self.act(p, "key change installed", do)

    @rule(p=process)
    def change_passphrase(self, p):
        def do(ring):
            new = PASSPHRASES[1] if self.passphrases[p] == PASSPHRASES[0] else PASSPHRASES[0]
            ring.change_passphrase(new)
            self.passphrases[p] = new
        self.act(p, "change of passphrase", do)

    @rule(p=process, keep=st.booleans())
    def save(self, p, keep):
        self.act(p, "save", lambda ring: ring.save(keep_keys=keep))

    @rule(p=process)
    def save_to_a_file_of_its_own(self, p):
        """Its keys saved to a file of their own, then the key file loaded anew."""
        own = os.path.join(self.folder, "own-%d.json" % len(self.own_files))
        self.rings[p].save(own)
        self.own_files.append(own)
        self.load_anew(p)

    @rule(p=process)
    def live_load(self, p):
        self.act(p, "live load", lambda ring: ebics.EbicsKeyRing(self.names[p], self.passphrases[p]))

    def load_anew(self, p):
        """The process lets go of its key ring and loads the key file anew."""
        self.load(p)
        self.note(self.rings[p])

    @rule(p=process)
    def restart(self, p):
        """The process saves its key ring and stops; it starts anew where the save went through."""
        self.act(p, "save", lambda ring: ring.save())
        if self.last[p] is None:
            self.load_anew(p)

    @precondition(lambda self: any(self.last))
    @rule()
    def follow_the_advice(self):
        """The last refusal's advice, to the letter, then what failed again."""
        p = 0 if self.last[0] is not None else 1
        said, what, do = self.last[p]
        if "keep_keys=True" in said:
            self.act(p, "save(keep_keys=True)", lambda ring: ring.save(keep_keys=True))
        elif "keyring.save(<new path>)" in said:
            self.save_to_a_file_of_its_own(p)
            self.last[p] = None
            return
        else:
            self.load_anew(p)
        if self.last[p] is None:
            self.act(p, what, do)

    # --- the operator and the other process

    def backup(self):
        """Every state of the key file is kept, as a nightly backup would keep some."""
        try:
            with open(self.path, "rb") as f:
                content = f.read()
        except OSError:
            return
        if not self.snapshots or self.snapshots[-1] != content:
            self.snapshots.append(content)

    @precondition(lambda self: self.snapshots)
    @rule(how=st.sampled_from(("cp", "rsync", "editor")), which=st.integers(0, 99))
    def put_back(self, how, which):
        content = self.snapshots[which % len(self.snapshots)]
        if how == "cp":  # written over the key file in place
            with open(self.path, "wb") as f:
                f.write(content)
        elif how == "rsync":  # a temporary file beside it, renamed over it
            temp = os.path.join(self.folder, ".keys.json.rsync-tmp")
            with open(temp, "wb") as f:
                f.write(content)
            os.replace(temp, self.path)
        else:  # an editor's save: the content written anew, renamed over it
            with open(self.path + ".swp", "w") as f:
                json.dump(json.loads(content), f, indent=4)
            os.replace(self.path + ".swp", self.path)

    @precondition(lambda self: os.path.exists(os.environ.get("ZELVO_SHIM", "")))
    @rule(at=st.integers(1, 12))
    def killed_at_a_step(self, at):
        env = dict(os.environ, LD_PRELOAD=os.environ["ZELVO_SHIM"], ZELVO_KILL_AT=str(at),
                   ZELVO_KILL_PATH=self.folder, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        subprocess.run([sys.executable, "-c", textwrap.dedent(KILLED), self.path, *PASSPHRASES], env=env,
                       capture_output=True, timeout=120)

    # --- what holds after every step

    @invariant()
    def every_key_is_in_a_file_the_library_loads(self):
        self.backup()
        live = set()  # a key a live key ring holds is not lost yet: its next save keeps it or says how
        for ring in self.rings:
            live |= self.note(ring)
        found = {}
        files = [self.path] + glob.glob(self.path + ".put-back-*") + self.own_files
        for path in files:
            for key, certs in opened(path).items():
                found.setdefault(key, set()).update(certs)
        lost = [k for k in self.held if k not in self.removed and k not in found and k not in live]
        assert not lost, "%d private key(s) in no file" % len(lost)
        stripped = [k for k in self.held if k not in live and k not in self.removed and k in found and self.held[k]
                    and self.held[k] not in found[k]]
        assert not stripped, "%d key(s) kept without their certificates" % len(stripped)


def machine_settings():
    return settings(max_examples=EXAMPLES or 6, stateful_step_count=STEPS or 14, derandomize=not EXAMPLES,
                    database=None, deadline=None, suppress_health_check=list(HealthCheck))


def test_every_refusals_advice_followed_literally_keeps_every_key(shim, monkeypatch):
    monkeypatch.setenv("ZELVO_SHIM", shim)
    KeyFileMachine.TestCase.settings = machine_settings()
    KeyFileMachine.TestCase("runTest").runTest()


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    return find_shim(tmp_path_factory)


# What the machine found, replayed step by step (each step followed by the
# check of every key). Mend: a change of passphrase after a backup that lacks
# the pending keys of a PUB was put back was refused with "must be loaded
# again" (the pending set "was changed there too"); following that lost the
# key the bank holds.
FOUND = {
    "backup put back by cp, then a change of passphrase": [
        ("store", dict(p=0, name="#USER")), ("key_change_sent", dict(p=0)),
        ("put_back", dict(how="cp", which=0)), ("change_passphrase", dict(p=0)), ("follow_the_advice", {})],
    "backup put back by rsync, then a change of passphrase": [
        ("store", dict(p=0, name="#USER")), ("key_change_sent", dict(p=0)),
        ("put_back", dict(how="rsync", which=0)), ("change_passphrase", dict(p=0)), ("follow_the_advice", {})],
    "an editor's save, then a change of passphrase": [
        ("store", dict(p=1, name="#USER")), ("store", dict(p=1, name="#ODD_NAME")),
        ("put_back", dict(how="editor", which=0)), ("change_passphrase", dict(p=1)), ("follow_the_advice", {})],
    # A store refused because the other process changed the same set: the key
    # ring, its change undone, holds the keys the store replaced, which a copy
    # put back lacks (mend: "must be loaded again", and that lost them).
    "a store over keys a copy put back lacks": [
        ("restart", dict(p=0)), ("key_creation", dict(p=1)), ("put_back", dict(how="cp", which=0)),
        ("restart", dict(p=0)), ("key_creation", dict(p=0)), ("store", dict(p=1, name="#USER")),
        ("follow_the_advice", {})],
    # The install's `del keyring["#USER_PENDING"]` met the other process's
    # pending keys, taken in by the install's own first store and never read
    # by its caller, and removed them (mend: the del is refused).
    "pending keys replaced by the other process, then a change of passphrase": [
        ("certificates", dict(p=0)), ("key_change_sent", dict(p=0)), ("restart", dict(p=1)),
        ("store", dict(p=1, name="#USER_PENDING")), ("key_change_installed", dict(p=0)), ("certificates", dict(p=0)),
        ("change_passphrase", dict(p=1)), ("follow_the_advice", {})],
}


# Still open (none now): rows that fail until their fault is mended.
STILL_OPEN = set()


@pytest.mark.parametrize("steps", [
    pytest.param(steps, id=name, marks=[pytest.mark.xfail(strict=True, reason="a del of a set taken in unseen")]
                 if name in STILL_OPEN else [])
    for name, steps in FOUND.items()])
def test_what_the_machine_found(steps):
    machine = KeyFileMachine()
    try:
        machine.every_key_is_in_a_file_the_library_loads()
        for name, arguments in steps:
            if name == "follow_the_advice" and not any(machine.last):
                continue
            getattr(machine, name)(**arguments)
            machine.every_key_is_in_a_file_the_library_loads()
    finally:
        machine.teardown()
