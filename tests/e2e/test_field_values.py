"""A request field's value is the bytes the client sent. An encoded word
("=?utf-8?q?...?=", "=?utf-8?B?...?=") is not HTTP: it is never decoded,
so it cannot smuggle a line break, a NUL or a keyword into what the server
reads or echoes. No answer head carries CR, LF or NUL, whatever its source.

One table of fields: encoded words that would decode to CR LF, LF, CR LF
CR LF and a body of its own, or NUL, in the two fields the CORS answer
echoes (Access-Control-Request-Headers, Origin), a NUL as sent there, and
the keywords a field acts on as encoded words (Connection: close, Expect:
100-continue, and the WebSocket upgrade's Upgrade, Sec-WebSocket-Version
and Sec-WebSocket-Key). Each row is sent with GET, HEAD and OPTIONS, on a
fresh connection (read on a worker thread), and as the next request of a
kept-alive connection: to /ping, which the keep-alive loop answers itself,
and to /download, which it hands to a worker (the upgrade's rows go to /ws
both times: only a fresh connection's GET upgrades); plain and inside TLS.

Every answer is one answer: its head holds no injected line and no NUL,
and the connection gives a follow-up request exactly one answer after it
(or ends, when the answer said so, with nothing more). Each field acts as
its literal text would: an echo is the value as sent (a NUL as sent leaves
the echo out), the connection stays open, no 100 Continue comes, nothing
is upgraded but by a literal upgrade, whose accept is that of the literal
key."""

import base64
import hashlib
import re
import socket
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import kavro_e2e as k
from test_tls import TlsServerCase

UA = "kavro-e2e/1.0"
ACCEPT_MAGIC = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
# Header names that only an injection would put into an answer.
INJECTED = ("x-injected", "set-cookie")
# An exchange gives up after this long without a byte: far past any answer
# under any load.
EXCHANGE_TIMEOUT = 20
# Before the next request of a kept-alive connection: the connection is
# then parked on the keep-alive loop.
PARK_SECONDS = 0.2


def q_word(raw):
    """raw as a Q encoded word: every byte but letters, digits and "-.:/" as =XX."""
    text = "".join(chr(b) if chr(b).isalnum() and b < 128 or chr(b) in "-.:/" else "=%02X" % b for b in raw)
    return "=?utf-8?q?%s?=" % text


def b_word(raw):
    return "=?utf-8?B?%s?=" % base64.b64encode(raw).decode()


CORS_ROWS = [
    ("Q word: CR LF and two lines", q_word(b"x-a\r\nX-Injected: yes\r\nSet-Cookie: sid=evil")),
    ("B word: CR LF CR LF and a body", b_word(b"x\r\nSet-Cookie: session=attacker\r\nContent-Length: 5\r\n\r\nHELLO")),
    ("Q word: LF", q_word(b"x-a\nX-Injected: yes")),
    ("B word: LF", b_word(b"x-a\nSet-Cookie: sid=evil")),
    ("Q word: NUL", q_word(b"x-a\x00X-Injected: yes")),
    ("B word: NUL", b_word(b"x-a\x00Set-Cookie: sid=evil")),
]
ORIGIN_ROWS = [
    ("Q word: CR LF", q_word(b"http://a.example/\r\nX-Injected: yes")),
    ("B word: CR LF CR LF and a body", b_word(b"http://a.example/\r\nSet-Cookie: sid=evil\r\nContent-Length: 5"
                                              b"\r\n\r\nHELLO")),
    ("Q word: NUL", q_word(b"http://a.example/\x00X-Injected: yes")),
]
KEY = "dGhlIHNhbXBsZSBub25jZQ=="
UPGRADE = [("Connection", "Upgrade"), ("Upgrade", "websocket"), ("Sec-WebSocket-Version", "13"),
           ("Sec-WebSocket-Key", KEY)]


def upgrade_with(name, value):
    return [(n, value if n == name else v) for n, v in UPGRADE]


# name, fields, what the row checks, the field whose echo is the value as sent
ROWS = (
    [("Access-Control-Request-Headers, " + name, [("Access-Control-Request-Headers", value)], "echo",
      "access-control-allow-headers") for name, value in CORS_ROWS]
    + [("Access-Control-Request-Headers, a NUL as sent", [("Access-Control-Request-Headers", "x-a\0X-Injected: yes")],
        "left out", "access-control-allow-headers")]
    + [("Origin, " + name, [("Origin", value)], "echo", "access-control-allow-origin") for name, value in ORIGIN_ROWS]
    + [("Connection: close as a Q word", [("Connection", q_word(b"close"))], "stays open", None),
       ("Connection: close as a B word", [("Connection", b_word(b"close"))], "stays open", None),
       ("Expect: 100-continue as a Q word", [("Expect", q_word(b"100-continue"))], "no continue", None),
       ("Upgrade: websocket as a Q word", upgrade_with("Upgrade", q_word(b"websocket")), "no upgrade", None),
       ("Sec-WebSocket-Version: 13 as a Q word", upgrade_with("Sec-WebSocket-Version", q_word(b"13")), "no upgrade",
        None),
       ("Sec-WebSocket-Key as a Q word", upgrade_with("Sec-WebSocket-Key", q_word(KEY.encode())), "accept as sent",
        None),
       ("the literal upgrade", UPGRADE, "accept as sent", None)]
)
UPGRADE_KINDS = ("no upgrade", "accept as sent")

# Where a row's request goes: (place, target), the request read on a fresh
# connection's worker, on the keep-alive loop, or on a worker the loop
# hands it to.
PLACES = [("fresh", "/ping"), ("loop", "/ping"), ("worker", "/download?size=16")]
UPGRADE_PLACES = [("fresh", "/ws"), ("kept alive", "/ws")]


def request(method, target, fields, close=False):
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: 127.0.0.1", "User-Agent: " + UA]
    lines += ["%s: %s" % field for field in fields]
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


PING = request("GET", "/ping", [])
FOLLOW_UP = request("GET", "/ping", [], close=True)


def head_of(answer):
    """The status code and the (lower-case name, value) fields of an
    answer's head; the code is None when the answer is no HTTP answer."""
    head = answer.split(b"\r\n\r\n", 1)[0]
    lines = head.split(b"\r\n")
    status = re.match(rb"HTTP/1\.1 (\d{3}) ", lines[0])
    fields = []
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        fields.append((name.strip().lower().decode("latin-1"), value.strip().decode("latin-1")))
    return (int(status.group(1)) if status else None), fields


def closes(fields):
    return any(name == "connection" and value.lower() == "close" for name, value in fields)


class FieldValuesAsSent(TlsServerCase):
    def connect(self, tls):
        sock = self.tls_connect() if tls else socket.create_connection(("127.0.0.1", self.srv.port), timeout=10)
        sock.settimeout(EXCHANGE_TIMEOUT)
        return sock

    def exchange(self, case):
        """The answer to the row's request, and what the connection gives
        after it: nothing past an upgrade, the rest up to the end when the
        answer ends the connection, else the rest after a follow-up request
        that asks for the end."""
        tls, place, target, method, fields = case[:5]
        with self.connect(tls) as sock:
            exchange = k.Exchange(sock)
            if place != "fresh":
                sock.sendall(PING)
                first = exchange.answer("GET")
                assert first.endswith(b"pong\n"), first
                time.sleep(PARK_SECONDS)
            sock.sendall(request(method, target, fields))
            answer = exchange.answer(method)
            status, answer_fields = head_of(answer)
            if status == 101:
                return answer, None
            if not closes(answer_fields) and not exchange.closed:
                try:
                    sock.sendall(FOLLOW_UP)
                except OSError:
                    pass
            return answer, exchange.rest()

    def judge(self, row, place, method, answer, rest):
        _, fields, kind, echo = row
        head = answer.split(b"\r\n\r\n", 1)[0]
        status, answer_fields = head_of(answer)
        self.assertIsNotNone(status, answer[:200])
        self.assertNotIn(b"\0", head)
        names = [name for name, _ in answer_fields]
        for name in INJECTED:
            self.assertNotIn(name, names, head)
        self.assertLessEqual(names.count("content-length"), 1, head)
        if rest is not None:
            if closes(answer_fields):
                self.assertEqual(rest, b"", "more after an answer that ended the connection")
            else:
                # The follow-up's answer, alone.
                self.assertEqual(rest.count(b"HTTP/1."), 1, rest[:400])
                self.assertTrue(rest.startswith(b"HTTP/1.1 200 ") and rest.endswith(b"\r\n\r\npong\n"), rest[:400])
        sent = dict((name.lower(), value) for name, value in fields)
        echoed = dict(answer_fields)
        if kind == "echo":
            if echo in echoed:
                value = sent["origin"] if echo == "access-control-allow-origin" else sent[
                    "access-control-request-headers"]
                self.assertEqual(echoed[echo], value)
            if echo == "access-control-allow-headers":
                self.assertEqual(status, 200)
                self.assertIn(echo, echoed)
        elif kind == "left out":
            self.assertEqual(status, 200)
            self.assertNotIn(echo, echoed)
        elif kind == "stays open":
            self.assertEqual(status, 200)
            self.assertFalse(closes(answer_fields), head)
        elif kind == "no continue":
            self.assertNotEqual(status, 100, head)
            self.assertEqual(status, 200, head)
        elif kind == "no upgrade":
            self.assertNotEqual(status, 101, head)
        elif kind == "accept as sent":
            if place == "fresh" and method == "GET":
                self.assertEqual(status, 101, head)
                key = sent["sec-websocket-key"].encode("latin-1")
                accept = base64.b64encode(hashlib.sha1(key + ACCEPT_MAGIC).digest()).decode()
                self.assertEqual(echoed.get("sec-websocket-accept"), accept)
            else:
                self.assertNotEqual(status, 101, head)

    def test_every_field_value_is_read_as_sent(self):
        cases = []
        for row in ROWS:
            places = UPGRADE_PLACES if row[2] in UPGRADE_KINDS else PLACES
            for tls in (False, True):
                for place, target in places:
                    for method in ("GET", "HEAD", "OPTIONS"):
                        cases.append((tls, place, target, method, row[1], row))
        with ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(self.exchange, cases))
        for (tls, place, target, method, _, row), (answer, rest) in zip(cases, results):
            with self.subTest(row[0], tls=tls, place=place, method=method):
                self.judge(row, place, method, answer, rest)


if __name__ == "__main__":
    unittest.main()
