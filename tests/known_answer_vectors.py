#!/usr/bin/env python3
"""known_answer_vectors.py: makes the RSA known-answer vectors that
tests/store_known_answer_test.cpp pins as literals.

Nothing here calls OpenSSL: the primes come from a seeded Miller-Rabin search,
the padding is laid out by hand after RFC 8017, the RSA operations are
Python's own big-integer pow(), and MD5 (for OAEP's mask) is Python's built-in
_md5 module, which is not OpenSSL's. Run it to see the values again:

    python3 tests/known_answer_vectors.py
"""
import random

import _md5

rng = random.Random(20111)


def probable_prime(n):
    if n % 2 == 0:
        return False
    d, r = n - 1, 0
    while d % 2 == 0:
        d, r = d // 2, r + 1
    for _ in range(64):
        a = rng.randrange(2, n - 1)
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(r - 1):
            x = pow(x, 2, n)
            if x == n - 1:
                break
        else:
            return False
    return True


def prime(bits, e):
    while True:
        # The two top bits set, so that the product has exactly 2 * bits bits.
        p = rng.getrandbits(bits) | (3 << (bits - 2)) | 1
        if probable_prime(p) and (p - 1) % e != 0:
            return p


e = 65537
p = prime(512, e)
q = prime(512, e)
if p < q:
    p, q = q, p
n = p * q
assert n.bit_length() == 1024
d = pow(e, -1, (p - 1) * (q - 1))
k = 128


def be(x, size):
    return x.to_bytes(size, "big")


def le32(x):
    return x.to_bytes(4, "little")


def hexdump(name, data):
    print(f"{name} ({len(data)} bytes):")
    text = data.hex()
    for i in range(0, len(text), 64):
        print("  " + text[i:i + 64])


# RSAPRIVATEBLOB: magic "RSA2", bit length, cbPublicExp, cbModulus, cbPrime1,
# cbPrime2, then e, n, p, q big-endian.
blob = (le32(0x32415352) + le32(1024) + le32(3) + le32(k) + le32(64) + le32(64) +
        be(e, 3) + be(n, k) + be(p, 64) + be(q, 64))
hexdump("RSAPRIVATEBLOB", blob)

# PKCS#1 v1.5 signature (RFC 8017 9.2, EMSA-PKCS1-v1_5) of the signature
# test's 16-byte hash value with the DigestInfo prefix of MD5.
hash_value = bytes([2, 3, 5, 6, 8]) + bytes(11)
md5_prefix = bytes.fromhex("3020300c06082a864886f70d020505000410")
t = md5_prefix + hash_value
em = b"\x00\x01" + b"\xff" * (k - 3 - len(t)) + b"\x00" + t
signature = be(pow(int.from_bytes(em, "big"), d, n), k)
assert pow(int.from_bytes(signature, "big"), e, n) == int.from_bytes(em, "big")
hexdump("MD5 signature", signature)

# PKCS#1 v1.5 encryption (RFC 8017 7.2, RSAES-PKCS1-v1_5) of the encryption
# test's plaintext, with a fixed padding string of nonzero bytes.
plain = b"1234TEST6789"
ps = bytes(rng.randrange(1, 256) for _ in range(k - 3 - len(plain)))
em = b"\x00\x02" + ps + b"\x00" + plain
hexdump("PKCS#1 v1.5 ciphertext", be(pow(int.from_bytes(em, "big"), e, n), k))


def md5(data):
    return _md5.md5(data).digest()


def mgf1(seed, length):
    out = b""
    counter = 0
    while len(out) < length:
        out += md5(seed + counter.to_bytes(4, "big"))
        counter += 1
    return out[:length]


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


# OAEP (RFC 8017 7.1, RSAES-OAEP) with MD5 for the hash and MGF1, and the
# encryption test's 16-byte zero label, with a fixed seed.
label = bytes(16)
h_len = 16
db = md5(label) + bytes(k - len(plain) - 2 * h_len - 2) + b"\x01" + plain
seed = bytes(rng.randrange(0, 256) for _ in range(h_len))
masked_db = xor(db, mgf1(seed, k - h_len - 1))
masked_seed = xor(seed, mgf1(masked_db, h_len))
em = b"\x00" + masked_seed + masked_db
hexdump("OAEP-MD5 ciphertext", be(pow(int.from_bytes(em, "big"), e, n), k))
