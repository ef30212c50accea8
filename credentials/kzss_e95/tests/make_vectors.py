#!/usr/bin/env python3
"""Recomputes the golden values of KZss_PwdEncrypt for kzss_e95_test.cpp.

The value of a password: fold it into 8 bytes, then run DES (key = the folded
block, plaintext = the folded block) without the initial and final
permutations, output R16 then L16. That equals IP(DES(IP^-1(block))) with a
standard DES, which is how it is computed here: with a small DES written
below and, when openssl is installed, with openssl's DES too; both must agree.

Run:  python3 make_vectors.py   (prints the C++ table to paste into the test)
"""
import shutil
import subprocess
import sys

IP = [58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
      62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
      57, 49, 41, 33, 25, 17, 9, 1, 59, 51, 43, 35, 27, 19, 11, 3,
      61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7]
PC1 = [57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18,
       10, 2, 59, 51, 43, 35, 27, 19, 11, 3, 60, 52, 44, 36,
       63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22,
       14, 6, 61, 53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4]
PC2 = [14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10,
       23, 19, 12, 4, 26, 8, 16, 7, 27, 20, 13, 2,
       41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
       44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32]
SHIFTS = [1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1]
E = [32, 1, 2, 3, 4, 5, 4, 5, 6, 7, 8, 9, 8, 9, 10, 11, 12, 13,
     12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25,
     24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1]
P = [16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
     2, 8, 24, 14, 32, 27, 3, 9, 19, 13, 30, 6, 22, 11, 4, 25]
S = [
    [14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7,
     0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
     4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0,
     15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13],
    [15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10,
     3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15,
     13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9],
    [10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8,
     13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
     13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7,
     1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12],
    [7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15,
     13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
     10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4,
     3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14],
    [2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9,
     14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
     4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14,
     11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3],
    [12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11,
     10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
     9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6,
     4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13],
    [4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1,
     13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
     1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2,
     6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12],
    [13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7,
     1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
     7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8,
     2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11],
]


def bits(data):
    """bytes -> list of bits, FIPS order (bit 1 = MSB of byte 0)."""
    return [(b >> (7 - i)) & 1 for b in data for i in range(8)]


def unbits(bl):
    return bytes(sum(bl[i + j] << (7 - j) for j in range(8)) for i in range(0, len(bl), 8))


def perm(bl, table):
    return [bl[t - 1] for t in table]


def des_encrypt(key, block):
    """Standard DES (FIPS 46) of one 8-byte block."""
    cd = perm(bits(key), PC1)
    c, d = cd[:28], cd[28:]
    subkeys = []
    for s in SHIFTS:
        c, d = c[s:] + c[:s], d[s:] + d[:s]
        subkeys.append(perm(c + d, PC2))
    x = perm(bits(block), IP)
    left, right = x[:32], x[32:]
    for k in subkeys:
        e = [a ^ b for a, b in zip(perm(right, E), k)]
        out = []
        for i in range(8):
            g = e[6 * i:6 * i + 6]
            row = (g[0] << 1) | g[5]
            col = (g[1] << 3) | (g[2] << 2) | (g[3] << 1) | g[4]
            v = S[i][row * 16 + col]
            out += [(v >> (3 - j)) & 1 for j in range(4)]
        f = perm(out, P)
        left, right = right, [a ^ b for a, b in zip(left, f)]
    inv_ip = [0] * 64
    for i, t in enumerate(IP):
        inv_ip[t - 1] = i + 1
    return unbits(perm(right + left, inv_ip))


def ip(block):
    return unbits(perm(bits(block), IP))


def ip_inv(block):
    inv = [0] * 64
    for i, t in enumerate(IP):
        inv[t - 1] = i + 1
    return unbits(perm(bits(block), inv))


def openssl_des(key, block):
    if shutil.which("openssl") is None:
        return None
    r = subprocess.run(["openssl", "enc", "-des-ecb", "-provider", "legacy", "-provider", "default",
                        "-nopad", "-K", key.hex()], input=block, capture_output=True)
    if r.returncode != 0 or len(r.stdout) != 8:
        return None
    return r.stdout


def fold(password):
    pw = password[:32]
    block = bytearray(b" " * 8)
    for j in range(min(8, len(pw))):
        block[j] = sum(pw[j::8]) % 256
    return bytes(block)


def value(password):
    b = fold(password)
    pre = ip_inv(b)
    mine = des_encrypt(b, pre)
    other = openssl_des(b, pre)
    if other is not None and other != mine:
        sys.exit("openssl and the python DES disagree for %r" % password)
    return ip(mine)


PASSWORDS = [
    b"1",
    b"A",
    b"1234",
    b"0000",
    b"1234567",
    b"12345678",
    b"123456789",
    b"secret",
    b"        ",
    b"0123456789012345678901234567890",
    b"01234567890123456789012345678901",
    b"0123456789012345678901234567890123456789",
    b"\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7\xf6\xf5\xf4\xf3\xf2\xf1\xf0",
    b"\x80\x80\x80\x80zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz",
    b"\x01",
]


def c_literal(data):
    out = ""
    for b in data:
        ch = chr(b)
        if 0x20 <= b < 0x7F and ch not in "\"\\?":
            out += ch
        else:
            out += "\\%03o" % b
    return '"' + out + '"'


def main():
    # Self-check against the worked example of DES.
    key = bytes.fromhex("133457799BBCDFF1")
    pt = bytes.fromhex("0123456789ABCDEF")
    assert des_encrypt(key, pt).hex().upper() == "85E813540F0AB405"
    other = openssl_des(key, pt)
    print("// DES core checked with %s" % ("python and openssl" if other else "python only"))
    if other is not None:
        assert other == des_encrypt(key, pt)
    for pw in PASSWORDS:
        print("    {%s, \"%s\"}," % (c_literal(pw), value(pw).hex().upper()))


if __name__ == "__main__":
    main()
