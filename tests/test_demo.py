"""examples/demo.py runs end to end, and its log shows zelvo's own records."""
import pathlib
import re

import pytest

DEMO = pathlib.Path(__file__).resolve().parent.parent / "examples" / "demo.py"


def test_the_demo_shows_zelvos_records_only(run_fresh):
    """zelvo's loggers show from DEBUG up; every other logger, a chatty
    library's DEBUG and INFO records (Pillow's PNG reader writes "STREAM ..."
    lines), stays below the root's WARNING. The foreign records are sent
    after the demo, so that the check holds also where Pillow is missing."""
    pytest.importorskip("lxml")          # the demo's test bank
    pytest.importorskip("cryptography")
    proc = run_fresh("""
        import logging, runpy
        runpy.run_path(%r, run_name="__main__")
        logging.getLogger("PIL.PngImagePlugin").debug("STREAM b'IHDR' 16 13")
        logging.getLogger("urllib3.connectionpool").info("Starting new HTTPS connection")
        """ % str(DEMO))
    records = re.findall(r"^(DEBUG|INFO|WARNING|ERROR|CRITICAL) +(\S+): ", proc.stderr, re.M)
    assert ("DEBUG", "zelvo") in records and ("INFO", "zelvo.ebics") in records
    assert [r for r in records if not (r[1] == "zelvo" or r[1].startswith("zelvo."))] == []
    assert "STREAM" not in proc.stderr
    # A transfer whose answer was lost is refused when sent again, also a
    # second later: the bank holds each once.
    assert "ebics: the bank received the second transfer: True" in proc.stdout
    assert "ebics: the bank received the third transfer once: True" in proc.stdout
