"""The send time-out of a download on every path: HTTP, the line protocol's
DOWNLOAD and WebSocket DOWNLOAD, each plain and inside TLS. A client that
asks for a large download and reads nothing is let go within 40 s of its
request (the connection's lifetime cap is 120 s, so only the send time-out
can end it), and its connection is reset: 2 s later no server socket is
left for it, holding the rest of the body in the kernel. Beside them, a
client that reads steadily at 40 kbit/s on each path is still receiving
35 s after its request. All twelve run at once."""

import base64
import hashlib
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import kavro_e2e as k

UA = "kavro-e2e/1.0"
ACCEPT_MAGIC = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

BODY = 1 << 30
RECEIVE_BUFFER = 65536
LET_GO_WITHIN = 40.0
READER_RUNS = 35.0
# 40 kbit/s: 500 bytes every 100 ms.
READER_PIECE = 500
READER_PAUSE = 0.1
TCP_ESTABLISHED = 1


def download_request(path):
    """The bytes that ask for a BODY-byte download on the path, and whether
    an upgrade answer must be read first (WebSocket)."""
    if path == "http":
        return ("GET /download?size=%d HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: %s\r\n\r\n" % (BODY, UA)).encode()
    if path == "line":
        return b"DOWNLOAD %d\n" % BODY
    payload = b"DOWNLOAD %d" % BODY
    mask = os.urandom(4)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([0x81, 0x80 | len(payload)]) + mask + masked


def upgrade(sock):
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\nUser-Agent: %s\r\n\r\n" % (key, UA)).encode())
    status, headers = k.read_http_head(sock)
    expected = base64.b64encode(hashlib.sha1(key.encode() + ACCEPT_MAGIC).digest()).decode()
    if status != 101 or headers.get("sec-websocket-accept") != expected:
        raise AssertionError("upgrade answered %s %s" % (status, headers))


def tcp_state(sock):
    """The kernel's TCP state of the client's socket (TCP_INFO's first byte)."""
    return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]


def server_sockets(server_port, client_port):
    """Lines of `ss` for the server's sockets of one client connection."""
    out = subprocess.run(["ss", "-tanH", "( sport = :%d and dport = :%d )" % (server_port, client_port)],
                         capture_output=True, text=True, timeout=10).stdout
    return [line for line in out.splitlines() if line.strip()]


class Client(threading.Thread):
    """One download client on one path; reading (steadily, at 40 kbit/s) or not at all."""

    def __init__(self, port, path, tls_context, reading):
        super().__init__(daemon=True)
        self.port, self.path, self.tls_context, self.reading = port, path, tls_context, reading
        self.name = "%s%s %s" % (path, "+tls" if tls_context else "", "reader" if reading else "non-reader")
        self.requested = None
        self.let_go = None          # seconds from the request until the server let go
        self.left_sockets = None    # server sockets left 2 s after that
        self.received = 0
        self.last_bytes = None      # seconds from the request to the last bytes read
        self.ended = None           # how the reader's stream ended, if it did
        self.error = None
        self.stop = threading.Event()

    def connect(self):
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
        raw.settimeout(k.DEFAULT_TIMEOUT)
        raw.connect(("127.0.0.1", self.port))
        # A TLS socket takes over the descriptor of the plain one.
        sock = self.tls_context.wrap_socket(raw, server_hostname="localhost") if self.tls_context else raw
        if self.path == "ws":
            upgrade(sock)
        return sock

    def run(self):
        try:
            with self.connect() as sock:
                sock.sendall(download_request(self.path))
                self.requested = time.monotonic()
                if self.reading:
                    self.read_steadily(sock)
                else:
                    self.watch(sock)
        except Exception as e:  # reported by the test
            self.error = "%s: %r" % (self.name, e)

    def read_steadily(self, sock):
        sock.settimeout(5)
        until = self.requested + READER_RUNS + 1
        while time.monotonic() < until and not self.stop.is_set():
            try:
                data = sock.recv(READER_PIECE)
            except (OSError, ssl.SSLError) as e:
                self.ended = repr(e)
                return
            if not data:
                self.ended = "closed"
                return
            self.received += len(data)
            self.last_bytes = time.monotonic() - self.requested
            time.sleep(READER_PAUSE)

    def watch(self, sock):
        """Reads nothing; notes when the connection stops being established
        (a reset arrives at once, whatever is queued before it)."""
        client_port = sock.getsockname()[1]
        deadline = self.requested + 70
        while time.monotonic() < deadline and not self.stop.is_set():
            if tcp_state(sock) != TCP_ESTABLISHED:
                self.let_go = time.monotonic() - self.requested
                time.sleep(2)
                self.left_sockets = server_sockets(self.port, client_port)
                return
            time.sleep(0.25)


class SendDeadlineOnEveryPath(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        k.require_binary(cls)
        if shutil.which("ss") is None:
            raise unittest.SkipTest("ss is not installed")
        cls.pkidir = tempfile.mkdtemp(prefix="kavro-e2e-pki-")
        cls.pki = k.make_test_pki(cls.pkidir)
        cls.srv = k.start_tls_server(cls.pki, {"KavroServer.maxConnectionSeconds": "120",
                                               "logging.loggers.root.level": "information"})

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()
        shutil.rmtree(cls.pkidir, ignore_errors=True)

    def test_non_readers_are_let_go_and_reset_while_slow_readers_keep_receiving(self):
        context = ssl.create_default_context(cafile=self.pki["ca.pem"])
        clients = [Client(self.srv.port, path, context if tls else None, reading)
                   for path in ("http", "line", "ws") for tls in (False, True) for reading in (False, True)]
        try:
            for client in clients:
                client.start()
            for client in clients:
                client.join(timeout=90)
        finally:
            for client in clients:
                client.stop.set()
        table = []
        for client in clients:
            if client.reading:
                table.append("%-22s received %7d bytes, last at %5.1f s, %s" % (
                    client.name, client.received, client.last_bytes or -1, client.ended or "still open"))
            else:
                table.append("%-22s let go after %s s, server sockets left: %s" % (
                    client.name, "%.1f" % client.let_go if client.let_go is not None else "never",
                    client.left_sockets))
        report = "\n".join(table)
        sys.stderr.write("\n" + report + "\n")
        for client in clients:
            self.assertIsNone(client.error, report)
            self.assertFalse(client.is_alive(), report)
        for client in clients:
            with self.subTest(client=client.name):
                if client.reading:
                    self.assertIsNone(client.ended, report)
                    self.assertGreaterEqual(client.last_bytes, READER_RUNS, report)
                else:
                    self.assertIsNotNone(client.let_go, report)
                    self.assertLessEqual(client.let_go, LET_GO_WITHIN, report)
                    self.assertEqual([], client.left_sockets, report)


if __name__ == "__main__":
    unittest.main()
