"""Every file the library writes, written by a normal user into a drop folder:
one she may write into and pass through but not list (1733 or 0733, another
user's). Each save succeeds as in a folder she may list, and leaves nothing
beside what it made."""
import datetime
import os
import shutil
import tempfile
import zipfile

import pytest

import zelvo.iban
from zelvo import ebics
from zelvo.datev import DatevKNE
from zelvo.sepa import Account, MandateManager
from file_faults import as_user

SAVER = 12345
PASS = "drop folder passphrase"
IBAN, BIC = "DE89370400440532013000", "COBADEFFXXX"

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="another user and another user's folder need root")


def shown(uid):
    """A user as the library's messages name one."""
    import pwd
    try:
        return "user " + pwd.getpwuid(uid).pw_name
    except KeyError:
        return "uid %d" % uid


def kne():
    k = DatevKNE(1234, "Muster", 42, "AB")
    k.add(amount=1190, date=datetime.date(2016, 3, 5), debitaccount=10000, creditaccount=8400, accountingkey=9,
          postingtext="Kiosk")
    return k


def kne_zip(folder):
    kne().save(os.path.join(folder, "export.zip"))
    return ["export.zip"]


def zip_whole(folder):
    # Read by root: the other user's interpreter may not reach every codec.
    with zipfile.ZipFile(os.path.join(folder, "export.zip")) as z:
        assert sorted(z.namelist()) == ["ED00001", "EV01"] and z.testzip() is None


def kne_folder(folder):
    # Twice: each into a new folder beside the other (the second save finds
    # nothing the first one left).
    for name in ("export", "export2"):
        kne().save(os.path.join(folder, name))
        assert sorted(os.listdir(os.path.join(folder, name))) == ["ED00001", "EV01"]
    return ["export", "export2"]


def key_ring(folder):
    path = os.path.join(folder, "keys.json")
    ring = ebics.EbicsKeyRing(path, PASS)
    ring["@BANK"] = {}
    ring.save(path + ".copy")
    assert "@BANK" in ebics.EbicsKeyRing(path, PASS)._keys
    return ["keys.json", "keys.json.copy"]


def ini_letter(folder, user):
    user.create_ini_letter("Bank Eins", os.path.join(folder, "letter.pdf"))
    with open(os.path.join(folder, "letter.pdf"), "rb") as f:
        assert f.read(5) == b"%PDF-"
    return ["letter.pdf"]


def mandate_directory(folder, creditor, debtor):
    mm = MandateManager(os.path.join(folder, "mandates"), creditor)
    mref = mm.add_mandate(debtor)
    mm.get_pdf(mref, save_as=os.path.join(folder, "mandate.pdf"))
    with open(os.path.join(folder, "mandate.pdf"), "rb") as f:
        assert f.read(5) == b"%PDF-"
    return ["mandate.pdf", "mandates"]


WRITERS = ["datev zip", "datev folder", "key ring", "initialisation letter", "mandate directory and pdf"]


@pytest.fixture(scope="module")
def user():
    """A user with keys, made before any child turns into another user."""
    ring = ebics.EbicsKeyRing({}, PASS)
    bank = ebics.EbicsBank(ring, "HOST", "https://bank.invalid/ebics")
    u = ebics.EbicsUser(ring, "PARTNER", "USER")
    u.create_keys("A006", 2048)
    u.create_certificates(commonName="Drop Folder GmbH")
    del bank
    return u


@pytest.fixture
def drop(monkeypatch):
    """A folder of root's, mode 1733, under a path every user may pass."""
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", None)
    top = tempfile.mkdtemp(prefix="zelvo-drop-")
    os.chmod(top, 0o755)
    folder = os.path.join(top, "drop")
    os.mkdir(folder)
    yield folder
    shutil.rmtree(top)


@pytest.mark.parametrize("mode", [0o1733, 0o733], ids=["1733", "0733"])
@pytest.mark.parametrize("writer", WRITERS)
def test_a_normal_user_saves_into_a_folder_she_may_not_list(drop, user, writer, mode):
    creditor = Account((IBAN, BIC), "Creditor GmbH", "DE", "Berlin", "10115", "Hauptstr. 1")
    creditor.set_creditor_id("DE98ZZZ09999999999")
    debtor = Account(IBAN, "Hans Muster", "DE", "Bonn", "53111", "Weg 2")
    job = {"datev zip": lambda: kne_zip(drop),
           "datev folder": lambda: kne_folder(drop),
           "key ring": lambda: key_ring(drop),
           "initialisation letter": lambda: ini_letter(drop, user),
           "mandate directory and pdf": lambda: mandate_directory(drop, creditor, debtor)}[writer]
    os.chmod(drop, mode)

    def save():
        with pytest.raises(PermissionError):
            os.listdir(drop)  # the folder may not be listed
        return " ".join(job())
    made = as_user(save, SAVER)
    if writer == "datev zip":
        zip_whole(drop)
    # Root lists what was made: that alone, whole, nothing beside it.
    assert made == " ".join(sorted(os.listdir(drop)))
    for name in os.listdir(drop):
        assert os.stat(os.path.join(drop, name)).st_uid == SAVER


def test_a_folder_save_not_known_to_be_on_disk_names_what_it_leaves(drop):
    """The export is in place but its place failed to reach the disk (an I/O
    error): the save fails as in any folder; in a folder she may not list the
    failure names the built folder it leaves, which her next save removes."""
    import errno
    os.chmod(drop, 0o1733)
    export = os.path.join(drop, "export")

    def save():
        zelvo.__loader__._file_fault("export-synced", "errno:%d" % errno.EIO)
        try:
            kne().save(export)
        except OSError as e:
            return "%d %s" % (e.errno, e.strerror)
        return "saved"
    out = as_user(save, SAVER)
    built = [n for n in os.listdir(drop) if n != "export"]
    assert len(built) == 1 and built[0].startswith("export.new-")
    left = os.path.join(drop, built[0])
    assert out == ("%d Input/output error: the export is in place but not known to be on disk; its folder may not "
                   "be listed, the folder it was built in, %s, stays: the saver's next save to %s removes it, or "
                   "its owner (%s) removes it with what it holds, or root once it has checked that it is still a "
                   "folder of that user's, not a link, on a path no other user may change (that user may swap it, "
                   "or a folder of theirs on its path, for a link, so no command is given)"
                   % (errno.EIO, left, export, shown(SAVER)))
    assert sorted(os.listdir(export)) == ["ED00001", "EV01"]

    def save_again():
        kne().save(export)
    assert as_user(save_again, SAVER) == "OSError: path already exists"  # as it says, and the export stays
    assert os.listdir(drop) == ["export"]
    assert sorted(os.listdir(export)) == ["ED00001", "EV01"]


def own_build_name(target, uid):
    """The name under which `uid`'s saves build the new folder `target` where
    its folder cannot be listed: the user id and an FNV-1a hash of the path."""
    h = 2166136261
    for c in os.fsencode(target):
        h = ((h ^ c) * 16777619) & 0xFFFFFFFF
    return "%s.new-%08x%08x" % (os.path.basename(target), uid, h)


@pytest.mark.parametrize("step, next_save", [
    ("build-marked", "saved"),
    ("file-written", "saved"),
    ("export-built", "saved"),
    # Killed with the export in place: the next save is refused by it, and
    # clears the killed one's built folder beside it.
    ("export-synced", "OSError: path already exists"),
])
def test_a_killed_folder_save_in_a_folder_she_may_not_list_is_cleared_by_her_next_save(drop, step, next_save):
    os.chmod(drop, 0o1733)
    export = os.path.join(drop, "export")

    def killed():
        zelvo.__loader__._file_fault(step, "kill")
        kne().save(export)
    assert as_user(killed, SAVER) == ""  # killed: nothing reported
    assert any(n.startswith("export.new-") for n in os.listdir(drop))

    def save():
        kne().save(export)
        return "saved"
    assert as_user(save, SAVER) == next_save
    assert os.listdir(drop) == ["export"]
    assert sorted(os.listdir(export)) == ["ED00001", "EV01"]


@pytest.mark.parametrize("planted", ["folder", "link"])
def test_a_build_name_planted_by_another_user_is_named_and_kept(drop, planted):
    os.chmod(drop, 0o1733)
    export = os.path.join(drop, "export")
    name = own_build_name(os.path.realpath(export), SAVER)
    path = os.path.join(drop, name)
    if planted == "folder":
        os.mkdir(path, 0o700)
    else:
        os.symlink("/tmp", path)

    def save():
        import logging
        records = []
        handler = logging.Handler()
        handler.emit = lambda r: records.append(r.getMessage())
        logging.getLogger("zelvo").addHandler(handler)
        kne().save(export)
        return "\n".join(records)
    warned = as_user(save, SAVER)
    assert path in warned, warned
    assert "is in the way of the folder in which a save to %s builds its export" % os.path.realpath(export) in warned
    assert sorted(os.listdir(drop)) == ["export", name]
    assert sorted(os.listdir(export)) == ["ED00001", "EV01"]
    assert os.lstat(path).st_uid == 0
