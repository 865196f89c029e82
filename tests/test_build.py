"""The build's one source of the version, and what pyproject.toml declares."""
import pathlib
import re

import pytest

import zelvo

ROOT = pathlib.Path(__file__).resolve().parent.parent


def cmake_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    m = re.search(r"project\(zelvo\s+VERSION\s+([0-9]+)\.([0-9]+)\.([0-9]+)", text)
    assert m, "no project(zelvo VERSION ...) in CMakeLists.txt"
    return tuple(int(g) for g in m.groups())


def test_extension_carries_the_cmake_version():
    assert zelvo.__version_info__ == cmake_version()
    assert zelvo.__version__ == "%d.%d.%d" % cmake_version()


def test_pyproject_takes_the_version_from_cmake():
    tomllib = pytest.importorskip("tomllib")
    meta = tomllib.loads((ROOT / "pyproject.toml").read_text())
    project = meta["project"]
    assert "version" not in project and project["dynamic"] == ["version"]
    provider = meta["tool"]["scikit-build"]["metadata"]["version"]
    assert provider["provider"] == "scikit_build_core.metadata.regex"
    assert provider["input"] == "CMakeLists.txt"
    m = re.search(provider["regex"], (ROOT / "CMakeLists.txt").read_text())
    assert m and m.group("value") == zelvo.__version__
    assert project["requires-python"] == ">=3.10"
    assert "pybind11>=3,<4" in meta["build-system"]["requires"]


def test_run_time_and_test_requirements_are_apart():
    """pyproject.toml: certifi at run time, kontocheck and Pillow as options,
    the test tools in the extra `test` only (all of which scripts/setup.sh
    installs); the README's install line names extras that exist."""
    tomllib = pytest.importorskip("tomllib")
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    extras = project["optional-dependencies"]
    assert project["dependencies"] == ["certifi"]
    assert extras["kontocheck"] == ["kontocheck"] and extras["images"] == ["Pillow"]
    assert {"pytest", "cryptography", "lxml"} <= set(extras["test"])
    setup = (ROOT / "scripts" / "setup.sh").read_text().lower()
    for name in extras["test"]:
        assert 'need_pip+=("%s' % name.lower() in setup, name
    readme = (ROOT / "README.md").read_text()
    lines = [line.strip() for line in readme.splitlines()]
    (line,) = [line for line in lines if line.startswith("python -m pip install")]
    named = re.fullmatch(r'python -m pip install "/path/to/zelvo\[([a-z,]+)\]"', line).group(1).split(",")
    assert set(named) == set(extras) - {"test"}
    # The environment is made before anything is installed into it.
    assert lines.index("python3 -m venv .venv") < lines.index(line)
    (apt,) = [line.split()[3:] for line in lines if line.startswith("sudo apt-get install")]
    build = re.search(r"build_packages=\(([^)]*)\)", setup).group(1).split()
    assert apt == build + ["python3-dev", "python3-venv"]


def test_a_plain_install_builds_outside_the_checkout():
    """pyproject.toml names no build folder, so that `pip install <checkout>`
    builds in a temporary one of its own and leaves the checkout as it was
    (scripts/install-check.sh tries it from a read-only copy); set-up keeps
    its build tree in build/ by naming it itself."""
    tomllib = pytest.importorskip("tomllib")
    settings = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["scikit-build"]
    assert "build-dir" not in settings and "build" not in settings
    setup = (ROOT / "scripts" / "setup.sh").read_text()
    (install,) = [line for line in setup.splitlines() if line.endswith(" .")]
    assert re.fullmatch(r"SKBUILD_BUILD_DIR='build/\{wheel_tag\}' pip_install [^;&|]* \.", install)
