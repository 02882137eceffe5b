#!/usr/bin/env python3
"""Computes the known-answer vector of header_cipher_test.cpp from the rules,
without the program's code: the password verifier (MD5 over the UTF-16LE
password, as 32 lowercase hex digits folded to 8 bytes by XOR), the header
key (the 8 verifier bytes widened to UTF-16 units), and the data cipher over
the first 128 bytes of the image (10 blocks of 12 bytes, then 8 tail bytes
XORed with 8 down to 1), taken from the engine's reference model of the
cipher (engine/data_cipher_reference.py).

Run: python3 header_cipher_vector.py
"""
import hashlib
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "engine"))
from data_cipher_reference import encrypt, schedule  # noqa: E402


def verifier(password):
    h = hashlib.md5(password.encode("utf-16-le")).hexdigest().encode("ascii")
    return bytes(h[i] ^ h[i + 8] ^ h[i + 16] ^ h[i + 24] for i in range(8))


# The header of the test's image: bytes i * 31 + 7, with the jump and the OEM name.
header = bytearray((i * 31 + 7) & 0xFF for i in range(128))
header[0:3] = b"\xEB\x58\x90"
header[3:11] = b"MSDOS5.0"

v = verifier("Right123")
key = bytes(b for c in v for b in (c, 0))
print("verifier:", ", ".join("0x%02x" % c for c in v))
print("header key:", key.hex())
enciphered = encrypt(schedule(key), bytes(header))
for row in range(0, 128, 16):
    print("    " + " ".join("0x%02X," % c for c in enciphered[row:row + 16]))
