"""EBICS key derivation and order-data unpacking, side by side with Python.

    bash scripts/bench.sh ebics_crypto [--repeat 5]

PBKDF2 of 10,000 iterations (16 bytes, the key ring's wrapping key) against
a pure-Python derivation with the same block rule (hmac copies per round)
and against hashlib.pbkdf2_hmac (the standard rule, OpenSSL underneath).
unpack of a 10 MB download against base64 + the cryptography package's AES
+ zlib in Python. Needs the cryptography package (a test tool of scripts/setup.sh).
"""
import argparse
import base64
import hashlib
import hmac
import os
import time
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import bench_common  # noqa: E402
import zelvo
import zelvo.ebics  # noqa: F401

NS = zelvo.__loader__._internals("zelvo.ebics")

parser = argparse.ArgumentParser()
parser.add_argument("--repeat", type=int, default=5)
opts = parser.parse_args()


def best(f, repeat=opts.repeat):
    return bench_common.best(f, repeat)


python_block_rule = bench_common.python_block_rule


passphrase, salt = b"key ring passphrase", os.urandom(16)
deriver = NS.PBKDF2(passphrase)
assert deriver(16, salt, 10000) == python_block_rule(passphrase, salt, 10000, 16)
z = best(lambda: deriver(16, salt, 10000))
p = best(lambda: python_block_rule(passphrase, salt, 10000, 16), repeat=3)
h = best(lambda: hashlib.pbkdf2_hmac("sha1", passphrase, salt, 10000, 16))
print(f"PBKDF2 10,000 iterations: zelvo {z * 1e3:.2f} ms, pure Python {p * 1e3:.2f} ms ({p / z:.1f}x), "
      f"hashlib.pbkdf2_hmac {h * 1e3:.2f} ms (zelvo/hashlib {z / h:.2f})")

data = b"".join(b":61:%06d%010dC%d,00NTRFNONREF//%d\n" % (i, i * 7, i % 997, i) for i in range(220_000))[:10_000_000]
key = os.urandom(16)
packed = NS.pack(data, key)


def python_unpack():
    raw = base64.b64decode(packed)
    dec = Cipher(algorithms.AES(key), modes.CBC(bytes(16))).decryptor()
    plain = dec.update(raw) + dec.finalize()
    return zlib.decompress(plain[:-plain[-1]])


assert NS.unpack(packed, key) == python_unpack() == data
z = best(lambda: NS.unpack(packed, key))
p = best(python_unpack)
print(f"unpack of {len(data) / 1e6:.0f} MB ({len(packed) / 1e6:.1f} MB packed): zelvo {z * 1e3:.1f} ms, "
      f"base64 + cryptography + zlib {p * 1e3:.1f} ms (zelvo/python {z / p:.2f})")
