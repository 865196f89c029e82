import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_fresh():
    """Runs a snippet in a fresh interpreter and returns its stdout."""

    def run(code, check=True):
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                              capture_output=True, text=True, timeout=120)
        if check and proc.returncode != 0:
            raise AssertionError(proc.stderr)
        return proc

    return run
