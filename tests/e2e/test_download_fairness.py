"""Fast download clients beside hundreds of slow and stalled ones: a client
that reads slowly, or not at all, never holds back one that reads as fast as
it can, and a client that stops reading is let go at the send time-out.

The fast clients are measured alone, beside the others, and alone again once
the others have gone, in the same run on the same connections; only the
ratio of their rate beside the others to their rate alone (the mean of the
two) is asserted, at least 0.5 (0.25 under ThreadSanitizer). Whatever
else runs on the machine moves the rates: each phase takes the best of a few short windows, so that a
moment of another process's load is not taken for the server's rate, and
the rate alone is measured on both sides of the crowd, so that load that
grows or falls over the run weighs on both sides of the ratio. The crowd runs in a process of its own (download_crowd.py), so
what pacing its 400 sockets costs this interpreter is not taken from the fast
clients' threads: the ratio compares the server's service alone and beside
the crowd, not this process's. A server that holds back readers behind a
client that does not read (a send that blocks a thread or the loop, a turn
that waits for a full socket) leaves the fast clients a small fraction of
their rate or none; 0.5 is far below what the server keeps and far above
that."""

import contextlib
import json
import os
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import kavro_e2e as k
from test_admission import note, raise_open_file_limit
from test_http import request_bytes

HERE = os.path.dirname(os.path.abspath(__file__))
TSAN = k.thread_sanitized()

FAST = 8
FAST_BODY = 16 << 20
STALLED = 200
SLOW = 200
CROWD_BODY = 1 << 30
# Each slow client reads about 5 Mbit/s through a 64 KiB receive buffer.
SLOW_BYTES_PER_SECOND = 5_000_000 // 8
SLOW_RECEIVE_BUFFER = 64 << 10
# The least ratio of the fast clients' rate beside the crowd to their rate
# alone. A ThreadSanitizer build spends many times the CPU on every byte it
# handles, the crowd's included, so its server runs short of CPU and the
# ratio there also weighs the sanitizer's cost (0.5-0.66 with two test runs
# on the machine, against 0.9-1.2 in the other builds); a server that holds
# readers back leaves them a small fraction of their rate or none in any
# build.
LEAST_RATIO = 0.25 if TSAN else 0.5
# Each measurement phase; a ThreadSanitizer build is slower to start the
# crowd, and the V3 download's own time limit (15 s) must not end the
# crowd's bodies before the phase beside them has closed.
WINDOW = 2.0 if TSAN else 3.0
# The short windows of a phase, of which the best counts.
WINDOWS = 3
# What a stalled client of the send time-out test reads before it stops.
STALLED_READ = 4 << 20
# How long the server waits for a client that reads nothing: a body's
# send time-out (the socket's 30 s and a sixth).
SEND_TIMEOUT = 35.0
# How long the crowd may take to connect and ask (the stalled clients of the
# send time-out test read their first megabytes one after the other): only a
# hung crowd takes longer; nothing is measured over it.
OPEN_TIMEOUT = 180.0
# The server's settings: room for every client of these tests from one address
# (the per-address limit is at most a tenth of the thread capacity).
SETTINGS = {
    "KavroServer.workerThreadPool.capacity": "6000",
    "KavroServer.ipTracking.maxConnPerIp": "1000",
    # No connection reaches its lifetime cap within a test.
    "KavroServer.maxConnectionSeconds": "600",
    "logging.loggers.root.level": "information",
}


class FastClient(threading.Thread):
    """A keep-alive client that asks for FAST_BODY bytes again and again and
    reads them as fast as it can, counting body bytes."""

    def __init__(self, port, stop):
        super().__init__(daemon=True)
        self.port = port
        self.stop = stop
        self.bytes = 0
        self.error = None

    def run(self):
        buffer = bytearray(1 << 20)
        view = memoryview(buffer)
        request = request_bytes("GET", "/download?size=%d" % FAST_BODY)
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=k.DEFAULT_TIMEOUT) as sock:
                while not self.stop.is_set():
                    sock.sendall(request)
                    remaining = FAST_BODY - self.read_head(sock)
                    while remaining > 0 and not self.stop.is_set():
                        n = sock.recv_into(view[:min(remaining, len(buffer))])
                        if n == 0:
                            raise AssertionError("closed inside a body")
                        remaining -= n
                        self.bytes += n
        except Exception as e:  # noqa: BLE001 - reported by the test
            if not self.stop.is_set():
                self.error = e

    def read_head(self, sock):
        """Reads one answer's head; returns the body bytes that came with it."""
        data = b""
        while b"\r\n\r\n" not in data:
            part = sock.recv(65536)
            if not part:
                raise AssertionError("closed before an answer")
            data += part
        head, _, rest = data.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200"):
            raise AssertionError("unexpected answer: %r" % head[:100])
        self.bytes += len(rest)
        return len(rest)


class Crowd:
    """The stalled and slow clients, each asking for a CROWD_BODY download,
    run by download_crowd.py in a process of its own: pacing hundreds of
    sockets from this process would take the interpreter's lock from the
    fast clients, and the time they lost would read as the server's cost."""

    def __init__(self, port, stalled, slow, stalled_read=0):
        self.args = [sys.executable, os.path.join(HERE, "download_crowd.py"), str(port),
                     "--stalled", str(stalled), "--slow", str(slow), "--stalled-read", str(stalled_read),
                     "--body", str(CROWD_BODY), "--rate", str(SLOW_BYTES_PER_SECOND),
                     "--receive-buffer", str(SLOW_RECEIVE_BUFFER)]
        self.proc = None
        self.stderr = None
        self.closed = False
        # When each stalled client (by its port) stopped reading.
        self.stalled_since = {}

    def open(self):
        """Starts the process and returns once every client has asked for
        its download (and each stalled one has read what it reads first)."""
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr, text=True, bufsize=1)
        ready = self.answer(OPEN_TIMEOUT)
        # The crowd's times are time.monotonic() of its own process: the
        # same system-wide clock as this one's.
        self.stalled_since = {int(port): at for port, at in ready["stalled_since"].items()}

    def report(self):
        """The slow clients' bytes so far and how many of them are open;
        None once the process is gone."""
        if self.proc.poll() is not None:
            return None
        self.proc.stdin.write("report\n")
        return self.answer(k.DEFAULT_TIMEOUT)

    def answer(self, timeout):
        with selectors.DefaultSelector() as ready:
            ready.register(self.proc.stdout, selectors.EVENT_READ)
            if not ready.select(timeout):
                raise AssertionError("the crowd gave no answer within %.0f s%s" % (timeout, self.errors()))
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("the crowd ended (status %s)%s" % (self.proc.wait(), self.errors()))
        message = json.loads(line)
        if "error" in message:
            raise AssertionError("the crowd failed: %s%s" % (message["error"], self.errors()))
        return message

    def errors(self):
        self.stderr.seek(0)
        text = self.stderr.read().decode(errors="replace").strip()
        return ": " + text[-2000:] if text else ""

    def close(self):
        if self.proc is None or self.closed:
            return
        self.closed = True
        with contextlib.suppress(OSError):
            self.proc.stdin.write("stop\n")
            self.proc.stdin.close()
        try:
            self.proc.wait(timeout=k.DEFAULT_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.stderr.close()


def established_peers(port, peers=None):
    """Client ports of the established server-side connections of the
    listening port (only those among the given client ports when peers is
    given)."""
    found = set()
    local = "%08X:%04X" % (0x0100007F, port)
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            peer = int(fields[2].split(":")[1], 16)
            if fields[1] == local and fields[3] == "01" and (peers is None or peer in peers):
                found.add(peer)
    return found


class DownloadFairness(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        k.require_binary(cls)
        wanted = FAST + STALLED + SLOW + 200
        if raise_open_file_limit(wanted) < wanted:
            raise unittest.SkipTest("open-file limit too low for %d connections" % wanted)

    def setUp(self):
        self.srv = k.Server(SETTINGS).start()
        self.addCleanup(self.srv.cleanup)

    def measure(self, clients, seconds):
        """Bytes per second the clients received together over the window."""
        start_bytes = sum(c.bytes for c in clients)
        start = time.monotonic()
        time.sleep(seconds)
        return (sum(c.bytes for c in clients) - start_bytes) / (time.monotonic() - start)

    def best_rate(self, clients):
        """The best of the phase's short windows: load from elsewhere only
        ever lowers a window's rate."""
        return max(self.measure(clients, WINDOW / WINDOWS) for _ in range(WINDOWS))

    @contextlib.contextmanager
    def clients(self, stalled_read=0):
        """FAST fast clients and the crowd of STALLED and SLOW clients, none
        started yet; all stopped, closed and joined at the end."""
        stop = threading.Event()
        fast = [FastClient(self.srv.port, stop) for _ in range(FAST)]
        crowd = Crowd(self.srv.port, STALLED, SLOW, stalled_read)
        try:
            yield fast, crowd
        finally:
            stop.set()
            crowd.close()
            for client in fast:
                if client.ident:
                    client.join(timeout=k.DEFAULT_TIMEOUT)
        for client in fast:
            self.assertIsNone(client.error)

    def test_fast_clients_keep_their_rate_beside_slow_and_stalled_ones(self):
        with self.clients() as (fast, crowd):
            for client in fast:
                client.start()
            self.assertTrue(k.wait_until(lambda: all(c.bytes >= FAST_BODY for c in fast), timeout=k.DEFAULT_TIMEOUT),
                            "the fast clients did not get going")
            alone_before = self.best_rate(fast)

            crowd.open()
            # Every body of the crowd has begun (its head is out) before the
            # phase beside it opens.
            self.assertTrue(k.wait_until(lambda: len(established_peers(self.srv.port)) >= FAST + STALLED + SLOW,
                                         timeout=k.DEFAULT_TIMEOUT))
            time.sleep(0.5)
            beside = self.best_rate(fast)
            report = crowd.report()
            self.assertTrue(report and report["open_slow"], "the slow clients' bodies ended early")
            slow_total = report["received"]

            # The crowd gone (its process ended, its connections closed),
            # the fast clients alone again.
            crowd.close()
            self.assertTrue(k.wait_until(lambda: len(established_peers(self.srv.port)) <= FAST,
                                         timeout=k.DEFAULT_TIMEOUT), "the crowd's connections stayed")
            time.sleep(0.5)
            alone_after = self.best_rate(fast)
        self.assertGreater(slow_total, 0, "the slow clients got nothing")
        alone = (alone_before + alone_after) / 2
        ratio = beside / alone
        note("fast clients alone %.0f MB/s, beside the crowd %.0f MB/s, alone again %.0f MB/s (ratio %.2f)"
             % (alone_before / 1e6, beside / 1e6, alone_after / 1e6, ratio))
        self.assertGreaterEqual(ratio, LEAST_RATIO, "fast clients alone %.0f and %.0f MB/s, beside %d stalled and %d slow "
                                "ones %.0f MB/s (ratio %.3f)" % (alone_before / 1e6, alone_after / 1e6, STALLED, SLOW,
                                                                 beside / 1e6, ratio))

    def test_clients_that_stop_reading_are_let_go_at_the_send_time_out(self):
        # Beside clients that read, fast and slow. The stalled ones read the
        # first 4 MiB of their bodies as fast as they can through a 64 KiB
        # receive buffer and then nothing; the first of them begin while few
        # downloads are under way (each on a thread of its own), the others
        # from the loop. A small buffer is what the send time-out judges
        # alone: a client whose buffer grew while it read fast may stay
        # silent as long as a slow reader of that buffer would, and is ended
        # by the lifetime cap (test_send_deadline, test_lifetime_cap).
        with self.clients(stalled_read=STALLED_READ) as (fast, crowd):
            for client in fast:
                client.start()
            crowd.open()
            # Each gone at the send time-out from when it stopped reading,
            # however long the server goes on filling the megabytes of window
            # the client offered before it stopped (slowly, on a loaded
            # machine, with segments taken again while TCP memory is short);
            # not at the connection lifetime cap (set far off), nor by a
            # deadline that took what got through first for a slow reader's
            # queue (a minute or more later). The limit leaves
            # the loop's checks and a loaded or sanitized server 25 s (45.5 s
            # was seen with two other test runs on the host). A connection is
            # late only when a look begun past its limit still found it, so
            # that how long this loop's looks take is never counted.
            limit = SEND_TIMEOUT + 25
            open_since = dict(crowd.stalled_since)
            late = {}
            gone_after = []
            deadline = max(open_since.values()) + limit
            while open_since:
                looked = time.monotonic()
                still = established_peers(self.srv.port, set(open_since))
                for port in list(open_since):
                    if port in still:
                        if looked - open_since[port] > limit:
                            late[port] = looked - open_since[port]
                            del open_since[port]
                        continue
                    gone_after.append(looked - open_since[port])
                    del open_since[port]
                if looked > deadline:
                    break
                time.sleep(0.5)
            if gone_after:
                gone_after.sort()
                note("%d stalled clients let go %.1f-%.1f s after their last read (median %.1f s)"
                     % (len(gone_after), gone_after[0], gone_after[-1], gone_after[len(gone_after) // 2]))
            self.assertFalse(late, "%d of %d stalled connections still open more than %.0f s after they stopped "
                             "reading: %s" % (len(late), STALLED, limit, sorted(late.values())[-3:]))


if __name__ == "__main__":
    unittest.main()
