"""A writer of the key file killed at any step of its save: for every step
of a save (install of a pending set, save(keep_keys=True), change_passphrase)
in every layout of the key file (a folder the saver may write, a single-file
bind mount, a folder it may not write), a fresh load and another running
process's store, with its advice followed as the docs give it, end with every
private key that the file held before the killed save in the key file."""
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import zelvo
from conftest import made_once
from zelvo import ebics

P1 = "passphrase1"
HERE = os.path.dirname(os.path.abspath(__file__))
SHIM_SOURCE = os.path.join(HERE, "shim", "kill_at_step.c")


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    return find_shim(tmp_path_factory)


def find_shim(tmp_path_factory):
    """The preload shim that kills a process at its N-th write step on the key file: the one
    built beside the extension under test (or in the repository's build folders), else built
    here from its source with the C compiler."""
    root = os.path.dirname(HERE)
    near = [os.path.dirname(os.path.abspath(zelvo.__file__))]
    near += [os.path.join(root, "build", d) for d in ("dev", "dev-asan", "dev-pyasan", "unit")]
    for folder in near:
        found = os.path.join(folder, "kill_at_step.so")
        if os.path.exists(found):
            return found
    cc = sysconfig.get_config_var("CC") or "cc"
    cc = shutil.which(cc.split()[0]) or shutil.which("cc")
    if cc is None or not os.path.exists(SHIM_SOURCE):
        pytest.skip("no C compiler to build the preload shim with")
    out = str(tmp_path_factory.mktemp("shim") / "kill_at_step.so")
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", out, SHIM_SOURCE, "-ldl"], check=True)
    return out


@pytest.fixture(scope="module")
def fixtures(tmp_path_factory):
    """Three users' private key sets (K1, K2, K3) under P1 and the texts of the key files
    the runs start from: K1 alone, K1 with K2 pending (made once for the whole run)."""

    def make(path):
        stored, moduli = {}, {}
        for n in (1, 2, 3):
            ring = ebics.EbicsKeyRing(str(path.parent / ("k%d.json" % n)), P1)
            ring.set_pbkdf_iterations(1000)
            ebics.EbicsUser(ring, "PARTNER", "USER%d" % n, "SYSTEM1").create_keys("A006", 2048)
            stored[n] = json.load(open(ring.keyfile))["#USER"]
            moduli[n] = sorted(k.mod["hex"] for k in ring["#USER"].values())
        path.write_text(json.dumps({
            "k1": json.dumps({"#USER": stored[1]}, indent=2, sort_keys=True),
            "k12": json.dumps({"#USER": stored[1], "#USER_PENDING": stored[2]}, indent=2, sort_keys=True),
            "k2": json.dumps({"#USER": stored[2]}, indent=2, sort_keys=True),
            "k3": json.dumps({"#USER": stored[3]}),
            "moduli": moduli,
        }))

    path = made_once(tmp_path_factory, "key-file-kills-fixtures.json", make)
    moduli = {int(n): found for n, found in json.loads(path.read_text())["moduli"].items()}
    return str(path), moduli


# Runs as one process per layout and kind (under the shim, idle until armed): the other
# running process is this driver itself; the killed saver, the fresh loads are its children.
DRIVER = r"""
import gc, json, os, signal, sys
import zelvo.ebics as ebics

path, links, fixtures, kind = sys.argv[1:5]
fx = json.load(open(fixtures))
P1, P2 = "passphrase1", "passphrase2"
count = [0]
own = os.path.join(links, "own.json")  # a file of its own, as a refusal advises


def link():
    # A name of its own for each key ring: a fresh load, never the live one.
    count[0] += 1
    name = os.path.join(links, "k%d-%d.json" % (os.getpid(), count[0]))
    os.symlink(path, name)
    return name


def put(text):
    # The key file's content, written into it as a copy put back by hand is.
    with open(path, "r+") as f:
        f.truncate(0)
        f.write(text)


def clean():
    if os.path.exists(own):
        os.unlink(own)
    folder, base = os.path.split(path)
    for name in os.listdir(folder):
        if name.startswith(base + "."):
            try:
                os.unlink(os.path.join(folder, name))
            except OSError:
                pass


def in_child(job):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            out = job()
        except BaseException as e:
            out = "%s: %s" % (type(e).__name__, e)
        os.write(w, json.dumps(out).encode())
        os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        data = f.read()
    _, status = os.waitpid(pid, 0)
    return (json.loads(data) if data else None), status


def moduli():
    # The key file's keys, and those of the copies put back beside it (a
    folder, base = os.path.split(path)
    # file the library loads as well). A copy is never empty or half under
    # its name; a killed writer's temporary file of one may be.
    kept = [os.path.join(folder, n) for n in sorted(os.listdir(folder))
            if n.startswith(base + ".put-back-") and ".new-" not in n]
    kept += [own] if os.path.exists(own) else []
    found = set()
    for name in [link()] + kept:
        try:
            ring = ebics.EbicsKeyRing(name, P1)
        except ValueError:
            # Where the file system links nothing, a killed save's copy is made
            # under its name: one cut there is refused by every load (never
            # taken for a copy), and holds no key that is not elsewhere.
            if name in kept and os.environ.get("ZELVO_NO_LINKS"):
                continue
            if name in kept:
                return "no whole copy under " + os.path.basename(name)
            raise
        content = {set_name: ring._keys[set_name] for set_name in ring._keys}
        for p in (P1, P2):
            r = ebics.EbicsKeyRing(dict(content), p)
            for set_name in content:
                if set_name.startswith("#"):
                    try:
                        found.update(k.mod["hex"] for k in r[set_name].values())
                    except Exception:
                        pass
    return sorted(found)


def arm(n):
    os.environ["ZELVO_KILL_PATH"] = os.path.realpath(path)
    os.environ["ZELVO_KILL_AT"] = str(n)


def install(ring):
    ring["#USER_BACKUP_2026-01-01_00:00:00"] = ring["#USER"]
    ring["#USER"] = ring["#USER_PENDING"]
    del ring["#USER_PENDING"]


def installer(n):
    # The pending set installed (K2 the new "#USER"), killed at step n.
    def job():
        put(fx["k12"])
        ring = ebics.EbicsKeyRing(link(), P1)
        ring.set_pbkdf_iterations(1000)
        if n:
            arm(n)
        install(ring)
        return "done"
    return job


def cut_at():
    # The last step of an install at which a kill leaves the key file with
    # its mark byte first (written in place): None where it never does.
    last = None
    for n in range(1, 100):
        clean()
        out, status = in_child(installer(n))
        if not os.WIFSIGNALED(status):
            return last
        with open(path, "rb") as f:
            if f.read(1) == b"\0":
                last = n
    return last


cut = cut_at() if kind == "repair" else None


def saver(n):
    def job():
        if kind == "install":
            installer(n)()
        elif kind == "repair":
            # A load that puts right what a killed install left, killed itself.
            in_child(installer(cut))
            arm(n)
            ebics.EbicsKeyRing(link(), P1)
        elif kind == "race":
            # Y loaded before X installs K2; Y's caller then changes "#USER" by
            # hand (its K1 kept under a backup name, K3 stored), killed.
            put(fx["k12"])
            ring = ebics.EbicsKeyRing(link(), P1)
            ring.set_pbkdf_iterations(1000)
            mine = ring["#USER"]
            in_child(installer(None))
            arm(n)
            ring["#USER_BACKUP_2026-02-02_00:00:00"] = mine
            ring["#USER"] = ebics.EbicsKeyRing(json.loads(fx["k3"]), P1)["#USER"]
        elif kind in ("keep_keys", "keep_keys over"):
            # "over": the copy put back holds K2 as "#USER", which the key ring
            # holds as K1: K2 lives on in the put-back copy alone.
            ring = ebics.EbicsKeyRing(link(), P1)
            ring.set_pbkdf_iterations(1000)
            ring["#USER_OTHER"] = ebics.EbicsKeyRing(json.loads(fx["k3"]), P1)["#USER"]
            put(fx["k2"] if kind == "keep_keys over" else fx["k12"])
            arm(n)
            ring.save(keep_keys=True)
        else:
            put(fx["k12"])
            ring = ebics.EbicsKeyRing(link(), P1)
            arm(n)
            ring.change_passphrase(P2)
        return "done"
    return job


for n in range(1, 400):
    clean()
    put(fx["k1"])
    other = ebics.EbicsKeyRing(link(), P1)
    out, status = in_child(saver(n))
    killed = os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL
    torn = []  # put-back copies that the killed save left empty or short
    for name in os.listdir(os.path.dirname(path)):
        if name.startswith(os.path.basename(path) + ".put-back-"):
            try:
                json.load(open(os.path.join(os.path.dirname(path), name)))
            except ValueError:
                torn.append(name)
    fresh, _ = in_child(moduli)
    try:
        other.save()
        said = "saved"
    except (RuntimeError, OSError) as e:
        said = str(e)
        if "keep_keys=True" in said:
            try:
                other.save(keep_keys=True)
                said += " | kept"
            except (RuntimeError, OSError) as e2:
                said += " | " + str(e2)
                if "keyring.save(<new path>)" in str(e2):
                    other.save(own)
    final, _ = in_child(moduli)
    stale = []  # temporary files of put-back copies, cut short, that the next save left in place
    for name in os.listdir(os.path.dirname(path)):
        if name.startswith(os.path.basename(path) + ".put-back-") and ".new-" in name:
            try:
                json.load(open(os.path.join(os.path.dirname(path), name)))
            except ValueError:
                stale.append(name)
    print(json.dumps({"n": n, "killed": killed, "saver": out, "fresh": fresh, "said": said, "final": final,
                      "torn": torn, "stale": stale}), flush=True)
    del other
    gc.collect()
    if not killed:
        break
"""


def driver_command(layout, folder, path):
    cmd = [sys.executable, "-c", DRIVER]
    if layout == "bind mount":
        if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("mount"):
            pytest.skip("a single-file bind mount needs root, unshare and mount")
        outside = os.path.join(folder, "volume.json")
        open(outside, "w").close()
        return ["unshare", "-m", "sh", "-c", 'mount --make-rprivate / && mount --bind "$0" "$1" && shift && exec "$@"',
                outside, path] + cmd
    if layout == "read-only folder":
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            pytest.skip("a folder the saver may not write needs root and setpriv")
        return ["setpriv", "--bounding-set", "-dac_override,-dac_read_search"] + cmd
    return cmd


LAYOUTS = ["own folder", "bind mount", "read-only folder"]


# Besides the three save kinds: a load that puts right a file that a killed
# install cut (written in place only), itself killed at each of its steps; a
# keep_keys save whose put-back copy alone holds a key; the two-process race
# (one installs K2 while the other, loaded before, changes "#USER" by hand)
# with the second one's saves killed. Every kind that writes in place again
# on a volume that cannot reserve room beyond a file's end (ext4 without
# extents, NFSv3: the shim fails fallocate and grows the file with zeros as
# glibc's posix_fallocate then does), each zero byte a kill point of its own;
# and the keep_keys saves where no unnamed file can be made (no O_TMPFILE),
# also with neither hard links nor a rename that replaces nothing.
IN_PLACE_KINDS = ("install", "keep_keys", "change_passphrase", "repair", "keep_keys over", "race")


@pytest.mark.parametrize("layout, kind, volume", [(layout, kind, "keep-size") for kind in
                                                  ("install", "keep_keys", "change_passphrase") for layout in LAYOUTS]
                         + [("bind mount", "repair", "keep-size"), ("read-only folder", "repair", "keep-size")]
                         + [(layout, "keep_keys over", "keep-size") for layout in LAYOUTS]
                         + [(layout, "race", "keep-size") for layout in LAYOUTS]
                         + [(layout, kind, "no keep-size") for kind in IN_PLACE_KINDS
                            for layout in ("bind mount", "read-only folder")]
                         + [(layout, kind, volume) for volume in ("no unnamed files", "no links")
                            for kind in ("keep_keys", "keep_keys over") for layout in ("own folder", "bind mount")])
def test_a_save_killed_at_any_step_loses_no_key(shim, fixtures, tmp_path, layout, kind, volume):
    fixture_file, moduli = fixtures
    keys = tmp_path / "keys"
    links = tmp_path / "links"
    keys.mkdir()
    links.mkdir()
    path = str(keys / "keys.json")
    open(path, "w").close()
    os.chmod(path, 0o600)
    cmd = driver_command(layout, str(tmp_path), path) + [path, str(links), fixture_file, kind]
    # After whatever is preloaded already (a sanitizer's runtime must stay first).
    preload = " ".join(p for p in (os.environ.get("LD_PRELOAD"), shim) if p)
    env = dict(os.environ, LD_PRELOAD=preload,
               PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    env.pop("ZELVO_KILL_AT", None)
    env.pop("ZELVO_NO_KEEP_SIZE", None)
    env.pop("ZELVO_NO_TMPFILE", None)
    env.pop("ZELVO_NO_LINKS", None)
    if volume == "no keep-size":
        env["ZELVO_NO_KEEP_SIZE"] = "1"
    if volume in ("no unnamed files", "no links"):  # no O_TMPFILE (NFS): a temporary file linked to its name
        env["ZELVO_NO_TMPFILE"] = "1"
    if volume == "no links":  # nor links or renameat2 (vfat, some FUSE): made anew under its name
        env["ZELVO_NO_LINKS"] = "1"
    if layout == "read-only folder":
        os.chmod(keys, 0o555)
    try:
        run = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=600)
    finally:
        os.chmod(keys, 0o755)
    assert run.returncode == 0, run.stderr[-3000:]
    lines = [json.loads(line) for line in run.stdout.splitlines()]
    assert lines and not lines[-1]["killed"], run.stderr[-3000:]
    if (layout, kind) == ("read-only folder", "keep_keys over"):
        # No copy can be kept beside a file whose keys the key ring lacks: refused before a byte is written.
        assert len(lines) == 1 and "no copy of it can be kept beside it" in lines[0]["saver"], lines[0]["saver"]
    else:
        assert len(lines) > 2  # the shim counted the save's steps
    expected = set(moduli[1] + moduli[2])
    def whole(found):
        return isinstance(found, list) and expected <= set(found)
    lost = [(line["n"], sorted(expected - set(line["final"])) if isinstance(line["final"], list) else line["final"],
             line["said"]) for line in lines if not whole(line["final"])]
    # A copy put back over the file lacks K1 until a save puts it back in.
    unloaded = [(line["n"], line["fresh"]) for line in lines if not whole(line["fresh"]) and kind != "keep_keys over"]
    # A killed save leaves its put-back copy whole or none where the file system makes unnamed files; where
    # it cannot, a kill leaves its temporary file short, and where it links nothing either, the copy under
    # its name short, refused by every load (and no key lost, below).
    torn = [line["n"] for line in lines if line["torn"]]
    assert torn == [] if volume not in ("no unnamed files", "no links") else torn, torn
    # The temporary file of a put-back copy that a kill cut short goes with the next save.
    stale = [(line["n"], line["stale"]) for line in lines if line["stale"]]
    assert stale == [], stale
    assert not lost and not unloaded, (
        "of %d kill points, %d lose a key after the other process's store (%s), and at %d a fresh load fails or "
        "lacks a key (%s)" % (len(lines), len(lost), lost[:2], len(unloaded), unloaded[:2]))


MARK = b"\0zelvo-whole-copy"


def behind(old, new, size=None, old_size=None, digest=None):
    """A key file whose writer in place was stopped once the copy of `new`
    stood flushed behind `old` (the head not yet touched): zeros up to the
    copy's place, a NUL, the copy, its trailer (lengths, SHA-256, mark);
    `size`, `old_size`, `digest` forge the trailer."""
    import hashlib
    at = max(len(old), len(new))
    trailer = ((len(new) if size is None else size).to_bytes(8, "little")
               + (len(old) if old_size is None else old_size).to_bytes(8, "little")
               + (hashlib.sha256(new).digest() if digest is None else digest))
    return old.ljust(at, b"\0") + b"\0" + new + trailer + MARK


# A trailer that does not describe a whole copy standing last is no copy: the
# head's content is read (or, where the head was cut or is no whole key file,
# the library's own ValueError, never the trailer's bytes read as text), never
# a crash, a hang or an allocation of the length it claims. Zeros behind a
# trailer are the room that reserving writes on a volume that reserves none
# beyond a file's end (a writer stopped right after reserving): the copy
# stands last all the same.
@pytest.mark.parametrize("forge, cut, loads", [
    ({}, False, 2),                                    # a whole copy: the new content
    ({}, True, 2),
    ({"size": "+1"}, False, 1),                        # wrong length
    ({"size": 2 ** 64 - 1}, False, 1),                 # huge
    ({"size": 2 ** 40}, True, None),                   # past the end, the head cut
    ({"old_size": 2 ** 63}, False, 1),
    ({"digest": bytes(32)}, False, 1),                 # SHA-256 of something else
    ({"digest": bytes(32)}, True, None),
    ({"zeros": 4096}, False, 2),
    ({"zeros": 4096}, True, 2),
    ({"zeros": 1}, True, 2),
    ({"zeros": 4096, "digest": b"\xba" * 32}, True, None),
    ({"digest": b"\xba" * 32}, "new over old", None),  # the head written, not yet cut: no whole key file
    ({"size": 2 ** 63 + 5, "old_size": 2 ** 64 - 2}, "new over old", None),
], ids=["whole", "whole, head cut", "length+1", "huge length", "length past the end", "huge old length",
        "SHA mismatch", "SHA mismatch, head cut", "whole, zeros behind", "whole, head cut, zeros behind",
        "whole, head cut, a zero behind", "SHA mismatch, head cut, zeros behind", "SHA mismatch, new head",
        "huge lengths, new head"])
def test_a_forged_trailer_is_no_copy(fixtures, tmp_path, forge, cut, loads):
    fixture_file, moduli = fixtures
    fx = json.load(open(fixture_file))
    old, new = fx["k1"].encode(), fx["k2"].encode()
    if cut == "new over old":  # a longer old content, its tail still behind the new one
        old = fx["k12"].encode()
    if forge.get("size") == "+1":
        forge = {"size": len(new) + 1}
    forge = dict(forge)
    zeros = forge.pop("zeros", 0)
    raw = behind(old, new, **forge) + bytes(zeros)
    if cut == "new over old":
        raw = new + raw[len(new):]
    elif cut:
        raw = b"\0" + raw[1:]
    path = tmp_path / "keys.json"
    path.write_bytes(raw)
    os.chmod(path, 0o600)
    if loads is None:
        with pytest.raises(ValueError, match="^the key file %s was being written in place when its writer stopped" % str(path)):
            ebics.EbicsKeyRing(str(path), P1)
        return
    ring = ebics.EbicsKeyRing(str(path), P1)
    assert sorted(k.mod["hex"] for k in ring["#USER"].values()) == moduli[loads]


RECOVERER = r"""
import json, os, sys, time
import zelvo.ebics as ebics
path, start = sys.argv[1], float(sys.argv[2])
time.sleep(max(0.0, start - time.time()))
ring = ebics.EbicsKeyRing(path, "passphrase1")
print(json.dumps(sorted(k.mod["hex"] for k in ring["#USER"].values())))
"""


# Several processes that meet the same cut file at once: each reads the
# whole new content, and the file is left whole with it.
def test_processes_recovering_one_cut_file_at_once(fixtures, tmp_path):
    fixture_file, moduli = fixtures
    fx = json.load(open(fixture_file))
    raw = behind(fx["k1"].encode(), fx["k2"].encode())
    path = tmp_path / "keys.json"
    path.write_bytes(b"\0" + raw[1:])
    os.chmod(path, 0o600)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    start = str(__import__("time").time() + 1.5)
    runs = [subprocess.Popen([sys.executable, "-c", RECOVERER, str(path), start], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env) for _ in range(4)]
    outs = [run.communicate(timeout=120) for run in runs]
    assert [run.returncode for run in runs] == [0] * 4, [err[-2000:] for _, err in outs]
    assert all(json.loads(out) == moduli[2] for out, _ in outs)
    assert json.loads(path.read_text()) == json.loads(fx["k2"])


NO_LINKS = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
int linkat(int a, const char* b, int c, const char* d, int e) {
    static int (*next)(int, const char*, int, const char*, int);
    if (!next) next = (int (*)(int, const char*, int, const char*, int))dlsym(RTLD_NEXT, "linkat");
    if (strstr(d, ".put-back-") && getenv("ZELVO_NO_LINKS")) { errno = atoi(getenv("ZELVO_NO_LINKS")); return -1; }
    return next(a, b, c, d, e);
}
"""

KEEPER = """
    import json, os, sys, zelvo, zelvo.ebics as ebics
    I = zelvo.__loader__._internals("zelvo.ebics")
    path = sys.argv[1]
    ring = ebics.EbicsKeyRing(path, "passphrase1")
    ring.set_pbkdf_iterations(1000)
    ring["#USER"] = {"A": I.EbicsKey.new("A006", 1536)}
    night = open(path).read()
    ring["#USER"] = {"A": I.EbicsKey.new("A006", 1536)}
    open(path, "w").write(night)
    os.environ.update(json.loads(sys.argv[2]))  # the volume as the save meets it
    ring.save(keep_keys=True)
    print(night)
"""


# The put-back copy of a keep_keys save gets its name once whole, by a link, or
# where the file system has none (EPERM on vfat, EOPNOTSUPP on some FUSE file
# systems) by a rename that replaces nothing; no temporary file stays. Mend:
# where it has neither (renameat2 EINVAL), the save failed with an OSError;
# the copy is now made under its name (the kill table shows it never half).
@pytest.mark.parametrize("links", [None, "1", "95", "neither", "neither, no O_TMPFILE"],
                         ids=["links", "EPERM", "EOPNOTSUPP", "no renameat2 either", "nor O_TMPFILE"])
def test_the_put_back_copy_gets_its_name_whole_with_or_without_links(tmp_path, shim, links):
    folder = tmp_path / "keys"
    folder.mkdir()
    path = str(folder / "keys.json")
    if links is None or not links.startswith("neither"):
        cc = shutil.which((sysconfig.get_config_var("CC") or "cc").split()[0]) or shutil.which("cc")
        if cc is None:
            pytest.skip("no C compiler to build the preload shim with")
        (tmp_path / "no_links.c").write_text(NO_LINKS)
        shim = str(tmp_path / "no_links.so")
        subprocess.run([cc, "-shared", "-fPIC", "-o", shim, str(tmp_path / "no_links.c"), "-ldl"], check=True)
    env = dict(os.environ, LD_PRELOAD=" ".join(p for p in (os.environ.get("LD_PRELOAD"), shim) if p),
               PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    for name in ("ZELVO_NO_LINKS", "ZELVO_NO_TMPFILE", "ZELVO_KILL_AT"):
        env.pop(name, None)
    volume = {}
    if links and links.startswith("neither"):  # the kill shim's switch: no links, no renameat2
        volume["ZELVO_NO_LINKS"] = "1"
        if "O_TMPFILE" in links:
            volume["ZELVO_NO_TMPFILE"] = "1"
    elif links:
        volume["ZELVO_NO_LINKS"] = links
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(KEEPER), path, json.dumps(volume)],
                         capture_output=True, text=True, env=env, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    names = sorted(os.listdir(folder))
    assert len(names) == 2 and names[1].startswith("keys.json.put-back-") and ".new-" not in names[1], names
    assert open(folder / names[1]).read() == run.stdout[:-1]
    assert os.stat(folder / names[1]).st_mode & 0o777 == 0o600
