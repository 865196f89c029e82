"""The SEPA info line read and rewritten in mandate PDFs: line ends,
incremental updates, signed files, failures that leave the file whole."""
import base64
import json
import os
import subprocess
import sys
import textwrap

import pytest

from sepa_pdf import H, incremental, mandate_pdf, qpdf_ok

EOLS = {"LF": b"\n", "CRLF": b"\r\n", "CR": b"\r"}
RECORD = {"mref": "M-1", "signed": "2024-05-17", "recurrent": True, "debtor": {"name": "Müller"}}


def line_of(record):
    return b"%%SEPA " + base64.b64encode(json.dumps(record).encode("ascii"))


@pytest.mark.parametrize("eol", EOLS.values(), ids=EOLS.keys())
def test_read_rewrite_read_back(tmp_path, eol):
    pdf = mandate_pdf(tmp_path / "m.pdf", RECORD, "Mandat (SEPA) M-1", eol)
    assert qpdf_ok(pdf)
    assert H.get_sepa_info(str(pdf)) == RECORD
    assert H.get_sepa_info(str(pdf), get_title=True) == (RECORD, "Mandat (SEPA) M-1")
    before = pdf.read_bytes()
    for record in ({**RECORD, "executed": "2024-06-03", "closed": False}, {"mref": "M"}, {}, [1, "x"], True):
        H.set_sepa_info(str(pdf), record)
        assert H.get_sepa_info(str(pdf)) == (record if record != {} else {})
        data = pdf.read_bytes()
        assert data.count(b"%%SEPA ") == 1
        assert eol + line_of(record) + eol + b"startxref" + eol in data
        # Only the payload changed: the bytes before it and after it stay.
        start = before.index(b"%%SEPA ")
        assert data[:start] == before[:start]
        assert data.endswith(before[before.index(eol + b"startxref"):])
        assert qpdf_ok(pdf)


@pytest.mark.parametrize("eol", EOLS.values(), ids=EOLS.keys())
def test_line_inserted_where_there_was_none(tmp_path, eol):
    pdf = mandate_pdf(tmp_path / "m.pdf", None, "T", eol)
    plain = pdf.read_bytes()
    assert H._sepa_info(str(pdf)) == {}
    assert H._sepa_info(str(pdf), None, True) == ({}, "T")
    assert H._sepa_info(str(pdf), RECORD, True) is None
    data = pdf.read_bytes()
    assert len(data) == len(plain) + len(eol) + len(line_of(RECORD))
    assert eol + line_of(RECORD) + eol + b"startxref" in data
    assert H.get_sepa_info(str(pdf)) == RECORD
    assert qpdf_ok(pdf)


def test_incremental_update_stays_valid(tmp_path):
    pdf = mandate_pdf(tmp_path / "m.pdf", RECORD)
    pdf.write_bytes(incremental(pdf.read_bytes()))
    assert qpdf_ok(pdf)
    assert H.get_sepa_info(str(pdf)) == RECORD  # the first revision's line still counts
    for n in range(3):
        record = {**RECORD, "n": "x" * (n * 40)}
        H.set_sepa_info(str(pdf), record)
        assert H.get_sepa_info(str(pdf)) == record
        assert qpdf_ok(pdf)


def test_signed_file_gets_an_appended_update(tmp_path):
    pdf = mandate_pdf(tmp_path / "m.pdf", None)
    signed = incremental(pdf.read_bytes(), signature=True)
    pdf.write_bytes(signed)
    assert qpdf_ok(pdf)
    for record in (RECORD, {"mref": "M-2-a-longer-one"}, {"mref": "M"}):
        H.set_sepa_info(str(pdf), record)
        data = pdf.read_bytes()
        assert data.startswith(signed)  # no signed byte moved
        assert data.count(b"%%SEPA ") == 1
        assert H.get_sepa_info(str(pdf)) == record
        assert qpdf_ok(pdf)


@pytest.mark.parametrize("content, error, message", [
    (b"%PDX-1.3\n%%EOF\n", RuntimeError, "no valid pdf file"),
    (b"%PDF-1.3\nstartxref\n1\n", RuntimeError, "no valid pdf file"),
    (b"%PDF-1.3\nno startxref\n%%EOF\n", RuntimeError, "no valid pdf file"),
    (b"%PDF\n%%EOF\n%%SEPA e30=", RuntimeError, "no valid pdf file"),
    (b"", ValueError, "cannot mmap an empty file"),
])
def test_bad_files_are_refused_and_left_alone(tmp_path, content, error, message):
    pdf = tmp_path / "m.pdf"
    pdf.write_bytes(content)
    for call in (lambda: H.get_sepa_info(str(pdf)), lambda: H.set_sepa_info(str(pdf), RECORD)):
        with pytest.raises(error, match=message):
            call()
        assert pdf.read_bytes() == content
    assert sorted(os.listdir(tmp_path)) == ["m.pdf"]


def test_other_failures(tmp_path):
    with pytest.raises(ValueError, match="file does not exist"):
        H.get_sepa_info(str(tmp_path / "none.pdf"))
    pdf = mandate_pdf(tmp_path / "m.pdf", RECORD)
    before = pdf.read_bytes()
    with pytest.raises(TypeError, match="not JSON serializable"):
        H.set_sepa_info(str(pdf), {"x": object()})
    pdf.write_bytes(before.replace(line_of(RECORD), b"%%SEPA e30"))
    with pytest.raises(ValueError):
        H.get_sepa_info(str(pdf))
    pdf.write_bytes(before)
    os.mkdir(str(pdf) + ".lock")  # held by someone else
    try:
        with pytest.raises(RuntimeError, match="could not acquire lock"):
            H.get_sepa_info(str(pdf))
    finally:
        os.rmdir(str(pdf) + ".lock")
    assert pdf.read_bytes() == before


def test_full_disk_is_an_os_error_and_the_file_stays_whole(tmp_path, run_fresh):
    pdf = mandate_pdf(tmp_path / "m.pdf", RECORD)
    before = pdf.read_bytes()
    proc = run_fresh(f"""
        import resource, signal, zelvo, zelvo.sepa
        H = zelvo.__loader__._internals("zelvo.sepa")
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, ({len(before) // 2}, {len(before) // 2}))
        try:
            H.set_sepa_info({str(pdf)!r}, {{"mref": "M-2" * 100}})
        except OSError as e:
            print(type(e).__name__, e.errno)
    """)
    assert proc.stdout.split()[0] == "OSError"
    assert pdf.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["m.pdf"]
    assert H.get_sepa_info(str(pdf)) == RECORD


def test_reading_needs_no_write_access(tmp_path):
    """A read opens the file for reading only."""
    pdf = mandate_pdf(tmp_path / "m.pdf", RECORD)
    pdf.chmod(0o444)
    assert H.get_sepa_info(str(pdf)) == RECORD


@pytest.mark.parametrize("owner", ["saver", "another user"])
def test_file_mode_is_kept_with_its_owner(tmp_path, owner):
    """The rewritten file keeps its mode where it keeps its owner; another
    user's file (0666, planted where others may write) hands the new one
    neither: it is the saver's, with 0666 less the umask."""
    if owner == "another user" and os.geteuid() != 0:
        pytest.skip("giving a file to another user needs root")
    pdf = mandate_pdf(tmp_path / "m.pdf", RECORD)
    os.chmod(tmp_path, 0o777)
    pdf.chmod(0o640 if owner == "saver" else 0o666)
    if owner == "another user":
        os.chown(pdf, 65534, 65534)
    umask = os.umask(0o077)
    try:
        H.set_sepa_info(str(pdf), {"mref": "M-2"})
    finally:
        os.umask(umask)
    st = pdf.stat()
    expected = (os.geteuid(), 0o640) if owner == "saver" else (os.geteuid(), 0o600)
    assert (st.st_uid, st.st_mode & 0o7777) == expected
    assert H.get_sepa_info(str(pdf)) == {"mref": "M-2"}


LOCKED_WRITER = """
import sys, zelvo, zelvo.sepa
H = zelvo.__loader__._internals("zelvo.sepa")
LockFile = zelvo.__loader__._lockfile
path, rounds = sys.argv[1], int(sys.argv[2])
for i in range(rounds):
    with LockFile(path, timeout=30) as lock:
        record = H.sepa_info_locked(lock, path)
        record["count"] += 1
        record["pad"] = "x" * (i % 7 * 13)
        H.sepa_info_locked(lock, path, record)
"""


def test_two_processes_rewriting_under_the_lock_lose_no_update(tmp_path):
    pdf = mandate_pdf(tmp_path / "m.pdf", {"mref": "M-1", "count": 0})
    rounds = 30
    procs = [subprocess.Popen([sys.executable, "-c", LOCKED_WRITER, str(pdf), str(rounds)],
                              stderr=subprocess.PIPE, text=True) for _ in range(2)]
    for p in procs:
        assert p.wait(timeout=120) == 0, p.stderr.read()
    assert H.get_sepa_info(str(pdf))["count"] == 2 * rounds
    assert qpdf_ok(pdf)


def test_held_lock_is_entered_again_and_kept(tmp_path):
    import zelvo
    pdf = mandate_pdf(tmp_path / "m.pdf", RECORD)
    with zelvo.__loader__._lockfile(str(pdf)) as lock:
        assert H.sepa_info_locked(lock, str(pdf), None, True) == (RECORD, "")
        H.sepa_info_locked(lock, str(pdf), {"mref": "M-2"})
        assert lock.lock_dir and os.path.isdir(lock.lock_dir)  # still held
        with pytest.raises(RuntimeError, match="could not acquire lock"):
            H.get_sepa_info(str(pdf))  # a call without the lock waits for it
    assert H.get_sepa_info(str(pdf)) == {"mref": "M-2"}


def test_damaged_files_fail_cleanly(tmp_path):
    """Cut, spliced and garbled mandate PDFs: a record, or one of the
    documented errors with the file left as it was; never anything else."""
    import random
    rng = random.Random(20261212)
    good = mandate_pdf(tmp_path / "good.pdf", RECORD, "T").read_bytes()
    signed = incremental(good, signature=True)
    pdf = tmp_path / "m.pdf"
    for round_ in range(120):
        data = bytearray(rng.choice([good, signed]))
        kind = rng.randrange(4)
        if kind == 0:
            data = data[:rng.randrange(len(data))]
        elif kind == 1:
            for _ in range(rng.randrange(1, 8)):
                data[rng.randrange(len(data))] = rng.choice(b"\r\n%()\\/ SEPAstartxref0123456789")
        elif kind == 2:
            at = rng.randrange(len(data))
            data[at:at] = rng.choice([b"\n%%SEPA ", b"\r\nstartxref\r\n", b"%%EOF", b"/ByteRange [0 1", b"/Title (",
                                      b"\n%%SEPA e30=\nstartxref\n0\n%%EOF\n"])
        else:
            data += rng.choice([b"junk", b"\n%%SEPA !!!\n", b"\r%%EOF\r", b""])
        pdf.write_bytes(bytes(data))
        try:
            H.get_sepa_info(str(pdf), get_title=True)
        except (RuntimeError, ValueError, UnicodeError, RecursionError):
            pass
        try:
            H.set_sepa_info(str(pdf), {"round": round_})
        except (RuntimeError, ValueError):
            assert pdf.read_bytes() == bytes(data)
        else:
            assert H.get_sepa_info(str(pdf)) == {"round": round_}
    assert sorted(os.listdir(tmp_path)) == ["good.pdf", "m.pdf"]


# ---------------------------------------------------------------------------
# Lines outside the last 64 KiB, records too large for it, titles

@pytest.mark.parametrize("signature", [False, True], ids=["update", "signature"])
def test_line_before_a_large_update_is_still_found(tmp_path, signature):
    """Another tool's update (or a signature with 70 kB reserved) after the
    line pushes it out of the last 64 KiB: it is found all the same."""
    pdf = mandate_pdf(tmp_path / "m.pdf", RECORD, "Mandat (SEPA) M-1")
    pdf.write_bytes(incremental(pdf.read_bytes(), signature=signature, contents=35000))
    assert qpdf_ok(pdf)
    assert H.get_sepa_info(str(pdf)) == RECORD
    assert H.get_sepa_info(str(pdf), get_title=True) == (RECORD, "Mandat (SEPA) M-1")
    # A write puts the new line at the end, where it counts from then on.
    new = {**RECORD, "signed": "2024-06-01"}
    H.set_sepa_info(str(pdf), new)
    assert H.get_sepa_info(str(pdf), get_title=True) == (new, "Mandat (SEPA) M-1")
    assert qpdf_ok(pdf)


def test_record_too_large_for_the_window_is_refused_before_writing(tmp_path):
    pdf = mandate_pdf(tmp_path / "m.pdf", RECORD)
    before = pdf.read_bytes()
    with pytest.raises(ValueError, match="^mandate record too large$"):
        H.set_sepa_info(str(pdf), {**RECORD, "city": "x" * 60000})
    assert pdf.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["m.pdf"]
    with pytest.raises(ValueError, match="^mandate record too large$"):
        H.write_test_pdf(str(tmp_path / "new.pdf"), {"city": "x" * 60000})
    assert not (tmp_path / "new.pdf").exists()
    # The largest record that fits is written and read back.
    big = {"city": "x" * 45000}
    H.set_sepa_info(str(pdf), big)
    assert H.get_sepa_info(str(pdf)) == big


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's allocator keeps freed memory")
def test_writing_streams_the_file(tmp_path, run_fresh):
    """A large PDF is copied to its new file, not held in memory (twice)."""
    pdf = tmp_path / "big.pdf"
    with open(pdf, "wb") as f:
        f.write(b"%PDF-1.4\n")
        f.write(b"%" + b"0" * (64 << 20) + b"\n")
        f.write(b"startxref\n9\n%%EOF\n")
    size = pdf.stat().st_size
    out = run_fresh(f"""
        import zelvo, zelvo.sepa
        H = zelvo.__loader__._internals("zelvo.sepa")
        before = restart_peak()
        H.set_sepa_info({str(pdf)!r}, {{"mref": "M-1"}})
        print(status("VmHWM") - before)
        print(H.get_sepa_info({str(pdf)!r}))
    """).stdout.split("\n")
    assert int(out[0]) < 16 << 10, "KiB more at peak: %s" % out[0]
    assert out[1] == "{'mref': 'M-1'}"
    assert pdf.stat().st_size == size + 1 + len(line_of({"mref": "M-1"}))


@pytest.mark.parametrize("raw, title", [
    (rb"C:\\Mandate\\", "C:\\Mandate\\"),               # ends in a backslash
    (rb"a\\b", "a\\b"),
    (rb"Mandat \(SEPA\) M-1", "Mandat (SEPA) M-1"),
    (rb"(nested (parens)) stay", "(nested (parens)) stay"),
    (rb"\n\r\t\b\f", "\n\r\t\b\f"),
    (rb"\101\60x\0", "A0x\x00"),                         # octal, one to three digits
    (b"split\\\nline", "splitline"),                       # a backslash continues the line
    (b"split\\\r\nline", "splitline"),
    (b"raw\r\nend", "raw\nend"),                            # an unescaped line end reads as LF
    (rb"\q", "q"),                                         # an unknown escape is the byte itself
    (b"M\xfcller", "Müller"),
])
def test_title_read_by_pdf_string_rules(tmp_path, raw, title):
    pdf = mandate_pdf(tmp_path / "m.pdf", RECORD, "T")
    data = pdf.read_bytes().replace(b"\n/Title (T)\n", b"\n/Title (" + raw + b")\n")
    pdf.write_bytes(data)
    assert H.get_sepa_info(str(pdf), get_title=True) == (RECORD, title)


@pytest.mark.parametrize("title", ["C:\\Mandate\\", "a\\b (c) \\)", "Müller\r\nline"])
def test_title_round_trip(tmp_path, title):
    pdf = mandate_pdf(tmp_path / "m.pdf", RECORD, title)
    assert H.get_sepa_info(str(pdf), get_title=True) == (RECORD, title)


def test_title_left_open_at_the_end_of_the_file(tmp_path):
    """A title string that the file ends in, right after a bare CR, reads as no title."""
    pdf = mandate_pdf(tmp_path / "m.pdf", RECORD, "T")
    pdf.write_bytes(pdf.read_bytes() + b"\n/Title (a(b\r")
    assert H.get_sepa_info(str(pdf), get_title=True) == (RECORD, "")
