"""An HTTP request body is never read as a request. Whatever the route does
with it, the body its framing announces is taken as body: dropped when the
route leaves it (the connection stays open), or the connection ends after
the answer. A head whose body framing is unclear (Content-Length beside
Transfer-Encoding, a line end without CR, a line folded onto the one before
it, a blank before the colon of a framing field) and a chunked body whose
framing is anything but strict (chunk lines end with CR LF, a size is hex
digits with an optional extension, blanks only before its ';') are
answered 400 at once and the connection ends. Every case runs on a fresh
connection and on one kept alive from an earlier request (there with
the body in the same send as the head and sent after it, when the connection
waits in the keep-alive loop), in plain TCP and inside TLS. The body always
holds a request for /getip, which must never be answered."""

import socket
import ssl
import time
import unittest

import kavro_e2e as k
from test_tls import RecordClient, TlsServerCase, client_context

UA = "kavro-e2e/1.0"


def head(request_line, fields, line_end="\r\n"):
    lines = [request_line, "Host: 127.0.0.1", "User-Agent: " + UA] + fields
    return (line_end.join(lines) + "\r\n\r\n").encode("latin-1")


def plain_request(method, target, fields=()):
    return head("%s %s HTTP/1.1" % (method, target), list(fields))


INNER = plain_request("GET", "/getip")
N = len(INNER)


def chunked(payload, extension=b"", last_extension=b""):
    return b"%x%s\r\n%s\r\n0%s\r\n\r\n" % (len(payload), extension, payload, last_extension)


# name, head, body, method of the answer, expected status, connection stays open
CASES = [
    ("GET /ping", plain_request("GET", "/ping", ["Content-Length: %d" % N]), INNER, "GET", 200, True),
    ("HEAD /ping", plain_request("HEAD", "/ping", ["Content-Length: %d" % N]), INNER, "HEAD", 200, True),
    ("OPTIONS /ping", plain_request("OPTIONS", "/ping", ["Content-Length: %d" % N]), INNER, "OPTIONS", 200, True),
    ("GET /", plain_request("GET", "/", ["Content-Length: %d" % N]), INNER, "GET", 200, True),
    ("GET /crossdomain.xml", plain_request("GET", "/crossdomain.xml", ["Content-Length: %d" % N]), INNER, "GET",
     200, True),
    ("GET /download?size=10", plain_request("GET", "/download?size=10", ["Content-Length: %d" % N]), INNER, "GET",
     200, True),
    ("POST /upload reads its body", plain_request("POST", "/upload", ["Content-Length: %d" % N]), INNER, "POST",
     200, True),
    ("chunked POST /upload reads its body", plain_request("POST", "/upload", ["Transfer-Encoding: chunked"]),
     chunked(INNER), "POST", 200, True),
    # Empty lines a client sends after a body come before the next request
    # line: no part of it (at most four between two requests).
    ("POST /upload, an empty line after its body", plain_request("POST", "/upload", ["Content-Length: %d" % N]),
     INNER + b"\r\n", "POST", 200, True),
    ("chunked POST /upload, four empty lines after its body",
     plain_request("POST", "/upload", ["Transfer-Encoding: chunked"]), chunked(INNER) + b"\r\n" * 4, "POST", 200,
     True),
    # The rest of the body is past what is dropped: the connection ends.
    ("GET /ping with a long body", plain_request("GET", "/ping", ["Content-Length: 70000"]), b"", "GET", 200, False),
    ("chunked POST /upload, blanks before the extensions", plain_request("POST", "/upload",
                                                                         ["Transfer-Encoding: chunked"]),
     chunked(INNER, b" ;name=value", b"\t;x"), "POST", 200, True),
    ("chunked GET /ping", plain_request("GET", "/ping", ["Transfer-Encoding: chunked"]), chunked(INNER), "GET",
     200, False),
    ("POST /ping (404)", plain_request("POST", "/ping", ["Content-Length: %d" % N]), INNER, "POST", 404, False),
    ("Content-Length and Transfer-Encoding",
     plain_request("POST", "/upload", ["Content-Length: 5", "Transfer-Encoding: chunked"]), chunked(INNER),
     "POST", 400, False),
    ("Transfer-Encoding other than chunked", plain_request("POST", "/upload", ["Transfer-Encoding: gzip"]),
     INNER, "POST", 400, False),
    ("bare LF before Content-Length", head("GET /ping HTTP/1.1", ["Content-Length: %d" % N], line_end="\n"),
     INNER, "GET", 400, False),
    ("bare LF inside the head", b"GET /ping HTTP/1.1\r\nHost: x\nContent-Length: %d\r\nUser-Agent: %s\r\n\r\n"
     % (N, UA.encode()), INNER, "GET", 400, False),
    ("bare CR inside the head", b"GET /ping HTTP/1.1\r\nHost: x\rContent-Length: %d\r\nUser-Agent: %s\r\n\r\n"
     % (N, UA.encode()), INNER, "GET", 400, False),
    ("blank before the colon", plain_request("GET", "/ping", ["Content-Length : %d" % N]), INNER, "GET", 400, False),
    # An encoded word (RFC 2047) in a framing value: read as a length or a
    # coding only by a parser that decodes such words.
    ("encoded word as the length", plain_request("GET", "/ping", ["Content-Length: =?%d" % N]), INNER, "GET",
     400, False),
    ("encoded word as the coding", plain_request("POST", "/upload", ["Transfer-Encoding: =?utf-8?q?chunked?="]),
     chunked(INNER), "POST", 400, False),
    # Folded lines (a line that begins with a blank) and chunk framing that a
    # lenient reader would take: refused at once, never read as anything.
    ("folded line hides a length", plain_request("GET", "/ping", ["X-Note: a", " Content-Length: %d" % N]), INNER,
     "GET", 400, False),
    ("folded line", plain_request("GET", "/ping", ["X-Note: a", "\tb"]), INNER, "GET", 400, False),
    ("folded Transfer-Encoding", plain_request("POST", "/upload", ["Transfer-Encoding:", " chunked"]),
     chunked(INNER), "POST", 400, False),
] + [
    ("chunked upload, " + name, plain_request("POST", "/upload", ["Transfer-Encoding: chunked"]), body + INNER,
     "POST", 400, False)
    for name, body in [
        ("bare LF line ends", b"5\nhello\n0\n\n"),
        ("blank after the size", b"5 \r\nhello\r\n0\r\n\r\n"),
        ("blank and tab after the last size", b"5\r\nhello\r\n0 \t\r\n\r\n"),
        ("blank between the size's digits", b"5 5;x\r\nhello\r\n0\r\n\r\n"),
        ("data not ended by CR LF", b"5\r\nhelloXX0\r\n\r\n"),
        ("size beyond 63 bits", b"FFFFFFFFFFFFFFFFF\r\nhello\r\n0\r\n\r\n"),
        ("negative size", b"-5\r\nhello\r\n0\r\n\r\n"),
        ("size with 0x", b"0x5\r\nhello\r\n0\r\n\r\n"),
    ]
]

# A refusal comes at once: well within the server's 30 s receive time-out,
# which a reader waiting for more of a body would run into.
REFUSAL_SECONDS = 10

FOLLOW_UP = plain_request("GET", "/hello", ["Connection: close"])
PING = plain_request("GET", "/ping")


def read_answer(sock, method):
    status, headers = k.read_http_head(sock)
    if method == "HEAD":
        return status, b""
    if "content-length" in headers:
        return status, k.recv_exact(sock, int(headers["content-length"]))
    return status, b""


def rest_until_closed(sock, timeout):
    """Everything the server still sends before it closes; None when it does not close in time."""
    sock.settimeout(timeout)
    data = bytearray()
    while len(data) < (1 << 20):
        try:
            chunk = sock.recv(1 << 16)
        except socket.timeout:
            return None
        except (ConnectionResetError, ssl.SSLError):
            break
        if not chunk:
            break
        data += chunk
    return bytes(data)


class BodiesAreNeverRequests(TlsServerCase):
    def connect(self, tls):
        sock = self.tls_connect() if tls else self.srv.connect(timeout=k.DEFAULT_TIMEOUT)
        self.addCleanup(sock.close)
        return sock

    def kept_alive(self, tls):
        sock = self.connect(tls)
        sock.sendall(PING)
        self.assertEqual(read_answer(sock, "GET"), (200, b"pong\n"))
        time.sleep(0.2)  # waiting for the next request (in the keep-alive loop when plain)
        return sock

    def exchange(self, sock, case, split):
        _, request_head, body, method, status, stays_open = case
        if split:
            sock.sendall(request_head)
            time.sleep(0.2)
            try:
                sock.sendall(body)
            except OSError:
                pass  # already answered and closed
        else:
            sock.sendall(request_head + body)
        if status == 400:
            sock.settimeout(REFUSAL_SECONDS)
        answered, answer_body = read_answer(sock, method)
        self.assertEqual(answered, status)
        self.assertNotIn(b"127.0.0.1", answer_body)
        if stays_open:
            sock.sendall(FOLLOW_UP)
            answered, answer_body = read_answer(sock, "GET")
            self.assertEqual(answered, 200)
            self.assertTrue(answer_body.startswith(b"hello "), answer_body)
        # Nothing else arrives, the answer to /getip least of all.
        self.assertEqual(rest_until_closed(sock, 10), b"")

    def test_each_request_gets_its_own_answer_alone(self):
        for tls in (False, True):
            for case in CASES:
                for mode in ("fresh", "kept alive", "kept alive, body sent later"):
                    with self.subTest(case[0], tls=tls, mode=mode):
                        sock = self.connect(tls) if mode == "fresh" else self.kept_alive(tls)
                        self.exchange(sock, case, split=mode.endswith("later"))

    def test_pipelined_requests_behind_a_dropped_body_are_answered_in_order(self):
        for tls in (False, True):
            with self.subTest(tls=tls):
                sock = self.connect(tls)
                sock.sendall(CASES[0][1] + INNER + plain_request("GET", "/ping", ["Content-Length: 3"]) + b"abc"
                             + FOLLOW_UP)
                self.assertEqual(read_answer(sock, "GET"), (200, b"pong\n"))
                self.assertEqual(read_answer(sock, "GET"), (200, b"pong\n"))
                status, body = read_answer(sock, "GET")
                self.assertEqual(status, 200)
                self.assertTrue(body.startswith(b"hello "), body)
                self.assertEqual(rest_until_closed(sock, 10), b"")


PARTIAL_HEADS = [
    ("request line", b"GET /ping"),
    ("head without its empty line", b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + UA.encode() + b"\r\n"),
    ("head cut inside a field", b"POST /upload HTTP/1.1\r\nContent-Length: 5\r\nUser-Ag"),
]


class HeadEndedByTheClient(TlsServerCase):
    """A client that ends its side in the middle of a head gets 400 and the
    connection ends; one that ends it before sending anything gets nothing."""

    def plain(self, kept_alive):
        sock = self.srv.connect(timeout=REFUSAL_SECONDS)
        self.addCleanup(sock.close)
        if kept_alive:
            sock.sendall(PING)
            self.assertEqual(read_answer(sock, "GET"), (200, b"pong\n"))
            time.sleep(0.2)  # waiting in the keep-alive loop

        def half_close(data):
            if data:
                sock.sendall(data)
            sock.shutdown(socket.SHUT_WR)
            return rest_until_closed(sock, REFUSAL_SECONDS)
        return half_close

    def tls(self, kept_alive):
        raw = socket.create_connection(("127.0.0.1", self.srv.port), timeout=REFUSAL_SECONDS)
        self.addCleanup(raw.close)
        client = RecordClient(raw, client_context(self.pki))
        if kept_alive:
            raw.sendall(client.record(PING))
            self.assertTrue(client.read_until(lambda got: got.endswith(b"pong\n")).endswith(b"pong\n"))
            time.sleep(0.2)

        def half_close(data):
            raw.sendall((client.record(data) if data else b"") + client.close_notify())
            answer = client.read_until(lambda got: False, REFUSAL_SECONDS)
            return answer if client.closed_by_server(REFUSAL_SECONDS) else None
        return half_close

    def test_partial_head_then_half_close(self):
        for tls in (False, True):
            for kept_alive in (False, True):
                for name, data in PARTIAL_HEADS + [("nothing", b"")]:
                    with self.subTest(name, tls=tls, kept_alive=kept_alive):
                        half_close = (self.tls if tls else self.plain)(kept_alive)
                        rest = half_close(data)
                        self.assertIsNotNone(rest, "not closed")
                        if data:
                            self.assertTrue(rest.startswith(b"HTTP/1.1 400 "), rest)
                            self.assertIn(b"\r\nConnection: Close\r\n", rest)
                            self.assertEqual(rest.count(b"HTTP/1.1"), 1, rest)
                        else:
                            self.assertEqual(rest, b"")


if __name__ == "__main__":
    unittest.main()
