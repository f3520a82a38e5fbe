"""How long a command may be, on every path a client can take to send one:
plain and inside TLS, on a fresh connection, and kept alive (after an
answer, waiting for the next request on the server's loop, or on its
worker thread after a transfer). A line of the line protocol is at most
4,096 characters without its line end; an HTTP head has a target of at
most 16,384 characters, field names of at most 256 and values of at most
8,192 characters, and at most 100 fields, a WebSocket upgrade's too; a
WebSocket command is one frame of at most 16 MiB. What is at a limit is
answered; one character, field or byte past it ends the connection (HTTP:
after a 400)."""

import ssl
import struct
import unittest

import kavro_e2e as k
from test_first_segments import closed_soon
from test_request_heads import RequestHeadCase, http_request, status_line, websocket_upgrade

LINE_LIMIT = 4096
TARGET_LIMIT = 16384
NAME_LIMIT = 256
VALUE_LIMIT = 8192
FIELD_LIMIT = 100
FRAME_LIMIT = 16 * 1024 * 1024
# The answers come at once; a connection that is not ended waits for the
# server's 30 s receive time-out, far past this.
ANSWER_BOUND = 10.0
# A transfer large enough that the connection waits for its next request on
# its worker thread rather than on the loop.
TRANSFER = 1 << 20


def target_of_length(length):
    base = "/ping?pad="
    return base + "p" * (length - len(base))


def head_with(target="/ping", name="X-Pad", value="v", fields=0):
    """A GET head; fields: how many fields in all, Host and User-Agent
    among them (0: just those two and the pad field)."""
    extra = [(name, value)]
    if fields:
        extra = [("X-F%d" % i, "f") for i in range(fields - 2)]
    return http_request("GET", target, extra)


HTTP_ROWS = [
    # (row, head, answered)
    ("target at the limit", head_with(target=target_of_length(TARGET_LIMIT)), True),
    ("target past the limit", head_with(target=target_of_length(TARGET_LIMIT + 1)), False),
    ("field name at the limit", head_with(name="X" * NAME_LIMIT), True),
    ("field name past the limit", head_with(name="X" * (NAME_LIMIT + 1)), False),
    ("field value at the limit", head_with(value="v" * VALUE_LIMIT), True),
    ("field value past the limit", head_with(value="v" * (VALUE_LIMIT + 1)), False),
    ("fields at the limit", head_with(fields=FIELD_LIMIT), True),
    ("fields past the limit", head_with(fields=FIELD_LIMIT + 1), False),
]
# A WebSocket session begins only as a connection's first request: these
# rows run on fresh connections.
UPGRADE = websocket_upgrade().rstrip(b"\r\n")
UPGRADE_ROWS = [
    ("upgrade, field value at the limit", UPGRADE + b"\r\nX-Pad: " + b"v" * VALUE_LIMIT + b"\r\n\r\n", True),
    ("upgrade, field value past the limit",
     UPGRADE + b"\r\nX-Pad: " + b"v" * (VALUE_LIMIT + 1) + b"\r\n\r\n", False),
]
LINE_ROWS = [
    # (row, line, answered): an unknown command of that length is answered
    # with an error line, a longer one ends the connection.
    ("line at the limit", b"x" * LINE_LIMIT + b"\n", True),
    ("line past the limit", b"x" * (LINE_LIMIT + 1) + b"\n", False),
]


def client_frame(payload):
    """A binary frame as a client must send it: masked, here with a zero
    key, so that the payload goes as it is."""
    n = len(payload)
    if n < 126:
        head = bytes([0x82, 0x80 | n])
    elif n <= 0xFFFF:
        head = bytes([0x82, 0x80 | 126]) + struct.pack("!H", n)
    else:
        head = bytes([0x82, 0x80 | 127]) + struct.pack("!Q", n)
    return head + bytes(4) + payload


def server_frame(sock):
    """The payload of the server's next frame (never masked)."""
    first, second = k.recv_exact(sock, 2)
    n = second & 0x7F
    if n == 126:
        n = struct.unpack("!H", k.recv_exact(sock, 2))[0]
    elif n == 127:
        n = struct.unpack("!Q", k.recv_exact(sock, 8))[0]
    return k.recv_exact(sock, n)


def upload_frame(size):
    return client_frame(b"UPLOAD " + b"z" * (size - len(b"UPLOAD ")))


WEBSOCKET_ROWS = [
    ("frame at the limit", upload_frame(FRAME_LIMIT), True),
    ("frame past the limit", upload_frame(FRAME_LIMIT + 1), False),
]


class CommandLimits(RequestHeadCase):
    def begin(self, tls, kept, protocol):
        """A connection at the point where the row's command comes."""
        sock = self.connect(tls)
        if kept == "fresh" and protocol != "WebSocket":
            return sock
        if protocol == "WebSocket":
            sock.settimeout(ANSWER_BOUND)
            sock.sendall(websocket_upgrade())
            self.assertEqual(k.read_http_head(sock)[0], 101)
            if kept == "fresh":
                return sock  # the session's first frame
            if kept == "after an answer":
                sock.sendall(client_frame(b"HI"))
                self.assertTrue(server_frame(sock).startswith(b"HELLO "))
            else:
                sock.sendall(client_frame(b"DOWNLOAD %d" % TRANSFER))
                self.assertEqual(len(server_frame(sock)), TRANSFER)
            return sock
        if protocol == "line":
            sock.settimeout(ANSWER_BOUND)
            if kept == "after an answer":
                sock.sendall(b"HI\n")
                self.assertTrue(status_line(sock, ANSWER_BOUND).startswith(b"HELLO "))
            else:
                # The body ends with the line end: TRANSFER bytes in all.
                sock.sendall(b"DOWNLOAD %d\n" % TRANSFER)
                self.assertEqual(k.recv_exact(sock, TRANSFER)[-1:], b"\n")
            return sock
        target = "/ping" if kept == "after an answer" else "/download?size=%d" % TRANSFER
        sock.sendall(http_request("GET", target))
        sock.settimeout(ANSWER_BOUND)
        status, headers = k.read_http_head(sock)
        self.assertEqual(status, 200)
        k.recv_exact(sock, int(headers["content-length"]))
        return sock

    def run_rows(self, protocol, rows, check, keeps=("fresh", "after an answer", "after a transfer")):
        for tls in (False, True):
            for kept in keeps:
                for row, sent, answered in rows:
                    path = "%s %s, %s: %s" % ("TLS" if tls else "plain", protocol, kept, row)
                    with self.subTest(path):
                        sock = self.begin(tls, kept, protocol)
                        try:
                            sock.sendall(sent)
                        except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
                            # Ended before all of it went: only a row past a
                            # limit may be.
                            self.assertFalse(answered, "ended while sending")
                        check(sock, answered)
                        sock.close()

    def test_http_head_limits(self):
        def check(sock, answered):
            line = status_line(sock, ANSWER_BOUND)
            if answered:
                self.assertRegex(line, rb"^HTTP/1.1 (200|101) ")
            else:
                self.assertTrue(line.startswith(b"HTTP/1.1 400 "), line)
                self.assertTrue(closed_soon(sock), "still open after its 400")
        self.run_rows("HTTP", HTTP_ROWS, check)
        self.run_rows("HTTP", UPGRADE_ROWS, check, keeps=("fresh",))

    def test_line_length_limit(self):
        def check(sock, answered):
            if answered:
                self.assertTrue(status_line(sock, ANSWER_BOUND).startswith(b"ERROR"))
                sock.sendall(b"PING 1\n")
                self.assertTrue(status_line(sock, ANSWER_BOUND).startswith(b"PONG "))
            else:
                self.assertTrue(closed_soon(sock), "a line past the limit kept the connection")
        self.run_rows("line", LINE_ROWS, check)

    def test_websocket_frame_limit(self):
        def check(sock, answered):
            if answered:
                self.assertRegex(server_frame(sock), rb"^OK %d \d+\n$" % FRAME_LIMIT)
            else:
                self.assertTrue(closed_soon(sock), "a frame past the limit kept the connection")
        self.run_rows("WebSocket", WEBSOCKET_ROWS, check)


if __name__ == "__main__":
    unittest.main()
