"""The key changes of EbicsClient (PUB, HCA, HCS) and the access lock (SPR):
the new keys, their certificates and order data, what the key ring and the
user hold after each outcome of the upload, and the backups."""

import datetime
import hashlib
import json
import logging
import os
import sys
import urllib.error

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))

from cryptography.hazmat.primitives import serialization  # noqa: E402
from lxml import etree  # noqa: E402

import ebics_bank as tb  # noqa: E402
from ports import refused_port  # noqa: E402
import zelvo  # noqa: E402
from zelvo import ebics  # noqa: E402

CLOCK = zelvo.__loader__._internals("zelvo.sepa")
I = zelvo.__loader__._internals("zelvo.ebics")
PASS = "passphrase1"
PENDING = "#USER_PENDING"


class Recording(ebics.EbicsClient):
    """A client whose upload records the order and answers as told: an order
    id, or the exception in `failure`. With `unknown` set the failure leaves
    the outcome unknown, and the upload records its hash as the client's
    upload does then."""
    unknown = False

    def upload(self, order_type, data, params=None):
        self.uploads.append((order_type, data))
        if self.failure is not None:
            if self.unknown:
                self._recent_uploads.append(upload_hash(self, data))
            raise self.failure
        return "B%03d" % len(self.uploads)


def upload_hash(client, data):
    """The hash of the duplicate guard: SHA-1 over the data, host id and partner id."""
    return hashlib.sha1(data + client.bank.hostid.encode() + client.user.partnerid.encode()).hexdigest()


# How to install pending keys by hand, keeping the current ones.
RECIPE = ('copy keyring["#USER"] to a "#USER_BACKUP_<date>_<time>" name not yet present, set keyring["#USER"] = '
          'keyring["#USER_PENDING"], delete keyring["#USER_PENDING"], and make the user and the client anew')


def install_pending(ring, stamp="2026-12-12_18:30:05"):
    """The recipe, step by step."""
    backup = "#USER_BACKUP_" + stamp
    assert backup not in ring
    ring[backup] = ring["#USER"]
    ring["#USER"] = ring["#USER_PENDING"]
    del ring["#USER_PENDING"]
    return backup


def numbers(key):
    """(e, n) of a library key."""
    return int(key.exp["hex"], 16), int(key.mod["hex"], 16)


def file_key_sets(folder):
    """The names of the key sets in the key file of `folder`; its one other
    member, the list of private keys removed on purpose, holds hashes alone."""
    content = json.loads((folder / "keys.json").read_text())
    other = [n for n in content if n[:1] not in ("#", "@", "~")]
    assert other in ([], ["_removed_private_keys"]), other
    assert all(len(m) == 64 for m in content.get("_removed_private_keys", [])), content
    return sorted(n for n in content if n[:1] in ("#", "@", "~"))


def backups(ring):
    return sorted(name for name in ring._keys if name.startswith("#USER_BACKUP_"))


@pytest.fixture
def make_client(tmp_path):
    def make(ring=None, signature="A006", certificates=False, keyfile=True):
        if ring is None:
            ring = ebics.EbicsKeyRing(str(tmp_path / "keys.json") if keyfile else {}, PASS)
            ring.set_pbkdf_iterations(1000)
        user = ebics.EbicsUser(ring, "PARTNER", "USER1", "SYSTEM1")
        user.create_keys(signature, 1536)
        if certificates:
            user.create_certificates(commonName="Zelvo Test", countryName="DE", organizationName="Zelvo")
        bank = ebics.EbicsBank(ring, "ZELVOBANK", "https://ebics.example")
        client = Recording(bank, user, "H004")
        client.uploads, client.failure = [], None
        client._recent_uploads = []  # read through the instance
        return client
    return make


@pytest.fixture
def frozen_clock():
    CLOCK.set_clock(datetime.datetime(2026, 12, 12, 18, 30, 5))
    yield "2026-12-12_18:30:05"
    CLOCK.set_clock(None)


# --- argument checks

@pytest.mark.parametrize("call", [
    lambda c: c.PUB(keyversion="A004"),
    lambda c: c.PUB(2048, "X002"),
    lambda c: c.HCS(keyversion="a006"),
    lambda c: c.PUB("2048"),
    lambda c: c.HCA(1536.5),
    lambda c: c.HCA(2048, "A006"),
    lambda c: c.SPR(1),
])
def test_argument_checks_refuse_before_anything_happens(make_client, call):
    c = make_client()
    stored = dict(c.user.keyring._keys)
    with pytest.raises(TypeError):
        call(c)
    assert c.uploads == [] and c.user.keyring._keys == stored


@pytest.mark.parametrize("method", ["PUB", "HCA", "HCS"])
@pytest.mark.parametrize("bits", [1024, 4097])
def test_bit_length_out_of_range_sends_and_stores_nothing(make_client, tmp_path, method, bits):
    c = make_client()
    before = (tmp_path / "keys.json").read_bytes()
    with pytest.raises(ValueError, match="^bitlength must be between 1536 and 4096$"):
        getattr(c, method)(bits)
    assert c.uploads == [] and (tmp_path / "keys.json").read_bytes() == before


# --- the new keys and what the bank receives

@pytest.mark.parametrize("method, kwargs, made, versions", [
    ("PUB", {}, "A", {"A": "A006"}),
    ("PUB", {"keyversion": "A005"}, "A", {"A": "A005"}),
    ("HCA", {}, "EX", {"E": "E002", "X": "X002"}),
    ("HCS", {}, "AEX", {"A": "A006", "E": "E002", "X": "X002"}),
    ("HCS", {"keyversion": "A005", "bitlength": 1536}, "AEX", {"A": "A005", "E": "E002", "X": "X002"}),
])
def test_key_change_installs_new_keys_and_keeps_a_backup(make_client, tmp_path, frozen_clock, caplog,
                                                         method, kwargs, made, versions):
    c = make_client()
    user, ring = c.user, c.user.keyring
    old = dict(user._keys)
    caplog.set_level(logging.DEBUG, logger="zelvo.ebics")

    assert getattr(c, method)(**kwargs) == "B001"

    # The new keys: fresh for the changed types, of the versions asked for
    # (or the current ones), the very same objects for the others.
    new = user._keys
    assert sorted(new) == ["A", "E", "X"]
    for t in "AEX":
        if t in made:
            assert numbers(new[t]) != numbers(old[t]) and new[t].version == versions[t]
            assert new[t].has_private()
            assert int(new[t].mod["hex"], 16).bit_length() == kwargs.get("bitlength", 2048)
        else:
            assert new[t] is old[t]
    # The bank got the new public keys, in order data of the schema's form.
    (order_type, data), = c.uploads
    assert order_type == method and data.startswith(b"<?xml")
    root = etree.fromstring(data)
    assert tb.schema_errors(root) == []
    assert tb.local(root) == {"PUB": "SignaturePubKeyOrderData", "HCA": "HCARequestOrderData",
                              "HCS": "HCSRequestOrderData"}[method]
    assert (tb.text(root, "PartnerID"), tb.text(root, "UserID")) == ("PARTNER", "USER1")
    names = {"A": "SignaturePubKeyInfo", "X": "AuthenticationPubKeyInfo", "E": "EncryptionPubKeyInfo"}
    sent = {t: tb.public_key_of(tb.find(root, names[t])).public_numbers() for t in made}
    assert {t: (n.e, n.n) for t, n in sent.items()} == {t: numbers(new[t]) for t in made}
    assert [tb.local(e) for e in root if tb.local(e) in names.values()] == [names[t] for t in
                                                                             {"PUB": "A", "HCA": "XE",
                                                                              "HCS": "XEA"}[method]]
    # The key ring: the new set as "#USER", the old one backed up, nothing
    # pending; the key file says the same.
    assert backups(ring) == ["#USER_BACKUP_" + frozen_clock] and PENDING not in ring
    assert file_key_sets(tmp_path) == sorted(ring._keys) == ["#USER", "#USER_BACKUP_" + frozen_clock]
    assert {t: numbers(k) for t, k in ring["#USER"].items()} == {t: numbers(k) for t, k in new.items()}
    backup = ring["#USER_BACKUP_" + frozen_clock]
    assert {t: numbers(k) for t, k in backup.items()} == {t: numbers(k) for t, k in old.items()}
    # No log records of their own.
    assert caplog.records == []


def test_pub_keeps_the_current_signature_version(make_client):
    c = make_client(signature="A005")
    c.PUB()
    assert c.user._keys["A"].version == "A005"


def test_a_key_change_reads_the_keys_it_needs_in_order(make_client):
    c = make_client()
    # HCA reads the current signature key before it makes keys; PUB makes
    # the new signature key before it reads the others.
    del c.user._keys["A"]
    with pytest.raises(KeyError, match="'A'"):
        c.HCA(1024)
    with pytest.raises(ValueError, match="^bitlength must be between"):
        c.PUB(1024, "A006")
    c = make_client(keyfile=False)
    del c.user._keys["E"]
    with pytest.raises(KeyError, match="'E'"):
        c.PUB(1536)
    assert c.uploads == [] and PENDING not in c.user.keyring


@pytest.mark.parametrize("method, renewed", [("PUB", "A"), ("HCA", "EX"), ("HCS", "AEX")])
def test_certificates_are_renewed_with_the_same_subject(make_client, method, renewed):
    c = make_client(certificates=True)
    old = dict(c.user._keys)
    getattr(c, method)(1536)
    for t in renewed:
        new = c.user._keys[t]
        assert len(new.cert_chain) == 1 and new.cert_chain[0] is not old[t].cert_chain[0]
        assert new.cert_chain[0].get_distinguished_names() == old[t].cert_chain[0].get_distinguished_names()
        # Issued for the new key.
        assert new.cert_chain[0].public_key.n == numbers(new)[1]
    # The order data carries the new certificates.
    root = etree.fromstring(c.uploads[0][1])
    assert len(root.findall(".//{%s}X509Certificate" % tb.NS["ds"])) == len(renewed)


def test_keys_without_certificates_get_none(make_client):
    c = make_client()
    c.HCS(1536)
    assert all(k.cert_chain == () for k in c.user._keys.values())


# --- failures of the upload (what the bank may or may not have done)

def _http_500():
    return urllib.error.HTTPError("https://ebics.example", 500, "Internal Server Error", {}, None)


DROPPED, KEPT = "dropped", "kept"


@pytest.mark.parametrize("failure, unknown, outcome", [
    # The bank refused the order: a technical code before the final request
    # or a business code (the upload records nothing).
    (lambda: ebics.EbicsTechnicalError(91002), False, DROPPED),
    (lambda: ebics.EbicsFunctionalError(90003), False, DROPPED),
    # Nothing was sent (a local check failed first).
    (lambda: ValueError("document already uploaded"), False, DROPPED),
    (lambda: RuntimeError("Bank public keys missing (call HPB first)"), False, DROPPED),
    # Nothing reached the bank: refused connection, connect time-out.
    (lambda: urllib.error.URLError(ConnectionRefusedError(111, "Connection refused")), False, DROPPED),
    (lambda: urllib.error.URLError(TimeoutError("timed out")), False, DROPPED),
    # Sent, no usable answer (the upload says the outcome is unknown): the
    # bank may have applied the keys.
    (lambda: TimeoutError("timed out"), True, KEPT),
    (_http_500, True, KEPT),
    (lambda: urllib.error.URLError(ConnectionResetError(104, "reset")), True, KEPT),
    (lambda: ebics.EbicsVerificationError("invalid response signature"), True, KEPT),
    (lambda: KeyboardInterrupt(), True, KEPT),
    # A technical code in the answer to the final request proves no refusal
    # (the upload records its hash).
    (lambda: ebics.EbicsTechnicalError(91101), True, KEPT),
])
@pytest.mark.parametrize("method", ["PUB", "HCS"])
def test_failed_upload_leaves_the_current_keys_in_place(make_client, tmp_path, caplog, failure, unknown, outcome,
                                                         method):
    c = make_client()
    user, ring = c.user, c.user.keyring
    old = dict(user._keys)
    old_file = {t: numbers(k) for t, k in ring["#USER"].items()}
    c.failure, c.unknown = failure(), unknown
    caplog.set_level(logging.WARNING, logger="zelvo.ebics")

    with pytest.raises(BaseException) as info:
        getattr(c, method)(1536)
    assert info.value is c.failure
    # The user and "#USER" hold the old keys, no backup was made.
    assert user._keys == old and all(user._keys[t] is old[t] for t in old)
    assert {t: numbers(k) for t, k in ring["#USER"].items()} == old_file and backups(ring) == []
    stored = file_key_sets(tmp_path)
    assert sorted(ring._keys) == stored
    records = [(r.levelname, r.getMessage()) for r in caplog.records]
    if outcome == DROPPED:
        assert stored == ["#USER"] and records == []
        return
    # The new keys are kept for the user to install once the bank confirms.
    assert stored == ["#USER", PENDING]
    pending = ring[PENDING]
    sent = tb.public_key_of(tb.find(etree.fromstring(c.uploads[0][1]), "SignaturePubKeyInfo"))
    assert numbers(pending["A"]) == (sent.public_numbers().e, sent.public_numbers().n)
    assert all(k.has_private() for k in pending.values())
    assert records == [("WARNING", unknown_outcome(method))]


class _StuckRing(ebics.EbicsKeyRing):
    def __delitem__(self, name):
        raise OSError("the key file is locked")


class _RaisingFilter(logging.Filter):
    def filter(self, record):
        raise RuntimeError("logging failed")


@pytest.mark.parametrize("unknown", [True, False], ids=["outcome unknown", "refused"])
def test_a_raising_log_handler_leaves_the_upload_error_and_the_keys(make_client, tmp_path, unknown):
    # When the keys are to go, the key ring cannot remove them, and the
    # WARNING that says so is the one that raises.
    ring = _StuckRing(str(tmp_path / "keys.json"), PASS)
    ring.set_pbkdf_iterations(1000)
    c = make_client(ring)
    c.failure, c.unknown = _http_500(), unknown
    logger = logging.getLogger("zelvo.ebics")
    raising = _RaisingFilter()
    logger.addFilter(raising)
    try:
        with pytest.raises(BaseException) as info:
            c.HCA(1536)
    finally:
        logger.removeFilter(raising)
    # The upload's own error; the new keys stay (kept, or not removable).
    assert info.value is c.failure
    assert PENDING in ring


def unknown_outcome(method):
    """The WARNING of a key change whose outcome is unknown. HCA and HCS
    replace the authentication key, which HAC and PTK need."""
    hint = ("; if they fail with EBICS_AUTHENTICATION_FAILED with the current keys, the change went through"
            if method in ("HCA", "HCS") else "")
    return ("the outcome of the %s order is unknown: its new keys are kept in the key ring as \"#USER_PENDING\". "
            "Once the bank confirms the key change (customer protocol HAC or PTK%s), install them: " % (method, hint)
            + RECIPE + "; if the bank did not apply it, remove them with del keyring[\"#USER_PENDING\"]")


def test_pending_keys_install_by_the_recipe_and_keep_the_current_keys(make_client, tmp_path):
    c = make_client()
    c.failure, c.unknown = TimeoutError("timed out"), True
    with pytest.raises(TimeoutError):
        c.HCA(1536)
    ring = c.user.keyring
    current = {t: numbers(k) for t, k in ring["#USER"].items()}
    pending = {t: numbers(k) for t, k in ring[PENDING].items()}
    # What the WARNING and the README tell the user to do once the bank confirms.
    backup = install_pending(ring)
    again = ebics.EbicsKeyRing(str(tmp_path / "keys.json"), PASS)
    user = ebics.EbicsUser(again, "PARTNER", "USER1", "SYSTEM1")
    assert {t: numbers(k) for t, k in user._keys.items()} == pending and PENDING not in again
    # The keys that were current stay in the key file.
    assert {t: numbers(k) for t, k in again[backup].items()} == current
    # And the next key change goes ahead.
    fresh = Recording(c.bank, user)
    fresh.uploads, fresh.failure, fresh._recent_uploads = [], None, []
    assert fresh.PUB(1536) == "B001"


def test_pending_keys_block_the_next_key_change(make_client):
    c = make_client()
    c.failure, c.unknown = TimeoutError("timed out"), True
    with pytest.raises(TimeoutError):
        c.PUB(1536)
    c.failure = None
    kept = {t: numbers(k) for t, k in c.user.keyring[PENDING].items()}
    for method in ("PUB", "HCA", "HCS"):
        with pytest.raises(RuntimeError) as info:
            getattr(c, method)(1536)
        assert info.value.args == (
            'the key ring holds new keys of an earlier key change as "#USER_PENDING": install them once the bank '
            'confirms that change (' + RECIPE + '), or remove them (del keyring["#USER_PENDING"])',)
    assert len(c.uploads) == 1
    assert {t: numbers(k) for t, k in c.user.keyring[PENDING].items()} == kept


def test_key_ring_that_cannot_store_private_keys_sends_nothing(make_client):
    c = make_client(keyfile=False)
    # The same keys, held by a user whose key ring has no passphrase.
    ring = ebics.EbicsKeyRing({}, None)
    user = ebics.EbicsUser(ring, "PARTNER", "USER1", "SYSTEM1")
    user._keys = old = dict(c.user._keys)
    client = Recording(c.bank, user)
    client.uploads, client.failure = [], None
    with pytest.raises(RuntimeError, match="^passphrase required to store private keys$"):
        client.PUB(1536)
    assert client.uploads == [] and user._keys == old and ring._keys == {}


class FailingRing(ebics.EbicsKeyRing):
    """A key ring whose stores of the names `fail_on` accepts fail, and removals of those
    `fail_del_on` accepts."""
    fail_on = fail_del_on = after_store = None

    def __setitem__(self, name, keyset):
        if self.fail_on and self.fail_on(name):
            raise OSError(28, "No space left on device")
        super().__setitem__(name, keyset)
        if self.after_store:
            self.after_store(name)

    def __delitem__(self, name):
        if self.fail_del_on and self.fail_del_on(name):
            raise OSError(28, "No space left on device")
        super().__delitem__(name)


@pytest.mark.parametrize("fail_on", [lambda name: name.startswith("#USER_BACKUP_"), lambda name: name == "#USER"],
                         ids=["backup", "user"])
def test_failed_install_keeps_the_accepted_keys_pending(make_client, tmp_path, caplog, fail_on):
    ring = FailingRing(str(tmp_path / "failing.json"), PASS)
    ring.set_pbkdf_iterations(1000)
    c = make_client(ring=ring)
    old = dict(c.user._keys)
    ring.fail_on = fail_on
    caplog.set_level(logging.WARNING, logger="zelvo.ebics")
    with pytest.raises(OSError, match="No space left"):
        c.HCA(1536)
    assert c.user._keys == old
    assert {t: numbers(k) for t, k in ring["#USER"].items()} == {t: numbers(k) for t, k in old.items()}
    assert numbers(ring[PENDING]["X"]) != numbers(old["X"])
    assert [r.getMessage() for r in caplog.records] == [
        "the bank accepted the HCA order, but its new keys could not be installed: they are kept in the key "
        "ring as \"#USER_PENDING\"; to install them, " + RECIPE]


def test_a_raising_log_handler_leaves_a_failed_installs_own_error(make_client, tmp_path):
    """The bank accepted the order, the store of the new "#USER" failed, and the WARNING that says
    so is the one that raises: the caller still gets the store's error, the new keys stay pending."""
    ring = FailingRing(str(tmp_path / "failing.json"), PASS)
    ring.set_pbkdf_iterations(1000)
    c = make_client(ring=ring)
    old = dict(c.user._keys)
    ring.fail_on = lambda name: name == "#USER"
    logger = logging.getLogger("zelvo.ebics")
    raising = _RaisingFilter()
    logger.addFilter(raising)
    try:
        with pytest.raises(OSError, match="No space left"):
            c.HCA(1536)
    finally:
        logger.removeFilter(raising)
    assert c.user._keys == old
    assert numbers(ring[PENDING]["X"]) != numbers(old["X"])


def test_an_installed_key_change_whose_pending_keys_cannot_be_removed_still_returns_its_order_id(
        make_client, tmp_path, caplog):
    """The bank accepted the order and the new keys are "#USER": a failed removal of the same keys
    as "#USER_PENDING" is told, never raised as if the order had failed."""
    ring = FailingRing(str(tmp_path / "failing.json"), PASS)
    ring.set_pbkdf_iterations(1000)
    c = make_client(ring=ring)
    ring.fail_del_on = lambda name: name == PENDING
    caplog.set_level(logging.WARNING, logger="zelvo.ebics")
    assert c.PUB(1536) == "B001"
    new = {t: numbers(k) for t, k in c.user._keys.items()}
    assert {t: numbers(k) for t, k in ring["#USER"].items()} == new
    assert {t: numbers(k) for t, k in ring[PENDING].items()} == new
    assert [r.getMessage() for r in caplog.records] == [
        'the bank accepted the PUB order and its new keys are installed as "#USER", but the same keys could not '
        'be removed from the key ring as "#USER_PENDING" ([Errno 28] No space left on device); remove them with '
        'del keyring["#USER_PENDING"]']


def test_an_installed_key_change_whose_key_file_cannot_be_read_again_still_returns_its_order_id(
        make_client, tmp_path, caplog):
    """Once "#USER" is stored, the key file is moved aside and a folder put at its name: the key
    file's own error, met as the install reads what changed there, is told, never raised."""
    path = tmp_path / "keys.json"
    ring = FailingRing(str(path), PASS)
    ring.set_pbkdf_iterations(1000)
    c = make_client(ring=ring)

    def folder_in_its_place(name):
        if name == "#USER":
            ring.after_store = None
            path.rename(tmp_path / "aside.json")
            path.mkdir()
    ring.after_store = folder_in_its_place
    caplog.set_level(logging.WARNING, logger="zelvo.ebics")
    assert c.PUB(1536) == "B001"
    new = {t: numbers(k) for t, k in c.user._keys.items()}
    assert {t: numbers(k) for t, k in ring["#USER"].items()} == new
    stored = ebics.EbicsKeyRing(str(tmp_path / "aside.json"), PASS)
    assert {t: numbers(k) for t, k in stored["#USER"].items()} == new
    [message] = [r.getMessage() for r in caplog.records]
    assert message.startswith('the bank accepted the PUB order and its new keys are installed as "#USER", but the '
                              'same keys could not be removed from the key ring as "#USER_PENDING" (')
    assert str(path) in message and message.endswith('); remove them with del keyring["#USER_PENDING"]')


def test_a_key_change_begun_while_another_process_is_at_one_sends_nothing(make_client, tmp_path):
    """Two programs on one key file change the same key at once: the second, which loaded the file
    before the first stored its new keys, is refused before it sends anything; loaded again, as it
    is told, it meets the first one's pending keys; the first installs its keys over the same file."""
    c = make_client()
    path = str(tmp_path / "keys.json")
    old = numbers(c.user._keys["X"])

    def second_program():
        ring = ebics.EbicsKeyRing("/proc/self/root" + path, PASS)
        client = Recording(ebics.EbicsBank(ring, "ZELVOBANK", "https://ebics.example"),
                           ebics.EbicsUser(ring, "PARTNER", "USER1", "SYSTEM1"), "H004")
        client.uploads, client.failure, client._recent_uploads = [], None, []
        return client
    second = second_program()
    upload, told = c.upload, []

    def meanwhile(order_type, data, params=None):
        with pytest.raises(RuntimeError, match="changed since it was loaded .* must be loaded again$"):
            second.HCA(1536)
        assert second.uploads == [] and set(second.user.keyring._keys) == {"#USER"}
        again = second_program()
        with pytest.raises(RuntimeError) as refused:
            again.HCA(1536)
        assert again.uploads == []
        told.append(str(refused.value))
        return upload(order_type, data, params)
    c.upload = meanwhile
    assert c.HCA(1536) == "B001"
    assert told[0].startswith('the key ring holds new keys of an earlier key change as "#USER_PENDING"')
    sent = tb.public_key_of(tb.find(etree.fromstring(c.uploads[0][1]), "AuthenticationPubKeyInfo"))
    stored = ebics.EbicsKeyRing(path, PASS)
    assert numbers(stored["#USER"]["X"]) == (sent.public_numbers().e, sent.public_numbers().n)
    assert [numbers(stored[n]["X"]) for n in stored._keys if n.startswith("#USER_BACKUP_")] == [old]
    assert PENDING not in stored


@pytest.mark.parametrize("outcome", ["accepted", "refused"])
def test_a_key_change_leaves_the_pending_keys_another_process_stored_meanwhile(make_client, tmp_path, caplog,
                                                                               outcome):
    """While the order is under way, another process (another key ring of the same file) keeps this
    order's pending keys under a name of its own and stores other keys as "#USER_PENDING": this
    process's install, or its clean-up after a refusal, leaves those keys in place."""
    c = make_client()
    ring, path = c.user.keyring, str(tmp_path / "keys.json")
    other = {t: I.EbicsKey.new(k.version, 1536) for t, k in c.user._keys.items()}
    upload, rings = c.upload, []

    def meanwhile(order_type, data, params=None):
        theirs = ebics.EbicsKeyRing("/proc/self/root" + path, PASS)
        assert theirs is not ring
        theirs["#USER_KEPT"] = theirs[PENDING]
        theirs[PENDING] = other
        rings.append(theirs)
        return upload(order_type, data, params)
    c.upload = meanwhile
    if outcome == "refused":
        c.failure = ebics.EbicsFunctionalError(90003)
    caplog.set_level(logging.WARNING, logger="zelvo.ebics")
    if outcome == "accepted":
        assert c.HCA(1536) == "B001"
        assert [r.getMessage() for r in caplog.records] == [
            'the bank accepted the HCA order and its new keys are installed as "#USER"; the key set '
            '"#USER_PENDING" is left in the key ring: another process stored it in the key file since, with keys '
            'that this order did not make']
        sent = tb.public_key_of(tb.find(etree.fromstring(c.uploads[0][1]), "AuthenticationPubKeyInfo"))
        assert numbers(ring["#USER"]["X"]) == (sent.public_numbers().e, sent.public_numbers().n)
    else:
        with pytest.raises(ebics.EbicsFunctionalError):
            c.HCA(1536)
        assert caplog.records == []
    # Their keys are where they put them, in each key ring as in the file.
    for r in (ring, *rings):
        assert {t: numbers(k) for t, k in r[PENDING].items()} == {t: numbers(k) for t, k in other.items()}
    assert {"#USER_KEPT", PENDING} <= set(json.loads((tmp_path / "keys.json").read_text()))


# --- backups

def test_backups_are_never_replaced(make_client, frozen_clock):
    c = make_client()
    sets = [{t: numbers(k) for t, k in c.user._keys.items()}]
    for method in ("PUB", "HCA", "HCS"):
        getattr(c, method)(1536)
        sets.append({t: numbers(k) for t, k in c.user._keys.items()})
    ring = c.user.keyring
    name = "#USER_BACKUP_" + frozen_clock
    assert backups(ring) == [name, name + "_2", name + "_3"]
    # Each backup holds the set its key change replaced.
    for backup, replaced in zip([name, name + "_2", name + "_3"], sets):
        assert {t: numbers(k) for t, k in ring[backup].items()} == replaced


# --- the access lock

def test_spr_uploads_a_blank_as_signature_only_order(make_client):
    c = make_client()
    stored = dict(c.user.keyring._keys)
    keys = dict(c.user._keys)
    assert c.SPR() == "B001"
    assert c.uploads == [("SPR", b" ")]
    assert c.user.keyring._keys == stored and c.user._keys == keys
    assert ebics.EbicsClient._DISCARD_DATA[-1] == "SPR" and ebics.EbicsClient._DISCARD_DATA.count("SPR") == 1
    assert "SPR" not in ebics.EbicsClient._DISTINCT_ORDER_PARAMS


def test_order_method_signatures():
    import inspect
    sig = {name: str(inspect.signature(getattr(ebics.EbicsClient, name))) for name in ("PUB", "HCA", "HCS", "SPR")}
    assert sig == {"PUB": "(self, bitlength=2048, keyversion=None)", "HCA": "(self, bitlength=2048)",
                   "HCS": "(self, bitlength=2048, keyversion=None)", "SPR": "(self)"}


# ---------------------------------------------------------------------------
# Against the test bank: the bank applies the keys, and what follows.

class NumberingBank(ebics.EbicsBank):
    """An application's bank object that draws H003 order ids."""
    drawn = 0

    def _next_order_id(self, partnerid):
        NumberingBank.drawn += 1
        return "K%03d" % NumberingBank.drawn


_USERS = iter(range(1, 10000))


@pytest.fixture(scope="module")
def bank():
    return tb.Bank("ZELVOBANK")


@pytest.fixture
def live(bank, server, tmp_path):
    """A client of a user the bank knows (INI, HIA done, its keys activated)."""
    bank.knobs = tb.Knobs()

    def make(version="H004", certificates=True):
        userid = "KEYS%d" % next(_USERS)
        ring = ebics.EbicsKeyRing(str(tmp_path / (userid + ".json")), PASS)
        ring.set_pbkdf_iterations(1000)
        user = ebics.EbicsUser(ring, "PARTNER", userid, "SYSTEM1")
        user.create_keys("A006", 2048)
        if certificates:
            user.create_certificates(commonName="Zelvo Test", countryName="DE")
        bank.add_user("PARTNER", userid)
        client = ebics.EbicsClient(NumberingBank(ring, "ZELVOBANK", server.url("good")), user, version)
        client.INI()
        client.HIA()
        client.HPB()
        client.bank.activate_keys()
        return client
    yield make
    bank.knobs = tb.Knobs()


def at_bank(bank, client):
    """The subscriber's public keys at the bank, as (e, n)."""
    sub = bank.subscribers[("PARTNER", client.user.userid)]
    return {t: (k.public_numbers().e, k.public_numbers().n) for t, k in sub.keys.items()}


def held(keys):
    return {t: numbers(k) for t, k in keys.items()}


@pytest.mark.parametrize("version", ["H003", "H004"])
def test_key_changes_and_access_lock_at_the_bank(live, bank, frozen_clock, version):
    c = live(version)
    ring = c.user.keyring
    replaced = []
    n = len(bank.requests)
    # Each change is signed with the signature key the one before made and
    # authenticated with its authentication key; HPB afterwards needs the
    # current authentication and encryption keys.
    for method, kwargs in (("PUB", {}), ("HCA", {}), ("HCS", {"keyversion": "A005"})):
        replaced.append(held(c.user._keys))
        order_id = getattr(c, method)(**kwargs)
        order = bank.uploads[-1]
        assert (order.order_type, order.error, order.order_id) == (method, None, order_id)
        assert at_bank(bank, c) == held(c.user._keys) != replaced[-1]
        assert held(ring["#USER"]) == held(c.user._keys)
        c.HPB()
    assert c.user._keys["A"].version == "A005"
    assert getattr(bank, "key_change_errors") == []
    for r in bank.requests[n:]:
        assert r.schema_errors == [] and not r.order_data_errors and not r.signature_data_errors
    # One backup per change, none replaced.
    name = "#USER_BACKUP_" + frozen_clock
    assert backups(ring) == [name, name + "_2", name + "_3"] and PENDING not in ring
    assert [held(ring[b]) for b in (name, name + "_2", name + "_3")] == replaced

    # The access lock: signed with the current (A005) key, then every request is refused.
    keys = dict(ring._keys)
    assert c.SPR() == bank.uploads[-1].order_id
    spr = bank.uploads[-1]
    assert spr.order_type == "SPR" and spr.data is None and spr.error is None
    assert [s[2:] for s in bank.spr_signers] == [("A005", True)]
    assert ring._keys == keys
    for order in (c.HPB, c.HCA, c.INI):
        with pytest.raises(ebics.EbicsTechnicalError) as info:
            order()
        assert info.value.code == 91002
    assert PENDING not in ring


def test_refused_key_change_keeps_the_old_keys_working(live, bank):
    c = live()
    before, at = held(c.user._keys), at_bank(bank, c)
    bank.knobs.codes = [tb.CodeRule(business="EBICS_PROCESSING_ERROR", order_type="HCA", phase="Transfer")]
    with pytest.raises(ebics.EbicsFunctionalError) as info:
        c.HCA()
    assert info.value.code == 91116
    bank.knobs = tb.Knobs()
    assert held(c.user._keys) == before and at_bank(bank, c) == at
    assert PENDING not in c.user.keyring and backups(c.user.keyring) == []
    c.HPB()


@pytest.mark.parametrize("version", ["H003", "H004"])
@pytest.mark.parametrize("method", ["HCA", "HCS"])
@pytest.mark.parametrize("knobs, error, code", [
    # The answer to the last segment is lost.
    ({"http_status_after_processing": 500}, urllib.error.HTTPError, 500),
    # A proxy throws the answer away and sends the last segment to the bank
    # again: the bank's genuine answer to the repeat is a technical code.
    ({"repeat_after_processing": True}, ebics.EbicsTechnicalError, 91101),
], ids=["answer lost", "request repeated"])
def test_keys_applied_then_lost_answer_are_kept_and_install_by_the_readme(live, bank, caplog, tmp_path, knobs, error,
                                                                          code, method, version):
    c = live(version)
    before = held(c.user._keys)
    bank.knobs = tb.Knobs(**knobs)
    n = len(bank.uploads)
    caplog.set_level(logging.WARNING, logger="zelvo.ebics")
    with pytest.raises(error) as info:
        getattr(c, method)()
    assert info.value.code == code
    bank.knobs = tb.Knobs()
    ring = c.user.keyring
    # The bank has the new keys; the client still holds the old ones, which
    # the bank no longer takes.
    assert len(bank.uploads) == n + 1 and bank.uploads[-1].order_type == method and bank.uploads[-1].error is None
    assert at_bank(bank, c) == {**before, **{t: v for t, v in held(ring[PENDING]).items() if t in ("AEX" if method == "HCS" else "EX")}}
    assert held(c.user._keys) == before and held(ring["#USER"]) == before
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING][-1] == unknown_outcome(method)
    # What the WARNING says of the customer protocol: with the current keys
    # it fails with EBICS_AUTHENTICATION_FAILED, so the change went through.
    with pytest.raises(ebics.EbicsTechnicalError) as info:
        c.download("HAC")
    assert info.value.code == 61001 and "EBICS_AUTHENTICATION_FAILED" in str(info.value)
    with pytest.raises(ebics.EbicsTechnicalError):
        c.HPB()
    # The bank confirms: install as the recipe says, make the user anew.
    keyring = ebics.EbicsKeyRing(ring.keyfile, PASS)
    backup = install_pending(keyring)
    user = ebics.EbicsUser(keyring, "PARTNER", c.user.userid, "SYSTEM1")
    again = ebics.EbicsClient(c.bank, user, version)
    again.HPB()
    assert held(user._keys) == at_bank(bank, c)
    assert held(keyring[backup]) == before


UNFINISHED = ('the key ring %s holds new keys of an unfinished key change as "#USER_PENDING": the bank may hold '
              'them rather than the current ones, and then refuses requests with EBICS_AUTHENTICATION_FAILED or '
              'EBICS_SIGNATURE_VERIFICATION_FAILED. Once the bank confirms that change (customer protocol HAC or '
              'PTK), install them: ' + RECIPE + '; if the bank did not apply it, remove them with '
              'del keyring["#USER_PENDING"]')
UNFINISHED_NOTE = ('the key ring holds new keys of an unfinished key change as "#USER_PENDING": the bank may hold '
                   'them rather than the current ones. If it applied that change, install them: ' + RECIPE +
                   '; if not, remove them with del keyring["#USER_PENDING"]')


# Mend: a key change whose answer never came (lost, or the process killed)
# leaves "#USER_PENDING"; every later order names it once with a WARNING, and
# the bank's refusal of the current keys says the new ones may be the bank's.
# The message of the refusal stays the bank's own.
@pytest.mark.parametrize("version", ["H003", "H004"])
@pytest.mark.parametrize("method, order, error, code", [
    ("PUB", lambda c: c.upload("CCT", os.urandom(16).hex().encode()), ebics.EbicsFunctionalError, 91301),
    ("HCA", lambda c: c.download("HAC"), ebics.EbicsTechnicalError, 61001),
    ("HCS", lambda c: c.HPB(), ebics.EbicsTechnicalError, 61001),
])
def test_an_unfinished_key_change_is_named_by_every_later_order(live, bank, caplog, method, order, error, code,
                                                                 version):
    c = live(version)
    caplog.set_level(logging.WARNING, logger="zelvo.ebics")
    bank.knobs = tb.Knobs(http_status_after_processing=500)
    with pytest.raises(urllib.error.HTTPError):
        getattr(c, method)()
    bank.knobs = tb.Knobs()
    ring = c.user.keyring
    assert PENDING in ring
    # The key change itself does not count its own new keys as unfinished.
    assert [r.getMessage() for r in caplog.records][-1] == unknown_outcome(method)
    assert not any("unfinished" in r.getMessage() for r in caplog.records)
    caplog.clear()
    with pytest.raises(error) as info:
        order(c)
    assert info.value.code == code and info.value.args == (info.value.message,)
    assert "#USER_PENDING" not in str(info.value)
    assert getattr(info.value, "__notes__", None) == [UNFINISHED_NOTE]
    # Once per order, on the module's logger, however many requests it takes.
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("zelvo.ebics", logging.WARNING, UNFINISHED % ring.keyfile)]
    # Installed by the recipe: no word of it any more.
    install_pending(ring)
    caplog.clear()
    again = ebics.EbicsClient(c.bank, ebics.EbicsUser(ring, "PARTNER", c.user.userid, "SYSTEM1"), version)
    again.HPB()
    again.upload("CCT", os.urandom(16).hex().encode())
    assert caplog.records == []


def test_unreadable_answer_keeps_the_keys_and_removing_them_restores_order(live, bank, caplog):
    c = live()
    before = held(c.user._keys)
    # The bank refuses the order, but its answer to the request that would
    # have completed it cannot be read: the client cannot tell.
    bank.knobs.codes = [tb.CodeRule(business="EBICS_PROCESSING_ERROR", order_type="PUB", phase="Transfer")]
    bank.knobs.answer_edit = lambda rec, body: b"<ebicsResponse><unclosed>" if rec.phase == "Transfer" else body
    caplog.set_level(logging.WARNING, logger="zelvo.ebics")
    with pytest.raises(Exception) as info:
        c.PUB()
    assert not isinstance(info.value, (OSError, ebics.EbicsTechnicalError, ebics.EbicsFunctionalError))
    bank.knobs = tb.Knobs()
    ring = c.user.keyring
    assert PENDING in ring and held(c.user._keys) == before and at_bank(bank, c) == before
    assert any("#USER_PENDING" in r.getMessage() for r in caplog.records)
    del ring["#USER_PENDING"]
    c.PUB()
    assert at_bank(bank, c)["A"] == numbers(c.user._keys["A"]) != before["A"]


def _free_port():
    return refused_port()


@pytest.mark.parametrize("where", ["refused", "unknown certificate"])
def test_key_change_that_never_reached_the_bank_keeps_nothing(live, bank, server, caplog, where):
    # Nothing of the order reached the bank: the new keys are dropped, and the
    # next key change goes ahead.
    c = live()
    before = held(c.user._keys)
    url = c.bank._url
    c.bank._url = ("https://127.0.0.1:%d/ebics" % _free_port() if where == "refused"
                   else server.url("self_signed"))
    caplog.set_level(logging.WARNING, logger="zelvo.ebics")
    with pytest.raises(OSError):
        c.HCA()
    ring = c.user.keyring
    assert PENDING not in ring and held(c.user._keys) == before and held(ring["#USER"]) == before
    assert caplog.records == []
    c.bank._url = url
    c.HCA()
    assert at_bank(bank, c) == held(c.user._keys) != before


def test_key_ring_without_passphrase_sends_nothing_to_the_bank(live, bank):
    c = live()
    user = ebics.EbicsUser(ebics.EbicsKeyRing({}, None), "PARTNER", c.user.userid, "SYSTEM1")
    user._keys = dict(c.user._keys)
    n = len(bank.requests)
    with pytest.raises(RuntimeError, match="^passphrase required to store private keys$"):
        ebics.EbicsClient(c.bank, user).HCS()
    assert len(bank.requests) == n
