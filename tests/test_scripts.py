"""The test command's own parts: the interpreter its scripts take and the install check that runs or
fails."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SYSTEM = "/usr/bin/python3"


def externally_managed(python):
    proc = subprocess.run(["bash", "-c", 'source scripts/interpreter.sh; externally_managed "$1"', "_", python],
                          cwd=ROOT, capture_output=True, text=True)
    return proc.returncode == 0


def script_env(**values):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHON", "SYSTEM_PYTHON", "VIRTUAL_ENV")}
    env.update(values)
    return env


@pytest.mark.skipif(not os.access(SYSTEM, os.X_OK) or not externally_managed(SYSTEM),
                    reason="needs a system Python that refuses installs at " + SYSTEM)
@pytest.mark.parametrize("python", [None, "python3", SYSTEM])
def test_the_system_python_the_scripts_take_is_named_by_its_path(python):
    """With the system's python3 first on PATH (a normal user's Debian), the virtual environment's
    base is that interpreter's path, which the install check tests with -x."""
    env = script_env(PATH="/usr/bin:/bin")
    if python:
        env["PYTHON"] = python
    proc = subprocess.run(["bash", "-c", 'source scripts/interpreter.sh; printf "%s\\n%s\\n" "$VENV_BASE" "$PY"'],
                          cwd=ROOT, env=env, capture_output=True, text=True, check=True)
    venv_base, py = proc.stdout.splitlines()
    assert venv_base == SYSTEM
    assert py == str(ROOT / ".venv" / "bin" / "python")


@pytest.mark.parametrize("make, message", [
    (lambda tmp: str(tmp / "absent" / "python3"), "FAILED: {} is absent"),
    (lambda tmp: "zelvo-no-such-python3", "FAILED: zelvo-no-such-python3 is absent"),
    # An interpreter without the venv module: every import fails.
    (lambda tmp: fake_python(tmp, "exit 1"), "FAILED: {} has no venv module with pip"),
], ids=["absent path", "absent name", "no venv module"])
def test_the_install_check_fails_where_it_cannot_run(tmp_path, make, message):
    """The test command's install from a read-only copy runs or fails it; it never passes as skipped."""
    python = make(tmp_path)
    proc = subprocess.run(["bash", "scripts/install-check.sh"], cwd=ROOT, env=script_env(SYSTEM_PYTHON=python),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert message.format(python) in proc.stdout
    assert "skipped" not in proc.stdout


def fake_python(tmp, body):
    path = tmp / "python3"
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(0o755)
    return str(path)
