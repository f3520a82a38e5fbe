"""What a connection leaves in the kernel when the server ends it.

With the lifetime cap at 20 s, a 40 kbit/s reader of a 1 GiB download on
each of the six paths (HTTP, line DOWNLOAD, WebSocket DOWNLOAD; plain and
TLS), one that reads on and one that stops at 18 s: 3 s after the cap no
server socket of theirs holds more than 64 KiB, and the client has been
reset (a close would leave the rest of the body queued behind its FIN, for
minutes if the client does not read). An HTTP download cut by its 15 s limit
(lifetime cap 120 s) whose client then stops reading: 40 s after its last
read nothing is queued for it, and it has been reset. Answers that went out whole still arrive to
their last byte and end with an ordinary close, also one the client takes
slowly, so that most of it is still queued when the server closes.
Every row runs at once; the test takes about a minute.
"""

import shutil
import socket
import ssl
import itertools
import sys
import threading
import time
import unittest

import kavro_e2e as k
import test_tls
from test_send_deadline import UA, download_request, server_sockets, tcp_state, upgrade

LIFETIME = 20.0
# The cap is timed from the server's accept, shortly after the client's
# connect; the 3 s after it are the margin the reset needs.
CHECK_AFTER_CAP = 3.0
MOST_LEFT_QUEUED = 64 * 1024
# How long a row waits past its time for the reset before it is judged: a
# server that leaves the body queued behind a FIN holds it for minutes.
SETTLE = 10.0
STOPPED_AT = 18.0
LIMIT_ROW_QUIET = 40.0
LIMITED_READS_AT_MOST = 30.0
LIMITED_PIECE = 65536
LIMITED_PAUSE = 0.02
WHOLE_BODY = 1_000_000
# 40 kbit/s: 500 bytes every 100 ms.
PACED_PIECE = 500
PACED_PAUSE = 0.1
# The slow whole reader: 1 MB in about 4 s through a 64 KiB buffer.
SLOW_PIECE = 25_000
SLOW_PAUSE = 0.1
SMALL_RECEIVE_BUFFER = 65536
TCP_ESTABLISHED = 1
TCP_CLOSE = 7
TCP_CLOSE_WAIT = 8


def send_queues(lines):
    """The Send-Q column of `ss -tanH` lines."""
    return [int(line.split()[2]) for line in lines]


class Row(threading.Thread):
    """One client: connects, asks, reads as its kind says, and notes what it saw."""

    def __init__(self, name, port, tls_context, receive_buffer=None):
        super().__init__(daemon=True)
        self.name, self.port, self.tls_context, self.receive_buffer = name, port, tls_context, receive_buffer
        self.connected = None
        self.received = 0
        self.last_read = None
        self.ended = None        # how the client's stream ended, if it did
        self.client_state = None
        self.left = None         # `ss` lines of the server's sockets when judged
        self.error = None
        self.stop = threading.Event()

    def connect(self):
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if self.receive_buffer:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.receive_buffer)
        raw.settimeout(k.DEFAULT_TIMEOUT)
        raw.connect(("127.0.0.1", self.port))
        self.connected = time.monotonic()
        # A TLS socket takes over the descriptor of the plain one.
        self.sock = self.tls_context.wrap_socket(raw, server_hostname="localhost") if self.tls_context else raw
        return self.sock

    def run(self):
        try:
            with self.connect() as sock:
                self.exchange(sock)
        except Exception as e:  # reported by the test
            self.error = "%s: %r" % (self.name, e)

    def read(self, sock, piece):
        """One read; False once the stream has ended (noted in self.ended)."""
        try:
            data = sock.recv(piece)
        except (OSError, ssl.SSLError) as e:
            self.ended = type(e).__name__
            return False
        if not data:
            self.ended = "end of stream"
            return False
        self.received += len(data)
        self.last_read = time.monotonic()
        return True

    def judge(self, at):
        """Waits until at, and on until the client's socket is reset, within
        SETTLE more (a loaded server accepts, and so starts the cap, late),
        then notes the client's TCP state and the server's sockets."""
        while time.monotonic() < at and not self.stop.is_set():
            time.sleep(0.2)
        settled = at + SETTLE
        while tcp_state(self.sock) != TCP_CLOSE and time.monotonic() < settled and not self.stop.is_set():
            time.sleep(0.2)
        self.client_state = tcp_state(self.sock)
        self.left = server_sockets(self.port, self.sock.getsockname()[1])


class CappedReader(Row):
    """A 40 kbit/s reader of a big download, until the cap or until STOPPED_AT."""

    def __init__(self, port, path, tls_context, stops):
        super().__init__("%s%s %s" % (path, "+tls" if tls_context else "", "stops at 18 s" if stops else "reads on"),
                         port, tls_context)
        self.path, self.stops = path, stops

    def exchange(self, sock):
        if self.path == "ws":
            upgrade(sock)
        sock.sendall(download_request(self.path))
        sock.settimeout(5)
        check_at = self.connected + LIFETIME + CHECK_AFTER_CAP
        read_until = self.connected + (STOPPED_AT if self.stops else LIFETIME + CHECK_AFTER_CAP)
        while time.monotonic() < read_until and not self.stop.is_set() and self.read(sock, PACED_PIECE):
            time.sleep(PACED_PAUSE)
        self.judge(check_at)


class LimitedDownload(Row):
    """An HTTP download read at about 3 MB/s until the server, done with the
    piece in progress after its 15 s limit, has ended the connection (its
    socket shut for writing, FIN-WAIT-1) while megabytes are still queued;
    from then on the client reads nothing."""

    def __init__(self, port, tls_context):
        super().__init__("http%s cut at 15 s, then stops" % ("+tls" if tls_context else ""), port, tls_context)
        self.server_ended = False

    def exchange(self, sock):
        sock.sendall(("GET /download?size=%d HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: %s\r\n\r\n"
                      % (1 << 30, UA)).encode())
        sock.settimeout(5)
        client_port = sock.getsockname()[1]
        give_up = self.connected + LIMITED_READS_AT_MOST
        for count in itertools.count():
            if time.monotonic() >= give_up or self.stop.is_set() or not self.read(sock, LIMITED_PIECE):
                break
            if time.monotonic() > self.connected + 14 and count % 4 == 0 and any(
                    line.startswith("FIN-WAIT-1") for line in server_sockets(self.port, client_port)):
                self.server_ended = True
                break
            time.sleep(LIMITED_PAUSE)
        self.judge((self.last_read or self.connected) + LIMIT_ROW_QUIET)


class WholeAnswer(Row):
    """An answer that goes out whole, read to its end (fast, or slowly so that
    most of it is still queued when the server closes): every byte and an
    ordinary end of the stream are expected."""

    def __init__(self, port, kind, tls_context):
        slow = kind.endswith("slowly")
        super().__init__("%s%s" % (kind, " +tls" if tls_context else ""), port, tls_context,
                         SMALL_RECEIVE_BUFFER if slow else None)
        self.kind, self.slow = kind, slow

    def exchange(self, sock):
        sock.settimeout(10)
        if self.kind.startswith("line"):
            sock.sendall(b"DOWNLOAD %d\n" % WHOLE_BODY)
            body = k.recv_exact(sock, WHOLE_BODY)
            if body[-1:] != b"\n":
                raise AssertionError("the line download did not end with its line end")
            self.received = len(body)
            sock.sendall(b"QUIT\n")
        else:
            version, connection = ("HTTP/1.0", "") if "1.0" in self.kind else ("HTTP/1.1", "Connection: close\r\n")
            sock.sendall(("GET /download?size=%d %s\r\nHost: 127.0.0.1\r\nUser-Agent: %s\r\n%s\r\n"
                          % (WHOLE_BODY, version, UA, connection)).encode())
            status, _ = k.read_http_head(sock)
            if status != 200:
                raise AssertionError("answered %s" % status)
        while self.read(sock, SLOW_PIECE if self.slow else 1 << 16):
            if self.slow:
                time.sleep(SLOW_PAUSE)
        # Over TLS the close_notify ends the stream; the FIN or a reset
        # follows it.
        settled = time.monotonic() + 5
        while tcp_state(self.sock) == TCP_ESTABLISHED and time.monotonic() < settled:
            time.sleep(0.05)
        self.client_state = tcp_state(self.sock)
        self.left = server_sockets(self.port, self.sock.getsockname()[1])


class LifetimeCapEndsWhatIsQueued(test_tls.TlsServerCase):
    # The class's server; the rows of the download limit have one of their
    # own, whose cap lies beyond them.
    SERVER_SETTINGS = {"KavroServer.maxConnectionSeconds": "%d" % LIFETIME}

    @classmethod
    def setUpClass(cls):
        if shutil.which("ss") is None:
            raise unittest.SkipTest("ss is not installed")
        super().setUpClass()
        try:
            cls.long_lived = k.start_tls_server(cls.pki, {"KavroServer.maxConnectionSeconds": "120"})
        except BaseException:
            super().tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.long_lived.cleanup()
        super().tearDownClass()

    def test_nothing_stays_queued_past_the_cap_and_whole_answers_still_arrive(self):
        context = ssl.create_default_context(cafile=self.pki["ca.pem"])
        tls_choices = (None, context)
        capped = [CappedReader(self.srv.port, path, tls, stops)
                  for path in ("http", "line", "ws") for tls in tls_choices for stops in (False, True)]
        limited = [LimitedDownload(self.long_lived.port, tls) for tls in tls_choices]
        whole = [WholeAnswer(self.srv.port, kind, tls)
                 for kind in ("HTTP/1.1 Connection: close", "HTTP/1.0", "HTTP/1.0 read slowly",
                              "line DOWNLOAD, then QUIT")
                 for tls in tls_choices]
        rows = capped + limited + whole
        k.run_together(rows, timeout=120)
        report = "\n".join("%-36s received %10d, ended: %-20s client state %s, server sockets %s" % (
            row.name, row.received, row.ended, row.client_state, row.left) for row in rows)
        sys.stderr.write("\n" + report + "\n")
        for row in rows:
            self.assertIsNone(row.error, report)
            self.assertFalse(row.is_alive(), report)
        for row in capped + limited:
            with self.subTest(row=row.name):
                # Reset: the client's socket is closed, not waiting for the
                # rest of a body behind a FIN.
                self.assertEqual(TCP_CLOSE, row.client_state, report)
                self.assertTrue(all(queued <= (MOST_LEFT_QUEUED if row in capped else 0)
                                    for queued in send_queues(row.left)), report)
        for row in limited:
            with self.subTest(row=row.name):
                self.assertTrue(row.server_ended, "the server did not end the download with bytes queued\n" + report)
        for row in whole:
            with self.subTest(row=row.name):
                self.assertEqual(WHOLE_BODY, row.received, report)
                self.assertEqual("end of stream", row.ended, report)
                # The server's FIN arrived, not a reset.
                self.assertEqual(TCP_CLOSE_WAIT, row.client_state, report)


if __name__ == "__main__":
    unittest.main()
