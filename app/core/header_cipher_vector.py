#!/usr/bin/env python3
"""Computes the known-answer vector of header_cipher_test.cpp from the rules
alone, without the program's code: the password verifier (MD5 over the
UTF-16LE password, as 32 lowercase hex digits folded to 8 bytes by XOR), the
header key (the 8 verifier bytes widened to UTF-16 units), and the data
cipher over the first 128 bytes of the image (10 blocks of 12 bytes, then 8
tail bytes XORed with 8 down to 1). Only the substitution tables are taken
from the engine's data_cipher_tables.inc.

Run: python3 header_cipher_vector.py
"""
import hashlib
import os
import re

M = 0xFFFFFFFF
tables = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "engine",
                           "data_cipher_tables.inc")).read()
S = [[int(w, 16) for w in re.findall(r"0x([0-9A-F]{8})", t)] for t in re.findall(r"\{(.*?)\}", tables, re.S)]
assert len(S) == 4 and all(len(t) == 256 for t in S)


def byte(x, n):
    return (x >> (8 * n)) & 0xFF


def g(x):
    return ((((S[0][byte(x, 0)] + S[1][byte(x, 1)]) & M) ^ S[2][byte(x, 2)]) + S[3][byte(x, 3)]) & M


def f(x, k):
    t = x ^ k
    return (((S[3][byte(t, 0)] ^ S[2][byte(t, 1)]) + S[1][byte(t, 2)]) & M) ^ S[0][byte(t, 3)]


def round_keys(key):
    key = bytearray(key)
    key[15] = 0
    k0, k1, k2, k3 = (g(int.from_bytes(key[i:i + 4], "little")) for i in range(0, 16, 4))
    pairs = []
    for r in range(8):
        pairs.append(((k0 + k1 + k2) & M, (k3 + k2 + k0) & M))
        k0, k1, k2, k3 = ((k0 >> 7) ^ (k1 << 25)) & M, ((k1 >> 7) ^ (k2 << 25)) & M, \
                         ((k2 >> 7) ^ (k3 << 25)) & M, ((k3 >> 7) ^ (k0 << 25)) & M
        if r == 3:
            k0, k1, k2, k3 = g(k0), g(k1), g(k2), g(k3)
    return pairs


def encipher(pairs, data):
    out = bytearray(data)
    whole = len(out) // 12 * 12
    for at in range(0, whole, 12):
        x0, x1, x2 = (int.from_bytes(out[at + i:at + i + 4], "little") for i in (0, 4, 8))
        for a, b in pairs:
            x0 = (x0 + x1) & M
            x1 ^= f(x0, a)
            x1 = (x1 + x2) & M
            x2 ^= f(x1, b)
            x0, x2 = x2, x0
        out[at:at + 12] = x0.to_bytes(4, "little") + x1.to_bytes(4, "little") + x2.to_bytes(4, "little")
    rest = len(out) - whole
    for i in range(rest):
        out[whole + i] ^= rest - i
    return bytes(out)


def verifier(password):
    h = hashlib.md5(password.encode("utf-16-le")).hexdigest().encode("ascii")
    return bytes(h[i] ^ h[i + 8] ^ h[i + 16] ^ h[i + 24] for i in range(8))


# The header of the test's image: bytes i * 31 + 7, with the jump, the OEM name.
header = bytearray((i * 31 + 7) & 0xFF for i in range(128))
header[0:3] = b"\xEB\x58\x90"
header[3:11] = b"MSDOS5.0"

v = verifier("Right123")
key = bytes(b for c in v for b in (c, 0))
print("verifier:", ", ".join("0x%02x" % c for c in v))
print("header key:", key.hex())
enciphered = encipher(round_keys(key), header)
for row in range(0, 128, 16):
    print("    " + " ".join("0x%02X," % c for c in enciphered[row:row + 16]))
