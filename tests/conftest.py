import subprocess
import sys
import textwrap

import pytest

import ports


# Defined in every fresh interpreter: the peak-memory probe of the tests
# that measure what a call holds at once.
_PRELUDE = """\
def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))
def restart_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak (VmHWM) starts again from here
    return status("VmRSS")
"""


@pytest.fixture
def run_fresh():
    """Runs a snippet in a fresh interpreter and returns its stdout. The
    snippet may call restart_peak() (returns VmRSS in KiB) and status(key)
    (a /proc/self/status field in KiB, such as "VmHWM")."""

    def run(code, check=True):
        proc = subprocess.run([sys.executable, "-c", _PRELUDE + textwrap.dedent(code)],
                              capture_output=True, text=True, timeout=120)
        if check and proc.returncode != 0:
            raise AssertionError(proc.stderr)
        return proc

    return run


@pytest.fixture(autouse=True)
def _release_refused_ports():
    """Frees the ports that refused connections for the test (ports.refused_port)."""
    yield
    ports.release()


@pytest.fixture(scope="module")
def server(bank, tmp_path_factory):
    """The module's test bank (its own `bank` fixture) served over TLS on
    127.0.0.1, with the library trusting the bank's test CA."""
    import ebics_bank
    import zelvo

    internals = zelvo.__loader__._internals("zelvo.ebics")
    with ebics_bank.serving(bank, str(tmp_path_factory.mktemp("certs")), internals._replace_ca_bundle) as srv:
        yield srv
