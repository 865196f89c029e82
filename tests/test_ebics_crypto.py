"""zelvo.ebics crypto and encoding helpers, tables and exception classes,
checked against the host's own zlib, base64, hashlib, zipfile and the
cryptography package."""
import base64
import binascii
import datetime
import hashlib
import hmac
import inspect
import io
import struct
import warnings
import zipfile
import zlib

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import zelvo
import zelvo.ebics as ebics

NS = zelvo.__loader__._internals("zelvo.ebics")
pack, unpack, nonce = NS.pack, NS.unpack, NS.nonce
aes_encrypt, aes_decrypt = NS.aes_encrypt, NS.aes_decrypt
PBKDF2, extract_zipfile, create_date_params = NS.PBKDF2, NS.extract_zipfile, NS.create_date_params


def aes_cbc(key, iv, data, decrypt=False):
    c = Cipher(algorithms.AES(key), modes.CBC(iv))
    op = c.decryptor() if decrypt else c.encryptor()
    return op.update(data) + op.finalize()


# ---------------------------------------------------------------------------
# pack / unpack

@pytest.mark.parametrize("size", [0, 1, 1000, 3 * 1024 * 1024])
def test_pack_is_base64_of_zlib_compress(size):
    data = bytes((i * 7919) % 251 for i in range(size))
    assert pack(data) == base64.b64encode(zlib.compress(data)).decode()
    assert unpack(pack(data)) == data
    key = bytes(range(16))
    sealed = pack(data, key)
    raw = base64.b64decode(sealed)
    assert aes_cbc(key, bytes(16), raw, decrypt=True)[:len(zlib.compress(data))] == zlib.compress(data)
    assert unpack(sealed, key) == data and unpack(sealed.encode(), key) == data


def test_pack_edges():
    assert pack(b"") == base64.b64encode(bytes.fromhex("789c030000000001")).decode()
    assert pack(b"x", None) == pack(b"x", b"") == pack(b"x")
    assert pack(bytearray(b"abc")) == pack(b"abc")
    with pytest.raises(TypeError):
        pack("text")
    text = pack(b"order data " * 100)
    wrapped = "\n".join(text[i:i + 76] for i in range(0, len(text), 76))
    assert unpack(wrapped) == unpack(text.encode()) == b"order data " * 100


def _preset_dictionary_stream():
    c = zlib.compressobj(zdict=b"<Document><Ntry></Ntry></Document>")
    return c.compress(b"<Document><Ntry>1</Ntry></Document>") + c.flush()


# A zlib stream that needs a preset dictionary to be read.
PRESET_DICTIONARY_STREAM = _preset_dictionary_stream()


@pytest.mark.parametrize("data,key,exc,message", [
    ("eJw", None, binascii.Error, "Incorrect padding"),
    (base64.b64encode(b"not zlib"), None, zlib.error, "Error -3 while decompressing data: incorrect header check"),
    (base64.b64encode(zlib.compress(b"abc")[:-2]), None, zlib.error,
     "Error -5 while decompressing data: incomplete or truncated stream"),
    (base64.b64encode(PRESET_DICTIONARY_STREAM), None, zlib.error, "Error 2 while decompressing data"),
    ("eJzä", None, UnicodeEncodeError, None),
    ("", b"k" * 16, TypeError, None),
])
def test_unpack_failures_are_the_hosts(data, key, exc, message):
    with pytest.raises(exc) as info:
        unpack(data, key)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize("data", [None, 5, ["AAAA"]])
def test_unpack_of_neither_text_nor_bytes_fails_as_the_base64_decoder(data):
    with pytest.raises(TypeError) as host:
        base64.b64decode(data)
    with pytest.raises(TypeError) as info:
        unpack(data)
    assert str(info.value) == str(host.value)


def test_unpack_with_the_wrong_key_choice_fails_in_the_decompressor():
    key = b"0123456789abcdef"
    with pytest.raises(zlib.error):
        unpack(pack(b"secret order data", key))
    with pytest.raises((zlib.error, ValueError)):
        unpack(pack(b"secret order data"), key)


def test_nonce():
    a, b = nonce(), nonce()
    assert len(a) == 32 and a != b and set(a) <= set("0123456789ABCDEF")
    assert len(nonce(1)) == 2 and nonce(0) == "" and len(nonce(size=4)) == 8
    with pytest.raises(ValueError):
        nonce(-1)


@pytest.mark.parametrize("size", [2 ** 63, 2 ** 70, -1, 1.5])
def test_nonce_sizes_fail_as_the_hosts_random_source(size):
    import os
    with pytest.raises(Exception) as host:
        os.urandom(size)
    with pytest.raises(type(host.value)) as info:
        nonce(size)
    assert str(info.value) == str(host.value)


# ---------------------------------------------------------------------------
# AES

@pytest.mark.parametrize("n", [0, 1, 15, 16, 17, 48])
def test_aes_padding_matches_the_cryptography_package(n):
    key, iv = bytes(range(16)), bytes(range(100, 116))
    data = bytes(range(n))
    pad = 16 - n % 16
    expected = aes_cbc(key, iv, data + bytes(pad - 1) + bytes([pad]))
    assert aes_encrypt(data, key, iv) == expected
    assert aes_decrypt(expected, key, iv) == data
    assert aes_encrypt(data, key) == aes_encrypt(data, key, b"") == aes_encrypt(data, key, bytes(16))


def test_aes_sp800_38a_and_refusals():
    key = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")
    iv = bytes.fromhex("000102030405060708090a0b0c0d0e0f")
    plain = bytes.fromhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51")
    assert aes_encrypt(plain, key, iv)[:32].hex() == (
        "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2")
    assert aes_decrypt(aes_cbc(key, bytes(16), bytes(15) + b"\x40"), key) == b""
    with pytest.raises(TypeError):
        aes_decrypt(b"", key)
    with pytest.raises(ValueError):
        aes_decrypt(bytes(15), key)
    with pytest.raises(ValueError):
        aes_encrypt(b"x", bytes(15))
    with pytest.raises(TypeError):
        aes_encrypt("text", key)


# ---------------------------------------------------------------------------
# PBKDF2

def block_rule(passphrase, salt, iterations, length):
    """The derivation in plain Python: each block without its leading zeros."""
    out = b""
    for i in range(1, -(-length // 20) + 1):
        block = hashlib.pbkdf2_hmac("sha1", passphrase, salt, iterations, 20 * i)[-20:]
        out += block.lstrip(b"\0")
    return out[:length]


@pytest.mark.parametrize("salt,length", [
    (b"zelvo-salt-57", 16), (b"zelvo-salt-132", 32), (b"zelvo-salt-1602", 40), (b"zelvo-salt-37746", 32),
    (b"ATHENA.MIT.EDUraeburn", 24),
])
def test_pbkdf2_block_rule_against_hashlib(salt, length):
    d = PBKDF2("correct horse")
    assert d(length, salt, 1000) == block_rule(b"correct horse", salt, 1000, length)
    standard = hashlib.pbkdf2_hmac("sha1", b"correct horse", salt, 1000, length)
    assert (d(length, salt, 1000) == standard) == (b"\0" not in (standard[:1], standard[20:21]))


def test_pbkdf2_rfc_rows():
    assert PBKDF2(b"passwordPASSWORDpassword")(25, b"saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096).hex() == (
        "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038")
    assert PBKDF2("password")(32, b"ATHENA.MIT.EDUraeburn", 1200).hex() == (
        "5c08eb61fdf71e4e4ec3cf6ba1f5512ba7e52ddbc5e5142f708a31e2e62b1e13")
    for salt, count, message in [(b"salt", 4096, "salt must be at least 8 characters long"),
                                 (b"ATHENA.MIT.EDUraeburn", 2, "number of iterations must be at least 1000")]:
        with pytest.raises(ValueError, match=message):
            PBKDF2("password")(20, salt, count)


def test_pbkdf2_construction_and_equality():
    with pytest.raises(ValueError, match="passphrase must be at least 8 characters long"):
        PBKDF2("7 chars")
    d = PBKDF2("ääää" * 2)  # 8 characters, 16 bytes
    assert isinstance(d._hmac, hmac.HMAC)
    assert d == PBKDF2("ääää" * 2) == PBKDF2(("ääää" * 2).encode())
    assert not (d != PBKDF2(("ääää" * 2).encode()))
    assert d != PBKDF2("another passphrase")
    assert PBKDF2("password", hashlib.sha256) != PBKDF2("password")
    assert d._prf(b"abc") == hmac.new(("ääää" * 2).encode(), b"abc", "sha1").digest()
    with pytest.raises(AttributeError):
        d == object()
    with pytest.raises(TypeError):
        hash(d)
    assert d(0, b"saltsalt", 1000) == b"" and d(-3, b"saltsalt", 1000) == b""


def test_pbkdf2_is_a_plain_host_class():
    assert type(PBKDF2) is type and PBKDF2.__module__ == "zelvo.ebics" and PBKDF2.__qualname__ == "PBKDF2"
    assert PBKDF2.__doc__ == "Password based key derivation function 2 (PKCS #5 v2.0)"
    for name in ("__init__", "encrypt", "decrypt", "__eq__", "__ne__", "_prf", "__call__"):
        assert getattr(PBKDF2, name).__qualname__ == "PBKDF2." + name
    assert str(inspect.signature(PBKDF2)) == "(passphrase, digestmod=None)"
    assert str(inspect.signature(PBKDF2.__call__)) == "(self, length, salt, iterations=10000)"
    bare = PBKDF2.__new__(PBKDF2)
    for call in (lambda: bare._prf(b"x"), lambda: bare(16, b"saltsalt"), lambda: bare == PBKDF2("password"),
                 lambda: bare._hmac, lambda: PBKDF2.decrypt(object(), b"")):
        with pytest.raises(TypeError):
            call()
    # __init__ again keys the deriver anew; a failing one leaves it as it was.
    d = PBKDF2("first passphrase")
    d.__init__("second passphrase")
    assert d == PBKDF2("second passphrase")
    with pytest.raises(ValueError):
        d.__init__("short")
    assert d == PBKDF2("second passphrase")


@pytest.mark.parametrize("salt,iterations,length,outcome", [
    ("7 chars", 1000, 16, (ValueError, "salt must be at least 8 characters long")),
    ("salt of text", 999, 16, (ValueError, "number of iterations must be at least 1000")),
    ("salt of text", 1000, 0, b""),
    ("salt of text", 1000, 16, (TypeError, 'can only concatenate str (not "bytes") to str')),
])
def test_pbkdf2_text_salt(salt, iterations, length, outcome):
    # Text is checked like bytes and refused only when a block is derived.
    d = PBKDF2("password")
    if isinstance(outcome, bytes):
        assert d(length, salt, iterations) == outcome
    else:
        with pytest.raises(outcome[0]) as info:
            d(length, salt, iterations)
        assert str(info.value) == outcome[1]


def test_pbkdf2_passphrase_kinds():
    # A bytearray keys the HMAC as its bytes, as the host's HMAC takes it.
    d = PBKDF2(bytearray(b"password"))
    assert d == PBKDF2(b"password")
    assert d(16, b"saltsalt", 1000) == hashlib.pbkdf2_hmac("sha1", b"password", b"saltsalt", 1000, 16)
    with pytest.raises(TypeError, match="expected bytes or bytearray"):
        PBKDF2(memoryview(b"password"))
    # The length is checked first, with the host's len(); the HMAC refuses what it cannot key.
    with pytest.raises(TypeError, match="^object of type 'int' has no len\\(\\)$"):
        PBKDF2(12345678)
    with pytest.raises(ValueError, match="passphrase must be at least 8 characters long"):
        PBKDF2([1, 2, 3])
    with pytest.raises(TypeError) as info:
        PBKDF2(list(range(8)))
    assert "has no len" not in str(info.value)


def test_pbkdf2_methods_carry_no_docstrings():
    # Only the class is documented, as an internal class of the module.
    assert PBKDF2.__doc__ == "Password based key derivation function 2 (PKCS #5 v2.0)"
    for name in ("__init__", "encrypt", "decrypt", "__eq__", "__ne__", "_prf", "__call__"):
        assert getattr(PBKDF2, name).__doc__ is None, name


def test_pbkdf2_refuses_an_impossible_length_up_front():
    with pytest.raises(ValueError, match="derived key too long"):
        PBKDF2("password")(2 ** 70, b"saltsalt", 1000)
    with pytest.raises(ValueError, match="derived key too long"):
        PBKDF2("password")((2 ** 32 - 1) * 20 + 1, b"saltsalt", 1000)


# ---------------------------------------------------------------------------
# Wrapped private keys

@pytest.fixture(scope="module")
def der_key():
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def test_wrapped_key_round_trips_and_loads(der_key):
    d = PBKDF2("key ring passphrase")
    a, b = d.encrypt(der_key, 1000), d.encrypt(der_key)
    assert a != b and len(a) == 19 + 16 * (len(der_key) // 16 + 1)
    for blob in (a, b):
        plain = d.decrypt(blob)
        assert plain == der_key
        serialization.load_der_private_key(plain, password=None)
    # The blob read by hand: masked count, IV, AES-CBC under the block-rule key.
    count = int.from_bytes(a[:3], "big") ^ int.from_bytes(a[3:6], "big")
    assert count == 1000
    iv = a[3:19]
    key = block_rule(b"key ring passphrase", iv, count, 16)
    plain = aes_cbc(key, iv, a[19:], decrypt=True)
    assert plain[:-plain[-1]] == der_key


def test_wrap_refusals_and_sizes():
    d = PBKDF2("key ring passphrase")
    assert len(d.encrypt(bytes(16), 1000)) == 51
    assert d.decrypt(d.encrypt(b"wide", 1000, 32), 32) == b"wide"
    for call, message in [(lambda: d.encrypt(b"x", 16777216), "max number of iterations exceeded"),
                          (lambda: d.encrypt(b"x", 999), "number of iterations must be at least 1000"),
                          (lambda: d.encrypt(b"x", keysize=20), r"keysize must be one of \(16, 24, 32\)"),
                          (lambda: d.decrypt(bytes(10)), "salt must be at least 8 characters long"),
                          (lambda: d.decrypt(bytes(19)), "number of iterations must be at least 1000")]:
        with pytest.raises(ValueError, match=message):
            call()


@pytest.mark.parametrize("keysize", ["16", None, 20, 16.5, b"\x10"])
def test_wrap_refuses_any_other_keysize_first(keysize):
    d = PBKDF2("password")
    # Checked before the data or the iteration count is looked at.
    with pytest.raises(ValueError, match=r"^keysize must be one of \(16, 24, 32\)$"):
        d.encrypt("not bytes", "no count", keysize)
    with pytest.raises(ValueError, match=r"^keysize must be one of \(16, 24, 32\)$"):
        d.decrypt("not bytes", keysize)


# ---------------------------------------------------------------------------
# ZIP archives

def archive(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, data)
    return buf.getvalue()


def test_extract_zipfile():
    a = b"<?xml version='1.0'?><Document xmlns='urn:x'><A>1</A></Document>"
    b = b"<Root><B x='y'/></Root>"
    data = archive([("a.xml", a), ("dir/b.xml", b), ("Grüße.xml", b)])
    assert extract_zipfile(data) == {"a.xml": a, "dir/b.xml": b, "Grüße.xml": b}
    parsed = extract_zipfile(data, True)
    assert list(parsed["a.xml"]) == ["Document"] and list(parsed["dir/b.xml"]) == ["Root"]
    assert extract_zipfile(archive([])) == {} == extract_zipfile(archive([]), parse_xml=True)
    with pytest.raises(zipfile.BadZipFile, match="File is not a zip file"):
        extract_zipfile(b"no archive")
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        z.writestr("a.xml", b"x" * 100)
    stored = bytearray(buf.getvalue())
    stored[stored.index(b"x" * 100)] = ord("y")
    with pytest.raises(zipfile.BadZipFile, match="Bad CRC-32 for file 'a.xml'"):
        extract_zipfile(bytes(stored))
    with pytest.raises(SyntaxError):
        extract_zipfile(archive([("dir/", b"")]), True)


def patched(name, data, local=None, central=None, raw_name=None):
    """A one-member stored archive with header fields overwritten: `local`
    and `central` map offsets in the local and central headers to bytes."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        z.writestr(name, data)
    out = bytearray(buf.getvalue())
    for sig, fields in ((b"PK\x03\x04", local or {}), (b"PK\x01\x02", central or {})):
        at = out.index(sig)
        for offset, value in fields.items():
            out[at + offset:at + offset + len(value)] = value
    if raw_name is not None:
        out = out.replace(name.encode("utf-8"), raw_name)
    return bytes(out)


def stored(members):
    """A stored archive of (name, bytes) pairs; repeated names allowed."""
    buf = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # "Duplicate name"
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
            for name, data in members:
                z.writestr(name, data)
    return buf.getvalue()


TWO = stored([("a.xml", b"<a/>"), ("b.xml", b"<b/>")])


def end_count(data, count):
    """`data` with both entry counts of its end record set to `count`."""
    at = data.rindex(b"PK\x05\x06")
    return data[:at + 8] + struct.pack("<HH", count, count) + data[at + 12:]


def repeated_with_damaged_first():
    data = bytearray(stored([("a.xml", b"<first/>"), ("a.xml", b"<last/>")]))
    data[data.index(b"<first/>")] = ord("(")
    return bytes(data)


@pytest.mark.parametrize("data", [
    stored([("a.xml", b"<first/>"), ("b.xml", b"<b/>"), ("a.xml", b"<last/>")]),
    repeated_with_damaged_first(),                                  # only the last member is read
    TWO + b"\0 bytes after the end record",
    b"#!/bin/sh\nexit 0\n" + bytes(200) + TWO,                    # self-extracting stub
    b"MZ" + bytes(100) + TWO + b"trailer",
    end_count(TWO, 1),
    end_count(TWO, 9),
    patched("a.xml", b"<a/>", local={30: b"b"}),                    # names in the headers differ
    patched("a.xml", b"<a/>", local={0: b"PK\x07\x08"}),            # no local header
    patched("abcdefgh.xml", b"<a/>", raw_name=b"a\x01\x1f\x7fefgh.xml"),  # control bytes stay
    patched("Xbc.xml", b"<a/>", raw_name=b"\x81bc.xml"),            # code page 437 name
    patched("XXbc.xml", b"<a/>", raw_name="übc.xml".encode()),     # UTF-8 bytes, no flag: read as CP437
    patched("über.xml", b"<a/>"),                                   # flagged UTF-8
    patched("a.xml", b"<a/>", local={6: b"\x01"}, central={8: b"\x01"}),    # encrypted
    patched("a.xml", b"<a/>", local={8: b"\x5d"}, central={10: b"\x5d"}),   # unknown method
    patched("a.xml", b"<a/>", local={14: b"\0\0\0\0"}, central={16: b"\0\0\0\0"}),  # bad CRC
], ids=["repeated", "repeated-damaged-first", "trailing", "prefix", "prefix-and-trailing", "count-low",
        "count-high", "local-name", "local-magic", "cp437-controls",
        "cp437", "utf8-unflagged", "utf8", "encrypted", "method", "crc"])
def test_extract_zipfile_reads_and_fails_as_the_hosts_zipfile(data):
    def host():
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            return {n: z.read(n) for n in z.namelist()}
    try:
        expected = host()
    except Exception as e:
        with pytest.raises(type(e)) as info:
            extract_zipfile(data)
        assert str(info.value) == str(e)
    else:
        assert extract_zipfile(data) == expected


def test_extract_zipfile_keeps_the_place_of_a_repeated_name():
    data = stored([("a.xml", b"1"), ("b.xml", b"2"), ("a.xml", b"3")])
    assert list(extract_zipfile(data).items()) == [("a.xml", b"3"), ("b.xml", b"2")]


def overlapping():
    """Member a.xml, stored, whose data is declared to run on over b.xml's
    header and data (with the CRC-32 of all those bytes): the building
    block of archives that expand far beyond their size."""
    data = bytearray(TWO)
    start = data.index(b"<a/>")
    end = data.index(b"PK\x01\x02")
    covered = bytes(data[start:end])
    fields = struct.pack("<III", zlib.crc32(covered), len(covered), len(covered))
    for sig, at in ((b"PK\x03\x04", 14), (b"PK\x01\x02", 16)):
        h = data.index(sig)
        data[h + at:h + at + 12] = fields
    return bytes(data)


def test_extract_zipfile_refuses_members_whose_data_overlap():
    with pytest.raises(zipfile.BadZipFile, match=r"^Overlapped entries: 'a\.xml' \(possible zip bomb\)$"):
        extract_zipfile(overlapping())


def with_unicode_path(raw, flagged_utf8=False):
    """A stored one-member archive named by the bytes `raw`, carrying a
    Unicode-path extra field that names it otherwise."""
    placeholder = "n" * len(raw)
    alias = "other-name.xml".encode()
    extra = struct.pack("<HHBI", 0x7075, 5 + len(alias), 1, zlib.crc32(raw)) + alias
    info = zipfile.ZipInfo(placeholder)
    info.extra = extra
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        z.writestr(info, b"<a/>")
    data = bytearray(buf.getvalue().replace(placeholder.encode(), raw))
    if flagged_utf8:  # general purpose bit 11, in both headers
        data[data.index(b"PK\x03\x04") + 7] |= 0x08
        data[data.index(b"PK\x01\x02") + 9] |= 0x08
    return bytes(data)


@pytest.mark.parametrize("raw,flag", [
    (b"\x81ber.xml", False),
    ("Grüße.xml".encode(), True),
    (b"\x94\x01\x1f.xml", False),
])
def test_extract_zipfile_names_come_from_the_name_field_alone(raw, flag):
    name = raw.decode("utf-8" if flag else "cp437")
    assert extract_zipfile(with_unicode_path(raw, flag)) == {name: b"<a/>"}


def test_extract_zipfile_refuses_a_utf8_name_with_surrogates():
    raw = b"\xed\xa0\x80.xml"
    data = with_unicode_path(raw, flagged_utf8=True)
    with pytest.raises(UnicodeDecodeError) as host:
        raw.decode("utf-8")
    with pytest.raises(UnicodeDecodeError) as info:
        extract_zipfile(data)
    assert str(info.value) == str(host.value)
    with pytest.raises(UnicodeDecodeError) as info:
        with zipfile.ZipFile(io.BytesIO(data)):
            pass
    assert str(info.value) == str(host.value)


def test_extract_zipfile_of_no_bytes_is_no_archive():
    # A download that delivered nothing is not an archive without members.
    with pytest.raises(zipfile.BadZipFile, match="^File is not a zip file$"):
        extract_zipfile(b"")
    assert extract_zipfile(archive([])) == {}


# ---------------------------------------------------------------------------
# Date ranges

@pytest.mark.parametrize("start,end,expected", [
    (None, None, None), ("", b"", None), (0, None, None),
    (None, datetime.date(2017, 1, 31), ("2000-01-01", "2017-01-31")),
    ("2017-01-05", b"2017-01-31", ("2017-01-05", "2017-01-31")),
    (datetime.datetime(2017, 1, 5, 23, 59), "2017-02-01", ("2017-01-05", "2017-02-01")),
    ("2017-01-05T23:59:00", "2017-02-01", ("2017-01-05", "2017-02-01")),
    ("2017-02-30", "2017-03-01", ("2017-02-28", "2017-03-01")),
    (datetime.date(2017, 2, 1), datetime.date(2017, 1, 1), ("2017-02-01", "2017-01-01")),
])
def test_create_date_params(start, end, expected):
    got = create_date_params(start, end)
    assert got == ({} if expected is None else {"DateRange": {"Start": expected[0], "End": expected[1]}})


def test_create_date_params_of_bytes_that_are_not_ascii():
    with pytest.raises(UnicodeDecodeError) as info:
        create_date_params(b"2017-01-\xff5", None)
    with pytest.raises(UnicodeDecodeError) as host:
        b"2017-01-\xff5".decode("ascii")
    assert str(info.value) == str(host.value)
    assert create_date_params(None, b"2017-01-31")["DateRange"]["End"] == "2017-01-31"


def test_create_date_params_defaults_and_failures():
    got = create_date_params(datetime.date(2017, 1, 1), None)
    assert got["DateRange"]["End"] == datetime.date.today().strftime("%Y-%m-%d")

    class Own(datetime.date):
        def strftime(self, fmt):
            return "own"
    assert create_date_params(Own(2017, 1, 1), None)["DateRange"]["Start"] == "own"
    with pytest.raises(AttributeError):
        create_date_params(5, None)
    with pytest.raises(TypeError):
        create_date_params(None)


# ---------------------------------------------------------------------------
# Exceptions and tables

def test_return_code_exceptions():
    F, T = ebics.EbicsFunctionalError, ebics.EbicsTechnicalError
    assert len(T._error_codes) == 30 and len(F._error_codes) == 38
    for cls in (T, F):
        for value, name in cls._error_codes.items():
            assert getattr(cls, name) == value
        assert issubclass(cls, Exception)
    assert T._error_codes[0] == F._error_codes[0] == "EBICS_OK"
    assert T._error_codes[91002] == "EBICS_INVALID_USER_OR_USER_STATE"
    assert F._error_codes[91002] == "EBICS_DOWNLOAD_UNSIGNED_ONLY"
    e = F(90005)
    assert e.message == str(e) == "EBICS_NO_DOWNLOAD_DATA_AVAILABLE" and e.code == F.EBICS_NO_DOWNLOAD_DATA_AVAILABLE
    assert T(91010, "").message == "EBICS_INVALID_XML"
    assert T(61001, "bank text").message == "bank text"
    assert T(12345).message == "Unknown error (12345)" == T(90005).message.replace("90005", "12345")
    assert str(T("091010")) == "Unknown error (091010)"
    assert str(ebics.EbicsVerificationError("x")) == "x"
    assert not issubclass(T, F) and not issubclass(F, T)

    for cls in (T, F, ebics.EbicsVerificationError):
        assert type(cls) is type and cls.__mro__[1:] == (Exception, BaseException, object)
    for cls in (T, F):
        assert cls.__init__.__qualname__ == cls.__name__ + ".__init__"
        assert str(inspect.signature(cls.__init__)) == "(self, code, message=None)"
    # the code attributes in the order the classes declare them
    assert [n for n in vars(F) if n.startswith("EBICS_")][2:5] == [
        "EBICS_DOWNLOAD_SIGNED_ONLY", "EBICS_DOWNLOAD_UNSIGNED_ONLY", "EBICS_AUTHORISATION_ORDER_TYPE_FAILED"]
    assert "__init__" not in vars(ebics.EbicsVerificationError)
    assert T(61001, message="text").args == ("text",)

    class Mine(F):
        _error_codes = {1: "ONE"}
    assert Mine(1).message == "ONE"  # read through the instance
    with pytest.raises(F) as info:
        raise F(90005)
    assert info.value.code == 90005


def test_tables():
    assert NS.PRODUCT_NAME == "Zelvo %s, Varnholt" % zelvo.__version__
    assert list(NS.XML_NAMESPACES) == ["ds", "xsi", "H000", "S001", "H003", "H004"]
    assert NS.XML_NAMESPACES["H004"] == "urn:org:ebics:H004"
    letter = NS.I18N_INI_LETTER
    assert list(letter) == ["de", "en", "fr"]
    assert all(list(letter[lang]) == list(letter["de"]) and len(letter[lang]) == 26 for lang in letter)
    assert letter["fr"]["CONFIRM_HIA"] == "Je confirme par la présente la clé publique ci-dessus\npour ma accès EBICS."
    assert letter["de"]["CONFIRM_INI"].count("\n") == 1 and "\n" not in letter["en"]["CONFIRM_INI"]
    # The tables as the client's order methods filled them; the decorators
    # add to them, and the tables are put back for the tests that follow.
    distinct = ["FUL", "FDL", "HVU", "HVD", "HVZ", "HVT", "HVE", "HVS"]
    assert NS.DISTINCT_ORDER_PARAMS == {name: name for name in distinct}
    assert NS.DISCARD_DATA == ["HVE", "HVS", "SPR"]
    params, discard = dict(NS.DISTINCT_ORDER_PARAMS), list(NS.DISCARD_DATA)

    def ZZF():
        pass
    try:
        assert NS.distinct_order_params(ZZF) is ZZF
        assert NS.discard_data(ZZF) is ZZF
        assert NS.DISTINCT_ORDER_PARAMS == dict(params, ZZF="ZZF") and NS.DISCARD_DATA == discard + ["ZZF"]
    finally:
        NS.DISTINCT_ORDER_PARAMS.clear()
        NS.DISTINCT_ORDER_PARAMS.update(params)
        NS.DISCARD_DATA[:] = discard
