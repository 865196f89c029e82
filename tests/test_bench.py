"""Every benchmark that scripts/bench.sh offers runs through at a tiny size, against the build
under test and with its peer, so that none breaks unseen."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

# The arguments that make each benchmark small enough for seconds.
TINY = {
    "camt": ["-n", "50"],
    "ebics": ["--size", "0.05", "--small", "2"],
    "ebics_crypto": ["--repeat", "1"],
    "ebics_keyring": ["--repeat", "1"],
    "ebics_keys": ["--repeat", "1", "--count", "5"],
    "ebics_messages": ["--repeat", "1"],
    "end": ["--repeat", "1"],
    "iban": ["-n", "200", "--repeat", "1"],
    "linear": ["--entries", "160", "--size", "0.05", "--repeat", "1"],
    "mt940": ["0.05"],
    "pain": ["20"],
    "waits": ["--repeat", "2"],
    "xml": ["0.1"],
}


def names():
    """The benchmarks scripts/bench.sh lists (bench/bench_*.py but the shared helpers)."""
    return sorted(p.stem[len("bench_"):] for p in (ROOT / "bench").glob("bench_*.py") if p.stem != "bench_common")


def peers():
    """The peer modules scripts/bench.sh installs for each benchmark."""
    script = (ROOT / "scripts" / "bench.sh").read_text()
    found = {}
    for name, quoted, plain in re.findall(r'^\s*(\w+)\) module=(?:"([^"]*)"|(\S+))', script, re.M):
        found[name] = [m.strip() for m in (quoted or plain).split(",") if m.strip()]
    return found


def test_every_benchmark_has_a_tiny_size():
    assert names() == sorted(TINY)
    assert set(peers()) <= set(TINY)


@pytest.mark.parametrize("name", names())
def test_a_benchmark_runs_through_at_a_tiny_size(tmp_path, name):
    for module in peers().get(name, []):
        try:
            __import__(module)
        except ImportError:
            pytest.skip("the benchmark's peer %s is not installed (scripts/setup.sh --test installs it)" % module)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TMPDIR=str(tmp_path))
    proc = subprocess.run([sys.executable, str(ROOT / "bench" / ("bench_%s.py" % name)), *TINY.get(name, [])],
                          cwd=ROOT, env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=600)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-4000:]
    assert proc.stdout.strip(), proc.stderr[-4000:]
    assert "Traceback" not in proc.stderr, proc.stderr[-4000:]
