"""Mandate PDF fixtures for the tests: the library's own writer, with the
line ends changed, an incremental update appended or a signature added."""
import re
import shutil
import subprocess

import zelvo
import zelvo.sepa  # noqa: F401  (the internals exist once the module is loaded)

H = zelvo.__loader__._internals("zelvo.sepa")

HAVE_QPDF = shutil.which("qpdf") is not None


def qpdf_ok(path):
    if not HAVE_QPDF:
        return True
    return subprocess.run(["qpdf", "--check", str(path)], capture_output=True).returncode == 0


def relined(data, eol):
    """The same PDF with `eol` after every line outside the stream data; the
    cross-reference table is made anew."""
    out = bytearray()
    offsets = {}
    i = 0
    while True:
        j = data.index(b"\n", i)
        line, i = data[i:j], j + 1
        if line == b"xref":
            break
        m = re.fullmatch(rb"(\d+) 0 obj", line)
        if m:
            offsets[int(m[1])] = len(out)
        if line == b"stream":
            # After "stream" only CR LF or LF may stand.
            out += line + (b"\n" if eol == b"\n" else b"\r\n")
            k = data.index(b"\nendstream\n", i)
            out += data[i:k] + eol
            i = k + 1
            continue
        out += line + eol
    xref = len(out)
    count = max(offsets) + 1
    entry_end = {b"\n": b" \n", b"\r\n": b"\r\n", b"\r": b" \r"}[eol]
    out += b"xref" + eol + b"0 %d" % count + eol + b"0000000000 65535 f" + entry_end
    for n in range(1, count):
        out += b"%010d 00000 n" % offsets[n] + entry_end
    for line in data[data.index(b"trailer\n"):].split(b"\n"):
        if line == b"startxref":
            break
        out += line + eol
    out += b"startxref" + eol + b"%d" % xref + eol + b"%%EOF" + eol
    return bytes(out)


def incremental(data, signature=False, contents=1):
    """An update appended after the last %%EOF: one new object (a signature
    dictionary covering the whole file when `signature`; its /Contents holds
    `contents` zero bytes, as a signer reserves room for its signature)."""
    prev = int(re.findall(rb"startxref\s+(\d+)", data)[-1])
    size = int(re.findall(rb"/Size (\d+)", data)[-1])
    root = re.findall(rb"/Root \d+ 0 R", data)[-1]
    info = re.findall(rb"/Info \d+ 0 R", data)[-1]
    out = bytearray(data)
    obj = len(out)
    zeros = b"00" * contents
    body = (b"<</Type /Sig /Filter /Adobe.PPKLite /ByteRange [0 10 20 END______] /Contents <%s>>>" % zeros
            if signature else b"<</Producer (update) /Contents <%s>>>" % zeros)
    out += b"%d 0 obj\n" % size + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n%d 1\n%010d 00000 n \n" % (size, obj)
    out += b"trailer\n<<\n/Size %d\n%s\n%s\n/Prev %d\n>>\nstartxref\n%d\n%%%%EOF\n" % (size + 1, root, info,
                                                                                       prev, xref)
    if signature:
        end = b"%-9d" % (len(out) - 20)
        out = out.replace(b"END______", end)
    return bytes(out)


def mandate_pdf(path, record=None, title="", eol=b"\n"):
    H.write_test_pdf(str(path), record, title, False)
    if eol != b"\n":
        path.write_bytes(relined(path.read_bytes(), eol))
    return path


def pyhanko_signer():
    """A pyHanko signer with a fresh self-signed certificate, and the
    validation context that trusts it; None without pyHanko."""
    try:
        from asn1crypto import keys as akeys, x509 as ax509
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.x509.oid import NameOID
        from pyhanko.sign import signers
        from pyhanko_certvalidator import ValidationContext
        from pyhanko_certvalidator.registry import SimpleCertificateStore
    except ImportError:
        return None
    import datetime
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Hans Muster")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(1).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    cert = ax509.Certificate.load(cert.public_bytes(serialization.Encoding.DER))
    key = akeys.PrivateKeyInfo.load(key.private_bytes(serialization.Encoding.DER,
                                                      serialization.PrivateFormat.PKCS8,
                                                      serialization.NoEncryption()))
    signer = signers.SimpleSigner(signing_cert=cert, signing_key=key,
                                  cert_registry=SimpleCertificateStore.from_certs([cert]))
    return signer, ValidationContext(trust_roots=[cert])


def pyhanko_sign(data, signer, field="Debtor", byte_range_key=None):
    """`data` with a signature of `signer` appended as an incremental update;
    `byte_range_key` is written in place of the name "/ByteRange" (another
    spelling of it, or the name and a comment)."""
    import io
    from unittest import mock
    from pyhanko.pdf_utils import generic
    from pyhanko.pdf_utils.incremental_writer import IncrementalPdfFileWriter
    from pyhanko.sign import signers
    plain = generic.NameObject.write_to_stream

    def spelled(name, stream, *args, **kwargs):
        if byte_range_key and name == "/ByteRange":
            stream.write(byte_range_key)
        else:
            plain(name, stream, *args, **kwargs)
    with mock.patch.object(generic.NameObject, "write_to_stream", spelled):
        out = signers.sign_pdf(IncrementalPdfFileWriter(io.BytesIO(data)),
                               signers.PdfSignatureMetadata(field_name=field), signer=signer)
    return out.getvalue()


def pyhanko_verdicts(data, context):
    """(intact, valid) of every signature in `data`, as pyHanko validates it:
    intact is False for a "Digest Mismatch"."""
    import io
    from pyhanko.pdf_utils.reader import PdfFileReader
    from pyhanko.sign.validation import validate_pdf_signature
    reader = PdfFileReader(io.BytesIO(data), strict=False)
    return [(s.intact, s.valid) for s in
            (validate_pdf_signature(sig, context) for sig in reader.embedded_signatures)]
