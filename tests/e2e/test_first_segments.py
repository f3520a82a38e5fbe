"""A fresh connection whose first segment is only the start of a method ("G",
"GET", "POST", ...) waits for the rest without a thread; once the rest has
come, the connection reads every later segment as it arrives, however short:
a line of one byte, an upload's body of one to three bytes in a segment of
its own, a kept-alive request sent two bytes at a time. Plain and inside
TLS.

A fresh connection that sends a method and its blank ("GET ", "GET /") and
stalls has begun an HTTP head: it is answered 408 at the end of the head's
time, as any head not whole in time, and closed."""

import socket
import ssl
import sys
import time
import unittest

import kavro_e2e as k
from test_request_heads import RECEIVE_TIMEOUT, RequestHeadCase, http_request, status_line

FIRST_SEGMENTS = ["G", "GE", "GET", "H", "P", "PO", "POST"]
# The rest of the first request follows its first segment after this.
REST_AFTER = 0.3
# Between the segments of what a client sends in pieces.
SEGMENT_GAP = 0.01
# Each answer is measured from the last segment of what it answers. A
# segment the server does not read until its receive time-out shows as
# about 30 s; these answers take milliseconds. 5 s lies far from both, so
# the load of a parallel, sanitized test run cannot reach it.
ANSWER_BOUND = 5.0


def line_answer(sock):
    return status_line(sock, ANSWER_BOUND)


def read_answer(sock, with_body=True):
    """Status and body of one HTTP answer, within ANSWER_BOUND."""
    sock.settimeout(ANSWER_BOUND)
    status, headers = k.read_http_head(sock)
    length = int(headers.get("content-length", "0")) if with_body else 0
    return status, k.recv_exact(sock, length)


def upload(size):
    return http_request("POST", "/upload", [("Content-Length", str(size))])


# Per protocol, what a client sends first, beginning with each first
# segment, and then later on the same connection, segment by segment: the
# bytes, how the answer is read and its start (line) or its status and
# body (HTTP).
LINE_ROWS = {
    "first": {
        "G": (b"GETIP\n", line_answer, b"YOURIP "),
        "GE": (b"GETIP\n", line_answer, b"YOURIP "),
        "GET": (b"GETIP\n", line_answer, b"YOURIP "),
        "H": (b"HI\n", line_answer, b"HELLO "),
        "P": (b"PING 1\n", line_answer, b"PONG "),
        "PO": (b"POST\n", line_answer, b"ERROR"),
        "POST": (b"POST\n", line_answer, b"ERROR"),
    },
    "later": [
        ("HI", [b"HI\n"], line_answer, b"HELLO "),
        ("a lone line feed", [b"\n"], line_answer, b"ERROR"),
        ("PING 2 a byte a segment", [bytes([c]) for c in b"PING 2\n"], line_answer, b"PONG "),
    ],
}
NEXT_REQUEST = http_request("GET", "/ping")
HTTP_ROWS = {
    "first": {
        "G": (http_request("GET", "/ping"), read_answer, (200, b"pong\n")),
        "GE": (http_request("GET", "/ping"), read_answer, (200, b"pong\n")),
        "GET": (http_request("GET", "/ping"), read_answer, (200, b"pong\n")),
        "H": (http_request("HEAD", "/ping"), lambda sock: read_answer(sock, with_body=False), (200, b"")),
        "P": (upload(1) + b"u", read_answer, (200, b"size=1\n")),
        "PO": (upload(1) + b"u", read_answer, (200, b"size=1\n")),
        "POST": (upload(1) + b"u", read_answer, (200, b"size=1\n")),
    },
    "later": [
        ("upload, a 1-byte body segment", [upload(1), b"a"], read_answer, (200, b"size=1\n")),
        ("upload, a 2-byte body segment", [upload(2), b"ab"], read_answer, (200, b"size=2\n")),
        ("upload, a 3-byte body segment", [upload(3), b"abc"], read_answer, (200, b"size=3\n")),
        ("next request in 2-byte segments",
         [NEXT_REQUEST[i:i + 2] for i in range(0, len(NEXT_REQUEST), 2)], read_answer, (200, b"pong\n")),
    ],
}


def send_segments(sock, segments):
    """Sends each segment on its own; returns when the last one went."""
    for i, segment in enumerate(segments):
        if i:
            time.sleep(SEGMENT_GAP)
        sock.sendall(segment)
    return time.monotonic()


def send_split(sock, data, first):
    """The first segment alone, the rest REST_AFTER later."""
    sock.sendall(data[:len(first)])
    time.sleep(REST_AFTER)
    sock.sendall(data[len(first):])


def closed_soon(sock):
    """True when the server ends the connection within ANSWER_BOUND (what
    else it sends before is read and dropped)."""
    sock.settimeout(ANSWER_BOUND)
    try:
        while sock.recv(4096):
            pass
    except socket.timeout:
        return False
    except (ConnectionResetError, ssl.SSLError):
        pass
    return True


class LaterSegments(RequestHeadCase):
    def setUp(self):
        super().setUp()
        self.rows = []

    def tearDown(self):
        if self.rows:
            width = max(len(row) for row, _ in self.rows)
            sys.stderr.write("\n" + "".join("  %-*s %7.1f ms\n" % (width, row, seconds * 1000)
                                            for row, seconds in self.rows))

    def timed(self, row, sent):
        waited = time.monotonic() - sent
        self.rows.append((row, waited))
        self.assertLess(waited, ANSWER_BOUND)

    def run_rows(self, protocol, rows):
        for tls in (False, True):
            path = "%s %s" % ("TLS" if tls else "plain", protocol)
            for first in FIRST_SEGMENTS:
                request, read, expected = rows["first"][first]
                sock = self.connect(tls)
                send_split(sock, request, first)
                self.assertEqual(read(sock)[:len(expected)], expected, (path, first))
                for name, segments, read, expected in rows["later"]:
                    row = "%s, first %-4s then %s" % (path, first, name)
                    answered = False
                    with self.subTest(row):
                        sent = send_segments(sock, segments)
                        try:
                            got = read(sock)
                        except (socket.timeout, AssertionError, OSError) as e:
                            got = e
                        self.timed(row, sent)
                        self.assertNotIsInstance(got, Exception, "no answer")
                        self.assertEqual(got[:len(expected)], expected)
                        answered = True
                    if not answered:
                        break  # the connection's later rows would read this row's answer
                sock.close()

    def test_line_commands_after_a_split_first_segment_are_answered_at_once(self):
        self.run_rows("line", LINE_ROWS)

    def test_requests_after_a_split_first_segment_are_answered_at_once(self):
        self.run_rows("HTTP", HTTP_ROWS)


class StalledMethod(RequestHeadCase):
    def test_a_method_and_its_blank_then_nothing_is_answered_408(self):
        # All rows wait their 30 s at once. The answer comes when the head's
        # time has run out, never before; load can only delay it, so the
        # upper bound keeps a wide margin: the fault is a close without an
        # answer, not a late one.
        rows = []
        for tls in (False, True):
            for sent in (b"GET ", b"GET /", b"GET /w"):
                # Timed from before the connect: the head's time cannot
                # start earlier, however late this thread runs after it.
                began = time.monotonic()
                sock = self.connect(tls)
                sock.sendall(sent)
                rows.append(("%s %r" % ("TLS" if tls else "plain", sent), sock, began))
        for row, sock, began in rows:
            with self.subTest(row):
                left = began + RECEIVE_TIMEOUT + 15 - time.monotonic()
                line = status_line(sock, max(left, 0.1))
                waited = time.monotonic() - began
                sys.stderr.write("\n  %s: %r after %.1f s" % (row, line, waited))
                self.assertTrue(line.startswith(b"HTTP/1.1 408 "), line)
                self.assertGreater(waited, RECEIVE_TIMEOUT - 1)
                self.assertTrue(closed_soon(sock), "still open after its 408")


if __name__ == "__main__":
    unittest.main()
