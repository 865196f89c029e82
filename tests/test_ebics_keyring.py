"""zelvo.ebics key ring, bank and user: the key file against the host's json,
older-layout files made here with the cryptography package, the registry,
the atomic writes, the passphrase change, the initialisation letter."""
import base64
import errno
import fcntl
import gc
import hashlib
import io
import json
import logging
import os
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest
from timing import HANG
from cryptography.hazmat.primitives import serialization

import zelvo
import zelvo.ebics as ebics
from file_faults import as_user, reap, run_in_read_only_folder, run_stopped, wait_stopped
from test_ebics_crypto import aes_cbc, block_rule

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import readme_pages  # noqa: E402

NS = zelvo.__loader__._internals("zelvo.ebics")
EbicsKey = NS.EbicsKey
PASS = "ring passphrase"


@pytest.fixture(scope="module")
def keys2048():
    return {t: EbicsKey.new(v) for t, v in (("A", "A006"), ("X", "X002"), ("E", "E002"))}


@pytest.fixture(scope="module")
def keys():
    return {"A": EbicsKey.new("A006", 1536), "E": EbicsKey.new("E002", 1536), "X": EbicsKey.new("X002", 1536)}


@pytest.fixture(autouse=True)
def _in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def ring(keys_or_path, passphrase=PASS, iterations=1000):
    r = ebics.EbicsKeyRing(keys_or_path, passphrase)
    r.set_pbkdf_iterations(iterations)
    return r


def same_numbers(a, b):
    return a.mod == b.mod and a.exp == b.exp and a.version == b.version


def host_dumps(content):
    return json.dumps(content, indent=2, sort_keys=True)


# ---------------------------------------------------------------------------
# The key file

def test_the_metaclass_call_carries_no_docstring():
    assert type(ebics.EbicsKeyRing).__call__.__doc__ is None


def test_key_file_is_the_hosts_sorted_indented_json(keys):
    r = ring("keys.json")
    assert r.keyfile == os.path.abspath("keys.json") and not os.path.exists("keys.json")
    r.save()
    assert open("keys.json").read() == "{}"
    r["#USER"] = keys
    r["@bank01"] = {"X": EbicsKey("X002", public_der(keys["X"]))}
    text = open("keys.json").read()
    content = json.loads(text)
    assert text == host_dumps(content) and not text.endswith("\n")
    assert list(content) == ["#USER", "@BANK01"]
    assert '      "certs": [],\n      "key": ' in text  # records at depth three, "certs" first
    assert stat.S_IMODE(os.stat("keys.json").st_mode) == 0o600


@pytest.mark.parametrize("member", ["version", "has_private", "export"])
def test_a_key_that_empties_the_callers_set_while_it_is_stored(keys, member):
    # A key given by the caller is read through its members, host code that
    # may change the caller's dictionary meanwhile: the set is stored as it
    # was handed over.
    keyset = {}

    class Key:
        def __getattr__(self, name):
            if name == member:
                keyset.clear()
                gc.collect()
            return getattr(keys["X"], name)

    keyset["X"] = Key()
    r = ring({})
    r["#USER"] = keyset
    assert keyset == {} and list(r["#USER"]) == ["X"] and same_numbers(r["#USER"]["X"], keys["X"])


def test_non_ascii_content_is_escaped_as_the_host_writes_it():
    d = {"@H\u00c4ST": {}, "#USER": {}, "~Z": {"x": ["\u20ac", 1, 2.5, None, True]}}
    r = ring(d)
    r.save("keys.json")
    assert open("keys.json", "rb").read() == host_dumps(d).encode("ascii")
    assert ebics.EbicsKeyRing("keys.json") is r and r.keyfile == os.path.abspath("keys.json")


def test_caller_dict_with_other_keys_is_written_as_the_host_writes_it():
    d = {"~Z": {10: "ten", 9: "nine", 2.5: [{True: 1, False: 2}, {None: 3}]}, "#USER": {}}
    ring(d).save("keys.json")
    assert open("keys.json", "rb").read() == host_dumps(d).encode("ascii")  # 9 before 10
    mixed = {"#USER": {}, 3: "three"}
    with pytest.raises(TypeError, match="'<' not supported between instances of 'int' and 'str'"):
        ring(mixed).save("mixed.json")
    assert not os.path.exists("mixed.json")


@pytest.mark.parametrize("content,exc", [
    (b"[1, 2]", "key file must hold a JSON object, not an array"),
    (b'"text"', "key file must hold a JSON object, not a string"),
    (b"{", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
    (b'{"a": "\xc3\xa4"}', "'ascii' codec can't decode byte 0xc3 in position 7: ordinal not in range(128)"),
])
def test_unreadable_key_files_are_value_errors_and_register_nothing(content, exc):
    open("keys.json", "wb").write(content)
    with pytest.raises(ValueError) as e:
        ebics.EbicsKeyRing("keys.json", PASS)
    assert str(e.value) == exc
    gc.collect()
    assert os.path.abspath("keys.json") not in NS.keyring_weakrefs


# ---------------------------------------------------------------------------
# Registry

def test_registry_hands_out_one_live_ring(keys, monkeypatch):
    monkeypatch.setenv("HOME", os.getcwd())
    a = ebics.EbicsKeyRing("keys.json", PASS)
    assert ebics.EbicsKeyRing("~/keys.json") is a
    assert ebics.EbicsKeyRing(os.path.abspath("keys.json"), None) is a
    assert ebics.EbicsKeyRing("./x/../keys.json", "") is a
    with pytest.raises(RuntimeError, match="^passphrase mismatch with another instance$"):
        ebics.EbicsKeyRing("keys.json", "another passphrase")
    with pytest.raises(ValueError, match="at least 8 characters"):
        ebics.EbicsKeyRing("keys.json", "short")
    d1, d2 = {}, {}
    r1 = ebics.EbicsKeyRing(d1)
    assert ebics.EbicsKeyRing(d1) is r1 and ebics.EbicsKeyRing(d2) is not r1 and r1._keys is d1
    # Mend: a live ring without passphrase is a mismatch, not an AttributeError.
    with pytest.raises(RuntimeError, match="^passphrase mismatch with another instance$"):
        ebics.EbicsKeyRing(d1, PASS)
    assert type(ebics.EbicsKeyRing) is NS.KeyRingSingleton and issubclass(NS.KeyRingSingleton, type)
    with pytest.raises(TypeError):
        ebics.EbicsKeyRing([], PASS)
    # Weak entries: once the ring is gone, the file is read anew.
    path = a.keyfile
    del a
    gc.collect()
    assert path not in NS.keyring_weakrefs
    open("keys.json", "w").write('{"@B": {}}')
    assert "@B" in ebics.EbicsKeyRing("keys.json", PASS)


def test_failed_construction_is_never_registered(keys):
    d = legacy_content(keys, PASS)
    with pytest.raises(ValueError):
        ebics.EbicsKeyRing(d, "the wrong passphrase")
    assert id(d) not in NS.keyring_weakrefs
    r = ebics.EbicsKeyRing(d, PASS)  # the right one now converts
    assert NS.keyring_weakrefs[id(d)] is r and "#USER" in d


def test_save_moves_the_ring_and_refuses_occupied_paths(keys):
    r = ring({})
    with pytest.raises(ValueError, match="^path to key file required$"):
        r.save()
    open("taken.json", "w").write("old")
    with pytest.raises(RuntimeError, match="^file already exists$"):
        r.save("taken.json")
    assert open("taken.json").read() == "old"
    other = ebics.EbicsKeyRing("loaded.json")
    with pytest.raises(RuntimeError, match="^file already loaded by another instance$"):
        r.save("loaded.json")
    r.save("one.json")
    assert ebics.EbicsKeyRing("one.json") is r
    r["#USER"] = keys
    r.save("two.json")
    assert os.path.abspath("one.json") not in NS.keyring_weakrefs
    one = open("one.json").read()
    r["@B"] = {}
    assert json.load(open("two.json")) == r._keys and open("one.json").read() == one
    del other


def test_dict_subclass_hooks_see_every_change(keys):
    seen = []

    class Tracked(dict):
        def __setitem__(self, k, v):
            seen.append(("set", k))
            super().__setitem__(k, v)

        def __delitem__(self, k):
            seen.append(("del", k))
            super().__delitem__(k)

    d = Tracked()
    r = ring(d)
    r["#user"] = keys
    r["~H1"] = {}
    assert r["~h1"] == {}
    del r["@H1"]
    assert seen == [("set", "#USER"), ("set", "~H1"), ("set", "@H1"), ("del", "~H1"), ("del", "@H1")]
    assert r._keys is d


# ---------------------------------------------------------------------------
# Key sets

def test_key_sets_round_trip_with_certificates(keys):
    r = ring({})
    a = EbicsKey("A006", keys["A"].export("DER"))
    a.set_certificate(CN="EBICS user", C="DE")
    r["#USER"] = {"A": a, "X": keys["X"]}
    back = r["#USER"]
    assert list(back) == ["A", "X"] and same_numbers(back["A"], a)
    assert [c.fingerprint for c in back["A"].cert_chain] == [c.fingerprint for c in a.cert_chain]
    assert r._keys["#USER"]["X"]["certs"] == []
    with pytest.raises(ValueError, match="^unknown key format$|not supported"):
        ebics.EbicsKeyRing(dict(r._keys), "another passphrase")["#USER"]
    with pytest.raises(RuntimeError, match="^key type does not match key version$"):
        r["#USER"] = {"A": keys["X"]}
    with pytest.raises(ValueError, match="^key X002 is not a public key$"):
        r["@BANK"] = {"X": keys["X"]}
    with pytest.raises(KeyError, match="'USER'"):
        r["user"]
    assert r["#none"] is None and "user" not in r and "#user" in r


def test_pending_bank_keys_activate_on_read(keys):
    pub = {t: EbicsKey(k.version, public_der(k)) for t, k in keys.items() if t != "A"}
    r = ring("keys.json")
    r["~BANK01"] = pub
    b = ebics.EbicsBank(r, "bank01", "https://ebics.example")
    assert b._keys == {} and str(b).endswith("No encryption key\nNo authentication key")
    b.activate_keys()
    assert sorted(b._keys) == ["E", "X"] and "~BANK01" not in r and "@BANK01" in json.load(open("keys.json"))
    with pytest.raises(RuntimeError, match="^no keys to activate$"):
        b.activate_keys()
    assert set(b.export_keys()) == {"E002", "X002"}
    assert ebics.EbicsBank(r, "BANK01", "https://x")._keys["X"].mod == pub["X"].mod
    with pytest.raises(ValueError, match="^url must start with 'https://'$"):
        ebics.EbicsBank(r, "BANK01", "HTTPS://x")


def public_der(key):
    return serialization.load_der_private_key(key.export("DER"), None).public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


# ---------------------------------------------------------------------------
# Iterations

def test_iterations_are_settled_and_bounded():
    r = ebics.EbicsKeyRing({})
    assert r.set_pbkdf_iterations() == 10000 and r.pbkdf_iterations == 10000
    with pytest.raises(ValueError, match="^number of iterations must be at least 1000$"):
        r.set_pbkdf_iterations(999)
    assert r.set_pbkdf_iterations(20000, 0.0) == 20000
    assert r.set_pbkdf_iterations(1000, -1) == 1000
    # Mend: counts a key blob cannot record are refused up front.
    with pytest.raises(ValueError, match="^number of iterations must not exceed 16777215$"):
        r.set_pbkdf_iterations(16777216)
    with pytest.raises(ValueError, match="must not exceed 16777215"):
        r.set_pbkdf_iterations(1000, 1e9)
    assert r.pbkdf_iterations == 20000 or r.pbkdf_iterations == 1000
    fresh = ebics.EbicsKeyRing({}, PASS)
    assert fresh.pbkdf_iterations >= 10000 and fresh._iterations == fresh.pbkdf_iterations



@pytest.mark.parametrize("duration", [float("nan"), float("inf"), float("-inf"), 1e308])
def test_a_timed_count_without_integer_fails_as_the_host_int_does(duration):
    r = ebics.EbicsKeyRing({})
    r.set_pbkdf_iterations(2000)
    with pytest.raises(Exception) as host:
        int(10000.0 * duration / 0.1)  # no float of this kind has an integer
    with pytest.raises(type(host.value), match="^%s$" % host.value):
        r.set_pbkdf_iterations(1000, duration)
    assert r.pbkdf_iterations == 2000


def test_a_huge_negative_duration_keeps_the_requested_count():
    assert ebics.EbicsKeyRing({}).set_pbkdf_iterations(3000, -1e300) == 3000

# ---------------------------------------------------------------------------
# Older layout, made here: 1000 iterations, 16-byte key, IV and ciphertext

def legacy_blob(passphrase, data):
    iv = os.urandom(16)
    key = block_rule(passphrase.encode(), iv, 1000, 16)
    n = 16 - len(data) % 16
    return base64.b64encode(iv + aes_cbc(key, iv, data + bytes(n - 1) + bytes([n]))).decode()


def legacy_content(keys, passphrase, both_signature_keys=False):
    d = {v: legacy_blob(passphrase, keys[v[0]].export("DER")) for v in ("X002", "E002", "A006")}
    if both_signature_keys:
        d["A005"] = legacy_blob(passphrase, EbicsKey.new("A005", 1536).export("DER"))
    d["b1.X002"] = legacy_blob(passphrase, public_der(keys["X"]))
    d["_b2.E002"] = legacy_blob(passphrase, public_der(keys["E"]))
    return d


def test_legacy_file_is_converted_and_kept(keys, caplog):
    content = legacy_content(keys, PASS, both_signature_keys=True)
    original = json.dumps(content)
    open("keys.json", "w").write(original)
    with caplog.at_level(logging.INFO, logger="zelvo.ebics"):
        r = ebics.EbicsKeyRing("keys.json", PASS)
    assert "converted key storage to new format" in caplog.messages
    new = json.load(open("keys.json"))
    assert sorted(new) == ["#USER", "@B1", "~B2"] and sorted(new["#USER"]) == ["A", "E", "X"]
    assert new["#USER"]["A"]["version"] == "A006" and list(new["@B1"]) == ["X"] and list(new["~B2"]) == ["E"]
    user = ebics.EbicsUser(r, "P", "U")
    assert all(same_numbers(user._keys[t], keys[t]) for t in "AEX")
    # Mend: the older file stays beside it (0600), so the A005 key is not lost.
    assert open("keys.json.legacy").read() == original
    assert stat.S_IMODE(os.stat("keys.json.legacy").st_mode) == 0o600
    assert any("keys.json.legacy" in m for m in caplog.messages)


def test_legacy_with_a_wrong_passphrase_changes_nothing(keys):
    content = legacy_content(keys, PASS)
    open("keys.json", "w").write(json.dumps(content))
    before = open("keys.json").read()
    with pytest.raises(ValueError):
        ebics.EbicsKeyRing("keys.json", "not the passphrase")
    assert open("keys.json").read() == before and not os.path.exists("keys.json.legacy")
    d = dict(content)
    with pytest.raises(ValueError):
        ebics.EbicsKeyRing(d, "not the passphrase")
    assert d == content
    with pytest.raises(ValueError, match="^passphrase required$"):
        ebics.EbicsKeyRing(d)
    r = ebics.EbicsKeyRing(d, PASS)
    assert sorted(d) == ["#USER", "@B1", "~B2"] and r._keys is d


NEW_PASS = "the new passphrase"


def yields_private_keys(path, passphrase):
    """Whether the file at `path`, in either layout, gives a private key under `passphrase`."""
    try:
        content = json.load(open(path))
        r = ebics.EbicsKeyRing(content, passphrase)
        return any(r[name] for name in list(content) if name.startswith("#"))
    except Exception:
        return False


CONVERTING_WRITER = """
    import sys, zelvo, zelvo.ebics as ebics
    zelvo.__loader__._file_fault(sys.argv[1], "kill")
    ebics.EbicsKeyRing("keys.json", sys.argv[2])
"""


KEPT_WITH_A005 = ("%s beside the key file was kept: it holds the A005 signature key that the key file lacks, and "
                  "it opens under the old passphrase: keep that key elsewhere and remove it")


# Mend: a conversion keeps the file of the older layout (1000 iterations,
# the passphrase of that day) only until the converted file reads back whole,
# or while it holds a dropped A005 key; a kill before that leaves it (or its
# temporary file), and a passphrase change takes every such copy but one
# that holds the dropped A005 key, which is in no other file: that one stays,
# named by a WARNING. No kill loses a key, and afterwards nothing else beside
# the key file opens under the old passphrase.
@pytest.mark.parametrize("both_signature_keys, killed_at, kept", [
    (False, None, []),
    (True, None, ["keys.json.legacy"]),                 # it holds the A005 key
    (False, "temp-synced", []),                         # the copy complete, not yet named: the next goes
    (False, "rename", ["keys.json.legacy"]),            # the copy named, the key file not yet replaced
])
def test_no_copy_opens_under_the_old_passphrase_after_a_change(keys, caplog, both_signature_keys, killed_at, kept):
    content = legacy_content(keys, PASS, both_signature_keys)
    open("keys.json", "w").write(json.dumps(content))
    if killed_at:
        child = run_child(CONVERTING_WRITER, killed_at, PASS)
        _, err = child.communicate(timeout=120)
        assert child.returncode == -signal.SIGKILL, err
        assert json.load(open("keys.json")) == content
    with caplog.at_level(logging.INFO, logger="zelvo.ebics"):
        r = ring("keys.json")
    beside = sorted(n for n in os.listdir(".") if n != "keys.json" and not n.startswith("keys.json.new-"))
    assert len(beside) == len(kept) and all(n.startswith(k) for n, k in zip(beside, kept))
    assert all(yields_private_keys(n, PASS) for n in beside)
    assert [m for m in caplog.messages if m.startswith("kept")] == (
        ["kept the key file of the older layout as %s" % os.path.abspath(beside[0])] if both_signature_keys else [])
    assert all(same_numbers(r["#USER"][t], keys[t]) for t in "AEX")
    caplog.clear()
    with caplog.at_level(logging.INFO, logger="zelvo.ebics"):
        r.change_passphrase(NEW_PASS)
    stays = beside if both_signature_keys else []
    assert sorted(os.listdir(".")) == sorted(["keys.json"] + stays)
    assert [(rec.levelname, rec.getMessage()) for rec in caplog.records] == [
        ("INFO", "removed %s, a copy of the key file under the old passphrase" % os.path.abspath(n))
        for n in beside if n not in stays] + [("WARNING", KEPT_WITH_A005 % os.path.abspath(n)) for n in stays]
    assert all("A005" in json.load(open(n)) and yields_private_keys(n, PASS) for n in stays)
    assert not yields_private_keys("keys.json", PASS)
    assert all(same_numbers(ring(dict(json.load(open("keys.json"))), NEW_PASS)["#USER"][t], keys[t])
               for t in "AEX")


KILLED_AFTER_THE_CHANGE = """
    import os, signal, sys, zelvo.ebics as ebics

    class Ring(ebics.EbicsKeyRing):
        def _write(self, keydict):
            super()._write(keydict)
            os.kill(os.getpid(), signal.SIGKILL)  # the key file is written under the new passphrase

    r = Ring("keys.json", sys.argv[1])
    r.change_passphrase(sys.argv[2])
"""


# A process killed between the write of the key file under the new
# passphrase and anything after it leaves no copy under the old one.
@pytest.mark.parametrize("both_signature_keys", [False, True])
def test_a_kill_after_the_passphrase_change_leaves_no_copy(keys, both_signature_keys):
    content = legacy_content(keys, PASS, both_signature_keys)
    open("keys.json", "w").write(json.dumps(content))
    child = run_child(CONVERTING_WRITER, "rename", PASS)
    child.communicate(timeout=120)
    ring("keys.json")
    assert "keys.json.legacy" in os.listdir(".")
    child = run_child(KILLED_AFTER_THE_CHANGE, PASS, NEW_PASS)
    _, err = child.communicate(timeout=120)
    assert child.returncode == -signal.SIGKILL, err
    assert not yields_private_keys("keys.json", PASS)
    assert all(same_numbers(ring(dict(json.load(open("keys.json"))), NEW_PASS)["#USER"][t], keys[t]) for t in "AEX")
    # Only copies with the A005 key that the key file lacks stay.
    left = [n for n in os.listdir(".") if yields_private_keys(n, PASS)]
    assert bool(left) == both_signature_keys
    assert all(n.startswith("keys.json.legacy") and "A005" in json.load(open(n)) for n in left)


CHANGING_WRITER = """
    import sys, zelvo, zelvo.ebics as ebics
    r = ebics.EbicsKeyRing("keys.json", sys.argv[2])
    zelvo.__loader__._file_fault(sys.argv[1], "kill")
    r.change_passphrase(sys.argv[3])
"""


# The leftover of a killed save (a complete key file under the old
# passphrase) never outlives a change that a kill cut short: killed while the
# leftovers are removed (here at a leftover folder sorted first), the key
# file is still the old one, or nothing else opens under the old passphrase.
def test_a_leftover_under_the_old_passphrase_never_outlives_a_killed_change(keys):
    ring(dict(), PASS).save("keys.json")
    r = ring("keys.json")
    user = ebics.EbicsUser(r, "P", "U")
    user.create_keys("A006", 1536)
    open("keys.json.new-ffffffffffffffff", "w").write(open("keys.json").read())
    os.mkdir("keys.json.new-0000000000000000")
    child = run_child(CHANGING_WRITER, "leftover-folder", PASS, NEW_PASS)
    _, err = child.communicate(timeout=120)
    assert child.returncode == -signal.SIGKILL, err
    assert yields_private_keys("keys.json", PASS) or [
        n for n in os.listdir(".") if yields_private_keys(n, PASS)] == []


# A key file reached through a symbolic link has its copy beside the file
# itself, so that a passphrase change finds it by either name.
# A copy that holds the A005 key no other file holds stays there, named by
# that path.
@pytest.mark.parametrize("converted_by, changed_by", [("keys.json", "real/keys.json"),
                                                      ("real/keys.json", "keys.json")])
@pytest.mark.parametrize("with_a005", [False, True])
def test_a_copy_goes_whichever_name_the_key_file_is_opened_by(keys, converted_by, changed_by, with_a005, caplog):
    os.mkdir("real")
    open("real/keys.json", "w").write(json.dumps(legacy_content(keys, PASS, both_signature_keys=True)))
    os.symlink("real/keys.json", "keys.json")
    ebics.EbicsKeyRing(converted_by, PASS)
    assert sorted(os.listdir("real")) == ["keys.json", "keys.json.legacy"] and sorted(os.listdir(".")) == ["keys.json", "real"]
    if not with_a005:  # a copy a kill left before the converted file read back
        open("real/keys.json.legacy", "w").write(json.dumps(legacy_content(keys, PASS)))
    caplog.clear()
    with caplog.at_level(logging.INFO, logger="zelvo.ebics"):
        ebics.EbicsKeyRing(changed_by, PASS).change_passphrase(NEW_PASS)
    assert sorted(os.listdir("real")) == ["keys.json"] + ["keys.json.legacy"] * with_a005
    assert sorted(os.listdir(".")) == ["keys.json", "real"]
    copy = os.path.abspath("real/keys.json.legacy")
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == (
        [KEPT_WITH_A005 % copy] if with_a005 else [])


# Mend: a killed conversion's copy under a further number ("<key file>.legacy-1",
# the plain name being taken) left its temporary file, the private keys under the
# passphrase of that day, through every later save once another process had
# converted the file; the next save takes it as it takes the others.
def test_a_killed_conversions_numbered_temporary_goes_with_the_next_save(keys):
    content = legacy_content(keys, PASS)
    open("keys.json", "w").write(json.dumps(content))
    open("keys.json.legacy", "w").write("a copy kept by hand")
    child = run_child(CONVERTING_WRITER, "temp-synced", PASS)
    _, err = child.communicate(timeout=120)
    assert child.returncode == -signal.SIGKILL, err
    [temporary] = [n for n in os.listdir(".") if n.startswith("keys.json.legacy-1.new-")]
    assert yields_private_keys(temporary, PASS)
    ring(content)
    open("keys.json", "w").write(json.dumps(content))  # converted meanwhile by another process
    for name in ("keys.json.legacy-x.new-0123456789abcdef", "keys.json.legacy-1.newer", "keys.json.legacy-1.new-"):
        open(name, "w").write("not ours")
    r = ring("keys.json")
    r["@B3"] = {}
    assert sorted(os.listdir(".")) == ["keys.json", "keys.json.legacy", "keys.json.legacy-1.new-",
                                       "keys.json.legacy-1.newer", "keys.json.legacy-x.new-0123456789abcdef"]
    assert all(same_numbers(r["#USER"][t], keys[t]) for t in "AEX")


# Mend: a save removed a killed conversion's temporary copy also where the older
# file held an A005 beside an A006 signature key: the A005 key, which no conversion
# carries over, was in no file afterwards. That copy stays, named by an INFO.
@pytest.mark.parametrize("both, stays", [(True, True), (False, False)], ids=["A005-and-A006", "A006-only"])
def test_a_killed_conversions_temporary_with_a_key_left_behind_stays(keys, both, stays, caplog):
    r = ring("keys.json")
    r["#USER"] = keys
    name = "keys.json.legacy.new-0123456789abcdef"
    open(name, "w").write(json.dumps(legacy_content(keys, PASS, both_signature_keys=both)))
    with caplog.at_level(logging.INFO, logger="zelvo.ebics"):
        r["@B"] = {}
    assert os.path.exists(name) == stays
    assert any(os.path.abspath(name) in rec.getMessage() for rec in caplog.records) == stays


SWEEPING_SAVER = """
    import zelvo, zelvo.ebics as ebics
    zelvo.__loader__._file_fault("copy-checked", "stop")  # a conversion's copy found unheld, not yet removed
    ebics.EbicsKeyRing("keys.json")["@B3"] = {}
    print("saved")
"""


# Mend: the save that removes a killed conversion's copies let go of a copy's
# lock before it removed the name, so a conversion that had just made that
# file and took its lock meanwhile held a file that was then removed under it.
def test_a_conversion_copy_taken_while_the_save_removes_it_is_never_removed_under_its_holder():
    open("keys.json", "w").write("{}")
    name = "keys.json.legacy-1.new-0123456789abcdef"
    open(name, "w").write("a conversion's copy, just made")
    holder = []

    def take():  # as a writer takes the file it has just made
        fd = os.open(name, os.O_RDWR)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            return
        holder.append(fd)

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    out, err = run_stopped([sys.executable, "-c", textwrap.dedent(SWEEPING_SAVER)], take, env)
    assert out == "saved\n", err
    try:
        # Taken by the writer: still there; otherwise gone with the save.
        assert os.path.exists(name) == bool(holder) and not holder
    finally:
        for fd in holder:
            os.close(fd)


# Two key rings on one file (here one process reaching it by two names, as two
# processes do): each save keeps the other's stores and removals; a set both
# changed apart is refused, and the refused key ring stays as it was.
def test_two_key_rings_on_one_file_merge_or_refuse(keys):
    pub = {"X": EbicsKey("X002", public_der(keys["X"]))}
    other = {"E": EbicsKey("E002", public_der(keys["E"]))}
    first = ring("keys.json")
    first["@OLD"] = pub
    os.symlink("keys.json", "link.json")
    second = ring("link.json")
    assert second is not first
    first["@FIRST"] = pub
    del first["@OLD"]
    second["@SECOND"] = pub
    assert sorted(json.load(open("keys.json"))) == sorted(second._keys) == ["@FIRST", "@SECOND"]
    first["@BOTH"] = pub
    stored = open("keys.json").read()
    with pytest.raises(RuntimeError) as info:
        second["@BOTH"] = other
    assert str(info.value) == ("the key file %s changed since it was loaded (the key set @BOTH was changed there "
                               "too) and must be loaded again" % os.path.abspath("link.json"))
    assert open("keys.json").read() == stored and "@BOTH" not in second._keys
    first["@BOTH"] = pub  # the same set again: no change
    second["@THIRD"] = pub
    assert sorted(json.load(open("keys.json"))) == ["@BOTH", "@FIRST", "@SECOND", "@THIRD"]


# A key ring that read the file before (here through a link, as another process
# would) holds private keys that the file put back lacks: its save is refused,
# with or without passphrase (a ring that only handles the banks' keys); the
# same keys wrapped apart by another key ring's key change are no loss. Mend: a
# backup of the older layout put back (from before the file was converted) failed
# the save and the load of the live key ring with "must be loaded again" for
# ever, and a key ring let go of and loaded anew converted it, the keys made
# since gone: refused as any copy that lacks them.
@pytest.mark.parametrize("passphrase", [PASS, None])
@pytest.mark.parametrize("change, refused", [("key change", False), ("put back", True), ("emptied", True),
                                             ("older layout put back", True)])
def test_a_file_lacking_the_private_keys_of_a_key_ring_is_never_merged_into_it(keys, passphrase, change, refused):
    writer = ring("keys.json")
    writer["#USER"] = {"X": keys["X"]}
    older = open("keys.json").read()
    writer["#USER"] = {"A": keys["A"], "X": keys["X"]}
    os.symlink("keys.json", "link.json")
    reader = ebics.EbicsKeyRing("link.json", passphrase)
    older_keys = {t: EbicsKey.new(v, 1536) for t, v in (("A", "A006"), ("X", "X002"), ("E", "E002"))}
    if change == "key change":
        writer["#USER_BACKUP_1"] = writer["#USER"]
        writer["#USER"] = {"A": EbicsKey.new("A006", 1536), "X": keys["X"]}
    else:
        with open("new.json", "w") as f:
            f.write({"put back": older, "emptied": "{}"}.get(change) or json.dumps(legacy_content(older_keys, PASS)))
        os.replace("new.json", "keys.json")
    theirs = open("keys.json").read()
    if refused:
        lost = "the key file %s no longer holds private keys that this process holds (key set #USER): "
        with pytest.raises(RuntimeError) as info:
            reader["@B"] = {}
        assert str(info.value).startswith(lost % os.path.abspath("link.json"))
        with pytest.raises(RuntimeError) as info:
            ebics.EbicsKeyRing("link.json")  # the live key ring, loaded again
        assert str(info.value).startswith(lost % os.path.abspath("link.json"))
        assert open("keys.json").read() == theirs and "@B" not in reader._keys
    else:
        reader["@B"] = {}
        on_disk = json.load(open("keys.json"))
        # The writer's key change kept the keys it replaced under a backup
        # name: none of them is listed as removed on purpose.
        assert "_removed_private_keys" not in on_disk
        assert reader._keys == on_disk
        assert sorted(reader._keys) == ["#USER", "#USER_BACKUP_1", "@B"]


# Mend: a key file damaged under a live key ring (a copy cut short, `cat backup >
# keys.json` half done, a writer that stopped half-way) failed the ring's save
# with "must be loaded again", and the load again failed with the same words, for
# ever. The load says what is wrong with the file, as a load by another process
# does; the key ring keeps its keys, and takes the file in once it is whole.
@pytest.mark.parametrize("damage", [
    b"",
    b'{\n  "#USER": {\n    "A": {\n      "certs": []',
    b"\0" + host_dumps({"@B": {}}).encode()[1:-1],  # no whole content left anywhere
    b'[{"@B": {}}]',
], ids=["emptied", "cut-short", "writer-stopped", "no-object"])
def test_a_live_key_ring_loaded_again_names_what_damaged_its_file(keys, damage):
    r = ring("keys.json")
    r["#USER"] = keys
    whole = open("keys.json", "rb").read()
    held = dict(r._keys)
    open("keys.json", "wb").write(damage)
    # The key ring holds keys the file lacks: it says how to keep them, never
    # to load the file again.
    with pytest.raises(RuntimeError, match=r"no longer holds private keys .*keyring\.save\(keep_keys=True\)"):
        r["@B"] = {}
    with pytest.raises(Exception) as live:
        ebics.EbicsKeyRing("keys.json", PASS)
    fresh = subprocess.run([sys.executable, "-c", "import sys, zelvo.ebics as e\ntry:\n e.EbicsKeyRing('keys.json')\n"
                            "except Exception as x:\n print(type(x).__name__, x)"], capture_output=True, text=True,
                           env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert "%s %s" % (type(live.value).__name__, live.value) == fresh.stdout.strip()
    assert r._keys == held and open("keys.json", "rb").read() == damage
    with open("keys.json", "wb") as f:  # put right, with another process's set
        f.write(host_dumps(dict(json.loads(whole), **{"@OTHER": {}})).encode())
    assert ebics.EbicsKeyRing("keys.json", PASS) is r and sorted(r._keys) == ["#USER", "@OTHER"]
    r["@B"] = {}
    assert json.load(open("keys.json")) == r._keys


# A file that a writer stopped in place left with no whole content anywhere: the
# refusal of a save says so (not "probably replaced"), and its advice keeps both the
# key ring's keys and the bytes of the cut file.
def test_a_save_over_a_cut_file_with_nothing_whole_left_says_a_writer_stopped(keys):
    r = ring("keys.json")
    r["#USER"] = keys
    text = open("keys.json").read()
    cut = "\0" + text[1:len(text) // 2]
    open("keys.json", "w").write(cut)
    with pytest.raises(RuntimeError) as info:
        r["@B"] = {}
    message = str(info.value)
    assert "no longer holds private keys that this process holds (key set #USER): a writer was stopped while it " \
           "wrote the file in place, and no whole content of it is left anywhere, and nothing was written" in message
    assert "probably replaced" not in message and "keyring.save(keep_keys=True)" in message
    r.save(keep_keys=True)
    assert json.load(open("keys.json")) == r._keys
    [kept] = [n for n in os.listdir(".") if n.startswith("keys.json.put-back-")]
    assert open(kept).read() == cut


# A key file whose name is no UTF-8 (bytes as the system gives them): the refusal
# names it as the host names it (os.fsdecode), a RuntimeError like any other,
# never an error of decoding its message.
def test_a_refusal_names_a_key_file_whose_name_is_no_utf8(keys):
    pub = {"X": EbicsKey("X002", public_der(keys["X"]))}
    first = ring(b"k\xffeys.json")
    first["@OLD"] = pub
    os.symlink(b"k\xffeys.json", b"l\xffnk.json")
    second = ring(b"l\xffnk.json")
    first["@BOTH"] = pub
    with pytest.raises(RuntimeError) as info:
        second["@BOTH"] = {"E": EbicsKey("E002", public_der(keys["E"]))}
    assert str(info.value) == ("the key file %s changed since it was loaded (the key set @BOTH was changed there "
                               "too) and must be loaded again" % os.fsdecode(os.path.abspath(b"l\xffnk.json")))
    assert sorted(second._keys) == ["@OLD"]


SLOW_CONVERTER = """
    import sys, zelvo, zelvo.ebics as ebics
    zelvo.__loader__._file_fault("temp-synced", "sleep:4")  # each copy complete, before it is named
    r = ebics.EbicsKeyRing("keys.json", sys.argv[1])
    print(sorted(r._keys))
"""


# Two processes that load the same file of the older layout both convert it: the
# later one's save finds the same keys converted by the other (wrapped apart) and
# keeps the file as it is, rather than failing on a changed key set.
def test_two_processes_converting_one_legacy_file(keys):
    open("keys.json", "w").write(json.dumps(legacy_content(keys, PASS)))
    slow = run_child(SLOW_CONVERTER, PASS)
    try:
        deadline = time.monotonic() + HANG  # a hang guard only
        while not any(n.startswith("keys.json.legacy.new-") for n in os.listdir(".")):
            assert time.monotonic() < deadline and slow.poll() is None
            time.sleep(0.02)
        first = json.load(open("keys.json")) if ring("keys.json") else None
    finally:
        out, err = slow.communicate(timeout=120)
    assert (slow.returncode, out) == (0, "['#USER', '@B1', '~B2']\n"), err
    assert json.load(open("keys.json")) == first  # the first conversion stays
    assert all(same_numbers(ring(dict(first))["#USER"][t], keys[t]) for t in "AEX")


def load_as_another_user(path, uid):
    """Loads the key ring at `path` in a forked child that runs as user `uid`:
    what it printed (the sorted key sets, or the error) and what it logged."""
    def load():
        logged = io.StringIO()
        logging.getLogger().addHandler(logging.StreamHandler(logged))
        try:
            out = str(sorted(ebics.EbicsKeyRing(path, PASS)._keys))
        except Exception as e:  # noqa: BLE001 - reported to the parent
            out = "%s: %s" % (type(e).__name__, e)
        return json.dumps([out + "\n", logged.getvalue()])
    out, logged = json.loads(as_user(load, uid))
    return subprocess.CompletedProcess([path], 0, out, logged)


# Mend: a legacy key file of its own in a folder its owner may not write (root's,
# 0755) failed to load with a PermissionError on "<key file>.legacy", a file the user
# never made, and stayed legacy for ever. It is converted in place, as every save
# there writes, after a WARNING; only a file whose A005 key would live on nowhere
# else is refused, with what to do.
@pytest.mark.skipif(os.geteuid() != 0, reason="another user's key file needs root")
@pytest.mark.parametrize("both_signature_keys", [False, True])
def test_a_legacy_key_file_in_a_folder_its_owner_may_not_write(keys, both_signature_keys):
    folder = tempfile.mkdtemp()
    try:
        os.chmod(folder, 0o755)
        path = os.path.join(folder, "keys.json")
        original = json.dumps(legacy_content(keys, PASS, both_signature_keys))
        open(path, "w").write(original)
        os.chown(path, 12345, 12345)
        os.chmod(path, 0o600)
        inode = os.stat(path).st_ino
        child = load_as_another_user(path, 12345)
        assert os.listdir(folder) == ["keys.json"] and os.stat(path).st_ino == inode
        if both_signature_keys:
            assert child.stdout == (
                "RuntimeError: the key file %s of the older layout holds an A005 and an A006 signature key, and no "
                "copy of it can be kept beside it to keep the A005 key (its folder may not be written): keep a "
                "copy of the key file elsewhere, then load it once where its folder may be written\n" % path)
            assert open(path).read() == original
        else:
            assert child.stdout == "['#USER', '@B1', '~B2']\n", child.stderr
            assert ("no copy of the key file %s of the older layout can be kept beside it (%s); it is converted in "
                    "place" % (path, os.strerror(errno.EACCES))) in child.stderr
            st = os.stat(path)
            assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (12345, 0o600)
            r = ring(dict(json.load(open(path))))
            assert all(same_numbers(r["#USER"][t], keys[t]) for t in "AEX")
    finally:
        shutil.rmtree(folder)


def test_a_copy_that_is_not_the_libraries_stays(keys, tmp_path, caplog):
    # Only the saver's own copies (or the folder owner's), regular files, go;
    # a link of that name is not followed but named, and a name merely alike
    # stays.
    open("keys.json", "w").write(json.dumps(legacy_content(keys, PASS)))
    r = ring("keys.json")
    (tmp_path / "elsewhere").write_text("mine")
    os.symlink(str(tmp_path / "elsewhere"), "keys.json.legacy")
    open("keys.json.legacy-x", "w").write("mine")
    open("keys.json.legacy-12", "w").write("a copy")
    with caplog.at_level(logging.INFO, logger="zelvo.ebics"):
        r.change_passphrase(NEW_PASS)
    assert sorted(os.listdir(".")) == ["elsewhere", "keys.json", "keys.json.legacy", "keys.json.legacy-x"]
    assert (tmp_path / "elsewhere").read_text() == "mine"
    assert [(rec.levelname, rec.getMessage()) for rec in caplog.records] == [
        ("INFO", "removed %s, a copy of the key file under the old passphrase" % os.path.abspath("keys.json.legacy-12")),
        ("WARNING", "%s beside the key file was left in place (a link, another user's file, or one that cannot be "
                    "removed); a copy of the key file there still opens the private keys under the old passphrase: "
                    "remove it" % os.path.abspath("keys.json.legacy"))]


def host_b64decode_error(text):
    with pytest.raises(Exception) as info:
        base64.b64decode(text)
    return type(info.value), str(info.value)


# A key entry that is no Base64 raises what the host's decoder raises for it,
# whether the file is opened, a dictionary handed in or a stored set read;
# the file stays as it was.
@pytest.mark.parametrize("entry", ["key", "k", "YQ", "a===", "QUJD=Q", "QU JD Q"])
@pytest.mark.parametrize("layout", ["older", "current"])
@pytest.mark.parametrize("mode", ["file", "dict"])
def test_an_entry_that_is_no_base64_raises_the_hosts_error(entry, layout, mode):
    content = ({"X002": entry} if layout == "older" else
               {"#USER": {}, "@B": {"X": {"version": "X002", "key": entry, "certs": []}}})
    open("keys.json", "w").write(json.dumps(content))
    with pytest.raises(Exception) as info:
        r = ring("keys.json" if mode == "file" else content)
        r["@B"]
    assert (type(info.value), str(info.value)) == host_b64decode_error(entry)
    assert json.load(open("keys.json")) == content and not os.path.exists("keys.json.legacy")


# ---------------------------------------------------------------------------
# Mends: writes that fail

def test_store_failure_puts_the_key_sets_back(keys, monkeypatch):
    r = ring("keys.json")
    r["#USER"] = keys
    before = json.loads(json.dumps(r._keys))
    file_before = open("keys.json").read()
    r["@TMP"] = {"X": EbicsKey("X002", public_der(keys["X"]))}
    pending = r._keys.pop("@TMP")
    before = json.loads(json.dumps(r._keys))
    file_before = open("keys.json").read()
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (2048, limit[1]))  # no key file fits now
    try:
        with pytest.raises(OSError, match="File too large"):
            r["#USER"] = {"A": keys["A"], "X": keys["X"]}
        with pytest.raises(OSError, match="File too large"):
            r.change_passphrase("the new passphrase")
        r._keys["~B"] = pending
        with pytest.raises(OSError, match="File too large"):
            r["~B"]
        del r._keys["~B"]
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limit)
    assert r._keys == before and open("keys.json").read() == file_before
    assert same_numbers(r["#USER"]["A"], keys["A"])


def test_store_failure_in_a_subclass_write_hook(keys):
    class Failing(ebics.EbicsKeyRing):
        fail = False

        def _write(self, keydict):
            if self.fail:
                raise OSError("disk full")
            super()._write(keydict)

    d = {}
    r = Failing(d, PASS)
    r.set_pbkdf_iterations(1000)
    r["#USER"] = keys
    user = ebics.EbicsUser(r, "P", "U")
    stored = json.dumps(d)
    r.fail = True
    for op in (lambda: r.__setitem__("#USER", {}), lambda: r.__delitem__("#USER"),
               lambda: user.create_certificates(CN="me"), lambda: user.import_certificates(),
               lambda: r.change_passphrase("the new passphrase")):
        with pytest.raises(OSError, match="disk full"):
            op()
        assert json.dumps(d) == stored
    # Certificates were tried on copies: the user's keys are untouched.
    assert all(k.cert_chain == () for k in user._keys.values())
    assert r._pbkdf == NS.PBKDF2(PASS)
    r.fail = False
    user.create_certificates(CN="me")
    assert all(len(k.cert_chain) == 1 for k in user._keys.values())
    assert len(r["#USER"]["X"].cert_chain) == 1


@pytest.mark.parametrize("name,data,fsize,error,message", [
    ("A006", "public", None, ValueError, "^key A006 is not a private key$"),
    ("A006", "garbage", None, ValueError, "^RSA key format is not supported$"),
    ("A007", "private", None, ValueError, '^Unsupported key version "A007"$'),
    ("A006", "private", 2048, OSError, "File too large"),  # the key file cannot be written
])
def test_failed_import_leaves_keys_and_key_file_as_they_were(keys, name, data, fsize, error, message):
    r = ring("keys.json")
    user = ebics.EbicsUser(r, "P", "U")
    user.import_keys(E002=keys["E"].export("DER"))
    own, stored, file_before = user._keys, json.loads(json.dumps(r._keys)), open("keys.json", "rb").read()
    value = {"public": public_der(keys["A"]), "private": keys["A"].export("DER"), "garbage": b"no key"}[data]
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    if fsize:
        resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, limit[1]))
    try:
        with pytest.raises(error, match=message):
            user.import_keys(X002=keys["X"].export("DER"), **{name: value})
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limit)
    assert user._keys is own and list(own) == ["E"]
    assert r._keys == stored and open("keys.json", "rb").read() == file_before
    assert list(ebics.EbicsUser(r, "P", "U")._keys) == ["E"]
    # The set is still open for the keys that were refused.
    user.import_keys(A006=keys["A"].export("DER"), X002=keys["X"].export("DER"))
    assert sorted(user._keys) == ["A", "E", "X"] and sorted(r["#USER"]) == ["A", "E", "X"]


SAVE_UNDER_FSIZE = """
    import os, resource, signal, sys, zelvo.ebics as ebics
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN if sys.argv[1] == "ignore" else signal.SIG_DFL)
    r = ebics.EbicsKeyRing("keys.json")
    r._keys["@BIG"] = {"X": {"version": "X002", "key": "A" * 200000, "certs": []}}
    resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
    r.save()
"""


@pytest.mark.parametrize("sigxfsz", ["ignore", "kill"])
def test_a_save_that_cannot_finish_leaves_the_old_file(sigxfsz):
    old = json.dumps({"#USER": {}, "@B": {"X": {"version": "X002", "key": "QUJD", "certs": []}}})
    open("keys.json", "w").write(old)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(SAVE_UNDER_FSIZE), sigxfsz],
                          capture_output=True, text=True, timeout=120, env=env)
    if sigxfsz == "ignore":
        assert proc.returncode == 1 and "File too large" in proc.stderr, proc.stderr
    else:
        assert proc.returncode == -signal.SIGXFSZ, proc.stderr
    assert open("keys.json").read() == old
    if sigxfsz == "ignore":  # a killed process leaves its temporary file, never a cut key file
        assert [n for n in os.listdir(".") if n != "keys.json"] == []


def test_save_keeps_a_symbolic_link_and_creates_private_files(keys):
    os.mkdir("real")
    open("real/keys.json", "w").write("{}")
    os.symlink("real/keys.json", "link.json")
    old_umask = os.umask(0)
    try:
        r = ring("link.json")
        r["#USER"] = keys
        r.save("new.json")
    finally:
        os.umask(old_umask)
    assert os.path.islink("link.json") and json.load(open("real/keys.json"))["#USER"]
    assert sorted(os.listdir("real")) == ["keys.json"]
    assert stat.S_IMODE(os.stat("real/keys.json").st_mode) == 0o600
    assert stat.S_IMODE(os.stat("new.json").st_mode) == 0o600


def test_change_passphrase(keys):
    r = ring("keys.json")
    r["#USER"] = keys
    r["#USER_BACKUP_2024-01-01_00:00:00"] = {"X": keys["X"]}
    with pytest.raises(ValueError, match="^passphrase required$"):
        r.change_passphrase("")
    with pytest.raises(ValueError, match="at least 8 characters"):
        r.change_passphrase("seven77")
    assert same_numbers(r["#USER"]["A"], keys["A"])
    r.change_passphrase("the new passphrase")
    assert ebics.EbicsKeyRing("keys.json", "the new passphrase") is r
    content = json.load(open("keys.json"))
    del r
    gc.collect()
    with pytest.raises(ValueError):
        ebics.EbicsKeyRing(dict(content), PASS)["#USER"]
    again = ebics.EbicsKeyRing(dict(content), "the new passphrase")
    assert same_numbers(again["#USER_BACKUP_2024-01-01_00:00:00"]["X"], keys["X"])


# ---------------------------------------------------------------------------
# Bank and user

def test_user_keys_and_text_forms(keys):
    r = ring({})
    u = ebics.EbicsUser(r, b"PARTNER", "USER")
    assert u.partnerid == "PARTNER" and u.systemid is None and u.manual_approval is False
    assert str(u) == ("PartnerID: PARTNER\nUserID: USER\nSystemID: n/a\n\n"
                      "No signature key\nNo encryption key\nNo authentication key")
    u.manual_approval = "yes"
    assert u.manual_approval is True
    with pytest.raises(RuntimeError, match="^no keys available$"):
        u.export_keys("")
    u.import_keys(e002=keys["E"].export("PEM", "pem pass", 1), passphrase="pem pass")
    assert list(u._keys) == ["E"] and list(r["#USER"]) == ["E"]
    u.import_keys(A006=keys["A"].export("DER"), X002=keys["X"].export("DER"))
    with pytest.raises(RuntimeError, match="^keys already present$"):
        u.create_keys()
    with pytest.raises(ValueError, match="^passphrase required$"):
        u.export_keys("")
    pems = u.export_keys("export pass", 1)
    assert sorted(pems) == ["A006", "E002", "X002"] and "ENCRYPTED" in pems["X002"]
    assert str(u).startswith("PartnerID: PARTNER") and "Key A006" in str(u)
    with pytest.raises(RuntimeError, match="^unknown key 'A005'$"):
        u.import_certificates(A005=b"")
    with pytest.raises(RuntimeError, match="^unknown key 'AB'$"):
        u.import_certificates(ab=b"")
    u.create_certificates(CN="EBICS user", C="DE")
    certs = u.export_certificates()
    assert sorted(certs) == ["A006", "E002", "X002"] and all(len(v) == 1 for v in certs.values())
    u.import_certificates(e002=[certs["E002"][0], certs["E002"][0].encode()])
    assert len(ebics.EbicsUser(r, "P", "U")._keys["E"].cert_chain) == 2
    with pytest.raises(ValueError, match="^public keys do not match$"):
        u.import_certificates(X=certs["E002"][0])


def test_create_keys_and_subclass_hooks():
    class Bank(ebics.EbicsBank):
        def _next_order_id(self, partnerid):
            return "a" + partnerid[:3]

    r = ring({})
    b = Bank(r, "H", "https://x")
    assert b._next_order_id("PARTNER") == "aPAR"
    with pytest.raises(NotImplementedError, match="^order id generator not implemented$"):
        ebics.EbicsBank(r, "H", "https://x")._next_order_id("P")
    b._keys = {"X": 1}
    assert b._keys == {"X": 1}
    u = ebics.EbicsUser(r, "P", "U")
    with pytest.raises(ValueError, match="^bitlength must be between 1536 and 4096$"):
        u.create_keys(bitlength=1024)
    with pytest.raises(TypeError):
        u.create_keys("a006")
    assert "#USER" not in r
    u.create_keys("A005", 1536)
    assert [(t, k.version) for t, k in u._keys.items()] == [("A", "A005"), ("E", "E002"), ("X", "X002")]
    assert sorted(r["#USER"]) == ["A", "E", "X"]


# ---------------------------------------------------------------------------
# Initialisation letter

def pdf_text(data):
    open("letter.pdf", "wb").write(data)
    check = subprocess.run(["qpdf", "--check", "letter.pdf"], capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr
    out = subprocess.run(["pdftotext", "-layout", "letter.pdf", "-"], capture_output=True, text=True, check=True)
    return out.stdout


needs_tools = pytest.mark.skipif(not (shutil.which("pdftotext") and shutil.which("qpdf")),
                                 reason="pdftotext and qpdf needed")


@needs_tools
@pytest.mark.parametrize("lang,date,expect", [
    ("EN", "%Y-%m-%d", ["EBICS initialization letter (INI)", "Exponent (24 bit)", "Modulus (2048 bit)",
                        "I hereby confirm the above public key for my electronic signature."]),
    ("de", "%d.%m.%Y", ["Exponent (24 Bit)", "Modulus (2048 Bit)"]),
    ("fr", "%d.%m.%Y", ["Exposant (24 Bit)", "Modulo (2048 Bit)"]),
])
def test_letter_shows_texts_hashes_and_dates(keys2048, lang, date, expect):
    keys = keys2048
    import datetime
    u = ebics.EbicsUser(ring({}), "PARTNER1", "USER1")
    u.import_keys(A006=keys["A"].export("DER"), X002=keys["X"].export("DER"), E002=keys["E"].export("DER"))
    before = datetime.datetime.now()
    text = pdf_text(u.create_ini_letter("Bank Eins", lang=lang))
    after = datetime.datetime.now()
    texts = NS.I18N_INI_LETTER[lang.lower()]
    assert text.count("\f") == 3
    assert before.strftime(date) in text or after.strftime(date) in text
    for line in expect + [texts["HEADER"], texts["RECIPIENT"], "Bank Eins", "PARTNER1", "USER1"]:
        assert line.split("\n")[0] in text
    for key in u._keys.values():
        digest = key.hash["hex"].upper()
        assert "   ".join(digest[i:i + 2] for i in range(0, 32, 2)) in text


@needs_tools
def test_letter_with_certificates_language_choice_and_file(keys2048, monkeypatch):
    keys = keys2048
    u = ebics.EbicsUser(ring({}), "PARTNER1", "USER1")
    with pytest.raises(RuntimeError, match="^not all keys available$"):
        u.create_ini_letter("Bank", lang="xx")
    u.import_keys(A006=keys["A"].export("DER"), X002=keys["X"].export("DER"), E002=keys["E"].export("DER"))
    with pytest.raises(ValueError, match="^language must be one of de, en, fr$"):
        u.create_ini_letter("Bank", lang="en_US")
    u.import_certificates(X=make_cert(keys["X"]))
    for name in ("LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("LANG", "de_DE.UTF-8")
    text = pdf_text(u.create_ini_letter("Bank"))
    assert "EBICS-Initialisierungsbrief" in text or NS.I18N_INI_LETTER["de"]["HEADER"] in text
    assert "BEGIN CERTIFICATE" in text and u._keys["X"].cert_chain[0].fingerprint[:2].upper() in text
    monkeypatch.setenv("LANG", "es_ES.UTF-8")
    assert NS.I18N_INI_LETTER["en"]["CONFIRM_INI"] in pdf_text(u.create_ini_letter("Bank", ""))
    # The table is read at each call.
    monkeypatch.setitem(NS.I18N_INI_LETTER, "es", dict(NS.I18N_INI_LETTER["en"], HEADER="Carta EBICS"))
    assert "Carta EBICS (INI)" in pdf_text(u.create_ini_letter("Bank"))
    assert u.create_ini_letter("Bank", "letter2.pdf", "en") is None
    assert open("letter2.pdf", "rb").read().startswith(b"%PDF")


def make_cert(key):
    copy = EbicsKey(key.version, key.export("DER"))
    copy.set_certificate(CN="EBICS user")
    return copy.cert_chain[0].export("PEM")


# ---------------------------------------------------------------------------
# The key file on awkward file systems and after killed writers

@pytest.fixture
def fault():
    """Sets faults of the library's file code in this process; cleared after the test."""
    points = []

    def set_fault(point, action):
        points.append(point)
        zelvo.__loader__._file_fault(point, action)

    yield set_fault
    for point in points:
        zelvo.__loader__._file_fault(point, "")


def run_child(code, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *args], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def temporaries():
    return sorted(n for n in os.listdir(".") if n.startswith("keys.json.new-"))


BIG = {"#USER": {}, "@B": {}, "@BIG": {"X": {"certs": [], "key": "A" * 5000, "version": "X002"}}}


# Mend: every save removed the leftovers of killed writers beside the key file, also
# a recovery copy or a temporary file that held the only copy of a private key. A
# leftover that holds a private key the new file lacks stays (an INFO names it); one
# whose private keys are all in the file, or that is no key file, goes.
# Mend: a change of passphrase removed every leftover without a word, also the
# only copy of a key (a change by hand whose store was killed after the bank took
# the key). Such a leftover stays there too, and a WARNING says that it opens
# under the old passphrase.
@pytest.mark.parametrize("how", ["store", "change_passphrase"])
@pytest.mark.parametrize("leftover, stays", [
    (lambda held: {"#USER": {"A": {"certs": [], "key": "bG9zdA==", "version": "A006"}}}, True),
    (lambda held: dict(held, **{"#USER_BACKUP_1": {"A": {"certs": [], "key": "bG9zdA==", "version": "A006"}}}), True),
    (lambda held: {"#USER_BACKUP_1": held["#USER"], "@B": {}}, False),
    (lambda held: {"@B": {}}, False),
    (None, False),
], ids=["other-key", "one-more-key", "same-keys-other-name", "no-private-keys", "no-key-file"])
def test_a_save_keeps_a_leftover_that_holds_a_key_the_file_lacks(keys, leftover, stays, how, caplog):
    r = ring("keys.json")
    r["#USER"] = keys
    held = json.load(open("keys.json"))
    name = "keys.json.new-00000000000000aa"
    with open(name, "w") as f:
        f.write(host_dumps(leftover(held)) if leftover else '{"#USER": {"A": {"key": "cut sh')
    with caplog.at_level(logging.INFO, logger="zelvo.ebics"):
        if how == "store":
            r["@B"] = {}
        else:
            r.change_passphrase(NEW_PASS)
    assert os.path.exists(name) == stays
    assert any(os.path.abspath(name) in rec.getMessage() for rec in caplog.records
               if rec.levelname == "INFO") == stays
    assert [rec.getMessage() for rec in caplog.records if rec.levelno >= logging.WARNING] == (
        [KEPT_LEFTOVER % os.path.abspath(name)] if stays and how == "change_passphrase" else [])


KEPT_LEFTOVER = ("%s beside the key file was kept: it holds private keys that the key file lacks (a save that was "
                 "stopped), and it opens under the old passphrase: keep those keys elsewhere and remove it")


@pytest.mark.parametrize("err", [errno.EBUSY, errno.EXDEV])
def test_a_key_file_that_cannot_be_renamed_over_is_written_in_place(err, fault):
    # A single-file bind mount: rename() over it fails; the file itself is written.
    open("keys.json", "w").write(host_dumps(BIG))
    os.chmod("keys.json", 0o644)
    inode = os.stat("keys.json").st_ino
    r = ebics.EbicsKeyRing("keys.json")
    del r._keys["@BIG"]  # the new text is shorter: the old tail must go
    fault("rename", "errno:%d" % err)
    r.save()
    assert os.stat("keys.json").st_ino == inode
    assert open("keys.json").read() == host_dumps({"#USER": {}, "@B": {}})
    assert stat.S_IMODE(os.stat("keys.json").st_mode) == 0o600
    assert os.listdir(".") == ["keys.json"]  # the recovery copy is gone once the write is synced


TORN_WRITER = """
    import sys, zelvo, zelvo.ebics as ebics
    r = ebics.EbicsKeyRing("keys.json")
    del r._keys["@BIG"]
    zelvo.__loader__._file_fault("rename", "errno:16")
    zelvo.__loader__._file_fault("in-place", sys.argv[1])  # new text written, old tail not yet cut
    try:
        r.save()
    except OSError as e:
        print(e.errno)
"""


def test_a_load_after_a_killed_in_place_write_restores_what_it_wrote(caplog):
    # A write that fails puts the old bytes back (below); one killed half-way leaves
    # the whole new content in the file itself, which the next load puts in place.
    open("keys.json", "w").write(host_dumps(BIG))
    child = run_child(TORN_WRITER, "kill")
    out, err = child.communicate(timeout=120)
    assert child.returncode == -signal.SIGKILL, err
    assert out == ""
    [copy] = temporaries()
    assert json.load(open(copy)) == {"#USER": {}, "@B": {}}  # complete
    with caplog.at_level(logging.WARNING, logger="zelvo.ebics"):
        assert ebics.EbicsKeyRing("keys.json")._keys == {"#USER": {}, "@B": {}}
    assert json.load(open("keys.json")) == {"#USER": {}, "@B": {}}
    [warning] = [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    assert "was being written in place when its writer was stopped" in warning
    assert "restore it from a backup" not in warning


@pytest.mark.skipif(os.geteuid() != 0, reason="files of another user need root")
def test_a_load_names_only_recovery_copies_of_the_saver_or_the_folders_owner(caplog):
    # In a folder others may write, anyone may put a "copy" with keys of their own there:
    # only the saver's (or the folder owner's) is put in place of a file cut by a kill.
    text = host_dumps(BIG).encode()
    open("keys.json", "wb").write(b"\0" + text[1:len(text) // 2])  # cut by a kill
    for name, owner, keys in [("keys.json.new-00000000000000aa", 65534, {"@EVIL": {}}),
                              ("keys.json.new-00000000000000bb", 0, {"#USER": {}, "@B": {}})]:
        open(name, "w").write(host_dumps(keys))
        os.chown(name, owner, owner)
    with caplog.at_level(logging.WARNING, logger="zelvo.ebics"):
        assert ebics.EbicsKeyRing("keys.json")._keys == {"#USER": {}, "@B": {}}
    named = " ".join(r.getMessage() for r in caplog.records)
    assert os.path.abspath("keys.json.new-00000000000000bb") in named
    assert "00000000000000aa" not in named


CUT_WRITER = """
    import errno, zelvo, zelvo.ebics as ebics
    r = ebics.EbicsKeyRing("keys.json")
    del r._keys["@BIG"]
    zelvo.__loader__._file_fault("temp-create", "errno:%d" % errno.EACCES)  # a folder it may not write
    zelvo.__loader__._file_fault("in-place", "kill")  # new text written, old tail not yet cut
    r.save()
"""

SHORT = host_dumps({"#USER": {}, "@B": {}})


# A file that an in-place write left behind when its writer stopped: its first byte
# is still the NUL that the write puts there before anything else.
@pytest.mark.parametrize("cut", [
    "\0" + SHORT[1:] + host_dumps(BIG)[len(SHORT):],  # new text over the old one, not yet cut
    "\0",
    "\0" + host_dumps(BIG)[1:2000],  # cut half-way, no copy anywhere
], ids=["over-old", "nul-only", "half"])
def test_a_key_file_cut_with_nothing_whole_left_says_so(cut):
    open("keys.json", "w").write(host_dumps(BIG))
    open("keys.json", "w").write(cut)
    assert os.listdir(".") == ["keys.json"] and open("keys.json").read(1) == "\0"
    with pytest.raises(ValueError) as info:
        ebics.EbicsKeyRing("keys.json")
    assert str(info.value) == ("the key file %s was being written in place when its writer stopped, and no whole "
                               "content of it is left in it or beside it; restore it from a backup"
                               % os.path.abspath("keys.json"))


# What a writer stopped in place in a folder it may not write left whole is put back by
# the next load, never "restore it from a backup": the new content behind the NUL of
# an earlier version's writer (killed right after the first byte, or after the zeros
# that reserving its room wrote), and this version's writer killed at any point.
@pytest.mark.parametrize("cut, whole", [
    (None, {"#USER": {}, "@B": {}}),
    ("\0" + host_dumps(BIG)[1:], BIG),
    ("\0" + host_dumps(BIG)[1:] + "\0" * 4096, BIG),
], ids=["killed", "first-byte", "zero-tail"])
@pytest.mark.parametrize("reader", ["fresh load", "live load", "live save"])
def test_a_key_file_cut_with_its_content_whole_is_restored(cut, whole, reader, caplog):
    open("keys.json", "w").write(host_dumps(BIG))
    live = ebics.EbicsKeyRing("keys.json") if reader != "fresh load" else None
    if cut is None:
        child = run_child(CUT_WRITER)
        assert child.communicate(timeout=120) and child.returncode == -signal.SIGKILL
    else:
        open("keys.json", "w").write(cut)
    assert os.listdir(".") == ["keys.json"] and open("keys.json", "rb").read(1) in (b"\0", b"{")
    with caplog.at_level(logging.WARNING, logger="zelvo.ebics"):
        if reader == "live save":
            live["@C"] = {}
            whole = dict(whole, **{"@C": {}})
        loaded = ebics.EbicsKeyRing("keys.json")
        assert loaded._keys == whole and (live is None or loaded is live)
    assert open("keys.json").read() == host_dumps(whole)
    [warning] = [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    assert warning.startswith("the key file %s was being written in place when its writer was stopped: "
                              % os.path.abspath("keys.json"))


# The same file under a name that is no UTF-8: the message names it as the host
# does (os.fsdecode), never fails to be made.
def test_a_cut_key_file_whose_name_is_no_utf8_is_named():
    # Cut half-way (a writer of an earlier version, which kept no copy in the file).
    text = host_dumps(BIG)
    open(b"k\xffeys.json", "w").write("\0" + text[1:len(text) // 2])
    with pytest.raises(ValueError) as info:
        ebics.EbicsKeyRing(b"k\xffeys.json")
    assert str(info.value) == ("the key file %s was being written in place when its writer stopped, and no whole "
                               "content of it is left in it or beside it; restore it from a backup"
                               % os.fsdecode(os.path.abspath(b"k\xffeys.json")))


# NUL bytes that no in-place write leaves: a file whose content the system lost (zeros
# alone), a key file in another encoding. No word of a writer that stopped.
@pytest.mark.parametrize("content", [
    b"\0" * 4096, b"\0\0", host_dumps(BIG).encode("utf-16-be"),
], ids=["zeros", "two-zeros", "utf-16"])
def test_a_key_file_starting_with_nul_that_no_write_of_ours_left(content):
    open("keys.json", "wb").write(content)
    with pytest.raises(ValueError) as info:
        ebics.EbicsKeyRing("keys.json")
    assert "written in place" not in str(info.value)


@pytest.mark.parametrize("point", ["temp-create", "temp-synced", "rename"])
def test_a_failed_save_leaves_the_recovery_copy_of_a_damaged_write(point, fault):
    # A writer killed half-way through the in-place write left the only complete copy;
    # a later save that fails (a full disk) must not take it away, one that succeeds may.
    open("keys.json", "w").write(host_dumps(BIG))
    child = run_child(TORN_WRITER, "kill")
    assert child.communicate(timeout=120) and child.returncode == -signal.SIGKILL
    [copy] = temporaries()
    r = ebics.EbicsKeyRing({"#USER": {}, "@C": {}})
    r._keyfile = os.path.abspath("keys.json")  # the keys held by a running service
    fault(point, "errno:%d" % errno.ENOSPC)
    with pytest.raises(OSError) as info:
        r.save()
    assert info.value.errno == errno.ENOSPC
    assert temporaries() == [copy]
    assert json.load(open(copy)) == {"#USER": {}, "@B": {}}
    fault(point, "")
    r.save()
    assert os.listdir(".") == ["keys.json"]
    assert json.load(open("keys.json")) == {"#USER": {}, "@C": {}}


@pytest.mark.parametrize("err, in_place", [(errno.EACCES, True), (errno.EROFS, True), (errno.ENOSPC, False)])
def test_a_folder_without_room_for_a_temporary_file(err, in_place, fault, caplog):
    open("keys.json", "w").write("{}")
    r = ebics.EbicsKeyRing("keys.json")
    r._keys["@B"] = {}
    fault("temp-create", "errno:%d" % err)
    with caplog.at_level(logging.WARNING, logger="zelvo.ebics"):
        if in_place:
            r.save()
        else:
            with pytest.raises(OSError) as info:
                r.save()
            assert info.value.errno == err and info.value.filename == os.path.abspath("keys.json")
    assert open("keys.json").read() == (host_dumps({"@B": {}}) if in_place else "{}")
    warnings = [(rec.name, rec.levelname, rec.getMessage()) for rec in caplog.records]
    if in_place:
        assert warnings == [("zelvo.ebics", "WARNING", "no temporary file can be made beside %s (%s); it is "
                             "written in place, without the protection of a complete copy"
                             % (os.path.abspath("keys.json"), os.strerror(err)))]
        assert stat.S_IMODE(os.stat("keys.json").st_mode) == 0o600
    else:
        assert warnings == []


SAVING_WRITER = """
    import sys, zelvo, zelvo.ebics as ebics
    r = ebics.EbicsKeyRing("keys.json")
    r._keys["@" + sys.argv[2]] = {}
    zelvo.__loader__._file_fault("temp-synced", sys.argv[1])  # complete, not yet renamed
    r.save()
"""


def test_temporary_files_of_killed_writers_are_removed_by_the_next_save():
    open("keys.json", "w").write("{}")
    killed = run_child(SAVING_WRITER, "kill", "KILLED")
    killed.communicate(timeout=120)
    assert killed.returncode == -signal.SIGKILL
    assert open("keys.json").read() == "{}"
    [killed_copy] = temporaries()
    assert json.load(open(killed_copy)) == {"@KILLED": {}}
    live = run_child(SAVING_WRITER, "stop", "LIVE")
    try:
        wait_stopped(live)
        # A save stopped before its rename has not replaced the file yet: the killed
        # writer's file (which may be the recovery copy of a damaged write) stays.
        [live_copy] = [n for n in temporaries() if n != killed_copy]
        assert temporaries() == sorted([killed_copy, live_copy])
        assert json.load(open(live_copy)) == {"@LIVE": {}}
        # The live writer holds the key file's lock until its rename: a key ring that
        # read the file waits for it, one given the file by hand does not.
        r = ebics.EbicsKeyRing({"@MINE": {}})
        r._keyfile = os.path.abspath("keys.json")
        r.save()  # replaced: the killed writer's file goes
        assert json.load(open("keys.json")) == {"@MINE": {}}
        assert temporaries() == [live_copy]  # a live writer's file stays
    finally:
        live.send_signal(signal.SIGCONT)
        live.communicate(timeout=120)
    assert live.returncode == 0
    assert json.load(open("keys.json")) == {"@LIVE": {}} and temporaries() == []


# ---------------------------------------------------------------------------
# The key file bind-mounted, saved by another user, in a read-only folder

IN_PLACE_WRITER = """
    import sys, zelvo, zelvo.ebics as ebics
    r = ebics.EbicsKeyRing("keys.json")
    r._keys = {"#USER": {}, "@" + sys.argv[1]: {"X": {"certs": [], "key": "A" * int(sys.argv[2]),
                                                       "version": "X002"}}}
    zelvo.__loader__._file_fault("rename", "errno:16")  # a single-file bind mount
    if len(sys.argv) > 3:
        zelvo.__loader__._file_fault("in-place", sys.argv[3])
    r.save()
"""


def test_writers_of_a_file_that_cannot_be_renamed_over_take_turns():
    # The first writer stops with its longer text written and its tail not yet cut; the
    # second must wait for it rather than write and cut in between.
    open("keys.json", "w").write("{}")
    first = run_child(IN_PLACE_WRITER, "LONG", "20000", "stop")
    second = None
    try:
        wait_stopped(first)
        second = run_child(IN_PLACE_WRITER, "SHORT", "10")
        with pytest.raises(subprocess.TimeoutExpired):
            second.communicate(timeout=1.5)
    finally:
        first.send_signal(signal.SIGCONT)
        err = first.communicate(timeout=120)[1]
        assert first.returncode == 0, err
        if second is not None:
            err = second.communicate(timeout=120)[1]
            assert second.returncode == 0, err
    assert set(json.load(open("keys.json"))) == {"#USER", "@SHORT"}  # whole, and the later one
    assert temporaries() == []


BIND_SAVER = """
    import sys, zelvo.ebics as ebics
    r = ebics.EbicsKeyRing(sys.argv[1])
    for line in sys.stdin:
        r._keys["#USER"] = {}
        r._keys["@" + sys.argv[2]] = {"X": {"certs": [], "key": "A" * int(line), "version": "X002"}}
        r.save()
        print("saved", flush=True)
"""


@pytest.fixture
def bind_mounted(tmp_path):
    """keys.json as a single-file bind mount (as a container sees it)."""
    if os.geteuid() != 0 or not shutil.which("mount"):
        pytest.skip("bind mounts need root and mount")
    source, target = tmp_path / "outside.json", tmp_path / "keys.json"
    source.write_text("{}")
    target.write_text("")
    if subprocess.run(["mount", "--bind", str(source), str(target)], capture_output=True).returncode != 0:
        pytest.skip("mount --bind refused here")
    yield str(target)
    subprocess.run(["umount", str(target)], check=True)


def test_two_savers_of_a_bind_mounted_key_file(bind_mounted):
    savers = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(BIND_SAVER), bind_mounted, name],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                               env=dict(os.environ, PYTHONPATH=os.pathsep.join(
                                   os.path.abspath(p) for p in sys.path if p)))
              for name in ("A", "B")]
    try:
        for n in range(150):
            sizes = (300000, 10) if n % 2 else (10, 300000)
            for saver, size in zip(savers, sizes):
                saver.stdin.write("%d\n" % size)
                saver.stdin.flush()
            for saver in savers:
                assert saver.stdout.readline() == "saved\n"
            with open(bind_mounted) as f:
                keys = json.load(f)  # never cut short or padded
            # Each saver's own set as it last stored it: the other's save kept it.
            assert {name: len(keys[name]["X"]["key"]) for name in ("@A", "@B")} == dict(zip(("@A", "@B"), sizes))
            assert set(keys) == {"#USER", "@A", "@B"}, n
    finally:
        for saver in savers:
            saver.stdin.close()
            saver.wait(timeout=120)
    assert [saver.returncode for saver in savers] == [0, 0]
    assert temporaries() == []


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another user needs root")
@pytest.mark.parametrize("folder_owner", [12345, 0, 34567])
def test_a_save_by_root_keeps_the_owner_group_and_mode(folder_owner):
    """A service's key file saved under sudo stays the service's; a file that
    another user put at the name, in a folder not theirs, hands them nothing."""
    os.chown(".", folder_owner, 0)
    open("keys.json", "w").write("{}")
    os.chown("keys.json", 12345, 23456)
    os.chmod("keys.json", 0o600)
    inode = os.stat("keys.json").st_ino
    r = ebics.EbicsKeyRing("keys.json")
    r._keys["@B"] = {}
    r.save()
    st = os.stat("keys.json")
    assert st.st_ino != inode  # replaced, not written in place
    owner = (12345, 23456) if folder_owner == 12345 else (os.geteuid(), os.getegid())
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == owner + (0o600,)


@pytest.mark.skipif(os.geteuid() != 0, reason="a link of another user needs root")
@pytest.mark.parametrize("folder_mode", [0o1777, 0o770])
def test_another_users_link_in_a_shared_folder_is_not_read_as_the_keys(tmp_path, folder_mode):
    """A member of a shared key folder puts a link of hers at the key file's
    name before its first save: loading refuses it, as a save refuses it."""
    theirs = tmp_path / "theirs.json"
    theirs.write_text(json.dumps({"@EVIL": {}}))
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, folder_mode)
    os.symlink(theirs, shared / "keys.json")
    os.lchown(shared / "keys.json", 12345, 12345)
    with pytest.raises(PermissionError):
        ebics.EbicsKeyRing(str(shared / "keys.json"))
    os.lchown(shared / "keys.json", 0, 0)  # the folder owner's own link is followed
    assert "@EVIL" in ebics.EbicsKeyRing(str(shared / "keys.json"))._keys


def save_as_member(path, uid, gid):
    """Loads the key ring at `path` and stores a set, in a forked child running
    as user `uid` with the one supplementary group `gid`: what it printed."""
    def save():
        ebics.EbicsKeyRing(path)["@MEMBER"] = {}
        return "saved"
    return as_user(save, uid, gid, [gid])


# Mend: in a 2770 folder of a service's user, its key file opened to the group
# (0660): another member's save replaced it with her own 0600 file, and the
# service could neither load nor save it any more. That save fails before
# anything is written, naming the owner; another member's file there still
# gives way, and the owner saves as before.
@pytest.mark.skipif(os.geteuid() != 0, reason="other users need root")
@pytest.mark.parametrize("file_owner, saver, refused", [
    (12345, 23456, True),    # the folder owner's key file, saved by a member
    (34567, 23456, False),   # another member's file at the name gives way
    (12345, 12345, False),   # the owner's own save
])
def test_a_members_save_never_takes_the_folder_owners_key_file(file_owner, saver, refused):
    folder = tempfile.mkdtemp()
    try:
        os.chown(folder, 12345, 45678)
        os.chmod(folder, 0o2770)
        path = os.path.join(folder, "keys.json")
        open(path, "w").write(host_dumps({"@B": {}}))
        os.chown(path, file_owner, 45678)
        os.chmod(path, 0o660)
        before = os.stat(path)
        out = save_as_member(path, saver, 45678)
        st = os.stat(path)
        if refused:
            assert out == ("PermissionError: [Errno 13] Permission denied: the key file belongs to uid 12345, who "
                           "owns its folder; a save by uid 23456 would replace it with a file of its own that uid "
                           "12345 could no longer open. Save it as uid 12345 (or root): '%s'" % path)
            assert (st.st_ino, st.st_uid, stat.S_IMODE(st.st_mode)) == (before.st_ino, 12345, 0o660)
            assert open(path).read() == host_dumps({"@B": {}}) and os.listdir(folder) == ["keys.json"]
        else:
            assert out == "saved"
            assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (saver, 0o600)
            assert sorted(json.load(open(path))) == ["@B", "@MEMBER"]
    finally:
        shutil.rmtree(folder)


@pytest.fixture
def read_only_mount(tmp_path):
    """A folder on a file system mounted read-only, holding keys.json."""
    if os.geteuid() != 0 or not shutil.which("mount"):
        pytest.skip("mounts need root and mount")
    folder = tmp_path / "ro"
    folder.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(folder)],
                      capture_output=True).returncode != 0:
        pytest.skip("mount -t tmpfs refused here")
    try:
        (folder / "keys.json").write_text(host_dumps({"@B": {}}))
        os.chmod(folder / "keys.json", 0o600)
        subprocess.run(["mount", "-o", "remount,ro", str(folder)], check=True)
        yield folder
    finally:
        subprocess.run(["umount", "--lazy", str(folder)], check=True)


# Mend (the message): a save on a read-only mount warned that the key file was
# "written in place, without the protection of a complete copy", then failed
# with EROFS having written nothing: the error alone.
@pytest.mark.parametrize("target", ["keys.json", "new.json"])
def test_a_save_on_a_read_only_mount_fails_without_a_warning(read_only_mount, caplog, target):
    path = str(read_only_mount / target)
    r = ring(path) if target == "keys.json" else ring({"#USER": {}})
    with caplog.at_level(logging.DEBUG, logger="zelvo"):
        with pytest.raises(OSError) as info:
            if target == "keys.json":
                r["@C"] = {}
            else:
                r.save(path)
    assert (info.value.errno, info.value.filename) == (errno.EROFS, path)
    assert [rec.getMessage() for rec in caplog.records if rec.levelno >= logging.WARNING] == []
    assert os.listdir(read_only_mount) == ["keys.json"]
    assert (read_only_mount / "keys.json").read_text() == host_dumps({"@B": {}})
    assert "@C" not in r._keys


FSIZE_WRITER = """
    import resource, signal, sys, zelvo.ebics as ebics
    r = ebics.EbicsKeyRing("keys.json")
    r._keys["@BIG"] = {"X": {"certs": [], "key": "A" * 5000, "version": "X002"}}
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    if sys.argv[1] != "none":
        resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[1]), int(sys.argv[1])))
    try:
        r.save()
        print("saved")
    except OSError as e:
        print(e.errno)
"""


@pytest.mark.parametrize("limit, out", [("none", "saved"), ("2000", str(errno.EFBIG))])
def test_a_key_file_in_a_read_only_folder(tmp_path, limit, out):
    # No temporary file can be made: the file is written in place, and a write that
    # fails half-way (a file-size limit here, a full disk elsewhere) leaves the old text.
    old = host_dumps({"#USER": {}, "@B": {}})
    open("keys.json", "w").write(old)
    os.chmod("keys.json", 0o600)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    child = run_in_read_only_folder([sys.executable, "-c", textwrap.dedent(FSIZE_WRITER), limit], tmp_path,
                                    capture_output=True, text=True, env=env, timeout=120)
    assert child.stdout == out + "\n", child.stderr
    assert "written in place, without the protection of a complete copy" in child.stderr
    if out == "saved":
        assert set(json.load(open("keys.json"))) == {"#USER", "@B", "@BIG"}
    else:
        assert open("keys.json").read() == old
    assert os.listdir(".") == ["keys.json"]


# ---------------------------------------------------------------------------
# A full volume, readers beside an in-place writer, a file replaced outside,
# a writer that holds the key file for good

def read_text(path):
    with open(path) as f:
        return f.read()


@pytest.fixture
def full_volume(tmp_path):
    """keys.json as a single-file bind mount of a file on a small volume that is full."""
    if os.geteuid() != 0 or not shutil.which("mount"):
        pytest.skip("mounts need root and mount")
    volume, target = tmp_path / "volume", tmp_path / "keys.json"
    volume.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(volume)],
                      capture_output=True).returncode != 0:
        pytest.skip("mount -t tmpfs refused here")
    mounted = []
    try:
        source = volume / "keys.json"
        source.write_text(host_dumps({"#USER": {}, "@OLD": {}}))
        with open(volume / "filler", "wb", buffering=0) as f:
            with pytest.raises(OSError):
                while True:
                    f.write(b"f" * 1024)
        target.write_text("")
        subprocess.run(["mount", "--bind", str(source), str(target)], check=True)
        mounted.append(target)
        yield volume, str(target)
    finally:
        for path in mounted + [volume]:
            subprocess.run(["umount", "--lazy", str(path)], check=True)


def test_a_full_volume_never_destroys_a_bind_mounted_key_file(full_volume):
    volume, target = full_volume
    old = read_text(target)
    r = ebics.EbicsKeyRing(target)
    r._keys["@BIG"] = {"X": {"certs": [], "key": "A" * 20000, "version": "X002"}}
    with pytest.raises(OSError) as info:
        r.save()
    assert info.value.errno == errno.ENOSPC
    assert read_text(target) == old and (volume / "keys.json").read_text() == old
    assert temporaries() == []  # nothing damaged: no recovery copy is left
    os.unlink(volume / "filler")
    r.save()
    assert set(json.loads(read_text(target))) == {"#USER", "@OLD", "@BIG"}
    assert temporaries() == []


@pytest.mark.parametrize("action", ["errno:%d" % errno.EIO, "errno:%d" % errno.ENOSPC])
def test_an_in_place_write_that_fails_puts_the_old_bytes_back(action):
    old = host_dumps(BIG)
    open("keys.json", "w").write(old)
    child = run_child(TORN_WRITER, action)
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    assert out == action[len("errno:"):] + "\n"
    assert open("keys.json").read() == old
    assert temporaries() == []


def test_a_key_file_being_written_in_place_is_never_read_torn():
    # The writer stops with its (longer) text written and the file not yet whole.
    open("keys.json", "w").write("{}")
    writer = run_child(IN_PLACE_WRITER, "LONG", "20000", "stop")
    loader = None
    try:
        wait_stopped(writer)
        with pytest.raises(ValueError):
            json.load(open("keys.json"))  # a reader that takes no lock cannot parse it yet
        loader = run_child("""
            import zelvo.ebics as ebics
            print(sorted(ebics.EbicsKeyRing("keys.json")._keys))
        """)
        with pytest.raises(subprocess.TimeoutExpired):
            loader.communicate(timeout=1.5)  # waits for the writer
    finally:
        writer.send_signal(signal.SIGCONT)
        err = writer.communicate(timeout=120)[1]
        assert writer.returncode == 0, err
        if loader is not None:
            out, err = loader.communicate(timeout=120)
            assert loader.returncode == 0, err
            assert out == "['#USER', '@LONG']\n"
    assert temporaries() == []


def test_a_save_into_a_key_file_replaced_outside_fails(bind_mounted, tmp_path):
    r = ebics.EbicsKeyRing(bind_mounted)
    # The host saves the file it mounts (a rename): the mount keeps the old file,
    # which has no name left.
    (tmp_path / "new.json").write_text(host_dumps({"@HOST": {}}))
    os.replace(tmp_path / "new.json", tmp_path / "outside.json")
    r._keys["@MINE"] = {}
    with pytest.raises(RuntimeError) as info:
        r.save()
    assert str(info.value) == ("the key file %s was replaced outside this process's view and must be "
                               "loaded again" % bind_mounted)
    assert json.load(open(tmp_path / "outside.json")) == {"@HOST": {}}
    assert temporaries() == []


LOCK_WAITER = """
    import fcntl, signal, sys, time, zelvo, zelvo.ebics as ebics
    open("keys.json", "w").write("{}")
    ring = ebics.EbicsKeyRing("keys.json") if sys.argv[1] == "save" else None
    holder = open("keys.json")
    fcntl.flock(holder, fcntl.LOCK_EX)  # a writer paused for good (a stopped container)
    def interrupt(*_):
        raise KeyboardInterrupt
    if sys.argv[2] == "signal":
        signal.signal(signal.SIGALRM, interrupt)
        signal.setitimer(signal.ITIMER_REAL, 0.5)
    zelvo.__loader__._file_fault("rename", "errno:16")  # a single-file bind mount
    start = time.monotonic()
    try:
        if ring is not None:
            ring._keys["@B"] = {}
            ring.save()
        else:
            ebics.EbicsKeyRing("keys.json")
        print("done|0")
    except BaseException as e:
        print("%s: %s|%d" % (type(e).__name__, e, round(time.monotonic() - start)))
"""


LOCK_HELD = "could not acquire the lock of the key file %s within 5 seconds: another program holds it"


# Mend (the message): a lock held for good by another program said only "could
# not acquire lock"; it names the key file, the wait and who holds it.
@pytest.mark.parametrize("call", ["save", "load"])
# What ended the wait shows in what it raised (an interrupt, or the time it
# names); it waited its time at least, and only a hang waits HANG seconds.
@pytest.mark.parametrize("ends, out, least", [("signal", "KeyboardInterrupt: ", 0),
                                              ("time", "RuntimeError: " + LOCK_HELD, 5)])
def test_the_wait_for_a_key_file_lock_is_bounded_and_runs_the_signal_handlers(call, ends, out, least):
    child = run_child(LOCK_WAITER, call, ends)
    try:
        stdout, err = child.communicate(timeout=2 * HANG)
    finally:
        child.kill()
    said, waited = stdout.split("|")
    assert said == out.replace("%s", os.path.abspath("keys.json")), err
    assert least <= int(waited) < HANG
    assert open("keys.json").read() == "{}"
    assert temporaries() == []


FOLDER_SWAPPED_SAVER = """
import sys, zelvo
from zelvo import ebics
H = zelvo.__loader__._internals("zelvo.sepa")
ring = ebics.EbicsKeyRing({}, "a secret passphrase")
zelvo.__loader__._file_fault("folder-resolved", "stop")
try:
    if sys.argv[2] == "key file":
        ring.save(sys.argv[1])
    else:
        H.write_test_pdf(sys.argv[1])
    print("saved")
except OSError as e:
    print(type(e).__name__, e.errno)
"""


@pytest.mark.parametrize("save", ["key file", "pdf"])
def test_a_folder_replaced_by_a_link_during_a_save_is_not_followed(tmp_path, save):
    """Someone who may write the folder above swaps the folder of the file
    for a link, after the save found its way there: the save stops rather
    than put the file (or replace one) wherever the link leads."""
    (tmp_path / "sub").mkdir()
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "out").write_bytes(b"not the saver's to replace")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out, err = run_stopped([sys.executable, "-c", FOLDER_SWAPPED_SAVER, str(tmp_path / "sub" / "out"), save],
                           lambda: (os.rename(tmp_path / "sub", tmp_path / "moved"),
                                    os.symlink(elsewhere, tmp_path / "sub")), env)
    assert out == "NotADirectoryError %d\n" % errno.ENOTDIR, err
    assert os.listdir(elsewhere) == ["out"]
    assert (elsewhere / "out").read_bytes() == b"not the saver's to replace"
    assert os.listdir(tmp_path / "moved") == []


# Mend: a record of the key file that this module did not write (a host that set
# _file_seen itself) failed the save with the binding layer's own words; it is no
# record of the file, as one of another shape is.
@pytest.mark.parametrize("device", ["1", -1, 2 ** 70])
def test_a_file_record_set_by_the_host_is_none(device):
    r = ring("keys.json")
    r["@A"] = {}
    r._file_seen = (r.keyfile, True, device, 0, b"{}")
    r["@B"] = {}
    assert sorted(json.load(open("keys.json"))) == ["@A", "@B"]


SLOW_SAVER = """
    import sys, zelvo, zelvo.ebics as ebics
    r = ebics.EbicsKeyRing("keys.json", sys.argv[1])
    zelvo.__loader__._file_fault("rename", "sleep:1.5")  # the new file complete, the old one locked
    print("saving", flush=True)
    r["@NEW"] = {}
    print("saved", flush=True)
"""


# A process that loads the key file while another saves it waits for that save
# (which holds the file's lock until its new file has taken the name): it then
# reads the new file, never the one the save replaced.
def test_a_load_that_waited_for_a_save_reads_what_the_save_wrote():
    ebics.EbicsKeyRing({"@OLD": {}}, PASS).save("keys.json")
    saver = run_child(SLOW_SAVER, PASS)
    try:
        assert saver.stdout.readline() == "saving\n"
        time.sleep(0.5)
        loaded = sorted(ring("keys.json")._keys)
    finally:
        out, err = saver.communicate(timeout=60)
    assert (saver.returncode, out) == (0, "saved\n"), err
    assert loaded == ["@NEW", "@OLD"]


REPLACER = """
    import fcntl, os, sys, time
    text = open("keys.json", "rb").read()
    held = None
    for i in range(int(sys.argv[1])):
        fd = os.open("keys.json.tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, text)
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.rename("keys.json.tmp", "keys.json")
        if held is not None:
            os.close(held)
        held = fd
        if i == 0:
            print("replacing", flush=True)
        time.sleep(1)
"""


# Another process that puts a new, locked key file in place every second and
# only then lets the old one go: a load or a save waits for the lock no longer
# in all than it would for one file's, then goes on or gives up as it would
# there. The replacing goes on until a watchdog ends it after HANG seconds: a
# waiter that started its wait over for each new file would wait that long.
@pytest.mark.parametrize("operation", ["load", "save"])
def test_a_key_file_replaced_again_and_again_is_waited_for_as_long_as_one_lock(operation):
    ebics.EbicsKeyRing({"@OLD": {}}, PASS).save("keys.json")
    saver = ring("keys.json") if operation == "save" else None
    replacer = run_child(REPLACER, str(5 * HANG))
    watchdog = threading.Timer(HANG, replacer.kill)
    watchdog.start()
    try:
        assert replacer.stdout.readline() == "replacing\n"
        start = time.monotonic()
        try:
            if operation == "load":
                outcome = sorted(ring("keys.json")._keys)
            else:
                saver["@NEW"] = {}
                outcome = "saved"
        except RuntimeError as e:
            outcome = str(e)
        took = time.monotonic() - start
    finally:
        watchdog.cancel()
        replacer.kill()
        replacer.communicate()
    assert outcome in (["@OLD"], "saved", LOCK_HELD % os.path.abspath("keys.json"))
    assert took < HANG, took  # given up, or gone on, while the replacing went on


# ---------------------------------------------------------------------------
# A running key ring whose key file was put back or changed by another process:
# every refusal, followed as the README says, ends with every key in the file.

P2 = "new passphrase"


def new_keys():
    return {t: EbicsKey.new(v, 1536) for t, v in (("A", "A006"), ("X", "X002"), ("E", "E002"))}


def private_ders(r):
    return {k.export("DER") for n in list(r._keys) if n.startswith("#") for k in r[n].values()}


def key_sets_in_file(path):
    """The key sets of the key file: its content without the list of keys
    removed on purpose, which holds hashes alone and is no key set."""
    content = json.load(open(path))
    listed = content.pop("_removed_private_keys", [])
    # Hashes removed on purpose, and those a change of passphrase wrapped anew.
    marks = [m for item in listed for m in (item["rewrapped"] if isinstance(item, dict) else [item])]
    assert all(list(item) == ["rewrapped"] for item in listed if isinstance(item, dict)), listed
    assert all(len(m) == 64 and set(m) <= set("0123456789abcdef") for m in marks), listed
    return content


def ders_in_file(path, passphrase):
    return private_ders(ebics.EbicsKeyRing(json.load(open(path)), passphrase))


def readme_way():
    """The documented recovery block, read from the page it stands on."""
    return compile(readme_pages.tagged_block("key-file-put-back"), "docs/key-files.md", "exec")


class Stub:
    pass


# What a bank's HPB answers as text (two keys, each with its hash) and the
# hashes that bank published, as the recovery block compares them.
HPB_TEXT = ("Key X002 (2048 bit)\nHash (SHA-256):\n0A 1B\n2C 3D\n"
            "Key E002 (2048 bit)\nHash (SHA-256):\n4E 5F\n6A 7B\n")
PUBLISHED = {"BANK_X002": "0a 1b 2c 3d", "BANK_E002": "4E5F 6A7B"}


def follow_the_readme(r, way, published=PUBLISHED):
    """The README's block (`way`, compiled by readme_way() in the test's own
    process: a service run as another user may not read the checkout), run for
    a service whose orders save the key ring. Returns the bank's activations."""
    client = Stub()
    client.user, client.bank = Stub(), Stub()
    client.user.keyring = r
    client.HPB = lambda: (r.__setitem__("@BANK", {}), HPB_TEXT)[1]
    activated = []
    client.bank.activate_keys = lambda: activated.append(True)
    exec(way, dict(published, client=client))
    return activated


# Mend: the documented recovery block activated whatever keys HPB fetched,
# unlike every other example: keys of whoever sits between the service and the
# bank went into use unchecked. It activates them only where their hashes are
# the ones the bank published, and keeps the key ring's keys either way.
@pytest.mark.parametrize("published, activated", [
    (PUBLISHED, [True]),
    (dict(PUBLISHED, BANK_E002="4E5F 6A7C"), []),
    (dict(PUBLISHED, BANK_X002=""), []),
], ids=["published", "another E002 key", "X002 not pasted in"])
def test_the_recovery_block_activates_only_the_published_bank_keys(published, activated):
    r = ring("keys.json")
    r["#USER"] = new_keys()
    held = private_ders(r)
    with open("put-back.json", "w") as f:
        f.write("{}")
    os.replace("put-back.json", "keys.json")
    if activated:
        assert follow_the_readme(r, readme_way(), published) == activated
    else:
        with pytest.raises(SystemExit) as stopped:
            follow_the_readme(r, readme_way(), published)
        assert "NOT activated" in str(stopped.value)
    assert held <= ders_in_file("keys.json", PASS) and "@BANK" in json.load(open("keys.json"))


OTHER_CHANGE = """
    import sys, zelvo, zelvo.ebics as ebics
    r = ebics.EbicsKeyRing(sys.argv[1], sys.argv[2])
    r.set_pbkdf_iterations(1000)
    if sys.argv[3] == "del":
        del r["#SECOND"]
    else:
        key = zelvo.__loader__._internals("zelvo.ebics").EbicsKey
        r["#SECOND"] = {"A": key.new("A006", 1536)}
"""


def keep_the_keys(row, path, put_back, way, root=None):
    """One life of a running key ring (`row`), run where `path` lies;
    `put_back(data)` copies a backup over the key file as that layout allows;
    `way`: the README's recovery block, compiled.
    Returns what the refusal said (None where there was none)."""
    if row in ("passphrase changed", "changed there too"):
        # A backup of the first day; another process changes the passphrase;
        # the service loads the key ring with the new one and changes its
        # keys, which the bank now holds.
        os.symlink(os.path.basename(path), path + ".link")
        first = ring(path + ".link")
        first["#USER"] = new_keys()
        backup = open(path, "rb").read()
        first.change_passphrase(P2)
        r = ring(path, P2)
    elif row == "older layout, the same keys":
        with open(path, "w") as f:
            json.dump(legacy_content(new_keys(), PASS), f)
        backup = open(path, "rb").read()
        r = ring(path)  # converted
    else:
        r = ring(path)
        r["#USER"] = new_keys()
        backup = open(path, "rb").read()
    if row.startswith("other"):
        r["#SECOND"] = new_keys()
        child = run_child(OTHER_CHANGE, path, PASS, row.split()[1])
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
    elif row != "older layout, the same keys":
        r["#USER_BACKUP_1"] = r["#USER"]
        r["#USER"] = new_keys()  # the bank's now
    if row.startswith("other") or row == "older layout, the same keys":
        if row == "older layout, the same keys":
            put_back(backup)
        theirs = json.load(open(path)).get("#SECOND")
        held = private_ders(r) - ({k.export("DER") for k in r["#SECOND"].values()} if row.startswith("other") else set())
        if row.endswith("(load)"):
            assert ebics.EbicsKeyRing(path, PASS) is r  # live: takes the change in
        r["@B"] = {}
        assert r._keys == key_sets_in_file(path) and json.load(open(path)).get("#SECOND") == theirs
        assert held <= ders_in_file(path, PASS) and "@B" in json.load(open(path))
        return None
    (root or (lambda f: f()))(lambda: put_back(backup))
    held = private_ders(r)
    with pytest.raises((RuntimeError, OSError)) as refused:
        if row == "changed there too":
            r["#USER"] = new_keys()
        else:
            r["@B"] = {}
    said = "%s: %s" % (type(refused.value).__name__, refused.value)
    assert "keep_keys=True" in said and "loaded again" not in said, said
    with pytest.raises(type(refused.value)) as again:
        ebics.EbicsKeyRing(path, P2 if row in ("passphrase changed", "changed there too") else PASS)
    # The live key ring, loaded again, refuses alike (its keys as they were
    # before the refused change).
    assert "keep_keys=True" in str(again.value) and "loaded again" not in str(again.value)
    assert private_ders(r) == held  # nothing lost meanwhile
    follow_the_readme(r, way)
    assert held <= ders_in_file(path, P2 if row in ("passphrase changed", "changed there too") else PASS)
    assert "@BANK" in json.load(open(path)) and r._keys == key_sets_in_file(path)
    return said


def as_service(job, uid=12345, gid=12345):
    """Runs job(root) in a forked child as user `uid`, where root(f) runs f as
    root (the operator): what it raised as text, or "done"."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        try:
            os.close(r)
            os.setgroups([])
            os.setresgid(gid, gid, 0)
            os.setresuid(uid, uid, 0)

            def root(f):
                os.seteuid(0)
                try:
                    f()
                finally:
                    os.seteuid(uid)
            try:
                job(root)
                out = "done"
            except BaseException:  # noqa: BLE001 - reported to the parent
                import traceback
                out = traceback.format_exc()
            os.write(w, out.encode())
        finally:
            os._exit(0)
    os.close(w)
    return reap(pid, r, "the job as user %d" % uid)[0].decode()


def copy_over(path):
    def put_back(data):
        with open(path, "wb") as f:  # cp: into the file, in place
            f.write(data)
    return put_back


def renamed_over(path):
    def put_back(data):
        with open(path + ".edit", "wb") as f:
            f.write(data)
        os.replace(path + ".edit", path)
    return put_back


# Mends: a backup from before another process's change_passphrase, put back
# after the service changed its keys, was refused with "must be loaded again"
# (the passphrase, or a set "changed there too"), and loading again lost the
# keys the bank held; where the key file could not be renamed (a single-file
# bind mount, a folder the saver may not write) the advice to move it aside
# could not be followed; a copy root put back as its own failed the save with a
# bare PermissionError; another process's `del` or assignment of a private set
# was refused as a copy put back; a backup of the older layout holding exactly
# the key ring's keys was refused as lacking them.
@pytest.mark.parametrize("row, layout", [
    ("passphrase changed", "folder"),
    ("changed there too", "folder"),
    ("put back", "bind mount"),
    ("put back", "folder it may not write"),
    ("root's copy as its own", "its own folder"),
    ("other del (save)", "folder"),
    ("other del (load)", "folder"),
    ("other assignment (save)", "folder"),
    ("other assignment (load)", "folder"),
    ("older layout, the same keys", "folder"),
])
def test_a_running_key_ring_ends_with_every_key_in_its_file(row, layout, request, tmp_path):
    way = readme_way()  # read here: the service's user may not read the checkout
    if layout == "folder":
        path = os.path.abspath("keys.json")
        said = keep_the_keys(row, path, copy_over(path) if "passphrase" in row else renamed_over(path), way)
        assert (said is None) == (row.startswith("other") or row.startswith("older"))
        return
    if os.geteuid() != 0:
        pytest.skip("needs root")
    if layout == "bind mount":
        path = request.getfixturevalue("bind_mounted")
        said = keep_the_keys(row, path, copy_over(path), way)
        assert said.startswith("RuntimeError: the key file %s no longer holds private keys" % path)
        assert any(n.startswith("keys.json.put-back-") for n in os.listdir(tmp_path))
        return
    top = tempfile.mkdtemp()  # where the service's user may reach it
    request.addfinalizer(lambda: shutil.rmtree(top))
    os.chmod(top, 0o755)
    folder = os.path.join(top, "service")
    os.mkdir(folder)
    path = os.path.join(folder, "keys.json")
    if layout == "folder it may not write":
        os.chmod(folder, 0o755)  # root's
        with open(path, "w") as f:
            f.write("{}")
        os.chown(path, 12345, 12345)
        os.chmod(path, 0o600)
        out = as_service(lambda root: keep_the_keys(row, path, copy_over(path), way))
        assert out == "done", out
        assert os.listdir(folder) == ["keys.json"] and os.stat(path).st_uid == 12345
        return
    os.chown(folder, 12345, 12345)

    def root_copy(data):  # cp backup keys.json.new && mv keys.json.new keys.json, by root
        fd = os.open(path + ".new", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, data)
        os.close(fd)
        os.replace(path + ".new", path)

    def life(root):
        said = keep_the_keys(row, path, root_copy, way, root)
        assert said.startswith("PermissionError: [Errno 13] Permission denied: this process may not read the key "
                               "file"), said
    out = as_service(life)
    assert out == "done", out
    st = os.stat(path)
    assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (12345, 0o600)


# The list of keys removed on purpose is the key file's bookkeeping, no key set:
# however the key ring comes to see it (another process's removal taken in by a
# save or a live load, a fresh load of the file, its own `del`), its mapping,
# `in` and item access show key sets only, and its later saves keep the list
# in the file and add their own removals to it.
@pytest.mark.parametrize("how", ["save", "live load", "fresh load", "own del"])
def test_the_list_of_removed_keys_stays_in_the_file_and_out_of_the_key_sets(how):
    r = ring("keys.json")
    r["#USER"] = new_keys()
    r["#SECOND"] = new_keys()
    if how == "own del":
        del r["#SECOND"]
    else:
        child = run_child(OTHER_CHANGE, "keys.json", PASS, "del")
        assert child.communicate(timeout=120)[0] == "" and child.returncode == 0
        if how == "save":
            r["@B"] = {}
        elif how == "live load":
            assert ebics.EbicsKeyRing("keys.json") is r
        else:
            del r
            gc.collect()
            r = ring("keys.json")
    listed = json.load(open("keys.json"))["_removed_private_keys"]
    assert len(listed) == 3
    assert sorted(r._keys) == ["#USER"] + (["@B"] if how == "save" else [])
    assert "_removed_private_keys" not in r
    with pytest.raises(KeyError):
        r["_removed_private_keys"]
    # A later save keeps the list; a removal of its own is added to it.
    r["#USER_BACKUP_1"] = r["#USER"]
    r["#USER"] = new_keys()
    on_disk = json.load(open("keys.json"))
    now = on_disk.pop("_removed_private_keys")
    assert now == listed  # the keys "#USER" held before are kept as "#USER_BACKUP_1": no removal
    assert on_disk == r._keys and "_removed_private_keys" not in r._keys
    del r["#USER_BACKUP_1"]
    on_disk = json.load(open("keys.json"))
    now = on_disk.pop("_removed_private_keys")
    assert now[:3] == listed and len(now) == 6 and on_disk == r._keys  # now they are removed
    # change_passphrase, which wraps every set anew, keeps the list as well,
    # and removes nothing: it only notes which blobs it wrapped anew.
    blobs = [record["key"] for record in on_disk["#USER"].values()]
    r.change_passphrase(P2)
    on_disk = json.load(open("keys.json"))
    listed = on_disk.pop("_removed_private_keys")
    assert listed[1:] == now and on_disk == r._keys
    # Besides the blobs, the keys themselves by their public part (the hash the
    # bank's letters print), which stays the same under every wrap.
    public = [hashlib.sha256(("%x %x" % (int(k.exp["hex"], 16), int(k.mod["hex"], 16))).encode()).hexdigest()
              for k in r["#USER"].values()]
    assert listed[0] == {"rewrapped": [hashlib.sha256(b.encode()).hexdigest() for b in blobs] + public}


def removals_listed(path):
    """The hashes of keys listed in the key file as removed on purpose."""
    return [m for m in json.load(open(path)).get("_removed_private_keys", []) if isinstance(m, str)]


def blob_hashes(path, name):
    return [hashlib.sha256(record["key"].encode()).hexdigest() for record in json.load(open(path))[name].values()]


def backup_by_hand(r):
    r["#USER_BACKUP_%d" % len(r._keys)] = r["#USER"]
    r["#USER"] = new_keys()


def pending_installed(r):
    r["#USER_PENDING"] = new_keys()
    r["#USER_BACKUP_%d" % len(r._keys)] = r["#USER"]
    r["#USER"] = r["#USER_PENDING"]
    del r["#USER_PENDING"]


def passphrase_changed(r):
    r.change_passphrase(P2 if r._pbkdf == ebics.EbicsKeyRing({}, PASS)._pbkdf else PASS)


# The list of keys removed on purpose names those alone. Mend: a key change
# that kept the old keys under a backup name listed them, and change_passphrase
# listed every key it wrapped anew: routine changes filled the list to its cap
# (the file grew tenfold), and a real removal made before fell off it (another
# running key ring then took its keys for lost).
@pytest.mark.parametrize("change, times, sets", [
    (backup_by_hand, 3, 0),
    (pending_installed, 3, 0),
    (passphrase_changed, 2, 0),
    (passphrase_changed, 12, 30),  # 90 keys wrapped anew each time: more than the list holds
], ids=["backup by hand", "pending installed", "change_passphrase", "change_passphrase, many keys"])
def test_only_keys_removed_on_purpose_are_listed(change, times, sets):
    r = ring("keys.json")
    r["#USER"] = new_keys()
    for n in range(sets):
        r["#SET%d" % n] = r["#USER"]
    r["#SECOND"] = new_keys()
    removed = blob_hashes("keys.json", "#SECOND")
    del r["#SECOND"]  # a removal on purpose
    assert removals_listed("keys.json") == removed
    for _ in range(times):
        change(r)
    assert removals_listed("keys.json") == removed
    assert r._keys == key_sets_in_file("keys.json")


STORE_GIVEN_KEYS = """
import sys, zelvo
from zelvo import ebics
key = zelvo.__loader__._internals("zelvo.ebics").EbicsKey
r = ebics.EbicsKeyRing(sys.argv[1], "ring passphrase")
r.set_pbkdf_iterations(1000)
r["#USER"] = {t: key(v, bytes.fromhex(der)) for t, v, der in (a.split(":") for a in sys.argv[2:])}
"""


# The same for keys that another process wrapped and this one never opened:
# the key ring keeps them under a backup name (made from the same keys, held
# by the caller), then stores new ones; it lists none of them as removed.
def test_keys_another_process_wrapped_and_kept_under_a_backup_name_are_not_listed():
    keys = new_keys()
    child = run_child(STORE_GIVEN_KEYS, "keys.json",
                      *("%s:%s:%s" % (t, k.version, k.export("DER").hex()) for t, k in keys.items()))
    err = child.communicate(timeout=120)[1]
    assert child.returncode == 0, err
    r = ring("keys.json")
    r["#USER_BACKUP_1"] = keys
    r["#USER"] = new_keys()
    assert removals_listed("keys.json") == []
    del r["#USER_BACKUP_1"]  # now they are gone: listed
    assert len(removals_listed("keys.json")) == 3


PUT_BACK_KEPT = """
import os, sys, zelvo
from zelvo import ebics
r = ebics.EbicsKeyRing(sys.argv[1], "ring passphrase")
r.set_pbkdf_iterations(1000)
r["#USER"] = {"A": zelvo.__loader__._internals("zelvo.ebics").EbicsKey.new("A006", 1536)}
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write("{}")
os.replace(sys.argv[1] + ".tmp", sys.argv[1])  # put back: lacks the key
zelvo.__loader__._file_fault("temp-synced", "stop")
r.save(keep_keys=True)
print("kept")
"""


# Mend: the copy of a file put back was named by the time and a counter, which
# its temporary file showed while it was written: another user of a shared
# folder who saw it planted the next 1,001 names, and every save that kept the
# key ring's keys failed. Here the saver stops after each copy it flushes; at
# its first stop the other user plants every name it can foresee.
def test_names_planted_beside_the_key_file_do_not_stop_a_save_that_keeps_the_keys():
    path = os.path.abspath("keys.json")
    child = run_child(PUT_BACK_KEPT, path)
    planted = set()
    while True:
        pid, status = os.waitpid(child.pid, os.WUNTRACED)
        if not os.WIFSTOPPED(status):
            break
        if not planted:
            for name in os.listdir("."):
                if ".put-back-" not in name or ".new-" not in name:
                    continue  # what the other user sees of a copy being written
                seen = name.split(".new-")[0]  # the copy's name, as its temporary one shows it
                number = seen.rsplit("-", 1)[1]
                foreseen = [seen] + (["keys.json.put-back-%d" % (int(number) + n) for n in range(1, 1001)]
                                     if number.isdigit() else [])
                for other in foreseen:
                    with open(other, "x") as f:
                        f.write("planted")
                    planted.add(other)
        os.kill(child.pid, signal.SIGCONT)
    out, err = child.stdout.read(), child.stderr.read()
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, err
    assert out == "kept\n"
    copies = [n for n in os.listdir(".") if n.startswith("keys.json.put-back-") and n not in planted]
    assert len(copies) == 1 and open(copies[0]).read() == "{}"
    name = copies[0][len("keys.json.put-back-"):]
    assert len(name) == 16 and set(name) <= set("0123456789abcdef")
    assert stat.S_IMODE(os.stat(copies[0]).st_mode) == 0o600
    assert "#USER" in json.load(open(path))


# The list of keys removed on purpose covers those keys alone: a copy put back
# after another process's `del` still fails the save of a key ring whose keys it
# lacks, naming only the sets whose keys nobody removed; the list never holds a
# key, only its hash.
def test_a_removal_listed_in_the_file_excuses_no_other_missing_key():
    r = ring("keys.json")
    r["#USER"] = new_keys()
    r["#SECOND"] = new_keys()
    backup = open("keys.json").read()  # holds #USER as it was, and #SECOND
    child = run_child(OTHER_CHANGE, "keys.json", PASS, "del")
    assert child.communicate(timeout=120)[0] == "" and child.returncode == 0
    listed = json.load(open("keys.json"))
    assert "#SECOND" not in listed and len(listed["_removed_private_keys"]) == 3
    assert not {r._keys["#SECOND"][t]["key"] for t in "AXE"} & set(listed["_removed_private_keys"])
    r["#USER_BACKUP_1"] = r["#USER"]  # the other's removal taken in
    r["#USER"] = new_keys()
    assert "#SECOND" not in r
    content = json.loads(backup)
    del content["#SECOND"]
    content["_removed_private_keys"] = listed["_removed_private_keys"]
    with open("new.json", "w") as f:
        json.dump(content, f)
    os.replace("new.json", "keys.json")
    put_back = open("keys.json").read()
    with pytest.raises(RuntimeError) as info:
        r["@B"] = {}
    assert str(info.value).startswith("the key file %s no longer holds private keys that this process holds "
                                      "(key set #USER): " % os.path.abspath("keys.json"))
    assert open("keys.json").read() == put_back
