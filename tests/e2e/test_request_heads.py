"""A request begun must be whole within the receive time-out (30 s) of its
first byte, on every path: HTTP and the line protocol, plain and TLS, on a
fresh connection and on one waiting for its next request. A client sending
one byte a second (inside TLS, one record a second, or the bytes of its
first record one by one) is let go 30 s after its first byte, an HTTP
client with a 408 answer, although the connection's lifetime cap is far
off; time the connection idled before that byte is not the head's.

A fresh connection whose first segment is only the start of an HTTP
request (a few bytes of its method, or of "GET /ws") is served as HTTP
once the rest comes, plain and inside TLS; line-protocol clients are not
slowed by the wait for more bytes.

A TLS record that carries no request bytes (a key update) begins no
request: the waiting connection keeps its idle time, and a head trickled in
after it is timed from its own first byte, on every path (fresh, waiting on
the loop, waiting on a worker after a transfer; HTTP, WebSocket upgrade and
the line protocol), also when such a record reaches the server in two
segments apart, or key updates come back to back by the thousand."""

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
from test_tls import RecordClient, client_context
from test_tls_keep_alive import TlsCertificateCase
from tls_record_client import KEY_UPDATE_NOT_REQUESTED, KEY_UPDATE_REQUESTED, TlsRecordClient

UA = "kavro-e2e/1.0"
RECEIVE_TIMEOUT = 30.0
IDLE_TIMEOUT = 15.0
# The cap on a connection's whole life, far beyond what a head may take.
LIFETIME_CAP = 120
# From the first byte of a head to the server's end of the connection. The
# server ends it 30 s after that byte; the faults the table catches end it
# at 50 s or later (a head timed from its whole first record, or from the
# end of the command before) or never. The 10 s between are for a loaded
# machine (ctest -j8, sanitizer builds) to deliver the end to a client
# thread: load delays that, it cannot bring it below 30 s.
ENDED_BOUND = 40.0
# How long a trickling client keeps sending before it gives up on the end:
# past the bound, short of where the faults end it.
TRICKLE_LIMIT = 45.0
# A trickled first record: its plain text (a head's start, no line end in
# it) and how long its own bytes take to go out, short of the time-out.
FIRST_RECORD_BYTES = 20
FIRST_RECORD_SECONDS = 25.0
# The same record with its header (RECORD_HEADER_BYTES) at once and its
# body from HEADER_GAP on: the server has read the header and nothing of
# the body meanwhile. Timed from the body's first byte (the fault), the
# head ends at 42 s, past ENDED_BOUND.
RECORD_HEADER_BYTES = 5
HEADER_GAP = 12.0
# An idle connection, then one record whose two segments go out this far
# apart: together longer than the receive time-out, each part shorter.
IDLE_BEFORE_SPLIT = 20.0
SPLIT_SECONDS = 12.0
# A download long enough to be a transfer, after which the server waits for
# the next request on its worker thread for a moment.
WORKER_WAIT_BODY = 200000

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


def whole_answer(got):
    """True once got holds an answer's head and its whole body."""
    head, found, body = got.partition(b"\r\n\r\n")
    if not found:
        return False
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return len(body) >= length


def decrypted(client, raw):
    """The plain text of what the server sent, raw, to a RecordClient."""
    client.incoming.write(raw)
    text = b""
    while True:
        try:
            chunk = client.tls.read(65536)
        except ssl.SSLError:  # no more whole records, or the server's alert
            break
        if not chunk:
            break
        text += chunk
    return text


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


def run_at_once(rows, limit):
    """Runs each (name, action) of rows on its own thread, all at once, each
    joined within limit seconds: {name: what its action returned, or (None,
    the exception's text)}; a row that did not finish is missing."""
    results = {}

    def run(name, action):
        try:
            results[name] = action()
        except Exception as e:  # reported with the row
            results[name] = (None, repr(e).encode())

    threads = [threading.Thread(target=run, args=row) for row in rows]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(limit)
    return dict(results)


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
    """One client per row, all at once: the test takes one bound, not one per
    row. A WebSocket upgrade's head is an HTTP head too, read the same way;
    it is trickled on its own all the same.

    Inside TLS a head's bytes reach the server only as whole records, but
    its time runs from the first byte of the record that begins it: rows
    whose first record's own bytes trickle in (a fresh connection, the
    next command of a line session, a connection waiting for its next
    request on the loop or on a worker after a transfer; also with the
    record's header at once and its body 12 s later), and rows that
    idle before a record sent in two segments far apart (the idle time is
    not charged to the head: answered, as the plain twin is)."""

    PROTOCOLS = ("http", "upgrade", "line")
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

    def record_client(self, before):
        """A TLS client whose records the test sends itself, after its
        exchange before: "" (none), "ping" (an HTTP ping, then a pause: the
        loop's wait), "download" (a body long enough for the server to wait
        for the next request on its worker, and no pause), "line" (a PING
        answered, then a pause)."""
        raw = socket.create_connection(("127.0.0.1", self.srv.port), timeout=10)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.addCleanup(raw.close)
        client = RecordClient(raw, self.ctx)
        if before == "line":
            raw.sendall(client.record(b"PING 1\n"))
            assert client.read_until(lambda got: got.endswith(b"\n")).startswith(b"PONG "), "no PONG"
        elif before:
            target = "/ping" if before == "ping" else "/download?size=%d" % WORKER_WAIT_BODY
            raw.sendall(client.record(http_request("GET", target)))
            answer = client.read_until(whole_answer)
            assert whole_answer(answer) and answer.startswith(b"HTTP/1.1 200"), answer[:200]
        if before in ("ping", "line"):
            time.sleep(2)
        return raw, client

    @staticmethod
    def play(sock, schedule, limit):
        """Sends each (seconds from the first, bytes) of schedule when it is
        due, watching for the server's end in between, until limit seconds
        from the first: (seconds from the first send to the end, or None
        when the connection was still open; what the server sent)."""
        first = time.monotonic()
        received = b""
        pending = list(schedule)
        while True:
            now = time.monotonic() - first
            while pending and pending[0][0] <= now:
                try:
                    sock.sendall(pending.pop(0)[1])
                except (OSError, ssl.SSLError):
                    return time.monotonic() - first, received
            if now >= limit:
                return None, received
            wait = min(pending[0][0] if pending else limit, limit) - now
            if wait > 0:
                sock.settimeout(wait)
                try:
                    chunk = sock.recv(65536)
                except socket.timeout:
                    continue
                except (ConnectionResetError, ssl.SSLError, OSError):
                    return time.monotonic() - first, received
                if not chunk:
                    return time.monotonic() - first, received
                received += chunk

    @staticmethod
    def every_second(payload):
        """A byte a second (on a TLS socket, a record of one byte each)."""
        return [(float(i), payload[i:i + 1]) for i in range(int(TRICKLE_LIMIT) + 1)]

    @staticmethod
    def first_record_trickled(client, payload, header_gap=0.0):
        """The payload's first bytes as one record whose own bytes go out
        evenly over FIRST_RECORD_SECONDS, then the rest a record of one
        byte a second: the head's first record is whole well within the
        receive time-out, the head never. With a header_gap, the record's
        header goes out at once and its body evenly from header_gap on."""
        record = client.record(payload[:FIRST_RECORD_BYTES])
        if header_gap:
            step = (FIRST_RECORD_SECONDS - header_gap) / (len(record) - RECORD_HEADER_BYTES - 1)
            schedule = [(0.0, record[:RECORD_HEADER_BYTES])]
            schedule += [(header_gap + i * step, record[RECORD_HEADER_BYTES + i:RECORD_HEADER_BYTES + i + 1])
                         for i in range(len(record) - RECORD_HEADER_BYTES)]
        else:
            step = FIRST_RECORD_SECONDS / (len(record) - 1)
            schedule = [(i * step, record[i:i + 1]) for i in range(len(record))]
        rest = payload[FIRST_RECORD_BYTES:]
        for i in range(int(TRICKLE_LIMIT - FIRST_RECORD_SECONDS)):
            schedule.append((FIRST_RECORD_SECONDS + 1 + i, client.record(rest[i:i + 1])))
        return schedule

    @staticmethod
    def split_record(client, payload):
        """The payload as one record, sent in two segments SPLIT_SECONDS apart."""
        record = client.record(payload)
        half = len(record) // 2
        return [(0.0, record[:half]), (SPLIT_SECONDS, record[half:])]

    def rows(self):
        """(name, protocol, expected: "ended" or the answer's start, run) for
        every row; run() returns play()'s result with what the server sent
        in plain text."""
        rows = []

        def tls_rows(before, kept_protocols, label):
            for protocol in kept_protocols:
                for gap in (0.0, HEADER_GAP):
                    def run(protocol=protocol, gap=gap):
                        raw, client = self.record_client(before)
                        ended, received = self.play(
                            raw, self.first_record_trickled(client, self.TRICKLES[protocol], gap), TRICKLE_LIMIT)
                        return ended, decrypted(client, received)
                    rows.append(("%s, %s, first record trickled%s" % (
                        protocol, label, ", its body %.0f s after its header" % gap if gap else ""),
                        protocol, "ended", run))

        for protocol in self.PROTOCOLS:
            for tls in (False, True):
                for kept in (False, True):
                    def run(protocol=protocol, tls=tls, kept=kept):
                        sock = self.begin(protocol, tls, kept)
                        return self.play(sock, self.every_second(self.TRICKLES[protocol]), TRICKLE_LIMIT)
                    rows.append(("%s, %s, %s, a byte a second" % (protocol, "TLS" if tls else "plain",
                                                                  "kept alive" if kept else "fresh"),
                                 protocol, "ended", run))
        tls_rows("", self.PROTOCOLS, "TLS fresh")
        tls_rows("line", ("line",), "TLS, a line session's second command")
        tls_rows("ping", ("http", "upgrade"), "TLS, kept alive on the loop")
        tls_rows("download", ("http",), "TLS, kept alive on a worker after a transfer")

        idle_then_split = [
            ("line", "", b"PING 2\n", b"PONG "),
            ("line", "line", b"PING 2\n", b"PONG "),
            ("http", "", http_request("GET", "/ping"), b"HTTP/1.1 200"),
        ]
        for protocol, before, request, answer in idle_then_split:
            def run(before=before, request=request):
                raw, client = self.record_client(before)
                time.sleep(IDLE_BEFORE_SPLIT)
                ended, received = self.play(raw, self.split_record(client, request), SPLIT_SECONDS + 5)
                return ended, decrypted(client, received)
            rows.append(("%s, TLS, %s, idle %.0f s, then a record in two segments %.0f s apart"
                         % (protocol, "a line session's second command" if before else "fresh",
                            IDLE_BEFORE_SPLIT, SPLIT_SECONDS), protocol, answer, run))
        return rows

    def test_a_trickled_head_ends_within_the_receive_time_out_of_its_first_byte(self):
        rows = self.rows()
        results = run_at_once([(name, action) for name, _, _, action in rows],
                              IDLE_BEFORE_SPLIT + TRICKLE_LIMIT + 30)
        for name, protocol, expected, _ in rows:
            with self.subTest(row=name):
                self.assertIn(name, results, "the client did not finish")
                seconds, received = results[name]
                print("%s: %s" % (name, "open" if seconds is None else "ended after %.1f s" % seconds))
                if expected != "ended":
                    self.assertTrue(received.startswith(expected), (seconds, received[:200]))
                    continue
                self.assertIsNotNone(seconds, "still open %.0f s after its first byte: %r"
                                     % (TRICKLE_LIMIT, received[:200]))
                self.assertLess(seconds, ENDED_BOUND)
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


class KeyUpdatingClient:
    """openssl s_client over TLS 1.3 on a pipe: each write to its input goes
    out as one record, a lone "k" as a key update (a record without request
    bytes). A write that begins with "Q", "R", "K" or "k" would be taken as a
    command, so pieces() never begins one so. What it prints (the server's
    answers among its own lines) is collected by a thread."""

    COMMANDS = b"QRKk"

    def __init__(self, port):
        self.proc = subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-tls1_3"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lock = threading.Lock()
        self.output = b""
        self.ended = None
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            with self.lock:
                if not chunk:
                    self.ended = time.monotonic()
                    return
                self.output += chunk

    def seen(self):
        with self.lock:
            return self.output, self.ended

    def wait_for(self, enough, seconds):
        """True once enough(output) holds, within the time."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            output, ended = self.seen()
            if enough(output):
                return True
            if ended is not None:
                return False
            time.sleep(0.05)
        return False

    def send(self, data):
        try:
            os.write(self.proc.stdin.fileno(), data)
        except OSError:  # the client has ended: the server closed
            pass

    @classmethod
    def pieces(cls, payload, count):
        """The payload in about count pieces, none beginning with a command."""
        size = max(1, len(payload) // count)
        parts = []
        for i in range(0, len(payload), size):
            piece = payload[i:i + size]
            if parts and piece[:1] in [bytes([c]) for c in cls.COMMANDS]:
                parts[-1] += piece
            else:
                parts.append(piece)
        return parts

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.reader.join(5)
        self.proc.stdin.close()
        self.proc.stdout.close()


class HeadsAfterRecordsWithoutRequestBytes(RequestHeadCase):
    """A key update (a TLS record without request bytes) before a trickled
    head, on every path a head is read: the head is answered, timed from its
    own first byte. Key updates alone end the connection at the idle time it
    had without them. One client per row, all at once."""

    # After what the client sent before (the row's start), a key update at
    # KEY_UPDATE_AT (at once after a transfer, within the grace in which the
    # worker waits on), then a head whose pieces go out evenly from HEAD_FROM
    # over HEAD_SECONDS: it begins within the 15 s idle time of a kept-alive
    # connection, and is whole 24 s after its first byte, 6 s short of the
    # receive time-out. Timed from the key update (the fault), its 30 s end
    # at 30.5 s, 3.5 s before the head is whole: answered 408, or closed.
    KEY_UPDATE_AT = 0.5
    HEAD_FROM = 10.0
    HEAD_SECONDS = 24.0
    HEAD_PIECES = 96
    # Key updates alone, one every KEY_UPDATE_EVERY: the connection ends at
    # its idle time, not the receive time-out after the first of them. The
    # fresh and the line rows send their first at 12 s: the fault ends them
    # at 42 s, the idle time (30 s) well before 38 s. The kept-alive rows
    # end at 15 s (at most a second later after a transfer, whose grace
    # comes first), well before 24 s; the fault ends the worker's at 30 s.
    KEY_UPDATE_EVERY = 4.0
    SLOW_IDLE_BOUNDS = (RECEIVE_TIMEOUT - 2, 38.0)
    KEPT_IDLE_BOUNDS = (IDLE_TIMEOUT - 2, 24.0)
    # How long a row watches at most: past every bound above.
    ROW_LIMIT = 45.0

    def prepare(self, client, before):
        """The exchange before the row's start: "" (a fresh connection, once
        the handshake is done), "ping" (answered, so the connection waits on
        the loop), "download" (a transfer, after which it waits on its
        worker for a moment), "line" (a PING answered)."""
        if not before:
            return client.wait_for(lambda out: b"SSL handshake has read" in out, 10)
        mark = len(client.seen()[0])
        if before == "line":
            client.send(b"PING 1\n")
            return client.wait_for(lambda out: b"PONG " in out[mark:], 10)
        target = "/ping" if before == "ping" else "/download?size=%d" % WORKER_WAIT_BODY
        client.send(http_request("GET", target))
        return client.wait_for(lambda out: whole_answer(out[mark:][out[mark:].find(b"HTTP/1.1 "):]), 10)

    def run_row(self, before, schedule, answer):
        """The row's client: prepare(), then each (seconds from the start,
        bytes) of schedule when due; afterwards it waits for the answer (or
        the end). Returns (seconds from the start to the server's end, or
        None; what the server sent after the start; seconds from before the
        connect to the start)."""
        begun = time.monotonic()
        client = KeyUpdatingClient(self.srv.port)
        try:
            if not self.prepare(client, before):
                return None, b"not prepared: " + client.seen()[0][-300:]
            mark = len(client.seen()[0])
            start = time.monotonic()
            for due, data in schedule:
                if client.seen()[1] is not None:
                    break
                time.sleep(max(0.0, start + due - time.monotonic()))
                client.send(data)
            left = start + self.ROW_LIMIT - time.monotonic()
            client.wait_for(lambda out: answer is not None and answer in out[mark:], max(0.0, left))
            output, ended = client.seen()
            return (None if ended is None else ended - start), output[mark:], start - begun
        finally:
            client.close()

    def trickled(self, payload, key_update_at):
        parts = KeyUpdatingClient.pieces(payload, self.HEAD_PIECES)
        step = self.HEAD_SECONDS / max(1, len(parts) - 1)
        return [(key_update_at, b"k")] + [(self.HEAD_FROM + i * step, part) for i, part in enumerate(parts)]

    def key_updates(self, first):
        times = []
        at = first
        while at < self.ROW_LIMIT:
            times.append((at, b"k"))
            at += self.KEY_UPDATE_EVERY
        return times

    @unittest.skipUnless(shutil.which("openssl"), "needs the openssl command")
    def test_records_without_request_bytes_begin_no_head_and_leave_the_idle_time(self):
        http = http_request("GET", "/ping")
        upgrade = websocket_upgrade()
        line = b"PING " + b"1" * 80 + b"\n"
        heads = [
            ("HTTP, fresh", "", http, b"HTTP/1.1 200"),
            ("upgrade, fresh", "", upgrade, b"HTTP/1.1 101"),
            ("line, fresh", "", line, b"PONG "),
            ("HTTP, kept alive on the loop", "ping", http, b"HTTP/1.1 200"),
            # On a kept-alive connection "GET /ws" is an ordinary target: its
            # whole head is answered 404.
            ("upgrade, kept alive on the loop", "ping", upgrade, b"HTTP/1.1 404"),
            ("line, a session's second command", "line", line, b"PONG "),
            ("HTTP, kept alive on a worker after a transfer", "download", http, b"HTTP/1.1 200"),
        ]
        alone = [
            ("fresh", "", 12.0, self.SLOW_IDLE_BOUNDS),
            ("kept alive on the loop", "ping", self.KEY_UPDATE_AT, self.KEPT_IDLE_BOUNDS),
            ("kept alive on a worker after a transfer", "download", 0.0, self.KEPT_IDLE_BOUNDS),
            ("a line session", "line", 12.0, self.SLOW_IDLE_BOUNDS),
        ]
        rows = []
        for name, before, payload, answer in heads:
            rows.append(("a key update, then a trickled head: %s" % name, answer, None,
                         lambda before=before, payload=payload, answer=answer:
                         self.run_row(before, self.trickled(payload, 0.0 if before == "download"
                                                            else self.KEY_UPDATE_AT), answer)))
        for name, before, first, bounds in alone:
            rows.append(("key updates alone: %s" % name, None, bounds,
                         lambda before=before, first=first: self.run_row(before, self.key_updates(first), None)))

        results = run_at_once([(name, action) for name, _, _, action in rows], self.ROW_LIMIT + 40)
        for name, answer, bounds, _ in rows:
            with self.subTest(row=name):
                self.assertIn(name, results, "the client did not finish")
                seconds, received = results[name][:2]
                print("%s: %s" % (name, "open" if seconds is None else "ended after %.1f s" % seconds))
                if answer is not None:
                    self.assertIn(answer, received, (seconds, received[-300:]))
                    continue
                self.assertIsNotNone(seconds, "still open %.0f s after the start" % self.ROW_LIMIT)
                # The server's time may run from the connect, before the
                # exchange that precedes the start (slow on a loaded
                # machine): the least bound counts that exchange too, the
                # most does not.
                self.assertGreaterEqual(seconds + results[name][2], bounds[0])
                self.assertLess(seconds, bounds[1])


class KeyUpdatesSplitOrBackToBack(RequestHeadCase):
    """Key updates (TLS records without request bytes) that reach the
    server split into two segments, or back to back by the thousand, on a
    kept-alive HTTP connection waiting for its next request, on the loop
    (after a short answer) and on its worker (right after a transfer):
    part of such a record begins no request, so the connection still ends
    at its idle time, and a head trickled in after it is timed from its own
    first byte. One client per row, all at once; each row's time runs from
    the end of its answer."""

    # A key update's two segments go out at SPLIT_FROM and SPLIT_FROM +
    # SPLIT_GAP. The fault (part of it began a request) ends the connection
    # the receive time-out after the first: at 31 s.
    SPLIT_FROM = 1.0
    SPLIT_GAP = 2.0
    # A head after such a split key update: a record per piece, about one
    # a second from HEAD_FROM, whole HEAD_SECONDS (24 s) after its first
    # byte, 6 s short of the receive time-out. Timed from the key update
    # (the fault), it is answered 408 at 31 s, before it is whole at 32 s.
    HEAD_FROM = 8.0
    HEAD_SECONDS = int(HeadsAfterRecordsWithoutRequestBytes.HEAD_SECONDS)
    # Key updates back to back, each in a segment of its own, from
    # FLOOD_FROM on at FLOOD_RATE a second (as many as the test's thread
    # manages, below that; looked at every TICK), also when each requests
    # one of the server, until the server ends the connection: it ends at
    # its idle time (15 s) all the same; the fault holds it 31-45 s.
    FLOOD_FROM, FLOOD_RATE, TICK = 0.5, 8000, 0.01
    # The idle end, 15 s after the answer, as the client sees it (2 s
    # before for the client's clock, 9 s after for a loaded machine; the
    # faults end the rows at 30 s or later), and how long a row watches.
    IDLE_BOUNDS = HeadsAfterRecordsWithoutRequestBytes.KEPT_IDLE_BOUNDS
    ROW_LIMIT = HeadsAfterRecordsWithoutRequestBytes.ROW_LIMIT

    def prepared(self, before):
        """A client whose request was answered: "ping" (the connection then
        waits on the loop) or "download" (a transfer, after which it waits
        on its worker for a moment)."""
        client = TlsRecordClient(self.srv.port)
        target = "/ping" if before == "ping" else "/download?size=%d" % WORKER_WAIT_BODY
        client.sock.sendall(client.record(http_request("GET", target)))
        answer = b""
        while not (answer.startswith(b"HTTP/1.1 ") and whole_answer(answer)):
            answer += client.decrypt(client.sock.recv(65536))
        assert answer.startswith(b"HTTP/1.1 200"), answer[:200]
        return client

    def play(self, before, planned=lambda client: [], flood=None):
        """The row's client: prepared(), then each (seconds from the answer,
        bytes) of planned(client) when due, and with flood (a key update
        kind) key updates back to back from FLOOD_FROM on. Returns (seconds
        from the answer to the server's end, or None; what the server sent
        after the answer, decrypted; how many key updates went out)."""
        client = self.prepared(before)
        try:
            pending = planned(client)
            start = time.monotonic()
            flooded = 0
            received = b""
            ended = None
            client.sock.setblocking(False)
            while ended is None and time.monotonic() - start < self.ROW_LIMIT:
                now = time.monotonic() - start
                try:
                    while pending and pending[0][0] <= now:
                        client.sock.sendall(pending.pop(0)[1])
                    if flood is not None and now >= self.FLOOD_FROM:
                        owed = int((now - self.FLOOD_FROM) * self.FLOOD_RATE) - flooded
                        for update in client.key_updates(min(owed, int(self.FLOOD_RATE * self.TICK) * 2), flood):
                            client.sock.send(update)
                            flooded += 1
                except BlockingIOError:
                    pass  # the server reads no faster: the next tick sends on
                except OSError:
                    ended = time.monotonic() - start
                    break
                readable, _, _ = select.select([client.sock], [], [], self.TICK)
                while readable and ended is None:
                    # All that arrived (the server's own key updates, when
                    # asked for): the end comes behind them.
                    try:
                        data = client.sock.recv(1 << 20)
                    except BlockingIOError:
                        break
                    except OSError:
                        data = b""
                    if not data:
                        ended = time.monotonic() - start
                    received += data
            return ended, client.decrypt(received), flooded
        finally:
            client.close()

    def split_key_update(self, at, head=b""):
        """planned() for play(): a key update in two segments SPLIT_GAP
        apart from at, then the head's pieces, a record each, about one a
        second from HEAD_FROM, the last HEAD_SECONDS after the first."""
        def planned(client):
            record = client.key_updates(1)[0]
            half = len(record) // 2
            step = max(1, -(-len(head) // (self.HEAD_SECONDS + 1)))
            pieces = [head[i:i + step] for i in range(0, len(head), step)]
            every = self.HEAD_SECONDS / max(1, len(pieces) - 1)
            return ([(at, record[:half]), (at + self.SPLIT_GAP, record[half:])]
                    + [(self.HEAD_FROM + i * every, client.record(piece)) for i, piece in enumerate(pieces)])
        return planned

    def test_key_updates_split_or_back_to_back_leave_the_idle_time_and_begin_no_head(self):
        head = http_request("GET", "/ping")
        rows = []
        for before, label, split_at in (("ping", "kept alive on the loop", self.SPLIT_FROM),
                                        ("download", "kept alive on a worker after a transfer", 0.0)):
            rows.append(("%s: a key update in two segments %.0f s apart" % (label, self.SPLIT_GAP), "idle",
                         lambda before=before, at=split_at: self.play(before, self.split_key_update(at))))
            rows.append(("%s: a key update in two segments, then a head trickled from %.0f s"
                         % (label, self.HEAD_FROM), b"HTTP/1.1 200",
                         lambda before=before, at=split_at: self.play(before, self.split_key_update(at, head))))
            for kind, text in ((KEY_UPDATE_NOT_REQUESTED, ""), (KEY_UPDATE_REQUESTED, ", each requesting one")):
                rows.append(("%s: key updates back to back%s" % (label, text), "idle",
                             lambda before=before, kind=kind: self.play(before, flood=kind)))
        results = run_at_once([(name, action) for name, _, action in rows], self.ROW_LIMIT + 30)
        for name, expected, _ in rows:
            with self.subTest(row=name):
                self.assertIn(name, results, "the client did not finish")
                if len(results[name]) == 2:
                    self.fail(results[name][1])  # the row's exception
                seconds, received, flooded = results[name]
                print("%s: %s%s, %r" % (name, "open" if seconds is None else "ended after %.1f s" % seconds,
                                        ", %d key updates" % flooded if flooded else "", received[:12]))
                if expected != "idle":
                    self.assertIn(expected, received, (seconds, received[-300:]))
                    continue
                self.assertIsNotNone(seconds, "still open %.0f s after the answer" % self.ROW_LIMIT)
                self.assertGreaterEqual(seconds, self.IDLE_BOUNDS[0])
                self.assertLess(seconds, self.IDLE_BOUNDS[1])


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
        # The idle time from the answer, not the receive time from the record:
        # a key update taken for a request begun ends the connection the
        # receive time-out after it (32 s after the answer), or never. Load
        # only delays the end's arrival at the client (the openssl process
        # and this loop's select), so the bound leaves 10 s for that, far
        # short of 32 s.
        self.assertGreater(ended - answered, IDLE_TIMEOUT - 1)
        self.assertLess(ended - answered, IDLE_TIMEOUT + 10)


if __name__ == "__main__":
    unittest.main()
