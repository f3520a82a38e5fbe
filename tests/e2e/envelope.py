"""What the results service does with an upload: take the envelope back out of
the payload (strip CR LF, Base64, undo the XOR chain with the digest that the
X-Cache-Id header carries, gunzip)."""

import base64
import gzip
import json


def header(request, name):
    for key, value in request["headers"]:
        if key.lower() == name.lower():
            return value
    return None


def decode_payload(payload, checksum_hex):
    digest = bytes.fromhex(checksum_hex)
    scrambled = base64.b64decode(payload.replace(b"\r\n", b""), validate=True)
    plain = bytearray(len(scrambled))
    previous = 0
    for j, out in enumerate(scrambled):
        value = out ^ previous
        if j < len(digest):
            value ^= digest[j]
        plain[j] = value
        previous = out
    return gzip.decompress(bytes(plain)).decode("utf-8")


def envelope_of(request):
    """(envelope text, parsed envelope) of one recorded request."""
    body = base64.b64decode(request["body"])
    text = decode_payload(body, header(request, "X-Cache-Id"))
    return text, json.loads(text)
