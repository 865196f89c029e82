"""Files that another user can plant beside a key file in a shared sticky folder
(names of a killed writer's leftovers, of a conversion's temporaries): a store
of the key file's owner reads none of them (neither another user's nor
anything but a regular file, nor a file larger than a key file can be), names
each in an INFO, and leaves the key file right. Cost is judged by the bytes the
store reads and the memory it takes, never by seconds."""
import ctypes
import json
import os
import shutil
import stat
import tempfile

import pytest

import zelvo
import zelvo.ebics as ebics
from file_faults import as_user

OWNER, PLANTER = 23456, 12345
GIB = 1 << 30
# The temporary file of a put-back copy whose writer was killed before it got its name.
PUT_BACK_TEMP = ".put-back-0123456789abcdef.new-fedcba9876543210"


def plant(folder, name, kind, owner):
    """Puts `kind` at `folder`/`name`, owned by `owner`."""
    path = os.path.join(folder, name)
    if kind == "sparse 4 GB file":
        with open(path, "wb") as f:
            f.truncate(4 * GIB)
    elif kind == "FIFO":
        os.mkfifo(path)
    elif kind == "link to a 4 GB file":
        target = os.path.join(folder, "big-%s" % name)
        with open(target, "wb") as f:
            f.truncate(4 * GIB)
        os.chown(target, owner, owner)
        os.symlink(target, path)
    elif kind == "folder":
        os.mkdir(path)
    elif kind == "device":
        try:
            os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 5))  # what /dev/zero is: endless zeros
        except PermissionError:
            pytest.skip("mknod refused here")
    else:
        raise AssertionError(kind)
    os.lchown(path, owner, owner)
    return path


def status(field):
    """A field of /proc/self/status, in bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(field)


def rchar():
    """The bytes this process read so far (files, pipes, whatever)."""
    with open("/proc/self/io") as f:
        return int(dict(line.split(": ") for line in f.read().splitlines())["rchar"])


def store_as_owner(path):
    """A store of the key file at `path` by its owner, in a child forked as that user,
    with no more than 2 GB of address space beyond what it starts with: the bytes the
    store read, the memory it added at its peak and the log records of zelvo.ebics."""
    import logging
    import resource

    def job():
        # Its own /proc files again (a change of user made them root's).
        ctypes.CDLL(None).prctl(4, 1, 0, 0, 0)  # PR_SET_DUMPABLE
        limit = status("VmSize") + 2 * GIB
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        messages = []
        handler = logging.Handler()
        handler.emit = lambda record: messages.append((record.levelname, record.getMessage()))
        logging.getLogger("zelvo.ebics").addHandler(handler)
        logging.getLogger("zelvo.ebics").setLevel(logging.INFO)
        ring = ebics.EbicsKeyRing(path)
        peak, before = status("VmHWM"), rchar()
        ring["@BANK"] = {}
        return json.dumps({"read": rchar() - before, "added": status("VmHWM") - peak, "messages": messages})
    return as_user(job, OWNER)


@pytest.fixture
def sticky():
    """A shared sticky folder (1777, root's) holding the owner's key file."""
    folder = tempfile.mkdtemp()
    os.chmod(folder, 0o1777)
    path = os.path.join(folder, "keys.json")
    with open(path, "w") as f:
        f.write(json.dumps({"@OLD": {}}))
    os.chown(path, OWNER, OWNER)
    os.chmod(path, 0o600)
    try:
        yield folder, path
    finally:
        shutil.rmtree(folder)


# The store reads the key file and its own small files; a planted file read
# whole would show in the bytes read (4 GB, or endless zeros) and in memory
# (the 3 GB limit fails the store first). Its owner may not remove it (sticky).
@pytest.mark.skipif(os.geteuid() != 0, reason="another user's files need root")
@pytest.mark.parametrize("suffix, kind, owner", [
    (".new-0123456789abcdef", "sparse 4 GB file", PLANTER),
    (".legacy.new-0123456789abcdef", "sparse 4 GB file", PLANTER),
    (".legacy-2.new-0123456789abcdef", "sparse 4 GB file", PLANTER),
    (".new-0123456789abcdef", "FIFO", PLANTER),
    (".legacy.new-0123456789abcdef", "FIFO", PLANTER),
    (".new-0123456789abcdef", "link to a 4 GB file", PLANTER),
    (".legacy.new-0123456789abcdef", "link to a 4 GB file", PLANTER),
    (".new-0123456789abcdef", "folder", PLANTER),
    (".new-0123456789abcdef", "device", PLANTER),
    (".legacy.new-0123456789abcdef", "device", PLANTER),
    (PUT_BACK_TEMP, "sparse 4 GB file", PLANTER),
    (PUT_BACK_TEMP, "FIFO", PLANTER),
    (PUT_BACK_TEMP, "link to a 4 GB file", PLANTER),
    (PUT_BACK_TEMP, "device", PLANTER),
    # The owner's own files: read only within a key file's size.
    (".new-0123456789abcdef", "sparse 4 GB file", OWNER),
    (".legacy.new-0123456789abcdef", "sparse 4 GB file", OWNER),
    (".new-0123456789abcdef", "device", OWNER),
    (PUT_BACK_TEMP, "sparse 4 GB file", OWNER),
    (PUT_BACK_TEMP, "FIFO", OWNER),
])
def test_a_store_reads_nothing_planted_beside_the_key_file(sticky, suffix, kind, owner):
    folder, path = sticky
    planted = plant(folder, "keys.json" + suffix, kind, owner)
    out = store_as_owner(path)
    assert out.startswith("{"), out
    result = json.loads(out)
    assert result["read"] < 1 << 20, result["read"]  # the key file's bytes, not 4 GB
    assert result["added"] < 64 << 20, result["added"]
    infos = [text for level, text in result["messages"] if level == "INFO" and planted in text]
    assert len(infos) == 1 and "passed over unread" in infos[0], result["messages"]  # named once
    assert json.load(open(path)) == {"@BANK": {}, "@OLD": {}}
    assert os.lstat(planted)  # passed over, not removed


# A leftover of the owner's own killed save, within a key file's size, is still
# read: one that holds a private key the key file lacks stays, one that holds
# none goes (also one cut short, no whole key file); another user's copy of
# the same content is never taken for one. So for the temporary file of a
# put-back copy (mend: nothing swept it), but never one that a live writer
# holds by its flock (another process, or another thread of this one, still
# writing its copy). So for the owner's file at the name of a conversion's
# temporary copy (mend: it went whatever it held).
@pytest.mark.skipif(os.geteuid() != 0, reason="another user's files need root")
@pytest.mark.parametrize("suffix", [".new-fedcba9876543210", PUT_BACK_TEMP, ".legacy.new-0123456789abcdef"])
@pytest.mark.parametrize("owner, holds_lost_key, stays", [
    (OWNER, True, True),
    (OWNER, False, False),
    (OWNER, "cut short", False),
    (OWNER, "held by a live writer", True),
    (PLANTER, True, True),
    (PLANTER, False, True),
])
def test_a_leftover_is_read_only_when_it_is_the_owners(sticky, suffix, owner, holds_lost_key, stays):
    import fcntl
    folder, path = sticky
    leftover = os.path.join(folder, "keys.json" + suffix)
    content = {"@OLD": {}}
    if holds_lost_key is True:
        content["#USER"] = {"A": {"version": "A006", "key": "AAAA", "certs": []}}
    with open(leftover, "w") as f:
        f.write(json.dumps(content)[:-3] if holds_lost_key == "cut short" else json.dumps(content))
    os.chown(leftover, owner, owner)
    holder = open(leftover, "rb")
    if holds_lost_key == "held by a live writer":
        fcntl.flock(holder, fcntl.LOCK_EX)
    try:
        out = store_as_owner(path)
    finally:
        holder.close()
    assert out.startswith("{"), out
    result = json.loads(out)
    assert os.path.exists(leftover) == stays
    said = [text for level, text in result["messages"] if leftover in text]
    if owner == PLANTER:
        assert said and "passed over unread: it belongs to uid %d" % PLANTER in said[0], said
    elif holds_lost_key is True:
        assert said and "holds private keys" in said[0], said


# A file of the owner's at the name of a conversion's copy or of its temporary
# file that holds a private key the key file lacks (its own copy of keys, or of
# keys changed since) is the only file of that key: neither a store nor a
# change of passphrase removes it (mend: both did), and an INFO names it.
@pytest.mark.parametrize("suffix, operation", [
    (".legacy.new-0123456789abcdef", "store"),
    (".legacy.new-0123456789abcdef", "change of passphrase"),
    (".legacy", "change of passphrase"),
    (".legacy-1", "change of passphrase"),
])
def test_a_file_at_a_copys_name_that_holds_a_key_the_key_file_lacks_stays(tmp_path, caplog, suffix, operation):
    I = zelvo.__loader__._internals("zelvo.ebics")
    rings = []
    for name in ("keys.json", "elsewhere.json"):
        ring = ebics.EbicsKeyRing(str(tmp_path / name), "passphrase1")
        ring.set_pbkdf_iterations(1000)
        ring["#USER"] = {"A": I.EbicsKey.new("A006", 1536)}
        rings.append(ring)
    ring, other = rings
    copy = ring.keyfile + suffix
    shutil.copyfile(other.keyfile, copy)
    caplog.set_level("INFO", logger="zelvo.ebics")
    if operation == "store":
        ring["@BANK"] = {}
    else:
        ring.change_passphrase("passphrase2")
    assert os.path.exists(copy)
    assert [r for r in caplog.records if copy in r.getMessage() and "holds private keys" in r.getMessage()]


# At the key file's own name, what is no key file is never read as one: a FIFO
# or a folder loaded as an empty key ring, and a sparse 4 GB file (another
# user's, planted in a sticky folder before first use) was read whole, for
# seconds, then failed with MemoryError. Each is an OSError that names it.
@pytest.mark.parametrize("kind, owner, errno_name", [
    ("FIFO", None, "EINVAL"),
    ("folder", None, "EISDIR"),
    ("sparse 4 GB file", None, "EFBIG"),
    ("sparse 4 GB file", PLANTER, "EFBIG"),
])
def test_the_key_file_is_read_only_as_a_regular_file_of_a_key_files_size(kind, owner, errno_name):
    import errno
    if owner is not None and os.geteuid() != 0:
        pytest.skip("another user's files need root")
    folder = tempfile.mkdtemp()
    try:
        os.chmod(folder, 0o1777)
        path = plant(folder, "keys.json", kind, -1 if owner is None else owner)
        with pytest.raises(OSError) as refused:
            ebics.EbicsKeyRing(path, "passphrase1")
        assert refused.value.errno == getattr(errno, errno_name) and path in str(refused.value), refused.value
    finally:
        shutil.rmtree(folder)


# A change of passphrase looks at the files beside the key file more than once
# (the leftovers it removes first, the copies of conversions, its save): each
# file it passes over is named once (mend: twice, or three times).
@pytest.mark.parametrize("suffix, kind", [
    (".new-0123456789abcdef", "FIFO"),
    (".legacy.new-0123456789abcdef", "sparse 4 GB file"),
    (".legacy", "sparse 4 GB file"),
])
def test_a_change_of_passphrase_names_each_file_it_passes_over_once(tmp_path, caplog, suffix, kind):
    ring = ebics.EbicsKeyRing(str(tmp_path / "keys.json"), "passphrase1")
    ring.set_pbkdf_iterations(1000)
    ring["#USER"] = {"A": zelvo.__loader__._internals("zelvo.ebics").EbicsKey.new("A006", 1536)}
    planted = plant(str(tmp_path), "keys.json" + suffix, kind, -1)
    caplog.set_level("INFO", logger="zelvo.ebics")
    ring.change_passphrase("passphrase2")
    said = [r.getMessage() for r in caplog.records if planted in r.getMessage() and "passed over" in r.getMessage()]
    assert len(said) == 1, said
