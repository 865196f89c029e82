"""The XML schemas kept in tests/schemas compile (so later tests can validate against them)."""
import pathlib
import shutil
import subprocess

import pytest

import conftest

pytestmark = conftest.no_library_code

SCHEMAS = pathlib.Path(__file__).parent / "schemas"
XSDS = sorted(p.relative_to(SCHEMAS).as_posix() for p in SCHEMAS.rglob("*.xsd"))


def test_the_sets_are_there():
    assert (SCHEMAS / "README.md").is_file()
    for folder in ("pain", "camt", "ebics/H003", "ebics/H004"):
        assert any((SCHEMAS / folder).glob("*.xsd")), folder


@pytest.mark.skipif(shutil.which("xmllint") is None, reason="xmllint (libxml2-utils) not installed")
@pytest.mark.parametrize("xsd", XSDS)
def test_schema_compiles(xsd):
    # A document no schema declares: a compiled schema reports a validation
    # failure (exit status 3); a schema that does not compile gives 5.
    run = subprocess.run(["xmllint", "--noout", "--nonet", "--schema", xsd, "-"], input=b"<NoSuchRoot/>",
                         cwd=SCHEMAS,
                         capture_output=True, timeout=60)
    err = run.stderr.decode(errors="replace")
    assert run.returncode == 3, err
    assert "fails to validate" in err and "failed to compile" not in err
