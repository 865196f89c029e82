"""One key file used by two processes: a service that loaded the key ring at
its start and a program that changes the file meanwhile. Whatever one
stores, the other's later save keeps it or is refused, and the file never
returns to a passphrase that was changed."""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))

from cryptography.hazmat.primitives import serialization  # noqa: E402

import ebics_bank as tb  # noqa: E402
from file_faults import as_user, next_line, reap, run_stopped  # noqa: E402
import readme_pages  # noqa: E402
import zelvo  # noqa: E402
from zelvo import ebics  # noqa: E402

I = zelvo.__loader__._internals("zelvo.ebics")
P1, P2 = "passphrase1", "passphrase2"
_USERS = iter(range(1, 10000))


@pytest.fixture(scope="module")
def bank():
    return tb.Bank("ZELVOBANK")


@pytest.fixture
def service(bank, server, tmp_path):
    """The service: a client of a user the bank knows (INI, HIA, HPB done), its
    key ring loaded before the other process runs."""
    userid = "SHARED%d" % next(_USERS)
    ring = ebics.EbicsKeyRing(str(tmp_path / "keys.json"), P1)
    ring.set_pbkdf_iterations(1000)
    user = ebics.EbicsUser(ring, "PARTNER", userid, "SYSTEM1")
    user.create_keys("A006", 2048)
    bank.add_user("PARTNER", userid)
    client = ebics.EbicsClient(ebics.EbicsBank(ring, "ZELVOBANK", server.url("good")), user, "H004")
    client.INI()
    client.HIA()
    client.HPB()
    client.bank.activate_keys()
    return client


OTHER = """
    import sys, zelvo, zelvo.ebics as ebics
    path, step, ca, url, userid = sys.argv[1:]
    zelvo.__loader__._internals("zelvo.ebics")._replace_ca_bundle(ca)
    ring = ebics.EbicsKeyRing(path, "passphrase1")
    ring.set_pbkdf_iterations(1000)
    if step == "store":
        ring["#USER_BACKUP_2026-01-01_00:00:00"] = ring["#USER"]
    elif step == "change_passphrase":
        ring.change_passphrase("passphrase2")
    elif step in ("PUB", "HCA", "HCS"):
        user = ebics.EbicsUser(ring, "PARTNER", userid, "SYSTEM1")
        getattr(ebics.EbicsClient(ebics.EbicsBank(ring, "ZELVOBANK", url), user, "H004"), step)()
    elif step == "drop pending":  # the bank kept the old keys
        del ring["#USER_PENDING"]
    elif step == "install pending":  # the bank confirmed the change
        ring["#USER_BACKUP_2026-01-01_00:00:00"] = ring["#USER"]
        ring["#USER"] = ring["#USER_PENDING"]
        del ring["#USER_PENDING"]
"""


def run_other(service, server, step):
    """The other process (the treasurer's program) on the service's key file."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(OTHER), service.user.keyring.keyfile, step,
                            server.ca_file, server.url("good"), service.user.userid], capture_output=True, text=True,
                           env=env, timeout=300)
    assert child.returncode == 0, child.stderr


def published_hashes(bank):
    """The hashes of the test bank's keys as its letter prints them, pasted in
    as the first-day script shows."""
    def spaced(key):
        return " ".join("%02X" % byte for byte in tb.key_hash(key.public_key()))
    return {"BANK_X002": spaced(bank.auth_key), "BANK_E002": spaced(bank.enc_key)}


def public_der(key):
    return serialization.load_der_private_key(key.export("DER"), None).public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


def store(client):
    client.user.keyring["@OTHERBANK"] = {"X": I.EbicsKey("X002", public_der(client.user._keys["X"]))}


def numbers(key):
    return int(key.exp["hex"], 16), int(key.mod["hex"], 16)


# Mend: the key ring that read the file earlier once wrote its own view over
# the whole file: the other's sets were lost, a changed passphrase came back,
# and a signature key the bank holds existed nowhere.
@pytest.mark.parametrize("other, service_step, outcome, passphrase", [
    ("store", store, "both", P1),
    ("change_passphrase", store, "raised", P2),
    ("PUB", lambda c: c.HPB(), "both", P1),
])
def test_two_processes_on_one_key_file(service, bank, server, other, service_step, outcome, passphrase):
    path = service.user.keyring.keyfile
    before = json.load(open(path))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(OTHER), path, other, server.ca_file,
                            server.url("good"), service.user.userid], capture_output=True, text=True, env=env,
                           timeout=300)
    assert child.returncode == 0, child.stderr
    theirs = json.load(open(path))
    changed = {n for n in set(before) | set(theirs) if before.get(n) != theirs.get(n)}
    assert changed
    if outcome == "raised":
        with pytest.raises(RuntimeError) as info:
            service_step(service)
        assert str(info.value) == (
            "the key file %s changed since it was loaded (its private keys are no longer under this key ring's "
            "passphrase) and must be loaded again" % path)
        assert json.load(open(path)) == theirs
    else:
        service_step(service)
        final = json.load(open(path))
        assert {n: final.get(n) for n in changed} == {n: theirs.get(n) for n in changed}  # theirs kept
        mine = {n for n in set(final) | set(theirs) if final.get(n) != theirs.get(n)}
        assert mine == {"@OTHERBANK" if other == "store" else "~ZELVOBANK"}  # and the service's own
        assert service.user.keyring._keys == key_sets(final)  # the service's key ring sees the other's sets too
    # Every private set opens under the passphrase set last, and only under it.
    final = json.load(open(path))
    for name in (n for n in final if n.startswith("#")):
        keys = ebics.EbicsKeyRing(dict(final), passphrase)[name]
        assert keys and all(k.has_private() for k in keys.values())
        with pytest.raises(ValueError):
            ebics.EbicsKeyRing(dict(final), P1 if passphrase == P2 else P2)[name]
    if other == "PUB":
        # The signature key the bank now holds is the one in the file.
        sub = bank.subscribers[("PARTNER", service.user.userid)]
        held = ebics.EbicsKeyRing(dict(final), P1)["#USER"]["A"]
        assert numbers(held) == (sub.keys["A"].public_numbers().e, sub.keys["A"].public_numbers().n)
        assert any(n.startswith("#USER_BACKUP_") for n in final)


def key_sets(content):
    """The key sets of a key file's content: all of it but the list of private
    keys removed on purpose, which holds hashes alone and is no key set."""
    content = dict(content)
    listed = content.pop("_removed_private_keys", [])
    # Hashes removed on purpose, and those a change of passphrase wrapped anew.
    marks = [m for item in listed for m in (item["rewrapped"] if isinstance(item, dict) else [item])]
    assert all(list(item) == ["rewrapped"] for item in listed if isinstance(item, dict)), listed
    assert all(len(m) == 64 and set(m) <= set("0123456789abcdef") for m in marks), listed
    return content


def private_keys(ring):
    """The private keys (PKCS#8 DER) of every private set of a key ring."""
    return {key.export("DER") for name in list(ring._keys) if name.startswith("#") for key in ring[name].values()}


def in_file(path):
    return private_keys(ebics.EbicsKeyRing(json.load(open(path)), P1))


KEEP = ("To keep the keys this process holds, save its key ring with keyring.save(keep_keys=True): the key file "
        "then holds every key of the key ring, and the file as it is now is kept beside it as "
        "<key file>.put-back-<random> where its folder may be written")
REPLACED = ("the key file %s no longer holds private keys that this process holds (key set %s): it was probably "
            "replaced while this process ran (a backup or another copy put back, an editor's save), and nothing "
            "was written. " + KEEP)


def change_the_file(service, server, change, backup):
    """What happens to the key file while the service runs."""
    path = service.user.keyring.keyfile
    if change.startswith("backup"):
        service.PUB()  # the bank now holds the new signature key; the key file alone has it
        (shutil.copy2 if "-a" in change else shutil.copyfile)(backup, path)
    elif change == "renamed over by {}":
        with open(path + ".edit", "w") as f:
            f.write("{}")
        os.replace(path + ".edit", path)
    elif change == "pending cut out by hand":  # what a copy put back that lacks them looks like
        keys = json.load(open(path))
        del keys["#USER_PENDING"]
        with open(path + ".edit", "w") as f:
            json.dump(keys, f)
        os.replace(path + ".edit", path)
    else:
        run_other(service, server, change[len("other "):])


# Mend: a key file replaced under a running key ring (a backup put back after a
# PUB, an empty file renamed over it) made the ring's next save take the file's
# sets for its own: its private keys (the new signature key the bank holds)
# existed nowhere any more. Such a save writes nothing and says so; another
# process's key change still reaches the ring. Mend: where the other process was
# this library's, its drop was refused as that; it is listed there as removed on
# purpose and reaches the save. Mend: pending keys gone from the file without
# such a listing (cut out by hand, a copy without them) were judged removed by
# their set's name: refused with "must be loaded again", and a load then dropped
# them. Refused as any key the file lacks, by the save and the load alike.
@pytest.mark.parametrize("change, outcome", [
    ("backup cp after PUB", ("replaced", "#USER")),
    ("backup cp -a after PUB", ("replaced", "#USER")),
    ("renamed over by {}", ("replaced", "#USER")),
    ("other PUB", None),
    ("other HCA", None),
    ("other HCS", None),
    ("pending cut out by hand", ("replaced", "#USER_PENDING")),
    ("other drop pending", "dropped"),
    ("other install pending", None),
])
def test_a_running_key_ring_keeps_its_private_keys_whatever_replaced_its_file(service, bank, server, tmp_path,
                                                                              change, outcome):
    ring = service.user.keyring
    path = ring.keyfile
    backup = str(tmp_path / "last-night.json")
    shutil.copy2(path, backup)
    if "pending" in change:
        # A key change whose outcome stayed unknown left its new keys pending.
        ring["#USER_PENDING"] = dict(service.user._keys, A=I.EbicsKey.new("A006", 1536))
        dropped = ring["#USER_PENDING"]["A"].export("DER")
    change_the_file(service, server, change, backup)
    held = private_keys(ring)
    theirs_bytes = open(path, "rb").read()
    theirs = json.loads(theirs_bytes)
    seen = dict(ring._keys)  # as the ring last read or wrote the file
    changed = {n for n in set(seen) | set(theirs) if seen.get(n) != theirs.get(n)}
    assert changed
    try:
        # The ring's next save: the bank's keys fetched and activated (after
        # HCA or HCS the bank refuses the authentication key the service holds: a
        # store of another bank's keys instead).
        if change in ("other HCA", "other HCS"):
            store(service)
        else:
            service.HPB()
            service.bank.activate_keys()
        raised = None
    except RuntimeError as e:
        raised = str(e)
    if outcome is not None and not isinstance(outcome, tuple):
        # The other process's drop, taken in by the save: every other key stays.
        assert raised is None
        final = json.load(open(path))
        assert "#USER_PENDING" not in final and ring._keys == key_sets(final)
        assert held - in_file(path) == {dropped} and "#USER_PENDING" not in ring
        assert {k.export("DER") for k in service.user._keys.values()} <= in_file(path)
        return
    if outcome is None:
        assert raised is None
        final = json.load(open(path))
        assert held <= in_file(path)  # every private key of the ring is in the file
        assert {n: final.get(n) for n in changed} == {n: theirs.get(n) for n in changed}  # theirs kept
        assert ring._keys == key_sets(final)
        return
    kind, sets = outcome
    assert raised == REPLACED % (path, sets)
    assert open(path, "rb").read() == theirs_bytes  # nothing written: theirs stays
    assert private_keys(ring) == held  # and the ring still holds every key
    # Loaded again (the ring is alive): refused alike, whatever the set's name,
    # and nothing dropped from the ring.
    with pytest.raises(RuntimeError) as again:
        ebics.EbicsKeyRing(path, P1)
    assert str(again.value) == REPLACED % (path, sets)
    assert private_keys(ring) == held and open(path, "rb").read() == theirs_bytes


def at_bank(bank, client):
    sub = bank.subscribers[("PARTNER", client.user.userid)]
    return {t: (k.public_numbers().e, k.public_numbers().n) for t, k in sub.keys.items()}


def readme_block(tag):
    """The ```python block of that tag, on the page of docs/ (or the README)
    where it stands."""
    return readme_pages.tagged_block(tag)


# The README's way, followed to an accepted order: last night's backup copied
# back after the service's PUB; the service keeps the keys it holds (the new
# signature key is the bank's): the copy moved aside, its key ring saved again.
# Mends: where the key file's name is a link (to the file on a volume, say), the
# earlier way put a file of its own in place of the link, and the file itself,
# which other programs read, kept the copy without the new key; and a copy put
# back again while it ran (another process keeping its keys at that moment) was
# what its fresh load read: the new key was gone from memory and file. The link
# stays, and a copy put back again later fails the next save as the first one did,
# the way keeping the keys again.
@pytest.mark.parametrize("named", ["file", "link", "put back again later"])
def test_the_readmes_way_keeps_the_keys_of_a_key_file_put_back(service, bank, server, tmp_path, monkeypatch, named):
    path = service.user.keyring.keyfile
    real = path
    if named == "link":
        real = str(tmp_path / "volume.json")
        os.rename(path, real)
        os.symlink(real, path)
    shutil.copy2(path, tmp_path / "last-night.json")
    service.PUB()
    held = {k.export("DER") for k in service.user._keys.values()}
    shutil.copyfile(tmp_path / "last-night.json", path)
    with pytest.raises(RuntimeError, match="no longer holds private keys"):
        ebics.EbicsKeyRing(path, P1)  # the live key ring, loaded again, refuses too
    monkeypatch.setenv("EBICS_PASSPHRASE", P1)
    done = dict(published_hashes(bank), client=service)
    way = compile(readme_block("key-file-put-back"), "README.md", "exec")
    if named == "put back again later":
        exec(way, done)
        assert held <= in_file(real)
        shutil.copyfile(tmp_path / "last-night.json", path)
        with pytest.raises(RuntimeError) as refused:
            service.HPB()
        assert str(refused.value) == REPLACED % (path, "#USER")
        assert held <= private_keys(service.user.keyring)  # nothing lost: the way, again
    exec(way, done)
    client = done["client"]
    assert client.user.keyring.keyfile == path and held <= private_keys(client.user.keyring)
    assert os.path.islink(path) == (named == "link")
    assert held <= in_file(real)
    aside = [n for n in os.listdir(os.path.dirname(real)) if n.startswith(os.path.basename(real) + ".put-back-")]
    assert len(aside) == (2 if named == "put back again later" else 1)
    assert open(os.path.join(os.path.dirname(real), aside[0]), "rb").read() == open(tmp_path / "last-night.json",
                                                                                   "rb").read()
    client.upload("CCT", os.urandom(16).hex().encode())
    order = bank.uploads[-1]
    assert (order.order_type, order.error) == ("CCT", None)
    assert {t: numbers(k) for t, k in client.user._keys.items()} == at_bank(bank, client)
    assert any(n.startswith("#USER_BACKUP_") for n in json.load(open(path)))


# Mend: "load it anew" written in the except clause of the failed order (the
# traceback holds the client, so its key ring lives on) gave back the key ring
# with its old keys, and the service stayed refused. The live key ring takes in
# what the other process stored.
def test_a_load_in_the_except_clause_sees_another_processs_key_change(service, bank, server):
    path = service.user.keyring.keyfile
    run_other(service, server, "HCA")
    run_other(service, server, "store")
    with pytest.raises(ebics.EbicsTechnicalError) as refused:
        service.HPB()
    assert "EBICS_AUTHENTICATION_FAILED" in str(refused.value)
    try:
        service.HPB()
    except ebics.EbicsTechnicalError:
        keyring = ebics.EbicsKeyRing(path, P1)
        assert keyring is service.user.keyring  # alive: the traceback holds it
        user = ebics.EbicsUser(keyring, "PARTNER", service.user.userid, "SYSTEM1")
        client = ebics.EbicsClient(ebics.EbicsBank(keyring, "ZELVOBANK", server.url("good")), user, "H004")
        client.HPB()
    assert keyring._keys == key_sets(json.load(open(path)))
    assert "#USER_BACKUP_2026-01-01_00:00:00" in keyring
    assert {t: numbers(k) for t, k in user._keys.items()} == at_bank(bank, client)
    client.upload("CCT", os.urandom(16).hex().encode())
    assert (bank.uploads[-1].order_type, bank.uploads[-1].error) == ("CCT", None)


def as_member(uid, gid, job):
    """Runs job() in a forked child as user `uid` with the one supplementary
    group `gid`: what it raised ("<type>: <message>"), or "done"."""
    def run():
        job()
    return as_user(run, uid, gid, [gid])


# Mend: in a 2770 folder, the README's way followed by another member of the
# group (her program held the service's new key too) put a 0600 file of hers in
# place of the service's key file, which the service could then neither read
# nor replace. It leaves another user's key file to its owner, whose process
# keeps the keys; the member's program fails, naming the owner, and leaves no
# copy of the file beside it.
@pytest.mark.skipif(os.geteuid() != 0, reason="other users need root")
def test_the_readmes_way_leaves_another_users_key_file_to_its_owner(monkeypatch):
    folder = tempfile.mkdtemp()  # where the member may reach it
    try:
        path = os.path.join(folder, "keys.json")
        ring = ebics.EbicsKeyRing(path, P1)
        ring.set_pbkdf_iterations(1000)
        ring["#USER"] = {"A": I.EbicsKey.new("A006", 1536)}
        last_night = open(path, "rb").read()
        ring["#USER_BACKUP_1"] = ring["#USER"]
        ring["#USER"] = {"A": I.EbicsKey.new("A006", 1536)}  # the new key: the bank's now
        open(path, "wb").write(last_night)  # put back
        for name, mode in ((folder, 0o2770), (path, 0o660)):
            os.chown(name, 12345, 45678)
            os.chmod(name, mode)
        monkeypatch.setenv("EBICS_PASSPHRASE", P1)

        class Stub:
            pass

        client = Stub()
        client.user = Stub()
        client.user.keyring = ring
        client.HPB = lambda: ring.__setitem__("@B", {})
        # Read here: the member may not read the checkout (a private copy of it, say).
        way = compile(readme_block("key-file-put-back"), "README.md", "exec")
        out = as_member(23456, 45678, lambda: exec(way, {"client": client}))
        assert out == ("PermissionError: [Errno 13] Permission denied: the key file belongs to uid 12345, who owns "
                       "its folder; a save by uid 23456 would replace it with a file of its own that uid 12345 could "
                       "no longer open. Save it as uid 12345 (or root): '%s'" % path)
        st = os.stat(path)
        assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (12345, 0o660) and os.listdir(folder) == ["keys.json"]
        assert open(path, "rb").read() == last_night
    finally:
        shutil.rmtree(folder)


# Two running processes, each holding a key set that only it stored, and last
# night's copy put back between their saves: each follows the refusal's advice
# in turn. Each save that kept its own keys wrote them over the other's, so
# the file never held both (the other's only in a copy beside it). What the
# file holds under names the key ring does not use stays in it.
KEEPER = """
    import json, sys, zelvo.ebics as ebics
    path, other = sys.argv[1:]
    spare = ebics.EbicsKeyRing(other, "passphrase1")
    ring = ebics.EbicsKeyRing(path, "passphrase1")
    for step in sys.stdin:
        step = step.strip()
        if step == "store":
            ring["#ONLY_THEIRS"] = spare["#USER"]
        elif step == "save":
            try:
                ring.save()
            except RuntimeError as e:
                if "keep_keys=True" not in str(e):
                    raise
                ring.save(keep_keys=True)
        print("done", flush=True)
"""


def test_two_processes_that_each_keep_their_keys_end_with_both_in_the_file(tmp_path):
    path = str(tmp_path / "keys.json")
    spares = []
    for name in ("mine", "theirs"):
        spare = ebics.EbicsKeyRing(str(tmp_path / (name + ".json")), P1)
        spare.set_pbkdf_iterations(1000)
        ebics.EbicsUser(spare, "PARTNER", name.upper(), "SYSTEM1").create_keys("A006", 2048)
        spares.append(spare)
    ring = ebics.EbicsKeyRing(path, P1)
    ring.set_pbkdf_iterations(1000)
    ebics.EbicsUser(ring, "PARTNER", "KEEPER", "SYSTEM1").create_keys("A006", 2048)
    ring.save()
    shutil.copyfile(path, tmp_path / "last-night.json")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    other = subprocess.Popen([sys.executable, "-c", textwrap.dedent(KEEPER), path, str(tmp_path / "theirs.json")],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

    def tell(step):
        other.stdin.write(step + "\n")
        other.stdin.flush()
        assert other.stdout.readline() == "done\n"

    def keep_mine():
        try:
            ring.save()
        except RuntimeError as e:
            assert "keep_keys=True" in str(e)
            ring.save(keep_keys=True)

    try:
        ring["#ONLY_MINE"] = spares[0]["#USER"]             # written through
        shutil.copyfile(tmp_path / "last-night.json", path)  # put back
        tell("store")                                         # the other's set, over the copy
        keep_mine()
        tell("save")
        keep_mine()
    finally:
        other.stdin.close()
        assert other.wait(timeout=60) == 0
    held = private_keys(ring) | private_keys(spares[0]) | private_keys(spares[1])
    assert held <= in_file(path)
    assert {"#USER", "#ONLY_MINE", "#ONLY_THEIRS"} <= set(json.load(open(path)))


# A save that keeps the key ring's keys over a copy put back leaves the copy's
# sets that the key ring dropped meanwhile out of the key file (a stale pending
# key change, bank keys it activated, sets it removed), while a set another
# process stored over the copy stays.
@pytest.mark.parametrize("dropped", ["pending installed", "bank keys activated", "private set removed",
                                     "public set removed"])
def test_keeping_the_keys_brings_back_no_set_the_key_ring_dropped(service, tmp_path, dropped):
    ring = service.user.keyring
    path = ring.keyfile
    spares = []
    for name in ("a", "b", "c"):
        spare = ebics.EbicsKeyRing(str(tmp_path / (name + ".json")), P1)
        spare.set_pbkdf_iterations(1000)
        ebics.EbicsUser(spare, "PARTNER", name.upper(), "SYSTEM1").create_keys("A006", 2048)
        spare.save()
        spares.append(spare)
    gone = {"pending installed": "#USER_PENDING", "bank keys activated": "~ZELVOBANK",
            "private set removed": "#OLD", "public set removed": "@OLD"}[dropped]
    if dropped == "pending installed":
        ring[gone] = spares[0]["#USER"]
    elif dropped == "bank keys activated":
        service.HPB()
    elif dropped == "private set removed":
        ring[gone] = spares[0]["#USER"]
    else:
        ring[gone] = {}
    assert gone in json.load(open(path))
    last_night = json.load(open(path))
    if dropped == "pending installed":
        ring["#USER_BACKUP_1"] = ring["#USER"]
        ring["#USER"] = ring[gone]
        del ring[gone]
    elif dropped == "bank keys activated":
        service.bank.activate_keys()
    else:
        del ring[gone]
    assert gone not in ring
    ring["#ONLY_MINE"] = spares[1]["#USER"]
    held = private_keys(ring)
    # Put back, and another process's set stored over the copy.
    last_night["#ONLY_THEIRS"] = json.load(open(tmp_path / "c.json"))["#USER"]
    with open(path + ".tmp", "w") as f:
        json.dump(last_night, f)
    os.replace(path + ".tmp", path)
    with pytest.raises(RuntimeError, match="keep_keys=True"):
        ring.save()
    ring.save(keep_keys=True)
    on_disk = json.load(open(path))
    assert gone not in on_disk and gone not in ring
    assert "#ONLY_THEIRS" in on_disk and "#ONLY_THEIRS" in ring
    assert held | private_keys(spares[2]) <= in_file(path)
    assert ring._keys == key_sets(on_disk)


# Two processes change "#USER" at once. The service installs new keys (its PUB,
# HCA or HCS at the bank, or create_keys with INI and HIA on the first day);
# another process, which loaded the key file before, changes "#USER" too (by
# hand as the key change's recipe does, by a PUB its bank took, by create_keys)
# and follows what it is told ("load it again", then repeat). Mend: the other
# process took the service's new keys in unseen, stored its own over them and
# listed them as removed; the service's next save took that removal in: the
# keys the bank held were in no file and no key ring. A set taken in unseen is
# kept under a backup name when another set is stored over it.
RACER = """
    import json, sys, zelvo, zelvo.ebics as ebics
    path, how, ca, url, userid = sys.argv[1:]
    I = zelvo.__loader__._internals("zelvo.ebics")
    I._replace_ca_bundle(ca)
    ring = ebics.EbicsKeyRing(path, "passphrase1")
    ring.set_pbkdf_iterations(1000)
    user = ebics.EbicsUser(ring, "PARTNER", userid, "SYSTEM1")
    print("loaded", flush=True)
    sys.stdin.readline()  # the service installs its new keys meanwhile
    if how == "by hand":
        ring["#USER_BACKUP_2026-01-01_00:00:00"] = ring["#USER"]
        ring["#USER"] = dict(user._keys, A=I.EbicsKey.new("A006", 2048))
    elif how == "PUB":
        client = ebics.EbicsClient(ebics.EbicsBank(ring, "ZELVOBANK", url), user, "H004")
        client.upload = lambda order_type, data: "A001"  # its bank took the order
        client.PUB()
    else:
        try:
            user.create_keys("A006", 2048)
        except RuntimeError as e:
            assert "must be loaded again" in str(e), e
            assert ebics.EbicsKeyRing(path, "passphrase1") is ring  # loaded again
            user.create_keys("A006", 2048)  # and repeated
    print(json.dumps([k.export("DER").hex() for k in ring["#USER"].values()]))
"""


def first_day(bank, server, path):
    """A new subscriber's first day: keys made, INI and HIA sent, the bank's keys fetched."""
    userid = "SHARED%d" % next(_USERS)
    ring = ebics.EbicsKeyRing(path, P1)
    ring.set_pbkdf_iterations(1000)
    user = ebics.EbicsUser(ring, "PARTNER", userid, "SYSTEM1")
    bank.add_user("PARTNER", userid)
    return user, lambda: ebics.EbicsClient(ebics.EbicsBank(ring, "ZELVOBANK", server.url("good")), user, "H004")


@pytest.mark.parametrize("installs, other", [
    ("PUB", "by hand"),
    ("HCA", "by hand"),
    ("HCS", "PUB"),
    ("create_keys", "create_keys"),
])
def test_two_processes_changing_the_same_key_set_keep_both_keys(bank, server, tmp_path, installs, other):
    path = str(tmp_path / "keys.json")
    user, make_client = first_day(bank, server, path)
    if installs != "create_keys":
        user.create_keys("A006", 2048)
        client = make_client()
        client.INI()
        client.HIA()
        client.HPB()
        client.bank.activate_keys()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    racer = subprocess.Popen([sys.executable, "-c", textwrap.dedent(RACER), path, other, server.ca_file,
                              server.url("good"), user.userid], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert racer.stdout.readline() == "loaded\n", racer.stderr.read()
        if installs == "create_keys":
            user.create_keys("A006", 2048)
            client = make_client()
            client.INI()
            client.HIA()
        else:
            getattr(client, installs)()
        installed = {k.export("DER") for k in client.user._keys.values()}
        assert {t: numbers(k) for t, k in client.user._keys.items()} == at_bank(bank, client)  # the bank's now
        out, err = racer.communicate("go\n", timeout=300)
    finally:
        racer.kill()
    assert racer.returncode == 0, err
    theirs = {bytes.fromhex(der) for der in json.loads(out.splitlines()[-1])}
    client.HPB()  # the service's next save
    assert installed <= private_keys(client.user.keyring)  # no key ring lets go of the keys it installed
    assert installed | theirs <= in_file(path)
    assert client.user.keyring._keys == key_sets(json.load(open(path)))
    # The other's keys are "#USER" now, the service's kept under a backup name.
    assert {k.export("DER") for k in client.user.keyring["#USER"].values()} == theirs
    assert any(n.startswith("#USER_BACKUP_") and {k.export("DER") for k in client.user.keyring[n].values()} ==
               installed for n in json.load(open(path)))


# A PUB whose answer is lost leaves the key the bank now holds as "#USER_PENDING"
# (or the treasurer moved it under another name); last night's copy is put back
# while the service runs. Mend: the set was judged removed by its name: a live
# load dropped a pending or backup set without a word, and a store was refused
# with "must be loaded again", whose advice lost the key; the next order failed
# with EBICS_SIGNATURE_VERIFICATION_FAILED. A key the file lacks that no removal
# names is met with the keep-keys refusal whatever its set is called, and the
# docs' way keeps it through to an accepted order. So is a change of passphrase,
# which changes every set: it was refused with "must be loaded again" (the
# pending set changed on both sides), and following that lost the key.
@pytest.mark.parametrize("name", ["#USER_PENDING", "#USER_BACKUP_2026-12-14_23:00:00", "#NEW_SIGNATURE"])
@pytest.mark.parametrize("how", ["store", "live load", "change of passphrase"])
def test_a_key_the_file_put_back_lacks_survives_whatever_its_set_is_called(service, bank, server, tmp_path,
                                                                           monkeypatch, name, how):
    ring = service.user.keyring
    path = ring.keyfile
    shutil.copy2(path, tmp_path / "last-night.json")
    # The bank takes the new key; its answer cannot be read.
    bank.knobs.answer_edit = lambda rec, body: b"<ebicsResponse><unclosed>" if rec.phase == "Transfer" else body
    try:
        with pytest.raises(Exception):
            service.PUB()
    finally:
        bank.knobs = tb.Knobs()
    if name != "#USER_PENDING":
        ring[name] = ring["#USER_PENDING"]
        del ring["#USER_PENDING"]
    new_key = ring[name]["A"].export("DER")
    assert numbers(ring[name]["A"]) == at_bank(bank, service)["A"] != numbers(service.user._keys["A"])
    shutil.copyfile(tmp_path / "last-night.json", path)
    with pytest.raises(RuntimeError) as refused:
        if how == "store":
            store(service)
        elif how == "change of passphrase":  # every set changes: the pending one "was changed there too"
            ring.change_passphrase("passphrase2")
        else:
            ebics.EbicsKeyRing(path, P1)
    assert str(refused.value) == REPLACED % (path, name)
    assert name in ring and new_key in private_keys(ring)
    monkeypatch.setenv("EBICS_PASSPHRASE", P1)
    exec(compile(readme_block("key-file-put-back"), "README.md", "exec"), dict(published_hashes(bank), client=service))
    assert new_key in in_file(path)
    # The bank confirms the change: the key installed as the recipe says.
    ring["#USER_BACKUP_2026-12-15_08:00:00"] = ring["#USER"]
    ring["#USER"] = ring[name]
    del ring[name]
    assert ebics.EbicsKeyRing(path, P1) is ring and new_key in in_file(path)
    client = ebics.EbicsClient(service.bank, ebics.EbicsUser(ring, "PARTNER", service.user.userid, "SYSTEM1"), "H004")
    client.upload("CCT", os.urandom(16).hex().encode())
    assert (bank.uploads[-1].order_type, bank.uploads[-1].error) == ("CCT", None)


# A key change sent (its keys pending here), then another process stores
# pending keys of its own over them. The install as the WARNING words it reads
# "#USER_PENDING" first; its first store takes the other's keys in, unseen.
# Mend: its `del keyring["#USER_PENDING"]` then removed those (listed as
# removed on purpose): their private key was in no file any more. The del of
# a set its caller never read is refused; repeated, the install takes the keys
# it now reads, and every key stays in the file.
PENDING_ANEW = """
    import sys, zelvo, zelvo.ebics as ebics
    ring = ebics.EbicsKeyRing(sys.argv[1], "passphrase1")
    ring.set_pbkdf_iterations(1000)
    key = zelvo.__loader__._internals("zelvo.ebics").EbicsKey.new("A006", 1536)
    ring["#USER_PENDING"] = {"A": key}
    print(key.export("DER").hex())
"""


def test_an_install_removes_no_pending_keys_its_caller_never_read(tmp_path):
    path = str(tmp_path / "keys.json")
    ring = ebics.EbicsKeyRing(path, P1)
    ring.set_pbkdf_iterations(1000)
    ring["#USER"] = {"A": I.EbicsKey.new("A006", 1536)}
    ring["#USER_PENDING"] = {"A": I.EbicsKey.new("A006", 1536)}
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(PENDING_ANEW), path], capture_output=True,
                           text=True, env=env, timeout=300)
    assert child.returncode == 0, child.stderr
    theirs = bytes.fromhex(child.stdout.split()[-1])

    def install(at):
        pending = ring["#USER_PENDING"]
        ring["#USER_BACKUP_2026-12-15_%s" % at] = ring["#USER"]
        ring["#USER"] = pending
        del ring["#USER_PENDING"]
    with pytest.raises(RuntimeError) as refused:
        install("08:00:00")
    assert str(refused.value) == ("the key file %s changed since it was loaded (the key set #USER_PENDING was "
                                  "changed there too) and must be loaded again" % path)
    assert theirs in in_file(path)
    mine = private_keys(ring)
    assert theirs in mine
    install("08:05:00")  # repeated: the pending keys it reads now are the other's
    assert mine <= in_file(path) and "#USER_PENDING" not in json.load(open(path))
    assert {k.export("DER") for k in ring["#USER"].values()} == {theirs}


CHANGER = """
    import sys, zelvo, zelvo.ebics as ebics
    I = zelvo.__loader__._internals("zelvo.ebics")
    path, changes = sys.argv[1], int(sys.argv[2])
    ring = ebics.EbicsKeyRing(path, "passphrase1")
    ring.set_pbkdf_iterations(1000)
    for n in range(changes):  # by hand: the old set kept as a backup (wrapped anew), new keys stored
        ring["#USER_BACKUP_%d" % n] = ring["#USER"]
        ring["#USER"] = dict(ring["#USER"], A=I.EbicsKey.new("A006", 1536))
    ring.change_passphrase("passphrase2")
"""


# A key ring that missed another process's key changes (each kept the old set
# under a backup name, wrapped anew) meets that process's change of passphrase.
# Mend: the change noted the blobs it left behind, not the keys: the missed key
# changes' blobs were no blobs this key ring held, and it was told its file was
# "probably replaced" with the advice keep_keys=True, which wrote its stale view
# (the old "#USER" under the old passphrase) over the file. The change notes the
# keys by their public part: the key ring is told to load the file again.
@pytest.mark.parametrize("missed", [0, 1, 3])
@pytest.mark.parametrize("how", ["store", "live load"])
def test_a_change_of_passphrase_is_known_by_its_keys_after_missed_key_changes(tmp_path, missed, how):
    path = str(tmp_path / "keys.json")
    ring = ebics.EbicsKeyRing(path, P1)
    ring.set_pbkdf_iterations(1000)
    ring["#USER"] = {"A": I.EbicsKey.new("A006", 1536), "X": I.EbicsKey.new("X002", 1536)}
    held = private_keys(ring)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(CHANGER), path, str(missed)], capture_output=True,
                           text=True, env=env, timeout=300)
    assert child.returncode == 0, child.stderr
    theirs = open(path, "rb").read()
    with pytest.raises(RuntimeError) as refused:
        if how == "store":
            ring["@B"] = {}
        else:
            ebics.EbicsKeyRing(path, P1)
    assert str(refused.value) == ("the key file %s changed since it was loaded (its private keys are no longer "
                                  "under this key ring's passphrase) and must be loaded again" % path)
    assert open(path, "rb").read() == theirs and private_keys(ring) == held
    del ring
    fresh = ebics.EbicsKeyRing(path, P2)
    assert held <= private_keys(fresh) and len(json.load(open(path))) - 1 == missed + 1


STEPPER = """
    import sys, zelvo, zelvo.ebics as ebics
    I = zelvo.__loader__._internals("zelvo.ebics")
    ring = ebics.EbicsKeyRing(sys.argv[1], "passphrase1")
    ring.set_pbkdf_iterations(1000)
    for n, step in enumerate(sys.stdin):
        step = step.strip()
        if step in ("change by hand", "backup only"):
            ring["#USER_BACKUP_THEIRS_%d" % n] = ring["#USER"]
        if step in ("change by hand", "new key"):
            ring["#USER"] = {"A": I.EbicsKey.new("A006", 1536)}
        elif step == "same key wrapped anew":
            ring["#USER"] = ring["#USER"]
        elif step == "backup with certificates":
            keys = ring["#USER"]
            for key in keys.values():
                key.set_certificate(commonName="Zelvo Test", validity_period=5)
            ring["#USER_BACKUP_THEIRS_%d" % n] = keys
        print("done", flush=True)
"""


def stepper(path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(STEPPER), path], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env=env)

    def step(what):
        child.stdin.write(what + "\n")
        child.stdin.flush()
        assert child.stdout.readline() == "done\n"
    return child, step


def after_their_step(tmp_path, what):
    """A key ring with a "#USER" of its own in its key file, after another
    process did `what` (a STEPPER step) there."""
    path = str(tmp_path / "keys.json")
    ring = ebics.EbicsKeyRing(path, P1)
    ring.set_pbkdf_iterations(1000)
    ring["#USER"] = {"A": I.EbicsKey.new("A006", 1536)}
    child, step = stepper(path)
    try:
        step(what)
    finally:
        child.stdin.close()
        assert child.wait(timeout=60) == 0
    return path, ring


def backups_and_keys(path):
    """The backup sets of the key file, and its private keys held in them but
    not in "#USER" (each once, by its bytes)."""
    content = json.load(open(path))
    ring = ebics.EbicsKeyRing(key_sets(content), P1)
    names = [n for n in content if n.startswith("#USER_BACKUP_")]
    current = {k.export("DER") for k in ring["#USER"].values()}
    return names, {k.export("DER") for n in names for k in ring[n].values()} - current


# A store over a set that the key ring took in from the file unseen keeps the
# replaced keys under a backup name of their own only where the key ring holds
# them under no other name: the same keys wrapped anew by another process, or
# also under the caller's own backup, make no copy; keys held nowhere else do.
@pytest.mark.parametrize("theirs, copies", [
    ("same key wrapped anew", 0),
    ("backup only", 0),
    ("new key", 1),
])
def test_a_store_over_a_set_taken_in_keeps_a_backup_only_for_keys_held_nowhere_else(tmp_path, theirs, copies):
    path, ring = after_their_step(tmp_path, theirs)
    before = private_keys(ebics.EbicsKeyRing(key_sets(json.load(open(path))), P1))
    ring["#USER_BACKUP_MINE"] = ring["#USER"]  # the caller's own copy, as the recipe makes it
    ring["#USER"] = {"A": I.EbicsKey.new("A006", 1536)}
    names, _ = backups_and_keys(path)
    made = [n for n in names if n not in ("#USER_BACKUP_MINE", "#USER_BACKUP_THEIRS_0")]
    assert len(made) == copies, names
    assert before <= in_file(path)  # no key lost either way


# Another process kept a backup of "#USER" with its keys' certificates; this
# key ring never read it and backs up "#USER" (the same keys, no certificates).
# Mend: records were compared by their key alone, the other's backup was left
# out as a second copy, and no file held the certificates any more. A set is
# left out only where a kept one holds each of its records whole.
def test_a_backup_with_certificates_is_no_second_copy_of_the_same_keys_without(tmp_path):
    path, ring = after_their_step(tmp_path, "backup with certificates")
    ring["#USER_BACKUP_MINE"] = ring["#USER"]
    final = ebics.EbicsKeyRing(key_sets(json.load(open(path))), P1)
    certified = [n for n in final._keys if n.startswith("#") and all(k.cert_chain for k in final[n].values())]
    assert certified == ["#USER_BACKUP_THEIRS_0"], sorted(final._keys)


# Two processes changing the keys by hand, turn by turn (each keeps its view of
# "#USER" under a backup name, then stores a new key over a "#USER" the other
# changed). Mend: each race kept another copy of keys the file already held, or
# came to hold by the other's next backup: 200 changes left 341 backup sets
# (1.8 MB). Each key is kept once.
def test_racing_key_changes_keep_each_key_once(tmp_path):
    path = str(tmp_path / "keys.json")
    ring = ebics.EbicsKeyRing(path, P1)
    ring.set_pbkdf_iterations(1000)
    ring["#USER"] = {"A": I.EbicsKey.new("A006", 1536)}
    made = set()
    child, step = stepper(path)
    try:
        for n in range(40):
            step("change by hand")
            ring["#USER_BACKUP_MINE_%d" % n] = ring["#USER"]
            ring["#USER"] = {"A": I.EbicsKey.new("A006", 1536)}
            made |= {k.export("DER") for k in ring["#USER"].values()}
    finally:
        child.stdin.close()
        assert child.wait(timeout=60) == 0
    names, held = backups_and_keys(path)
    assert len(names) <= len(held), (len(names), len(held))
    assert made <= in_file(path)


def rsync_back(backup, path):
    """Last night's copy put back as rsync does it: a temporary file renamed
    over the key file (a new inode, the copy's times)."""
    temp = os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".rsync-tmp")
    shutil.copy2(backup, temp)
    os.replace(temp, path)


def bind_mount_key_file(path, tmp_path):
    """The key file turned into a single-file bind mount of a file on the
    host (the same file: a key ring that read it sees no change)."""
    if os.geteuid() != 0 or not shutil.which("mount"):
        pytest.skip("bind mounts need root and mount")
    host = str(tmp_path / "host" / "keys.json")
    os.makedirs(os.path.dirname(host))
    os.rename(path, host)
    open(path, "w").close()
    if subprocess.run(["mount", "--bind", host, path], capture_output=True).returncode != 0:
        os.rename(host, path)
        pytest.skip("mount --bind refused here")
    return host


KEEP_APART = ("the key file %s was replaced outside this process's view (the other side of its mount put another "
              "file in its place), so this process can no longer write it, and nothing was written. To keep every "
              "key, save this key ring to a file of its own with keyring.save(<new path>) and keep both files")


# Last night's copy of the key file put back while the service runs, at the
# moments that matter: new keys pending after a PUB whose answer was lost, or
# between the PUB reaching the bank and its answer. The operator then follows
# what the refusal says; the new key, which the bank holds, is kept either way
# and signs an accepted order once installed. Mend: on a single-file bind
# mount a copy put back by a rename on the host (rsync) was refused with "must
# be loaded again", which changes nothing in that process; no advice kept the
# pending key, which went with the process.
@pytest.mark.parametrize("layout, restore, moment, told", [
    ("folder", "cp", "PUB answer lost", "keep_keys"),
    ("folder", "rsync", "PUB answer lost", "keep_keys"),
    ("folder", "cp", "PUB before its answer", "keep_keys"),
    ("folder", "rsync", "PUB before its answer", "keep_keys"),
    ("bind mount", "cp", "PUB answer lost", "keep_keys"),
    ("bind mount", "cp", "PUB before its answer", "keep_keys"),
    ("bind mount", "rsync", "PUB answer lost", "apart"),
    ("bind mount", "rsync", "PUB before its answer", "apart"),
])
def test_a_backup_put_back_at_a_moment_that_matters_loses_no_key(service, bank, server, tmp_path, monkeypatch,
                                                                 layout, restore, moment, told):
    ring = service.user.keyring
    path = ring.keyfile
    host = bind_mount_key_file(path, tmp_path) if layout == "bind mount" else path
    try:
        backup = str(tmp_path / "last-night.json")
        shutil.copy2(host, backup)

        def put_back():
            (rsync_back if restore == "rsync" else shutil.copyfile)(backup, host)

        def edit(rec, body):
            if rec.phase != "Transfer":
                return body
            put_back()
            return body if moment == "PUB before its answer" else b"<ebicsResponse><unclosed>"
        bank.knobs.answer_edit = edit
        try:
            with pytest.raises(Exception) as failed:
                service.PUB()
        finally:
            bank.knobs = tb.Knobs()
        new_key = ring["#USER_PENDING"]["A"].export("DER")
        assert numbers(ring["#USER_PENDING"]["A"]) == at_bank(bank, service)["A"] != numbers(service.user._keys["A"])
        if moment == "PUB answer lost":
            with pytest.raises(RuntimeError) as failed:
                store(service)
        message = str(failed.value)
        if told == "apart":
            assert message == KEEP_APART % path
            kept = str(tmp_path / "kept.json")
            ring.save(kept)  # what the message says
            assert new_key in in_file(kept)
        else:
            assert message == REPLACED % (path, "#USER_PENDING")
            monkeypatch.setenv("EBICS_PASSPHRASE", P1)
            exec(compile(readme_block("key-file-put-back"), "README.md", "exec"),
                 dict(published_hashes(bank), client=service))
            assert new_key in in_file(host)
        # The bank confirms the change: the pending keys installed as the docs say.
        ring["#USER_BACKUP_2026-12-15_08:00:00"] = ring["#USER"]
        ring["#USER"] = ring["#USER_PENDING"]
        del ring["#USER_PENDING"]
        assert new_key in in_file(ring.keyfile)
        client = ebics.EbicsClient(service.bank, ebics.EbicsUser(ring, "PARTNER", service.user.userid, "SYSTEM1"),
                                   "H004")
        client.upload("CCT", os.urandom(16).hex().encode())
        assert (bank.uploads[-1].order_type, bank.uploads[-1].error) == ("CCT", None)
    finally:
        if layout == "bind mount":
            subprocess.run(["umount", path], check=True)


def run_service_as(uid, steps, meanwhile):
    """Runs `steps` (a list of callables, each returning what to report) in a
    child forked as user `uid`, calling `meanwhile(i)` in this process after
    step i; the reports, a raised error as "<type>: <message>"."""
    from_parent, to_child = os.pipe()
    from_child, to_parent = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        try:
            os.close(to_child)
            os.close(from_child)
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            for step in steps:
                try:
                    out = str(step())
                except Exception as e:  # noqa: BLE001 - reported to the parent
                    out = "%s: %s" % (type(e).__name__, e)
                os.write(to_parent, json.dumps(out).encode() + b"\n")
                os.read(from_parent, 1)
        finally:
            os._exit(0)
    os.close(from_parent)
    os.close(to_parent)
    reports = []
    try:
        for n in range(len(steps)):
            line = next_line(from_child, "the service as user %d" % uid)
            if line is None:
                break
            reports.append(json.loads(line))
            meanwhile(n)
            os.write(to_child, b"x")
    finally:
        os.close(to_child)
        reap(pid, from_child, "the service as user %d" % uid)
    return reports


# The service's key file in a folder it may not write (/etc/zelvo of root,
# say), new keys pending there; root puts last night's copy back while the
# service runs. Mend: put back as rsync does (a file of root's own, 0600,
# renamed into place), the service's save said to keep its keys with
# keep_keys=True, and that save then failed with a bare "Permission denied":
# no way that kept the pending key was named. It names the file of its own,
# which keeps it; a copy written into the service's own file keeps it in place.
@pytest.mark.skipif(os.geteuid() != 0, reason="other users need root")
@pytest.mark.parametrize("restore", ["rsync", "cp"])
def test_a_copy_put_back_that_the_service_may_not_replace_says_how_to_keep_its_keys(restore):
    base = tempfile.mkdtemp()  # where the service may reach it
    try:
        put_back_while_the_service_runs(base, restore)
    finally:
        shutil.rmtree(base)


def put_back_while_the_service_runs(base, restore):
    import pathlib
    tmp_path = pathlib.Path(base)
    os.chmod(tmp_path, 0o755)
    folder = tmp_path / "etc"
    folder.mkdir()
    path = str(folder / "keys.json")
    with open(path, "w") as f:
        f.write("{}")
    os.chown(path, 12345, 12345)
    os.chmod(path, 0o600)
    own = tmp_path / "own"
    own.mkdir()
    os.chown(own, 12345, 12345)
    backup = str(tmp_path / "last-night.json")
    ring = []

    def first():
        ring.append(ebics.EbicsKeyRing(path, P1))
        ring[0].set_pbkdf_iterations(1000)
        ring[0]["#USER"] = {"A": I.EbicsKey.new("A006", 1536)}
        return "loaded"

    def pending():
        ring[0]["#USER_PENDING"] = {"A": I.EbicsKey.new("A006", 1536)}
        return ring[0]["#USER_PENDING"]["A"].export("DER").hex()

    def kept_in(name):
        return ring[0]["#USER_PENDING"]["A"].export("DER") in private_keys(ebics.EbicsKeyRing(
            key_sets(json.load(open(name))), P1))

    def keep():
        ring[0].save(keep_keys=True)
        return kept_in(path)

    def apart():
        ring[0].save(str(own / "keys.json"))
        return kept_in(str(own / "keys.json"))

    def meanwhile(step):
        if step == 0:
            shutil.copy2(path, backup)
        elif step == 1 and restore == "rsync":
            rsync_back(backup, path)
        elif step == 1:
            shutil.copyfile(backup, path)
    reports = run_service_as(12345, [first, pending, lambda: store_at(ring[0]), keep, apart], meanwhile)
    assert reports[:2] == ["loaded", reports[1]] and len(reports[1]) > 100
    if restore == "rsync":
        assert reports[2] == ("PermissionError: [Errno 13] Permission denied: this process may not read the key "
                              "file, so nothing was written: it cannot tell whether the file still holds the private "
                              "keys that this process holds. " + KEEP + ": '%s'" % path)
        assert reports[3] == ("PermissionError: [Errno 13] Permission denied: this process may neither read the key "
                              "file nor replace it (its folder may not be written), so nothing was written. To keep "
                              "every key, save this key ring to a file of its own with keyring.save(<new path>) and "
                              "keep both files: '%s'" % path)
        assert reports[4] == "True"  # the pending key, in a file of its own
        assert open(path, "rb").read() == open(backup, "rb").read()
    else:
        assert reports[2] == "RuntimeError: " + REPLACED % (path, "#USER_PENDING")
        assert reports[3] == "True"  # the pending key, in the key file


def store_at(ring):
    ring["@OTHERBANK"] = {}
    return "stored"


# Another process's save stopped while the copy is put back over the key
# file (before its rename: its whole new content written and flushed) while
# the service holds pending keys. The copy put back is gone again once that
# save ends (it renames the file it wrote, made from what it read before);
# every key stays: the other's new key and the service's pending one, which
# signs an accepted order once the bank's confirmation installs it.
@pytest.mark.parametrize("restore", ["cp", "rsync"])
@pytest.mark.parametrize("stopped_at", ["temp-synced", "rename"])
def test_a_backup_put_back_during_another_processs_save_loses_no_key(service, bank, server, tmp_path, restore,
                                                                     stopped_at):
    ring = service.user.keyring
    path = ring.keyfile
    backup = str(tmp_path / "last-night.json")
    shutil.copy2(path, backup)
    bank.knobs.answer_edit = lambda rec, body: b"<ebicsResponse><unclosed>" if rec.phase == "Transfer" else body
    try:
        with pytest.raises(Exception):
            service.PUB()  # the bank holds the new key, pending here
    finally:
        bank.knobs = tb.Knobs()
    pending = ring["#USER_PENDING"]["A"].export("DER")
    other = textwrap.dedent("""
        import sys, zelvo, zelvo.ebics as ebics
        I = zelvo.__loader__._internals("zelvo.ebics")
        ring = ebics.EbicsKeyRing(sys.argv[1], "passphrase1")
        key = I.EbicsKey.new("A006", 1536)
        zelvo.__loader__._file_fault(sys.argv[2], "stop")
        ring["#OTHER"] = {"A": key}
        print(key.export("DER").hex())
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    out, err = run_stopped([sys.executable, "-c", other, path, stopped_at],
                           lambda: (rsync_back if restore == "rsync" else shutil.copyfile)(backup, path), env)
    assert "Traceback" not in err, err
    theirs = bytes.fromhex(out.split()[-1])
    assert open(path, "rb").read() != open(backup, "rb").read()  # the copy put back is gone again
    store(service)  # the service's next save
    assert {pending, theirs} <= in_file(path)
    ring["#USER_BACKUP_2026-12-15_08:00:00"] = ring["#USER"]
    ring["#USER"] = ring["#USER_PENDING"]
    del ring["#USER_PENDING"]
    client = ebics.EbicsClient(service.bank, ebics.EbicsUser(ring, "PARTNER", service.user.userid, "SYSTEM1"), "H004")
    client.upload("CCT", os.urandom(16).hex().encode())
    assert (bank.uploads[-1].order_type, bank.uploads[-1].error) == ("CCT", None)


# A change by hand as docs/ebics.md makes it, in a process of its own: load,
# copy "#USER" to a backup name not yet present, store a new key; loaded
# again and tried anew where the save says "must be loaded again". Each key
# it stored goes to stdout once the store went through.
HAND = """
    import datetime, gc, sys, zelvo, zelvo.ebics as ebics
    I = zelvo.__loader__._internals("zelvo.ebics")
    path, changes = sys.argv[1], int(sys.argv[2])
    for n in range(changes):
        while True:
            ring = ebics.EbicsKeyRing(path, "passphrase1")
            ring.set_pbkdf_iterations(1000)
            try:
                stamp = "#USER_BACKUP_" + datetime.datetime.now().strftime("%Y-%m-%d_%H:%M:%S")
                backup, k = stamp, 2
                while backup in ring:
                    backup, k = "%s_%d" % (stamp, k), k + 1
                ring[backup] = ring["#USER"]
                key = I.EbicsKey.new("A006", 1536)
                ring["#USER"] = {"A": key}
                print(key.export("DER").hex(), flush=True)
                break
            except RuntimeError as e:
                if "must be loaded again" not in str(e):
                    raise
                del ring
                gc.collect()
"""


def by_hand(path, changes):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(HAND), path, str(changes)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def stored_by(child):
    out, err = child.communicate(timeout=600)
    assert child.returncode == 0, err[-3000:]
    return {bytes.fromhex(line) for line in out.split()}


# Changes by hand that race: each backup set of the file holds a key that no
# other set holds (so there are no more of them than keys replaced), and
# every key either process stored is still in the file. Mend: a key ring's
# own backup of a "#USER" that another process had backed up already (loaded
# with the file, never read by this caller) was a second copy: two processes
# racing freely, 100 changes each, left 248 backup sets for 200 keys. A backup
# set that this caller read itself is its own to keep: it stays.
@pytest.mark.parametrize("race", ["another's backup loaded first", "another's backup read first", "free race"])
def test_key_changes_by_hand_keep_one_backup_per_key(tmp_path, race):
    path = str(tmp_path / "keys.json")
    ring = ebics.EbicsKeyRing(path, P1)
    ring.set_pbkdf_iterations(1000)
    ring["#USER"] = {"A": I.EbicsKey.new("A006", 1536)}
    made = private_keys(ring)
    del ring
    if race == "free race":
        children = [by_hand(path, 25) for _ in range(2)]
        for child in children:
            made |= stored_by(child)
    else:
        # The other process copies "#USER" under a backup name of its own
        # (and is stopped there); this one loads the file with that copy in
        # it, never reads the copy, and makes its own change by hand.
        child, step = stepper(path)
        try:
            step("backup only")
        finally:
            child.stdin.close()
            assert child.wait(timeout=60) == 0
        if race == "another's backup read first":
            mine = ebics.EbicsKeyRing(path, P1)
            mine.set_pbkdf_iterations(1000)
            assert mine["#USER_BACKUP_THEIRS_0"]
            mine["#USER_BACKUP_MINE"] = mine["#USER"]
            mine["#USER"] = {"A": I.EbicsKey.new("A006", 1536)}
            made |= private_keys(mine)
            del mine
        else:
            made |= stored_by(by_hand(path, 1))
    content = json.load(open(path))
    ring = ebics.EbicsKeyRing(key_sets(content), P1)
    holders = {}
    for name in content:
        if name.startswith("#"):
            for key in ring[name].values():
                holders.setdefault(key.export("DER"), []).append(name)
    second = [sorted(names) for names in holders.values() if len(names) > 1]
    kept = [["#USER_BACKUP_MINE", "#USER_BACKUP_THEIRS_0"]] if race == "another's backup read first" else []
    assert second == kept, second
    assert made <= set(holders)
    backups = [n for n in content if n.startswith("#USER_BACKUP_")]
    assert len(backups) == len(holders) - 1 + len(kept)
