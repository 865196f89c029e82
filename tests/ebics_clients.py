"""EBICS clients for the order tests: one whose transactions record their
arguments instead of running, with its fixtures."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))

import ebics_bank_orders as bo  # noqa: E402
from zelvo import ebics  # noqa: E402

PASS = "passphrase1"
HOST = "ZELVOBANK"


class Recorder(ebics.EbicsClient):
    """Records every upload and download; downloads return `answers[order
    type]` (an exception instance is raised)."""

    def __init__(self, *args):
        super().__init__(*args)
        self.calls = []
        self.answers = {}

    def _answer(self, order_type):
        archive = order_type in ("C52", "C53", "C54", "CRZ", "CDZ")
        value = self.answers.get(order_type, bo.zip_of([]) if archive else b"data")
        if isinstance(value, list):
            value = value.pop(0)
        if isinstance(value, BaseException):
            raise value
        return value

    def download(self, *args):
        self.calls.append(("download",) + args)
        return self._answer(args[0])

    def upload(self, *args):
        self.calls.append(("upload",) + args)
        return self._answer(args[0]) if args[0] in self.answers else "A042"


@pytest.fixture(scope="module")
def ring():
    r = ebics.EbicsKeyRing({}, PASS)
    r.set_pbkdf_iterations(1000)
    return r


@pytest.fixture(scope="module")
def user(ring):
    u = ebics.EbicsUser(ring, "PARTNER", "USER1", "SYSTEM1")
    u.create_keys("A006", 2048)
    return u


@pytest.fixture
def rec(ring, user):
    return Recorder(ebics.EbicsBank(ring, HOST, "https://127.0.0.1:1/ebics"), user, "H004")
