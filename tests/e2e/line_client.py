"""A test client of the line protocol: plain, rotated and encrypted forms.

AES-256 (encryption direction only, which is all counter mode needs) is
written out here because the tests use the Python standard library only.
"""

import os

import kavro_e2e as k

# The key-mixing value the server uses when none is configured.
DEFAULT_KEY_MIXING = bytes.fromhex("faca089d28141c2a92ae4b88e8507894d051a9a37baedb95b3c1eb7ad176c0e4")
QUOTE = 0xEF
SPECIAL = (0x00, 0x0A, 0x0D, 0x16, 0xEF)
SNIFFED_PREFIXES = (b"GET", b"HEAD", b"POST", b"PUT", b"DELETE", b"CONNECT", b"OPTIONS", b"PATCH")


# -- AES-256 -------------------------------------------------------------------

def _rotl8(x, shift):
    return ((x << shift) | (x >> (8 - shift))) & 0xFF


def _make_sbox():
    sbox = [0] * 256
    p = q = 1
    while True:
        # p runs through the multiplicative group, q through its inverses.
        p = p ^ ((p << 1) & 0xFF) ^ (0x1B if p & 0x80 else 0)
        q ^= q << 1
        q ^= q << 2
        q ^= q << 4
        q &= 0xFF
        if q & 0x80:
            q ^= 0x09
        sbox[p] = q ^ _rotl8(q, 1) ^ _rotl8(q, 2) ^ _rotl8(q, 3) ^ _rotl8(q, 4) ^ 0x63
        if p == 1:
            break
    sbox[0] = 0x63
    return sbox


_SBOX = _make_sbox()


def _xtime(a):
    return ((a << 1) ^ 0x1B) & 0xFF if a & 0x80 else a << 1


def _expand_key(key):
    assert len(key) == 32
    words = [list(key[4 * i:4 * i + 4]) for i in range(8)]
    rcon = 1
    for i in range(8, 60):
        temp = list(words[i - 1])
        if i % 8 == 0:
            temp = [_SBOX[b] for b in temp[1:] + temp[:1]]
            temp[0] ^= rcon
            rcon = _xtime(rcon)
        elif i % 8 == 4:
            temp = [_SBOX[b] for b in temp]
        words.append([a ^ b for a, b in zip(words[i - 8], temp)])
    return [sum(words[4 * r:4 * r + 4], []) for r in range(15)]


def _encrypt_block(round_keys, block):
    s = [b ^ k for b, k in zip(block, round_keys[0])]
    for r in range(1, 15):
        s = [_SBOX[b] for b in s]
        s = [s[(i + 4 * (i % 4)) % 16] for i in range(16)]  # shift rows (column-major state)
        if r != 14:
            mixed = []
            for c in range(4):
                a0, a1, a2, a3 = s[4 * c:4 * c + 4]
                mixed += [
                    _xtime(a0) ^ _xtime(a1) ^ a1 ^ a2 ^ a3,
                    a0 ^ _xtime(a1) ^ _xtime(a2) ^ a2 ^ a3,
                    a0 ^ a1 ^ _xtime(a2) ^ _xtime(a3) ^ a3,
                    _xtime(a0) ^ a0 ^ a1 ^ a2 ^ _xtime(a3),
                ]
            s = mixed
        s = [b ^ k for b, k in zip(s, round_keys[r])]
    return bytes(s)


def aes256_ctr(key, iv, data):
    """AES-256 in counter mode; the IV is the initial 128-bit big-endian counter."""
    round_keys = _expand_key(key)
    counter = int.from_bytes(iv, "big")
    out = bytearray()
    for offset in range(0, len(data), 16):
        stream = _encrypt_block(round_keys, counter.to_bytes(16, "big"))
        out += bytes(a ^ b for a, b in zip(data[offset:offset + 16], stream))
        counter = (counter + 1) % (1 << 128)
    return bytes(out)


# -- rotation and transport encoding -------------------------------------------

def rot(text, shift):
    out = []
    for ch in text:
        if "a" <= ch <= "z":
            out.append(chr((ord(ch) - 97 + shift) % 26 + 97))
        elif "A" <= ch <= "Z":
            out.append(chr((ord(ch) - 65 + shift) % 26 + 65))
        else:
            out.append(ch)
    return "".join(out)


def transport_encode(data):
    out = bytearray()
    for b in data:
        if b in SPECIAL:
            out += bytes((QUOTE, b + 1))
        else:
            out.append(b)
    return bytes(out) + b"\n"


def transport_decode(data):
    if data.endswith(b"\n"):
        data = data[:-1]
    out = bytearray()
    i = 0
    while i < len(data):
        if data[i] == QUOTE and i + 1 < len(data):
            out.append((data[i + 1] - 1) % 256)
            i += 2
        else:
            out.append(data[i])
            i += 1
    return bytes(out)


def key_for(iv, mixing=DEFAULT_KEY_MIXING):
    return bytes(iv[i % len(iv)] ^ mixing[i] for i in range(32))


class LineClient:
    """One connection speaking the line protocol in one form.

    form: "plain", "rotated" (with shift) or "encrypted" (key from the first IV).
    """

    def __init__(self, sock, form="plain", shift=0, mixing=DEFAULT_KEY_MIXING):
        self.sock = sock
        self.form = form
        self.shift = shift
        self.mixing = mixing
        self.key = None
        self.last_reply_wire = b""

    def encode(self, text, iv=None):
        data = text.encode("latin-1")
        if self.form == "rotated":
            return rot(text, self.shift).encode("latin-1") + b"\n"
        if self.form == "encrypted":
            iv = iv or self.random_iv()
            if self.key is None:
                self.key = key_for(iv, self.mixing)
            return transport_encode(iv + aes256_ctr(self.key, iv, data))
        return data + b"\n"

    def random_iv(self):
        """A random IV that the server's first-bytes sniffing cannot mistake for
        markup ('<') or an HTTP method, as a real client must ensure too."""
        while True:
            iv = os.urandom(16)
            if self.key is not None:
                return iv
            if iv[:1] != b"<" and not any(iv.startswith(m) for m in SNIFFED_PREFIXES):
                return iv

    def send(self, text, iv=None):
        self.sock.sendall(self.encode(text, iv))

    def reply(self):
        """The next reply as text, decoded; '' when the connection ended."""
        wire = k.recv_line(self.sock)
        self.last_reply_wire = wire
        if not wire:
            return ""
        if self.form == "encrypted":
            message = transport_decode(wire)
            plain = aes256_ctr(self.key, message[:16], message[16:])
            marker = plain.find(bytes((QUOTE,)))
            if marker >= 0:
                plain = plain[:marker]
            return plain.decode("latin-1") + "\n"
        text = wire.decode("latin-1")
        if self.form == "rotated":
            return rot(text, -self.shift)
        return text

    def ask(self, text):
        self.send(text)
        return self.reply()
