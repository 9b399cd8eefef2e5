#!/usr/bin/env python3
"""AES-256-GCM from the `cryptography` package, the second implementation the tests check against.

stdin: the key in hex on the first line, then the input: plain bytes in hex (encrypt) or the
Base64 text (decrypt). stdout: the Base64 text (encrypt) or the plain bytes in hex (decrypt).
"""
import base64
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

mode = sys.argv[1]
lines = sys.stdin.read().split("\n")
key = bytes.fromhex(lines[0])
data = lines[1] if len(lines) > 1 else ""
aead = AESGCM(key)
if mode == "encrypt":
    nonce = os.urandom(12)
    sys.stdout.write(base64.b64encode(nonce + aead.encrypt(nonce, bytes.fromhex(data), None)).decode())
else:
    raw = base64.b64decode(data, validate=True)
    sys.stdout.write(aead.decrypt(raw[:12], raw[12:], None).hex())
