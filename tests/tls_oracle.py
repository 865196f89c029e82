"""The host's ssl module as the oracle of a failed certificate verification:
the library's CertificateError reads as the one Python's own ssl raises for
the same server."""
import re
import ssl


def without_source_line(text):
    """The host's ssl text without the place in its C source that raised it
    (" (_ssl.c:992)"), which varies with the interpreter's build."""
    return re.sub(r" \(_ssl\.c:\d+\)$", "", text)


def assert_reads_like_the_hosts(exc, host):
    """`exc` (ours) and `host` (the host's ssl) report the same failed
    verification in the same form."""
    assert type(host) is ssl.SSLCertVerificationError and type(exc) is ssl.SSLCertVerificationError
    assert (exc.library, exc.reason) == (host.library, host.reason) == ("SSL", "CERTIFICATE_VERIFY_FAILED")
    assert (exc.verify_code, exc.verify_message) == (host.verify_code, host.verify_message)
    assert exc.args[0] == exc.errno == host.args[0] == host.errno == 1 and len(exc.args) == len(host.args) == 2
    assert str(exc) == exc.strerror == exc.args[1] == without_source_line(str(host))
    assert str(exc) == "[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed: " + exc.verify_message
