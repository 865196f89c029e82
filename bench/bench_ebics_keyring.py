"""Opening an EBICS key ring and building its user, side by side with Python.

    bash scripts/bench.sh ebics_keyring [--repeat 5]

A key file holds a user with three 2048-bit keys wrapped at 10,000
iterations. zelvo: EbicsKeyRing(path, passphrase) and EbicsUser(ring, ...)
(the key file read, the three blobs unwrapped, three key objects built).
Python: the same file read with json, the same three blobs unwrapped with a
pure-Python derivation of the key ring's block rule (hmac copies per round)
and the cryptography package's AES, and the keys loaded with cryptography.
Needs the cryptography package (a test tool of scripts/setup.sh).
"""
import argparse
import base64
import gc
import hashlib
import hmac
import json
import os
import tempfile
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import bench_common  # noqa: E402
import zelvo
import zelvo.ebics as ebics

parser = argparse.ArgumentParser()
parser.add_argument("--repeat", type=int, default=5)
opts = parser.parse_args()

PASSPHRASE = "key ring passphrase"


def best(f, repeat=opts.repeat):
    return bench_common.best(f, repeat, before=gc.collect)  # the previous key ring leaves the registry


python_block_rule = bench_common.python_block_rule


def python_unwrap(passphrase, blob):
    iv = blob[3:19]
    count = int.from_bytes(blob[:3], "big") ^ int.from_bytes(iv[:3], "big")
    key = python_block_rule(passphrase, iv, count, 16)
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    plain = dec.update(blob[19:]) + dec.finalize()
    return plain[:-plain[-1]]


def python_open(path):
    with open(path) as f:
        content = json.load(f)
    keys = {}
    for keytype, record in content["#USER"].items():
        der = python_unwrap(PASSPHRASE.encode(), base64.b64decode(record["key"]))
        keys[keytype] = serialization.load_der_private_key(der, password=None)
    return keys


def zelvo_open(path):
    ring = ebics.EbicsKeyRing(path, PASSPHRASE)
    return ebics.EbicsUser(ring, "PARTNER", "USER")._keys


with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "keys.json")
    ring = ebics.EbicsKeyRing(path, PASSPHRASE)
    ring.set_pbkdf_iterations(10000)
    ebics.EbicsUser(ring, "PARTNER", "USER").create_keys()
    del ring
    mine, theirs = zelvo_open(path), python_open(path)
    assert all(mine[t].mod["hex"] == "%x" % theirs[t].private_numbers().public_numbers.n for t in "AEX")
    z = best(lambda: zelvo_open(path))
    p = best(lambda: python_open(path), repeat=3)
    print(f"key ring + user, 3 keys at 10,000 iterations: zelvo {z * 1e3:.2f} ms, "
          f"pure Python {p * 1e3:.2f} ms ({p / z:.1f}x)")
