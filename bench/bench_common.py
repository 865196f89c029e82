"""Helpers shared by the benchmarks: timing and the Python reference of the key-derivation rule."""
import hashlib
import hmac
import time


def best(f, repeat, before=None):
    """The shortest of `repeat` timed calls of f(); `before` runs untimed ahead of each call."""
    times = []
    for _ in range(repeat):
        if before is not None:
            before()
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def python_block_rule(passphrase, salt, iterations, length):
    """PBKDF2-HMAC-SHA1 where each block is written without its leading zero bytes, in Python."""
    keyed = hmac.new(passphrase, digestmod=hashlib.sha1)

    def prf(msg):
        h = keyed.copy()
        h.update(msg)
        return h.digest()
    out = b""
    for i in range(1, -(-length // 20) + 1):
        u = prf(salt + i.to_bytes(4, "big"))
        t = int.from_bytes(u, "big")
        for _ in range(iterations - 1):
            u = prf(u)
            t ^= int.from_bytes(u, "big")
        out += t.to_bytes((t.bit_length() + 7) // 8, "big")
    return out[:length]
