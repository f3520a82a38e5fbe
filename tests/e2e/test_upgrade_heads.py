"""A WebSocket upgrade's head is an HTTP head: it meets every rule the
server sets for HTTP heads, and is refused where any other head is. No
answer carries a version the server does not speak.

One table of heads (each version and framing variant), each sent as a
fresh upgrade (GET /ws), on a fresh connection to an ordinary target
(/ping) and as the second request of a kept-alive connection, plain and
inside TLS. Each row gives the answer's status line and whether the
connection then ends: a connection that stays open answers a next request
(a ping over HTTP, or a PING message over the WebSocket); one that ended
gives the end of the stream or a reset. The table is printed whole before
any row is judged."""

import base64
import concurrent.futures
import os
import socket
import ssl
import unittest

import kavro_e2e as k
from test_tls import client_context
from test_tls_keep_alive import TlsCertificateCase

UA = "kavro-e2e/1.0"
# How long a row waits for an answer, or for the end of the connection after
# it. The server answers and ends at once; the faults this catches answer
# and stay open (the next request is answered), so no fault hides behind
# this bound and load cannot reach it.
ANSWER_WAIT = 20.0


def head(target, version="HTTP/1.1", fields=(), line_end="\r\n", body=b"", upgrade=True):
    """A request head for target: the request line with version (None: no
    version at all), Host and User-Agent, the upgrade fields, then fields
    (whole lines, as given), the empty line and the body."""
    request_line = "GET %s" % target if version is None else "GET %s %s" % (target, version)
    lines = [request_line, "Host: 127.0.0.1", "User-Agent: " + UA]
    if upgrade:
        key = base64.b64encode(os.urandom(16)).decode()
        lines += ["Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                  "Sec-WebSocket-Key: " + key]
    lines += list(fields)
    return (line_end.join(lines) + line_end + line_end).encode("latin-1") + body


# name: (what the head changes, the answer to a fresh upgrade, the answer
# to the same head on an ordinary target, fresh or kept alive). An answer
# is (start of its status line, whether the connection ends).
REFUSED = ("HTTP/1.1 400 ", True)
NOT_SUPPORTED = ("HTTP/1.1 505 ", True)
SWITCHED = ("HTTP/1.1 101 ", False)
PONG = ("HTTP/1.1 200 ", False)
VARIANTS = {
    "well formed": ({}, SWITCHED, PONG),
    # A WebSocket needs HTTP/1.1; an ordinary 1.0 answer ends, as its
    # Connection field (Upgrade) holds no keep-alive option.
    "HTTP/1.0": ({"version": "HTTP/1.0"}, REFUSED, ("HTTP/1.0 200 ", True)),
    "HTTP/1.2 (read as 1.1)": ({"version": "HTTP/1.2"}, SWITCHED, PONG),
    "no version": ({"version": None}, REFUSED, REFUSED),
    "HTTP/1": ({"version": "HTTP/1"}, REFUSED, REFUSED),
    "HTTP/11": ({"version": "HTTP/11"}, REFUSED, REFUSED),
    "HTTP/1.a": ({"version": "HTTP/1.a"}, REFUSED, REFUSED),
    "http/1.1": ({"version": "http/1.1"}, REFUSED, REFUSED),
    "HTTP/ 1.1": ({"version": "HTTP/ 1.1"}, REFUSED, REFUSED),
    "HTTP/2.0": ({"version": "HTTP/2.0"}, NOT_SUPPORTED, NOT_SUPPORTED),
    "HTTP/9.9": ({"version": "HTTP/9.9"}, NOT_SUPPORTED, NOT_SUPPORTED),
    "HTTP/0.9": ({"version": "HTTP/0.9"}, NOT_SUPPORTED, NOT_SUPPORTED),
    "bare LF line ends": ({"line_end": "\n"}, REFUSED, REFUSED),
    "folded line": ({"fields": ["X-Folded: a", " b"]}, REFUSED, REFUSED),
    "field line without a colon": ({"fields": ["NoColonHere"]}, REFUSED, REFUSED),
    "Content-Length : 0": ({"fields": ["Content-Length : 0"]}, REFUSED, REFUSED),
    "Content-Length and Transfer-Encoding": (
        {"fields": ["Content-Length: 5", "Transfer-Encoding: chunked"], "body": b"0\r\n\r\n"}, REFUSED, REFUSED),
    # A body is read and dropped after an ordinary answer; an upgrade's
    # next bytes are frames, so it has none.
    "Content-Length: 5 and a body": ({"fields": ["Content-Length: 5"], "body": b"hello"}, REFUSED, PONG),
    # A chunked body the endpoint did not read ends the connection.
    "Transfer-Encoding: chunked": (
        {"fields": ["Transfer-Encoding: chunked"], "body": b"5\r\nhello\r\n0\r\n\r\n"}, REFUSED,
        ("HTTP/1.1 200 ", True)),
    "Content-Length: 0": ({"fields": ["Content-Length: 0"]}, SWITCHED, PONG),
    "a broken percent escape": ({"suffix": "%zz"}, REFUSED, REFUSED),
    # Only a WebSocket handshake needs its key once.
    "two Sec-WebSocket-Key fields": ({"fields": ["Sec-WebSocket-Key: " + base64.b64encode(b"x" * 16).decode()]},
                                     REFUSED, PONG),
}
CONTEXTS = ("fresh upgrade", "fresh ordinary", "kept alive")


def masked_text(text):
    payload = text.encode()
    mask = os.urandom(4)
    return bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class Reader:
    """Reads a socket through a buffer; every end of the stream (end, reset,
    a TLS alert) reads as b""."""

    def __init__(self, sock):
        self.sock = sock
        self.data = b""
        self.ended = False
        self.status = None  # the status line of the answer being read

    def more(self):
        if self.ended:
            return False
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            raise
        except (OSError, ssl.SSLError):  # a reset, or the end of TLS
            chunk = b""
        if not chunk:
            self.ended = True
            return False
        self.data += chunk
        return True

    def answer(self):
        """The next answer's status line and body, read whole (to the end of
        the stream when it announces no length); None when the stream ends
        first."""
        while b"\r\n\r\n" not in self.data:
            if not self.more():
                return None
        head_text, _, self.data = self.data.partition(b"\r\n\r\n")
        lines = head_text.decode("latin-1").split("\r\n")
        length = None
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value)
        status = lines[0]
        self.status = status
        if length is None and not status.startswith("HTTP/1.1 101 ") and not status.startswith("HTTP/1.1 200 "):
            while self.more():
                pass
            self.data = b""
        else:
            while len(self.data) < (length or 0) and self.more():
                pass
            self.data = self.data[length or 0:]
        return status

    def frame_text(self):
        """The text of the next WebSocket frame, or None when the stream ends."""
        while len(self.data) < 2 or len(self.data) < 2 + (self.data[1] & 0x7F):
            if not self.more():
                return None
        length = self.data[1] & 0x7F
        text, self.data = self.data[2:2 + length], self.data[2 + length:]
        return text.decode("latin-1")


class UpgradeHeads(TlsCertificateCase):
    def setUp(self):
        self.srv = self.start_tls({"KavroServer.workerThreadPool.capacity": "200"})
        self.ctx = client_context(self.pki)

    def connect(self, tls):
        raw = socket.create_connection(("127.0.0.1", self.srv.port), timeout=ANSWER_WAIT)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return self.ctx.wrap_socket(raw, server_hostname="localhost") if tls else raw

    def row(self, variant, context, tls):
        """(status line, "ends" or "stays open") of one row."""
        change = dict(VARIANTS[variant][0])
        suffix = change.pop("suffix", "")
        upgrade = context == "fresh upgrade"
        target = ("/ws" if upgrade else "/ping") + suffix
        sock = self.connect(tls)
        try:
            reader = Reader(sock)
            if context == "kept alive":
                sock.sendall(head("/ping", upgrade=False))
                first = reader.answer()
                if not (first or "").startswith("HTTP/1.1 200 "):
                    return "first answer %r" % first, "?"
            sock.sendall(head(target, **change))
            try:
                status = reader.answer()
            except socket.timeout:
                # An answer with no end the client can tell.
                return "%s (no end)" % (reader.status or reader.data[:30]), "stays open"
            if status is None:
                return "(no answer)", "ends"
            # A next request: answered only on a connection that stays open.
            try:
                if status.startswith("HTTP/1.1 101 "):
                    sock.sendall(masked_text("PING 1"))
                    answered = (reader.frame_text() or "").startswith("PONG ")
                else:
                    sock.sendall(head("/ping", upgrade=False))
                    answered = (reader.answer() or "").startswith("HTTP/1.1 200 ")
            except socket.timeout:
                return status, "silent"
            except (OSError, ssl.SSLError):
                answered = False
            return status, "stays open" if answered else "ends"
        finally:
            sock.close()

    def test_every_head_alike_on_every_path(self):
        rows = [(variant, context, tls) for variant in VARIANTS for context in CONTEXTS for tls in (False, True)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
            results = list(pool.map(lambda r: self.row(*r), rows))
        table = []
        failures = []
        for (variant, context, tls), (status, end) in zip(rows, results):
            expected = VARIANTS[variant][1 if context == "fresh upgrade" else 2]
            wanted_end = "ends" if expected[1] else "stays open"
            good = status.startswith(expected[0]) and end == wanted_end
            line = "%-38s %-15s %-5s %-40s %-10s %s" % (variant, context, "TLS" if tls else "plain",
                                                         status[:40], end, "" if good else
                                                         "<- expected %s..., %s" % (expected[0], wanted_end))
            table.append(line)
            if not good:
                failures.append(line)
        print("\n" + "\n".join(table))
        self.assertEqual(failures, [], "\n" + "\n".join(failures))

    def test_frames_right_behind_the_head_are_read(self):
        # They arrive with the head, and the head's reader takes them in
        # with it: the session reads them before anything the socket brings.
        for tls in (False, True):
            with self.subTest(tls=tls):
                sock = self.connect(tls)
                self.addCleanup(sock.close)
                sock.sendall(head("/ws") + masked_text("PING 1") + masked_text("GETIP"))
                reader = Reader(sock)
                self.assertTrue(reader.answer().startswith("HTTP/1.1 101 "))
                self.assertTrue((reader.frame_text() or "").startswith("PONG "))
                self.assertEqual(reader.frame_text(), "YOURIP 127.0.0.1\n")


if __name__ == "__main__":
    unittest.main()
