#!/usr/bin/env python3
"""AES-256-GCM from the `cryptography` package, the second implementation the tests check against.

stdin: the key in hex on the first line, then one input per line: plain bytes in hex (encrypt)
or the Base64 text (decrypt). stdout: one line per input: the Base64 text (encrypt) or the plain
bytes in hex (decrypt).
"""
import base64
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

mode = sys.argv[1]
lines = sys.stdin.read().split("\n")
aead = AESGCM(bytes.fromhex(lines[0]))
for data in lines[1:]:
    if mode == "encrypt":
        nonce = os.urandom(12)
        sealed = nonce + aead.encrypt(nonce, bytes.fromhex(data), None)
        print(base64.b64encode(sealed).decode())
    else:
        raw = base64.b64decode(data, validate=True)
        print(aead.decrypt(raw[:12], raw[12:], None).hex())
