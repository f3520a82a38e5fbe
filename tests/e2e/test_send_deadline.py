"""The send time-out of a download on every path: HTTP, the line protocol's
DOWNLOAD and WebSocket DOWNLOAD, each plain and inside TLS, with the
connection's lifetime cap at 120 s so that only the send time-out can end a
connection sooner.

Readers are never let go, whatever their receive buffer: 32 and 40 kbit/s
through a buffer of 64, 96, 128 or 160 KiB or 4 MiB (set before
connecting) and one grown by a fast start (reading at full speed from the
first bytes of the answer, 32 MiB and on until the kernel has grown the
buffer to a megabyte, for a second at most), and 100 and 400 kbit/s after
a fast start. Each is judged by its
connection's state 105 s after it connected, not by the bytes it received:
bytes queued before a reset stay readable long after it, while the kernel's
TCP state of the client's socket turns to CLOSE the moment a reset arrives.
A download that ends on its own (HTTP's 15 s limit) may close its
connection normally; that is no reset.

Clients that read nothing through a 64 KiB buffer or an untouched automatic
one are let go within 40 s of their request and reset: 2 s later no server
socket is left for them, holding the rest of the body in the kernel.

All rows run at once from one thread on a fixed tick. Rows open one after
another, a fifth of a second apart (each connects, finishes its TLS
handshake or upgrade and sends its request in the same turn, so its clocks
start with its own request); a paced reader reads on each tick what its
rate owes since its start, so a late tick delays reads without lowering
any reader's average rate."""

import base64
import hashlib
import os
import selectors
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import kavro_e2e as k

UA = "kavro-e2e/1.0"
ACCEPT_MAGIC = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

BODY = 1 << 40
PATHS = [(path, tls) for path in ("http", "line", "ws") for tls in (False, True)]
# One path's rows: (bits per second, receive buffer), a rate of 0 reading
# nothing. "64k", "96k", "128k", "160k" and "4m" set SO_RCVBUF before
# connecting; "fast" reads at full speed from the first bytes of the answer
# FAST_READ_LEAST and on until its kernel has grown its buffer to
# FAST_GROWN (for FAST_START at most), its buffer left to the kernel;
# "auto" is left alone and never read. Between 64 KiB and about 192 KiB a
# window holds only one or two loopback segments (65,483 bytes) and is
# reopened only once a whole one is free: "96k" to "160k" keep their
# windows shut for 30-50 s while they read at 32 kbit/s, longer than the
# send time-out. Fast starts lie apart in the list, so that few of them run
# at the same time.
ROWS = [(32000, "64k"), (32000, "fast"), (40000, "4m"), (32000, "96k"), (100000, "fast"), (0, "64k"),
        (40000, "128k"), (32000, "4m"), (40000, "fast"), (32000, "160k"), (40000, "64k"), (400000, "fast"),
        (40000, "96k"), (0, "auto"), (32000, "128k"), (40000, "160k")]
BUFFERS = {"64k": 65536, "96k": 98304, "128k": 131072, "160k": 163840, "4m": 4 << 20}
FAST_START = 1.0
# A fast start ends once its kernel has grown the buffer this far, after
# FAST_READ_LEAST: a window of a megabyte or more, seen by the server while
# it is read, is what the rows judge, and the kernel, left alone, grows it to
# tens of MB within the second, all of which the server fills. (A reader
# that stopped as soon as its buffer had grown, after some 700 KB, was let
# go: its window widened only while its queue filled, and the server never
# saw it wide.)
FAST_GROWN = 1 << 20
FAST_READ_LEAST = 32 << 20
# What one fast read takes at most, so that every fast reader gets its turns.
FAST_READ = 1 << 20
STAGGER = 0.2
TICK = 0.05
# Before the lifetime cap of 120 s, which counts from the server's accept,
# after the client's connect began.
JUDGE_AT = 105.0
# The send time-out is 35 s; looked at every 2.2 s while the body is under way.
LET_GO_WITHIN = 40.0
NON_READER_WATCH = 60.0
SOCKETS_GONE_AFTER = 2.0
# A paced reader reads at least this share of what its rate owes: a tick the
# test process runs late is caught up on the next one, so only a reader that
# could not read (the server stopped sending) falls below it.
PACE_KEPT = 0.9
TCP_ESTABLISHED = 1
TCP_CLOSE = 7

# The harness's thread capacity (400) allows 50 connections from one
# address (a tenth of the capacity, at least 50); this table opens 60.
SETTINGS = {
    "KavroServer.maxConnectionSeconds": "120",
    "KavroServer.workerThreadPool.capacity": "2000",
    "KavroServer.ipTracking.maxConnPerIp": "200",
    "logging.loggers.root.level": "information",
}


def download_request(path):
    """The bytes that ask for a BODY-byte download on the path."""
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


def window_limit(sock):
    """The most room the client's kernel may announce now (TCP_INFO's
    tcpi_rcv_ssthresh), which grows as a fast reader empties its queue."""
    return struct.unpack_from("I", sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 68), 64)[0]


def tcp_memory_pages():
    """The TCP memory of the whole host in pages (all network namespaces):
    the kernel's count that its tcp_mem limits are held against."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                words = line.split()
                return int(words[words.index("mem") + 1])
    return 0


def tcp_memory_short_from():
    """The pages of TCP memory from which the kernel may be short of it: it
    enters that state above tcp_mem's second value and leaves it only below
    the first, and meanwhile withholds the windows of readers."""
    with open("/proc/sys/net/ipv4/tcp_mem") as f:
        return int(f.read().split()[0])


def sysctl_values(name):
    with open("/proc/sys/net/ipv4/" + name) as f:
        return [int(word) for word in f.read().split()]


# What a fast start's buffer ends at, at most (measured: the kernel grows it
# in jumps, to 1.5-7.2 MB once past FAST_GROWN).
FAST_GROWN_MOST = 8 << 20
# Every ctest run names a test that skipped for want of TCP memory
# (SKIP_REGULAR_EXPRESSION in tests/CMakeLists.txt), rather than passing it.
TOO_LITTLE_MEMORY = "too little TCP memory for this test"


def tcp_memory_needed(rows):
    """Pages of TCP memory the rows hold at most at once: every server
    socket's send buffer grown to tcp_wmem's largest (a body queues that much
    for a slow reader), and each client's receive buffer full (the kernel
    doubles what SO_RCVBUF asks)."""
    send_most = sysctl_values("tcp_wmem")[2]
    receive_auto = sysctl_values("tcp_rmem")[1]
    total = 0
    for rate_bits, buffer in rows:
        receive = 2 * BUFFERS[buffer] if buffer in BUFFERS else FAST_GROWN_MOST if buffer == "fast" else receive_auto
        total += send_most + receive
    return total // os.sysconf("SC_PAGE_SIZE")


def server_sockets(server_port, client_port):
    """Lines of `ss` for the server's sockets of one client connection."""
    out = subprocess.run(["ss", "-tanH", "( sport = :%d and dport = :%d )" % (server_port, client_port)],
                         capture_output=True, text=True, timeout=10).stdout
    return [line for line in out.splitlines() if line.strip()]


class Row:
    """One client on one path: a paced reader or a non-reader. Its socket
    is non-blocking once its request is sent."""

    def __init__(self, port, path, tls_context, rate_bits, buffer):
        self.port, self.path, self.tls_context, self.buffer = port, path, tls_context, buffer
        self.rate = rate_bits // 8
        self.name = "%s%s %s %s" % (path, "+tls" if tls_context else "",
                                    "%d kbit/s" % (rate_bits // 1000) if rate_bits else "non-reader", buffer)
        self.sock = None
        self.client_port = None
        self.connecting = None      # when connect() began
        self.requested = None
        self.paced_from = None      # reader: when its paced reading began
        self.paced_read = 0
        self.received = 0
        self.ended = None           # seconds from the request to the end of the stream, and how
        self.reset = None           # seconds from the request to the reset, and how it showed
        self.judged_state = None    # reader: TCP state at JUDGE_AT
        self.owed_at_end = None     # reader: what its rate owed when it stopped reading
        self.window_limit = 0       # reader: the most room its kernel would announce
        self.buffer_size = None     # reader: its receive buffer, last seen
        self.left_sockets = None    # non-reader: server sockets SOCKETS_GONE_AFTER after the reset

    def open(self):
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if self.buffer in BUFFERS:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, BUFFERS[self.buffer])
        raw.settimeout(k.DEFAULT_TIMEOUT)
        self.connecting = time.monotonic()
        raw.connect(("127.0.0.1", self.port))
        self.client_port = raw.getsockname()[1]
        # A TLS socket takes over the descriptor of the plain one.
        sock = self.tls_context.wrap_socket(raw, server_hostname="localhost") if self.tls_context else raw
        self.sock = sock
        if self.path == "ws":
            upgrade(sock)
        sock.sendall(download_request(self.path))
        self.requested = time.monotonic()
        if self.rate and self.buffer != "fast":
            self.paced_from = self.requested
        sock.setblocking(False)

    @property
    def live(self):
        """Still watched: opened, and neither judged nor closed."""
        return self.sock is not None and self.sock.fileno() >= 0

    def fast(self, now):
        """Reading at full speed: a fast start from its request until
        FAST_START after the first bytes of the answer, or once it has read
        FAST_READ_LEAST and its buffer has grown to FAST_GROWN."""
        return self.buffer == "fast" and (self.paced_from is None or now < self.paced_from)

    def look(self, now):
        """Notes a reset: the client's socket in CLOSE, which a reset puts
        it in at once (a normal close leaves it in CLOSE_WAIT)."""
        if self.reset is None and tcp_state(self.sock) == TCP_CLOSE:
            self.reset = (now - self.requested, "state CLOSE")
        # What the buffer grew to, for the report: a reader's verdict hangs on it.
        if self.reset is None and self.rate:
            self.window_limit = max(self.window_limit, window_limit(self.sock))
            self.buffer_size = self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)

    def read(self, now, most):
        """Reads up to most bytes that have arrived; false once nothing more
        is there or the stream has ended."""
        if self.ended is not None:
            return False
        try:
            data = self.sock.recv(most)
        except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
            return False
        except ConnectionResetError as e:
            self.reset = self.reset or (now - self.requested, repr(e))
            self.ended = (now - self.requested, repr(e))
            return False
        except (OSError, ssl.SSLError) as e:
            self.ended = (now - self.requested, repr(e))
            return False
        if not data:
            self.ended = (now - self.requested, "closed")
            return False
        if self.paced_from is None:
            self.paced_from = now + FAST_START
        self.received += len(data)
        if not self.fast(now):
            self.paced_read += len(data)
        elif (self.received >= FAST_READ_LEAST
              and self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF) >= FAST_GROWN):
            self.paced_from = now
        return True

    def owed(self, now):
        return int(self.rate * (now - self.paced_from)) if self.paced_from is not None and now > self.paced_from else 0

    def pace(self, now):
        """A paced reader reads what its rate owes by now."""
        while self.owed(now) > self.paced_read and self.read(now, min(self.owed(now) - self.paced_read, FAST_READ)):
            pass

    def judge(self, now):
        """A reader at JUDGE_AT: reads what it owes, notes its state, stops."""
        self.pace(now)
        self.look(now)
        self.judged_state = tcp_state(self.sock)
        self.owed_at_end = self.owed(self.requested + self.ended[0]) if self.ended else self.owed(now)
        self.close()

    def close(self):
        if self.sock is not None:
            self.sock.close()

    def report(self):
        text = "%-28s" % self.name
        if self.rate:
            text += " state %s at %.0f s, read %d paced of %s owed, %d in all, buffer %s, window up to %d" % (
                self.judged_state, JUDGE_AT, self.paced_read, self.owed_at_end, self.received, self.buffer_size,
                self.window_limit)
        if self.ended:
            text += ", stream ended at %.1f s (%s)" % self.ended
        text += ", reset at %.1f s (%s)" % self.reset if self.reset else ", not reset"
        if not self.rate:
            text += ", server sockets left: %s" % self.left_sockets
        return text


class SendDeadlineOnEveryPath(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        k.require_binary(cls)
        if shutil.which("ss") is None:
            raise unittest.SkipTest("ss is not installed")
        # Past tcp_mem's first value the kernel may withhold readers' windows
        # (and past the last, drop their bytes), which the server cannot tell
        # from clients that stopped reading: on a host whose tcp_mem cannot
        # hold the rows beside what it already holds, nothing could be judged.
        needed = tcp_memory_needed(ROWS * len(PATHS))
        in_use = tcp_memory_pages()
        if needed + in_use >= tcp_memory_short_from():
            reason = "%s: it needs up to %d pages beside the %d in use, tcp_mem is %s" % (
                TOO_LITTLE_MEMORY, needed, in_use, sysctl_values("tcp_mem"))
            sys.stderr.write("\nSKIPPED, nothing judged: %s\n" % reason)
            raise unittest.SkipTest(reason)
        cls.pkidir = tempfile.mkdtemp(prefix="kavro-e2e-pki-")
        cls.pki = k.make_test_pki(cls.pkidir)
        cls.srv = k.start_tls_server(cls.pki, SETTINGS)

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()
        shutil.rmtree(cls.pkidir, ignore_errors=True)

    def test_steady_readers_are_never_let_go_and_non_readers_are_reset_in_time(self):
        context = ssl.create_default_context(cafile=self.pki["ca.pem"])
        rows = [Row(self.srv.port, path, context if tls else None, rate_bits, buffer)
                for path, tls in PATHS for rate_bits, buffer in ROWS]
        try:
            self.run_rows(rows)
        finally:
            for row in rows:
                row.close()
        report = "\n".join(row.report() for row in rows)
        report += "\nTCP memory of the host at most %d pages (short from %d, the rows need up to %d)" % (
            self.tcp_memory_peak, tcp_memory_short_from(), tcp_memory_needed(ROWS * len(PATHS)))
        sys.stderr.write("\n" + report + "\n")
        # Why the server ended connections, for a row that fails.
        ends = [line for line in self.srv.log_text().splitlines() if "TCP uptime" not in line
                and any(word in line for word in ("xception", "imeout", "takes no more", "rror"))]
        sys.stderr.write("\n".join(ends[-60:]) + "\n")
        # A reset reader is a fault only while the host had TCP memory to
        # spare: short of it, the kernel withholds the windows of readers
        # (other processes on the host can cause it; the rows alone stay
        # below tcp_mem's first value, see setUpClass), and a reader whose
        # window stands still cannot be told from one that stopped reading.
        # Then the whole run is skipped, loudly, and nothing is judged.
        short = self.tcp_memory_peak >= tcp_memory_short_from()
        if short and any(row.rate and row.reset is not None for row in rows):
            sys.stderr.write("\nSKIPPED, nothing judged: %s\n" % TOO_LITTLE_MEMORY)
            self.skipTest("%s: the host ran short of it while readers were reset:\n%s" % (TOO_LITTLE_MEMORY, report))
        for row in rows:
            with self.subTest(row=row.name):
                self.assertIsNotNone(row.requested, report)
                if row.rate:
                    self.assertIsNone(row.reset, report)
                    self.assertNotEqual(TCP_CLOSE, row.judged_state, report)
                    # The pacing itself: a reader that hardly read would show nothing.
                    self.assertGreaterEqual(row.paced_read, PACE_KEPT * row.owed_at_end, report)
                else:
                    self.assertIsNotNone(row.reset, report)
                    self.assertLessEqual(row.reset[0], LET_GO_WITHIN, report)
                    self.assertEqual([], row.left_sockets, report)

    def run_rows(self, rows):
        """Opens a row every STAGGER and turns every row each TICK until the
        readers are judged and the non-readers' sockets looked at; bounded
        by the last row's opening and the longest watch after it."""
        selector = selectors.DefaultSelector()
        self.tcp_memory_peak = 0
        begin = time.monotonic()
        end = begin + STAGGER * len(rows) + JUDGE_AT + k.DEFAULT_TIMEOUT
        opened = 0
        while time.monotonic() < end:
            tick_end = time.monotonic() + TICK
            while opened < len(rows) and time.monotonic() >= begin + STAGGER * opened:
                row = rows[opened]
                opened += 1
                try:
                    row.open()
                except (OSError, ssl.SSLError, AssertionError) as e:
                    raise AssertionError("%s could not start: %r\n%s" % (
                        row.name, e, self.srv.log_text()[-3000:]))
                if row.buffer == "fast":
                    selector.register(row.sock, selectors.EVENT_READ, row)
            self.tcp_memory_peak = max(self.tcp_memory_peak, tcp_memory_pages())
            now = time.monotonic()
            for row in rows[:opened]:
                if row.live:
                    self.turn(row, now, selector)
            if opened == len(rows) and not any(row.live for row in rows):
                return
            self.read_fast(selector, tick_end)
        raise AssertionError("rows still watched after %.0f s" % (end - begin))

    def turn(self, row, now, selector):
        row.look(now)
        if row.rate:
            if now >= row.connecting + JUDGE_AT:
                if row.buffer == "fast" and row.sock in selector.get_map():
                    selector.unregister(row.sock)
                row.judge(now)
            elif not row.fast(now):
                if row.buffer == "fast" and row.sock in selector.get_map():
                    selector.unregister(row.sock)
                row.pace(now)
            return
        if row.reset is None and now >= row.requested + NON_READER_WATCH:
            row.close()
        elif row.reset is not None and now >= row.requested + row.reset[0] + SOCKETS_GONE_AFTER:
            row.left_sockets = server_sockets(self.srv.port, row.client_port)
            row.close()

    @staticmethod
    def read_fast(selector, until):
        """Until the tick ends, rows in their fast start read whatever arrives."""
        while selector.get_map() and time.monotonic() < until:
            for key, _ in selector.select(max(0.0, until - time.monotonic())):
                row = key.data
                now = time.monotonic()
                if row.ended is not None:
                    selector.unregister(row.sock)
                    continue
                # A TLS socket may hold a decrypted record the selector does not see.
                while row.fast(now) and row.read(now, FAST_READ) and time.monotonic() < until:
                    now = time.monotonic()
        if not selector.get_map():
            time.sleep(max(0.0, until - time.monotonic()))


if __name__ == "__main__":
    unittest.main()
