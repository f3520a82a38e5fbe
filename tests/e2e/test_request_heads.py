"""A request begun must be whole within the receive time-out (30 s) of its
first byte, on every path: HTTP and the line protocol, plain and TLS, on a
fresh connection and on one waiting for its next request. A client sending
one byte a second (inside TLS, one record a second) is let go within 32 s
of its first byte, an HTTP client with a 408 answer, although the
connection's lifetime cap is far off.

A fresh connection whose first segment is only the start of an HTTP
request (a few bytes of its method, or of "GET /ws") is served as HTTP
once the rest comes, plain and inside TLS; line-protocol clients are not
slowed by the wait for more bytes.

A TLS record that carries no request bytes (a key update) begins no
request: the waiting connection keeps its idle time."""

import base64
import os
import select
import shutil
import socket
import subprocess
import ssl
import threading
import time
import unittest

import kavro_e2e as k
from test_tls import client_context
from test_tls_keep_alive import TlsCertificateCase

UA = "kavro-e2e/1.0"
RECEIVE_TIMEOUT = 30.0
IDLE_TIMEOUT = 15.0
# The cap on a connection's whole life, far beyond what a head may take.
LIFETIME_CAP = 120
# From the first byte of a head to the server's end of the connection.
HEAD_BOUND = 32.0
# How long a trickling client keeps sending before it gives up on the end.
TRICKLE_LIMIT = 40.0

# A head that never ends (no empty line, no line end), longer than
# TRICKLE_LIMIT bytes: a byte a second never completes it.
HTTP_TRICKLE = ("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: %s\r\nX-Slow: %s"
                % (UA, "s" * 40)).encode()
LINE_TRICKLE = ("PING " + "1" * 60).encode()


def settings():
    return {"KavroServer.maxConnectionSeconds": str(LIFETIME_CAP),
            "KavroServer.workerThreadPool.capacity": "200"}


def http_request(method, target, headers=(), body=b""):
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: 127.0.0.1", "User-Agent: " + UA]
    lines += ["%s: %s" % item for item in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def websocket_upgrade():
    key = base64.b64encode(os.urandom(16)).decode()
    return http_request("GET", "/ws", [("Connection", "Upgrade"), ("Upgrade", "websocket"),
                                       ("Sec-WebSocket-Version", "13"), ("Sec-WebSocket-Key", key)])


def status_line(sock, timeout=5.0):
    """The first line the server sends, or b"" when it ends first."""
    sock.settimeout(timeout)
    line = b""
    try:
        while not line.endswith(b"\n") and len(line) < 4096:
            chunk = sock.recv(1)
            if not chunk:
                break
            line += chunk
    except (socket.timeout, ConnectionResetError, ssl.SSLError):
        pass
    return line


class RequestHeadCase(TlsCertificateCase):
    def setUp(self):
        self.srv = self.start_tls(settings())
        self.ctx = client_context(self.pki)

    def connect(self, tls):
        raw = socket.create_connection(("127.0.0.1", self.srv.port), timeout=10)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock = self.ctx.wrap_socket(raw, server_hostname="localhost") if tls else raw
        self.addCleanup(sock.close)
        return sock


class TrickledHeads(RequestHeadCase):
    """One client per path, all at once: the test takes one bound, not twelve.
    A WebSocket upgrade's head is an HTTP head too, read the same way; it is
    trickled on its own all the same."""

    PATHS = [(protocol, tls, kept)
             for protocol in ("http", "upgrade", "line") for tls in (False, True) for kept in (False, True)]
    TRICKLES = {
        "http": HTTP_TRICKLE,
        # The upgrade's head without its end, and longer than the trickle.
        "upgrade": websocket_upgrade().rstrip(b"\r\n") + b"\r\nX-Slow: " + b"s" * 40,
        "line": LINE_TRICKLE,
    }

    def begin(self, protocol, tls, kept):
        sock = self.connect(tls)
        if kept:
            # One answer, then a pause: the connection waits for its next
            # request (on the server's loop, for HTTP).
            if protocol != "line":
                sock.sendall(http_request("GET", "/ping"))
                status, headers = k.read_http_head(sock)
                k.recv_exact(sock, int(headers.get("content-length", "0")))
                assert status == 200, status
            else:
                sock.sendall(b"PING 1\n")
                assert k.recv_line(sock).startswith(b"PONG "), "no PONG"
            time.sleep(2)
        return sock

    @staticmethod
    def trickle(sock, payload):
        """Sends a byte (or a record of one byte) a second until the server
        ends the connection: (seconds from the first byte to the end, or
        None when it did not end within TRICKLE_LIMIT; what the server sent)."""
        first = time.monotonic()
        received = b""
        for i, byte in enumerate(payload[:int(TRICKLE_LIMIT) + 1]):
            try:
                sock.sendall(bytes([byte]))
            except (OSError, ssl.SSLError):
                return time.monotonic() - first, received
            # Until the next byte is due, watch for the end.
            while True:
                wait = first + i + 1 - time.monotonic()
                if wait <= 0:
                    break
                sock.settimeout(wait)
                try:
                    chunk = sock.recv(4096)
                except socket.timeout:
                    break
                except (ConnectionResetError, ssl.SSLError, OSError):
                    return time.monotonic() - first, received
                if not chunk:
                    return time.monotonic() - first, received
                received += chunk
        return None, received

    def test_a_trickled_head_ends_within_the_receive_time_out_of_its_first_byte(self):
        results = {}

        def run(path):
            protocol, tls, kept = path
            try:
                sock = self.begin(protocol, tls, kept)
                results[path] = self.trickle(sock, self.TRICKLES[protocol])
            except Exception as e:  # reported with the path below
                results[path] = (None, repr(e).encode())

        threads = [threading.Thread(target=run, args=(path,)) for path in self.PATHS]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(TRICKLE_LIMIT + 30)
        for path in self.PATHS:
            protocol, tls, kept = path
            with self.subTest(protocol=protocol, tls=tls, kept_alive=kept):
                self.assertIn(path, results, "the client did not finish")
                seconds, received = results[path]
                self.assertIsNotNone(seconds, "still open %.0f s after its first byte: %r"
                                     % (TRICKLE_LIMIT, received[:200]))
                self.assertLessEqual(seconds, HEAD_BOUND)
                # Well after the receive time-out's start: not ended for some other reason.
                self.assertGreaterEqual(seconds, RECEIVE_TIMEOUT - 2)
                if protocol != "line":
                    self.assertTrue(received.startswith(b"HTTP/1.1 408"), received[:200])
                if protocol == "line":
                    self.assertEqual(received, b"")


class SplitFirstBytes(RequestHeadCase):
    """The first k bytes of a request alone, the rest 200 ms later."""

    # A line client kept waiting for bytes that would make HTTP shows as
    # about 30 s (the receive time-out); answers take milliseconds. 5 s lies
    # far from both, so the load of a parallel, sanitized run cannot reach
    # it. Each answer's time is printed.
    ANSWER_BOUND = 5.0

    def test_a_request_split_within_its_method_is_served_as_http(self):
        requests = [
            ("GET", http_request("GET", "/ping"), b"HTTP/1.1 200"),
            ("POST", http_request("POST", "/ping", [("Content-Length", "0")]), b"HTTP/1.1 404"),
            ("upgrade", websocket_upgrade(), b"HTTP/1.1 101"),
        ]
        for tls in (False, True):
            for name, request, expected in requests:
                for split in range(1, 7):
                    with self.subTest(tls=tls, request=name, split=split):
                        sock = self.connect(tls)
                        sock.sendall(request[:split])
                        time.sleep(0.2)
                        sock.sendall(request[split:])
                        self.assertEqual(status_line(sock)[:len(expected)], expected)
                        sock.close()

    def test_line_clients_are_answered_at_once(self):
        cases = [
            ("HI", [b"HI\n"], b"HELLO "),
            ("PING 1", [b"PING 1\n"], b"PONG "),
            ("P, then ING 1", [b"P", b"ING 1\n"], b"PONG "),
            ("GETIP", [b"GETIP\n"], b"YOURIP "),
        ]
        for tls in (False, True):
            for name, parts, expected in cases:
                with self.subTest(tls=tls, line=name):
                    sock = self.connect(tls)
                    for part in parts[:-1]:
                        sock.sendall(part)
                        time.sleep(0.2)
                    sent = time.monotonic()
                    sock.sendall(parts[-1])
                    reply = status_line(sock, self.ANSWER_BOUND + 1)
                    waited = time.monotonic() - sent
                    print("  %s %s: %.1f ms" % ("TLS" if tls else "plain", name, waited * 1000), flush=True)
                    self.assertTrue(reply.startswith(expected), reply)
                    self.assertLess(waited, self.ANSWER_BOUND)
                    sock.close()


class RecordsWithoutRequestBytes(RequestHeadCase):
    @unittest.skipUnless(shutil.which("openssl"), "needs the openssl command")
    def test_a_key_update_leaves_a_waiting_connection_its_idle_time(self):
        # The openssl client sends a key update when a line holds only "k".
        client = subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.srv.port, "-crlf",
                                   "-tls1_3"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(client.wait)
        self.addCleanup(client.kill)
        client.stdin.write(b"GET /ping HTTP/1.1\nHost: 127.0.0.1\nUser-Agent: %s\n\n" % UA.encode())
        client.stdin.flush()
        output = b""
        answered = None
        ended = None
        start = time.monotonic()
        while ended is None and time.monotonic() - start < IDLE_TIMEOUT + 20:
            ready, _, _ = select.select([client.stdout], [], [], 0.5)
            if ready:
                chunk = os.read(client.stdout.fileno(), 65536)
                if not chunk:
                    ended = time.monotonic()
                    break
                output += chunk
                if answered is None and b"pong" in output:
                    answered = time.monotonic()
                    time.sleep(2)
                    client.stdin.write(b"k\n")
                    client.stdin.flush()
        self.assertIsNotNone(answered, output[-2000:])
        self.assertIsNotNone(ended, "still open %.0f s after the answer" % (time.monotonic() - answered))
        # The idle time from the answer, not the receive time from the record.
        self.assertGreater(ended - answered, IDLE_TIMEOUT - 1)
        self.assertLess(ended - answered, IDLE_TIMEOUT + 3)


if __name__ == "__main__":
    unittest.main()
