#!/usr/bin/env python3
"""A second, independent model of the data cipher written straight from its
description, used to produce the known-answer vectors of data_cipher_test.cpp.
It reads the tables from data_cipher_tables.inc.

Run: python3 data_cipher_reference.py
"""
import os
import re

M = 0xFFFFFFFF
here = os.path.dirname(os.path.abspath(__file__))
text = open(os.path.join(here, "data_cipher_tables.inc")).read()
S = [[int(w, 16) for w in re.findall(r"0x([0-9A-F]{8})", body)]
     for body in re.findall(r"\{(.*?)\}", text, re.S)]


def b(x, n):
    return (x >> (8 * n)) & 0xFF


def G(x):
    return ((((S[0][b(x, 0)] + S[1][b(x, 1)]) & M) ^ S[2][b(x, 2)]) + S[3][b(x, 3)]) & M


def F(x, k):
    t = x ^ k
    return (((S[3][b(t, 0)] ^ S[2][b(t, 1)]) + S[1][b(t, 2)]) & M) ^ S[0][b(t, 3)]


def schedule(key):
    key = bytearray(key)
    key[15] = 0
    K = [G(int.from_bytes(key[4 * i:4 * i + 4], "little")) for i in range(4)]
    pairs = []
    for i in range(8):
        pairs.append(((K[0] + K[1] + K[2]) & M, (K[3] + K[2] + K[0]) & M))
        v = K[0] | K[1] << 32 | K[2] << 64 | K[3] << 96
        v = (v >> 7) | ((v & 0x7F) << 121)
        K = [(v >> (32 * j)) & M for j in range(4)]
        if i == 3:
            K = [G(k) for k in K]
    return pairs


def encrypt(pairs, data):
    out = bytearray(data)
    n = len(out) // 12
    for blk in range(n):
        X = [int.from_bytes(out[12 * blk + 4 * j:12 * blk + 4 * j + 4], "little") for j in range(3)]
        for A, B in pairs:
            X[0] = (X[0] + X[1]) & M
            X[1] ^= F(X[0], A)
            X[1] = (X[1] + X[2]) & M
            X[2] ^= F(X[1], B)
            X[0], X[2] = X[2], X[0]
        for j in range(3):
            out[12 * blk + 4 * j:12 * blk + 4 * j + 4] = X[j].to_bytes(4, "little")
    r = len(out) % 12
    for i in range(r):
        out[12 * n + i] ^= r - i
    return bytes(out)


if __name__ == "__main__":
    key = bytes(range(1, 17))
    pairs = schedule(key)
    print("round keys:", ", ".join("0x%08X, 0x%08X" % p for p in pairs))
    plain = bytes((i * 37 + 11) & 0xFF for i in range(29))
    print("cipher:", ", ".join("0x%02X" % c for c in encrypt(pairs, plain)))
