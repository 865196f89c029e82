"""EBICS RSA-2048 signing and verification, side by side with cryptography.

    bash scripts/bench.sh ebics_keys [--repeat 5] [--count 500]

The same key and data on both sides, each with the Base64 text the EBICS
messages carry: EbicsKey.sign / verify (A005: PKCS#1 v1.5, A006: PSS with
salt 32) against the cryptography package's sign / verify plus base64.
Needs the cryptography package (a test tool of scripts/setup.sh).
"""
import argparse
import base64
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

import zelvo
import zelvo.ebics  # noqa: F401

NS = zelvo.__loader__._internals("zelvo.ebics")

parser = argparse.ArgumentParser()
parser.add_argument("--repeat", type=int, default=5)
parser.add_argument("--count", type=int, default=500)
opts = parser.parse_args()


def per_call(f, count=opts.count, repeat=opts.repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        for _ in range(count):
            f()
        times.append((time.perf_counter() - t) / count)
    return min(times)


oracle = rsa.generate_private_key(public_exponent=65537, key_size=2048)
pem = oracle.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                           serialization.NoEncryption())
public = oracle.public_key()
data = b"<ds:SignedInfo>" + b"x" * 600 + b"</ds:SignedInfo>"
schemes = {
    "A005": padding.PKCS1v15(),
    "A006": padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32),
}

print(f"RSA-2048, {len(data)} bytes of data, best of {opts.repeat} x {opts.count} calls")
print(f"{'operation':<14}{'zelvo':>12}{'cryptography':>15}{'ratio':>8}")
for version, pad in schemes.items():
    key = NS.EbicsKey(version, pem)
    sig_text = key.sign(data)
    assert public.verify(base64.b64decode(sig_text), data, pad, hashes.SHA256()) is None
    assert key.verify(data, sig_text)

    def ours_sign():
        key.sign(data)

    def theirs_sign():
        base64.b64encode(oracle.sign(data, pad, hashes.SHA256())).decode()

    def ours_verify():
        key.verify(data, sig_text)

    def theirs_verify():
        public.verify(base64.b64decode(sig_text), data, pad, hashes.SHA256())

    for name, ours, theirs in (("sign", ours_sign, theirs_sign), ("verify", ours_verify, theirs_verify)):
        a, b = per_call(ours), per_call(theirs)
        print(f"{version + ' ' + name:<14}{a * 1e6:>10.1f}us{b * 1e6:>13.1f}us{a / b:>8.2f}")
