"""EbicsClientCompat: a ready client from the earlier flat parameter set."""

import inspect
import json
import os

import pytest
from cryptography.hazmat.primitives import serialization

import zelvo
from zelvo import ebics

I = zelvo.__loader__._internals("zelvo.ebics")
PASS = "passphrase1"
URL = "https://ebics.example/ebicsweb"


@pytest.fixture
def compat(tmp_path, monkeypatch):
    """The factory with fast key derivation for new key rings."""
    monkeypatch.setattr(ebics.EbicsKeyRing, "pbkdf_iterations", 1000)
    def make(keys=None, *args, **kwargs):
        if keys is None:
            keys = str(tmp_path / "keys.json")
        return ebics.EbicsClientCompat(keys, PASS, URL, "ZELVOBANK", "PARTNER", "USER1", *args, **kwargs)
    return make


def test_face():
    f = ebics.EbicsClientCompat
    assert ebics.__all__.index("EbicsClientCompat") == ebics.__all__.index("EbicsClient") + 1
    assert str(inspect.signature(f)) == ("(keys, passphrase, url, hostid, partnerid, userid, systemid=None, "
                                         "keyversion='A006', version='H004')")
    assert "not be used for new development" in f.__doc__


@pytest.mark.parametrize("keyfile", [True, False])
@pytest.mark.parametrize("keyversion", ["A005", "A006"])
def test_new_keys_for_a_new_key_file_or_an_empty_dictionary(compat, tmp_path, keyfile, keyversion):
    keys = None if keyfile else {}
    c = compat(keys, keyversion=keyversion)
    assert type(c) is ebics.EbicsClient and c.version == "H004"
    user, bank = c.user, c.bank
    assert sorted(user._keys) == ["A", "E", "X"]
    assert [user._keys[t].version for t in "AEX"] == [keyversion, "E002", "X002"]
    assert all(int(k.mod["hex"], 16).bit_length() == 2048 for k in user._keys.values())
    assert user.keyring is bank.keyring
    if keyfile:
        path = str(tmp_path / "keys.json")
        assert os.path.exists(path) and c.keyfile == path
        assert list(json.loads(open(path).read())) == ["#USER"]
    else:
        assert c.keyfile is None and list(keys) == ["#USER"]
    # The earlier interface's values, taken from the bank and the user.
    assert (c.hostid, c.url, c.partnerid, c.userid, c.systemid) == ("ZELVOBANK", URL, "PARTNER", "USER1", None)


def test_existing_keys_are_used_whatever_their_version(compat, tmp_path):
    first = compat(keyversion="A005")
    signature = first.user._keys["A"]
    del first
    before = (tmp_path / "keys.json").read_bytes()
    c = compat(systemid="SYSTEM1")
    assert c.user._keys["A"].version == "A005"
    assert c.user._keys["A"].mod == signature.mod and c.systemid == "SYSTEM1"
    assert (tmp_path / "keys.json").read_bytes() == before


def test_two_clients_share_one_key_ring(compat):
    a, b = compat(), compat()
    assert a is not b and a.user.keyring is b.user.keyring
    with pytest.raises(RuntimeError, match="^passphrase mismatch with another instance$"):
        ebics.EbicsClientCompat(a.keyfile, "other passphrase", URL, "ZELVOBANK", "PARTNER", "USER1")


def test_methods_are_bound_to_the_key_ring_bank_and_user(compat, tmp_path):
    c = compat()
    ring, bank, user = c.user.keyring, c.bank, c.user
    assert c.save_keys == ring.save and c.change_passphrase == ring.change_passphrase
    assert c.activate_bank_keys == bank.activate_keys and c.create_ini_letter == user.create_ini_letter
    # They act as the originals do.
    c.save_keys(str(tmp_path / "copy.json"))
    assert ring.keyfile == str(tmp_path / "copy.json")
    assert c.keyfile == str(tmp_path / "keys.json")  # a copy taken when the client was made
    with pytest.raises(RuntimeError, match="^no keys to activate$"):
        c.activate_bank_keys()
    ring["~ZELVOBANK"] = {"X": _public(user._keys["X"]), "E": _public(user._keys["E"])}
    c.activate_bank_keys()
    assert sorted(bank._keys) == ["E", "X"] and "@ZELVOBANK" in ring
    # A client made directly has none of them.
    assert not hasattr(ebics.EbicsClient(bank, user), "save_keys")


def _public(key):
    """The public half of a library key."""
    private = serialization.load_der_private_key(key.export("DER"), None)
    der = private.public_key().public_bytes(serialization.Encoding.DER,
                                            serialization.PublicFormat.SubjectPublicKeyInfo)
    return I.EbicsKey(key.version, der)


@pytest.mark.parametrize("kwargs", [
    {"version": "H003"},
    {"keyversion": "X002"},
    {"keyversion": "A004"},
    {"systemid": 1},
    {"url": 5},
])
def test_refused_arguments_create_nothing(tmp_path, kwargs):
    args = dict(keys=str(tmp_path / "keys.json"), passphrase=PASS, url=URL, hostid="ZELVOBANK",
                partnerid="PARTNER", userid="USER1")
    args.update(kwargs)
    with pytest.raises(TypeError):
        ebics.EbicsClientCompat(**args)
    assert os.listdir(tmp_path) == []


def test_bytes_are_read_as_text_and_constructor_errors_pass(compat, tmp_path):
    c = ebics.EbicsClientCompat({}, PASS, URL, b"ZELVOBANK", "PARTNER", b"USER1")
    assert (c.hostid, c.userid) == ("ZELVOBANK", "USER1")
    with pytest.raises(ValueError, match="^url must start with 'https://'$"):
        ebics.EbicsClientCompat({}, PASS, "http://ebics.example", "ZELVOBANK", "PARTNER", "USER1")
