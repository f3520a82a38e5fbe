"""Fast download clients beside hundreds of slow and stalled ones: a client
that reads slowly, or not at all, never holds back one that reads as fast as
it can, and a client that stops reading is let go at the send time-out.

The fast clients are measured alone and then beside the others, in the same
run on the same connections; only the ratio of the two rates is asserted."""

import contextlib
import socket
import threading
import time
import unittest

import kavro_e2e as k
from test_admission import note, raise_open_file_limit
from test_http import request_bytes

TSAN = k.thread_sanitized()

FAST = 8
FAST_BODY = 16 << 20
STALLED = 200
SLOW = 200
CROWD_BODY = 1 << 30
# Each slow client reads about 5 Mbit/s through a 64 KiB receive buffer.
SLOW_BYTES_PER_SECOND = 5_000_000 // 8
SLOW_RECEIVE_BUFFER = 64 << 10
# Each measurement window; a ThreadSanitizer build is slower to start the
# crowd, and the V3 download's own time limit (15 s) must not end the
# crowd's bodies before the second window has closed.
WINDOW = 2.0 if TSAN else 3.0
# What a stalled client of the send time-out test reads before it stops.
STALLED_READ = 4 << 20
# How long the server waits for a client that reads nothing: a body's
# send time-out (the socket's 30 s and a sixth).
SEND_TIMEOUT = 35.0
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


class Crowd(threading.Thread):
    """Clients that each asked for a CROWD_BODY download: the stalled ones
    stop reading, the slow ones read at SLOW_BYTES_PER_SECOND (a token bucket
    per socket), all from this one thread."""

    TICK = 0.02

    def __init__(self, port, stalled, slow, stalled_read=0):
        super().__init__(daemon=True)
        self.port = port
        self.counts = (stalled, slow)
        self.stalled_read = stalled_read
        self.stop = threading.Event()
        self.stalled = []
        # When each stalled client (by its port) stopped reading.
        self.stalled_since = {}
        self.slow = []
        self.open_slow = []
        self.received = 0

    def open(self):
        """Connects every client and asks for its download. With
        stalled_read, a stalled client reads that much first as fast as it
        can, through the kernel's own receive buffer; every other client has
        SLOW_RECEIVE_BUFFER."""
        request = request_bytes("GET", "/download?size=%d" % CROWD_BODY)
        for count, group in zip(self.counts, (self.stalled, self.slow)):
            for _ in range(count):
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                group.append(sock)
                reads_first = group is self.stalled and self.stalled_read > 0
                if not reads_first:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SLOW_RECEIVE_BUFFER)
                sock.settimeout(k.DEFAULT_TIMEOUT)
                sock.connect(("127.0.0.1", self.port))
                sock.sendall(request)
                got = 0
                while reads_first and got < self.stalled_read:
                    part = sock.recv(1 << 20)
                    if not part:
                        raise AssertionError("closed before its first bytes")
                    got += len(part)
                if reads_first:
                    self.stalled_since[sock.getsockname()[1]] = time.monotonic()
                sock.setblocking(False)
        self.open_slow = list(self.slow)

    def run(self):
        per_tick = int(SLOW_BYTES_PER_SECOND * self.TICK)
        tokens = {sock: 0 for sock in self.open_slow}
        next_tick = time.monotonic()
        while not self.stop.is_set() and self.open_slow:
            for sock in list(self.open_slow):
                # Unread tokens are not saved up beyond one more tick.
                tokens[sock] = min(tokens[sock] + per_tick, 2 * per_tick)
                try:
                    data = sock.recv(tokens[sock])
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if not data:
                    # The server ended it (the download's time limit).
                    self.open_slow.remove(sock)
                    continue
                tokens[sock] -= len(data)
                self.received += len(data)
            next_tick += self.TICK
            self.stop.wait(max(0.0, next_tick - time.monotonic()))

    def close(self):
        self.stop.set()
        for sock in self.stalled + self.slow:
            sock.close()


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
            if crowd.ident:
                crowd.join(timeout=10)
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
            alone = self.measure(fast, WINDOW)

            crowd.open()
            crowd.start()
            # Every body of the crowd has begun (its head is out) before the
            # second window opens.
            self.assertTrue(k.wait_until(lambda: len(established_peers(self.srv.port)) >= FAST + STALLED + SLOW,
                                         timeout=k.DEFAULT_TIMEOUT))
            time.sleep(0.5)
            beside = self.measure(fast, WINDOW)
            self.assertTrue(crowd.is_alive() and crowd.open_slow, "the slow clients' bodies ended early")
            slow_total = crowd.received
        self.assertGreater(slow_total, 0, "the slow clients got nothing")
        ratio = beside / alone
        self.assertGreaterEqual(ratio, 0.5, "fast clients alone %.0f MB/s, beside %d stalled and %d slow ones "
                                "%.0f MB/s (ratio %.3f)" % (alone / 1e6, STALLED, SLOW, beside / 1e6, ratio))

    def test_clients_that_stop_reading_are_let_go_at_the_send_time_out(self):
        # Beside clients that read, fast and slow. The stalled ones read the
        # first MiB of their bodies as fast as they can (their buffers grow)
        # and then nothing; the first of them begin while few downloads are
        # under way (each on a thread of its own), the others from the loop.
        with self.clients(stalled_read=STALLED_READ) as (fast, crowd):
            for client in fast:
                client.start()
            crowd.open()
            crowd.start()
            # Each gone at the send time-out from when it stopped reading,
            # however long the server goes on filling the megabytes of window
            # the client offered before it stopped (slowly, on a loaded
            # machine, with segments taken again while TCP memory is short);
            # with time for the loop's checks and for the sanitizer builds;
            # not at the connection lifetime cap (set far off).
            limit = SEND_TIMEOUT + 10
            open_since = dict(crowd.stalled_since)
            late = {}
            gone_after = []
            deadline = max(open_since.values()) + limit
            while open_since and time.monotonic() < deadline:
                still = established_peers(self.srv.port, set(open_since))
                now = time.monotonic()
                for port in list(open_since):
                    if port not in still:
                        gone_after.append(now - open_since[port])
                        if now - open_since[port] > limit:
                            late[port] = now - open_since[port]
                        del open_since[port]
                time.sleep(0.5)
            if gone_after:
                gone_after.sort()
                note("%d stalled clients let go %.1f-%.1f s after their last read (median %.1f s)"
                     % (len(gone_after), gone_after[0], gone_after[-1], gone_after[len(gone_after) // 2]))
            self.assertFalse(open_since, "%d of %d stalled connections still open %.0f s after they stopped reading"
                             % (len(open_since), STALLED, limit))
            self.assertFalse(late, "stalled connections let go later than %.0f s after they stopped reading: %s"
                             % (limit, sorted(late.values())[-3:]))


if __name__ == "__main__":
    unittest.main()
