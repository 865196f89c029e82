"""The ZIP reader behind extract_zipfile and the download of archives, read
against the host's zipfile over archives built byte by byte: directories
hidden inside members, end records in comments, prefixes, repeated names,
overlapping members, data descriptors, damaged data. Whatever the archive,
the reader returns what the host's zipfile returns or raises; it never hands
out other bytes."""
import io
import os
import struct
import zipfile
import zlib

import pytest

import zelvo
import zelvo.ebics  # noqa: F401  (registers the module's internals)

extract_zipfile = zelvo.__loader__._internals("zelvo.ebics").extract_zipfile


# ---------------------------------------------------------------------------
# Archives byte by byte

def raw_deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


class M:
    """One member. `packed` overrides the stored bytes, `crc`, `csize` and
    `usize` the header fields; `local_time` differs from the directory's
    time where given (the host's zipfile does not compare them); a data
    descriptor (flag bit 3) zeroes the local header's CRC and sizes and
    follows the data."""

    def __init__(self, name, data, method=0, flags=0, packed=None, crc=None, csize=None, usize=None,
                 local_time=0, descriptor=False, extra=b"", comment=b""):
        self.name = name.encode() if isinstance(name, str) else name
        self.data, self.method, self.flags = data, method, flags | (0x8 if descriptor else 0)
        if packed is None:
            packed = raw_deflate(data) if method == 8 else data
        self.packed = packed
        self.crc = zlib.crc32(data) if crc is None else crc
        self.csize = len(packed) if csize is None else csize
        self.usize = len(data) if usize is None else usize
        self.local_time, self.descriptor, self.extra, self.comment = local_time, descriptor, extra, comment

    def local(self):
        sizes = (0, 0, 0) if self.descriptor else (self.crc, self.csize, self.usize)
        out = struct.pack("<4sHHHHH3IHH", b"PK\x03\x04", 20, self.flags, self.method, self.local_time, 0x21,
                          *sizes, len(self.name), len(self.extra)) + self.name + self.extra + self.packed
        if self.descriptor:
            out += struct.pack("<4s3I", b"PK\x07\x08", self.crc, self.csize, self.usize)
        return out

    def central(self, offset):
        return struct.pack("<4sHHHHHH3IHHHHHII", b"PK\x01\x02", 20, 20, self.flags, self.method, 0, 0x21,
                           self.crc, self.csize, self.usize, len(self.name), len(self.extra),
                           len(self.comment), 0, 0, 0, offset) + self.name + self.extra + self.comment


def end_record(count, size, offset, comment=b"", comment_len=None):
    return struct.pack("<4s4HIIH", b"PK\x05\x06", 0, 0, count, count, size, offset,
                       len(comment) if comment_len is None else comment_len) + comment


def zip64_end(count, size, offset, at):
    """The ZIP64 end record at `at` and its locator."""
    return (struct.pack("<4sQHHII4Q", b"PK\x06\x06", 44, 45, 45, 0, 0, count, count, size, offset)
            + struct.pack("<4sIQI", b"PK\x06\x07", 0, at, 1))


def layout(members, start=0):
    """Local headers and data of `members` from offset `start` on, and their
    central directory."""
    body, directory = b"", b""
    for m in members:
        directory += m.central(start + len(body))
        body += m.local()
    return body, directory


def hidden_directory(members, start, comment_len, zip64=False):
    """Bytes to put into a member's data that begins at offset `start`: the
    local headers and data of `members`, their directory and its end record
    (after a ZIP64 one and its locator), whose comment runs on for
    `comment_len` bytes, to the end of the archive."""
    body, directory = layout(members, start)
    out = body + directory
    if zip64:
        out += zip64_end(len(members), len(directory), start + len(body), start + len(out))
    return out + end_record(len(members), len(directory), start + len(body), comment_len=comment_len)


def build(members, prefix=b"", comment=b""):
    body, directory = layout(members)
    return prefix + body + directory + end_record(len(members), len(directory), len(body), comment)


def build64(members):
    """An archive whose directory is found through a ZIP64 end record (the
    plain record's fields all ones)."""
    body, directory = layout(members)
    return (body + directory + zip64_end(len(members), len(directory), len(body), len(body) + len(directory))
            + struct.pack("<4s4HIIH", b"PK\x05\x06", 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0))


def with_hidden_directory(real, fake, method=0, prefix=b"", zip64=False):
    """An archive of the members `real` and a last member "pad" whose data
    holds the members `fake` and a directory of them with an end record, as
    plain bytes (deflated, in a stored block). The real members' local
    headers carry another time than the directory does, which the host's
    zipfile ignores and makes a second search of the last 64 KiB prefer the
    hidden directory."""
    for m in real:
        m.local_time = 0x6000
    start = len(layout(real)[0]) + 30 + len(b"pad") + (5 if method == 8 else 0)
    after = len(layout(real + [M("pad", b"")])[1]) + 22  # the real directory and end record
    inner = hidden_directory(fake, start, after, zip64)
    packed = None
    if method == 8:
        c = zlib.compressobj(0, zlib.DEFLATED, -15)
        packed = c.compress(inner) + c.flush()
        assert packed[5:] == inner
    return build(real + [M("pad", inner, method=method, packed=packed, local_time=0x6000)], prefix)


def host_read(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return {n: z.read(n) for n in z.namelist()}


def outcome(read, data):
    try:
        return read(data)
    except Exception as e:  # noqa: BLE001 - compared as an outcome
        return e


# ---------------------------------------------------------------------------
# The reader against the host's zipfile

def evil(names):
    return [M(n, b"<evil/>") for n in names]


def deflated(*pairs):
    return [M(n, d, method=8) for n, d in pairs]


def zip64_member(name, data):
    """A stored member whose sizes stand in a ZIP64 extra field."""
    m = M(name, data, csize=0xFFFFFFFF, usize=0xFFFFFFFF, extra=struct.pack("<HHQQ", 1, 16, len(data), len(data)))
    m.local = lambda: struct.pack("<4sHHHHH3IHH", b"PK\x03\x04", 45, 0, 0, 0, 0x21, m.crc, len(data), len(data),
                                  len(m.name), 0) + m.name + data
    return m


def overlapping():
    """Member a.xml, whose data is declared to run on over b.xml's header
    and data: the building block of archives that expand beyond all
    proportion. Hosts before 3.12 read it."""
    b = M("b.xml", b"<b/>")
    a = M("a.xml", b"<a/>" + b.local())
    a.packed = b"<a/>"
    body = a.local() + b.local()
    directory = a.central(0) + b.central(len(a.local()))
    return body + directory + end_record(2, len(directory), len(body))


def cut_stream():
    data = b"<a>" + bytes(range(256)) * 40 + b"</a>"
    packed = raw_deflate(data)
    return build([M("a.xml", data, method=8, packed=packed[:len(packed) // 2])])


def needs_version(data, version):
    """`data` with the version needed to extract its first member set to
    `version` in the central directory (the host's zipfile reads up to 63)."""
    at = data.index(b"PK\x01\x02") + 6
    return data[:at] + bytes([version]) + data[at + 1:]


SFX = b"#!/bin/sh\nexit 0\n" + bytes(200)
TWO = [("a.xml", b"<a/>"), ("b.xml", b"<b>" + b"x" * 300 + b"</b>")]

# (archive, whether the reader may refuse what the host reads); every archive
# is read by both, and where both read it they read the same bytes.
CASES = {
    "hidden-stored": (lambda: with_hidden_directory([M(n, d) for n, d in TWO], evil(["a.xml", "b.xml", "pad"])),
                      False),
    "hidden-deflated": (lambda: with_hidden_directory(deflated(*TWO), evil(["a.xml", "b.xml", "pad"]), method=8),
                        False),
    "hidden-zip64-locator": (lambda: with_hidden_directory([M(n, d) for n, d in TWO],
                                                           evil(["a.xml", "b.xml", "pad"]), zip64=True), False),
    "hidden-after-prefix": (lambda: with_hidden_directory(deflated(*TWO), evil(["a.xml", "b.xml", "pad"]),
                                                          method=8, prefix=SFX), False),
    "hidden-repeated-names": (lambda: with_hidden_directory([M("a.xml", b"<1/>"), M("b.xml", b"<2/>"),
                                                             M("a.xml", b"<3/>")],
                                                            evil(["a.xml", "b.xml", "a.xml", "pad"])), False),
    "hidden-fewer-entries": (lambda: with_hidden_directory([M(n, d) for n, d in TWO], evil(["a.xml"])), False),
    "comment-holds-an-archive": (lambda: build([M(n, d) for n, d in TWO],
                                               comment=build([M("a.xml", b"<evil/>")])), False),
    "comment-holds-the-end-record": (lambda: build([M(n, d) for n, d in TWO],
                                                   comment=end_record(2, 2 * 51, 0)), False),
    "comment-ends-in-a-signature": (lambda: build([M(n, d) for n, d in TWO], comment=b"note PK\x05\x06"), False),
    "prefix": (lambda: build(deflated(*TWO), prefix=SFX), False),
    "repeated-names": (lambda: build([M("a.xml", b"<1/>"), M("b.xml", b"<2/>"), M("a.xml", b"<3/>")]), False),
    "data-descriptors": (lambda: build([M("a.xml", b"<a/>", descriptor=True),
                                        M("b.xml", b"<b/>" * 50, method=8, descriptor=True)]), False),
    "zip64-end-record": (lambda: build64([M(n, d) for n, d in TWO]), False),
    "zip64-sizes": (lambda: build([zip64_member("a.xml", b"<a/>"), M("b.xml", b"<b/>")]), False),
    "overlapping": (overlapping, True),
    "cut-archive": (lambda: build(deflated(*TWO))[:-40], False),
    "cut-deflate-stream": (cut_stream, False),
    "bad-crc": (lambda: build([M("a.xml", b"<a/>" * 20, method=8, crc=1)]), False),
    "declared-longer": (lambda: build([M("a.xml", b"<a/>", usize=10)]), True),   # the host returns 4 bytes
    "declared-shorter": (lambda: build([M("a.xml", b"<a/>" * 20, method=8, usize=10)]), False),
    "version-6.3": (lambda: needs_version(build([M(n, d) for n, d in TWO]), 63), False),
    "version-6.4": (lambda: needs_version(build([M(n, d) for n, d in TWO]), 64), False),
    "version-25.5": (lambda: needs_version(build([M(n, d) for n, d in TWO]), 255), False),
    "patched-data": (lambda: build([M("a.xml", b"<a/>", flags=0x20)]), False),
    "strong-encryption": (lambda: build([M("a.xml", b"<a/>", flags=0x40)]), False),
    "strong-encryption-deflated": (lambda: build([M("a.xml", b"<a/>" * 9, method=8, flags=0x40)]), False),
}


@pytest.mark.parametrize("name", list(CASES))
def test_reads_what_the_hosts_zipfile_reads(name):
    make, may_refuse = CASES[name]
    data = make()
    host, own = outcome(host_read, data), outcome(extract_zipfile, data)
    if isinstance(host, Exception):
        assert isinstance(own, Exception), "host: %r, reader: %r" % (host, own)
    elif may_refuse and isinstance(own, Exception):
        assert isinstance(own, zipfile.BadZipFile), repr(own)
    else:
        assert own == host


@pytest.mark.parametrize("name", [n for n in CASES if n.startswith(("version-6.4", "version-25", "patched",
                                                                     "strong"))])
def test_refuses_what_the_hosts_zipfile_cannot_read(name):
    # Newer versions, patched data and strong encryption: the bytes stored are
    # not the contents, and the reader says so in the host's words.
    data = CASES[name][0]()
    host, own = outcome(host_read, data), outcome(extract_zipfile, data)
    assert isinstance(host, NotImplementedError)
    assert type(own) is NotImplementedError and str(own) == str(host)


def test_a_hidden_directory_is_never_read():
    # The host's own reading of these archives, spelled out.
    data = CASES["hidden-stored"][0]()
    members = extract_zipfile(data)
    assert list(members) == ["a.xml", "b.xml", "pad"]
    assert members["a.xml"] == b"<a/>" and members["b.xml"] == TWO[1][1]
    data = CASES["hidden-deflated"][0]()
    assert extract_zipfile(data)["b.xml"] == TWO[1][1]


def amplified(copies=10, size=5 << 20):
    """An archive of a deflated member "big" of `size` zero bytes and small
    members, the last of which holds a directory of `copies` entries that
    all name big's data, and an end record: about 8 KB that read as
    `copies` times `size` bytes through such a directory."""
    big = M("big", bytes(size), method=8)
    real = [big] + [M("m%d" % i, b"x", local_time=0x6000) for i in range(1, copies - 1)]
    start = len(layout(real)[0]) + 30 + len(b"pad")
    fake = big.central(0) * copies
    after = len(layout(real + [M("pad", b"")])[1]) + 22
    inner = fake + end_record(copies, len(fake), start, comment_len=after)
    return build(real + [M("pad", inner, local_time=0x6000)])


def test_a_directory_of_copies_reads_as_one():
    data = amplified()
    assert len(data) < 10000
    members = extract_zipfile(data)
    assert members == host_read(data)
    assert sum(map(len, members.values())) < (5 << 20) + 1000


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's allocator keeps freed memory")
def test_a_directory_of_copies_takes_no_more_memory_than_its_member(tmp_path, run_fresh):
    path = tmp_path / "copies.zip"
    path.write_bytes(amplified())
    out = run_fresh(f"""
        import zelvo, zelvo.ebics
        extract = zelvo.__loader__._internals("zelvo.ebics").extract_zipfile
        data = open({str(path)!r}, "rb").read()
        before = restart_peak()
        members = extract(data)
        print(status("VmHWM") - before, sum(map(len, members.values())))
    """).stdout.split()
    assert int(out[0]) < 24 << 10, "KiB more at peak: %s" % out[0]
    assert int(out[1]) == (5 << 20) + 8 + 512  # big, m1..m8 and pad as the host reads them


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's allocator keeps freed memory")
@pytest.mark.parametrize("method, bound", [
    # The reader's own copy of each inflated member goes as soon as its
    # value exists, so the peak stays near the contents and never reaches
    # twice them.
    (zipfile.ZIP_DEFLATED, 3 / 2),
    # Stored members are copied once, from the archive into their values.
    (zipfile.ZIP_STORED, 9 / 8),
], ids=["deflated", "stored"])
def test_members_are_held_once_while_they_are_handed_over(tmp_path, run_fresh, method, bound):
    # Four members of 32 MiB: the peak while the host's values are made.
    size, count = 32 << 20, 4
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        for i in range(count):
            z.writestr("m%d.txt" % i, bytes([65 + i]) * size)
    path = tmp_path / "large.zip"
    path.write_bytes(buf.getvalue())
    out = run_fresh(f"""
        import zelvo, zelvo.ebics
        extract = zelvo.__loader__._internals("zelvo.ebics").extract_zipfile
        data = open({str(path)!r}, "rb").read()
        before = restart_peak()
        members = extract(data)
        print(status("VmHWM") - before, sum(map(len, members.values())))
    """).stdout.split()
    assert int(out[1]) == size * count
    assert int(out[0]) < int(size * count * bound) >> 10, "KiB more at peak: %s" % out[0]


@pytest.mark.parametrize("host_type", [bytearray, lambda data: memoryview(bytearray(data))],
                         ids=["bytearray", "memoryview"])
def test_a_buffer_the_host_changes_meanwhile_never_yields_unchecked_bytes(host_type):
    # The reader runs without the interpreter lock: another thread of the
    # host may change a writable buffer meanwhile. Whatever it does, a
    # member comes out as its CRC-32 was checked, or the archive is refused.
    import threading

    contents = bytes(range(256)) * 64
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        z.writestr("s.bin", contents)
    archive = host_type(buf.getvalue())
    at = buf.getvalue().index(contents) + 1000
    done = threading.Event()

    def flip():
        while not done.is_set():
            archive[at] ^= 0x55

    thread = threading.Thread(target=flip)
    thread.start()
    try:
        for _ in range(200):
            try:
                out = extract_zipfile(archive)["s.bin"]
            except zipfile.BadZipFile:
                continue
            assert out == contents
    finally:
        done.set()
        thread.join()
