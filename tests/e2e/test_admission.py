"""Connection admission against the real server: the connection time limit
enforced by the connection tracker, the per-address connection limit and its
blocked count, silent clients, clients that speak TLS while the server has no
TLS context, and thousands of idle connections.

Per-address counts are read through what the server already shows: the
ADMIN STATS answer (asked from 127.0.0.2, a second loopback address, so the
asking connection never counts against 127.0.0.1) and the log."""

import contextlib
import re
import resource
import socket
import sys
import time
import unittest
import uuid

import kavro_e2e as k

ADMIN_PASSWORD = "admission-test"
OTHER_CLIENT = "127.0.0.2"  # also loopback on Linux, another per-address record
STATS_RE = re.compile(r"TCP port: (\d+) - current: (\d+), queued: (\d+), blocked: (\d+), queueFull: (\d+), "
                      r"concurrent: (\d+), currentThreads: (\d+)")


def base_settings(**extra):
    settings = {"KavroServer.adminPassword": ADMIN_PASSWORD}
    settings.update(extra)
    return settings


def connect_from(srv, source="127.0.0.1", timeout=15.0):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    try:
        sock.bind((source, 0))
        sock.connect(("127.0.0.1", srv.port))
    except BaseException:
        sock.close()
        raise
    return sock


def say_hi(sock):
    """HI with a fresh GUID; returns the reply line (b"" when closed unserved)."""
    sock.sendall(("HI %s\n" % uuid.uuid4()).encode())
    try:
        return k.recv_line(sock)
    except (ConnectionResetError, BrokenPipeError):
        return b""


def closed_unserved(sock):
    """True when the server closes the socket without sending anything."""
    try:
        return sock.recv(64) == b""
    except ConnectionResetError:
        return True


def wait_closed(sock):
    """Reads until end of stream; returns (bytes read, seconds waited).
    Raises socket.timeout when the socket's time-out passes first."""
    start = time.monotonic()
    total = 0
    while True:
        try:
            chunk = sock.recv(1 << 16)
        except ConnectionResetError:
            break
        if not chunk:
            break
        total += len(chunk)
    return total, time.monotonic() - start


def admin_stats(srv):
    """The statistics line of the (only) TCP listener, as a dict of ints."""
    with connect_from(srv, OTHER_CLIENT, timeout=10) as sock:
        sock.sendall(("ADMIN %s STATS\n" % ADMIN_PASSWORD).encode())
        first = k.recv_line(sock).decode()
        uptime = k.recv_line(sock).decode()
    m = STATS_RE.search(first)
    if not m or not uptime.startswith("Uptime: "):
        raise AssertionError("unexpected statistics answer: %r %r" % (first, uptime))
    keys = ("port", "current", "queued", "blocked", "queueFull", "concurrent", "currentThreads")
    return dict(zip(keys, (int(v) for v in m.groups())))


def eventually(condition, bound=20.0, step=0.05):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def served(srv, source="127.0.0.1"):
    """Opens one connection and says HI; returns the socket when answered."""
    sock = connect_from(srv, source)
    if say_hi(sock).startswith(b"HELLO "):
        return sock
    sock.close()
    return None


def raise_open_file_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def assert_clean_exit(test, srv):
    """The server ends with 0 (a sanitizer report would change that)."""
    code = srv.stop()
    test.assertEqual(code, 0, srv.log_text()[-4000:])


def note(text):
    sys.stderr.write("\n[measured] %s\n" % text)


class ConnectionTimeLimit(unittest.TestCase):
    """KavroServer.maxConnectionSeconds = 3: the tracker ends connections that
    outlive it, long before the 30-second socket time-out would."""

    @classmethod
    def setUpClass(cls):
        k.require_binary(cls)
        cls.srv = k.Server(base_settings(**{"KavroServer.maxConnectionSeconds": "3"})).start()

    @classmethod
    def tearDownClass(cls):
        code = cls.srv.stop()
        log = cls.srv.log_text()
        cls.srv.cleanup()
        if code != 0:
            raise AssertionError("server ended with %s:\n%s" % (code, log[-4000:]))

    def expired_count(self):
        return self.srv.log_text().count("connection is expired; forcibly closing")

    def test_silent_client_after_hi_is_disconnected_at_the_limit(self):
        before = self.expired_count()
        # The connection's lifetime runs from the server's accept: timed from
        # before the connect, so that a HELLO slow to arrive on a loaded
        # machine does not shorten what is measured.
        connecting = time.monotonic()
        with connect_from(self.srv, timeout=15) as sock:
            self.assertTrue(say_hi(sock).startswith(b"HELLO "))
            # A 15-second client time-out: the 30-second server time-out
            # cannot be what ends this connection.
            data, _ = wait_closed(sock)
        waited = time.monotonic() - connecting
        self.assertEqual(data, 0)
        self.assertGreater(waited, 2.0)
        note("silent client after HI closed %.2f s after its connect (limit 3 s)" % waited)
        self.assertTrue(self.srv.wait_for_log("connection is expired; forcibly closing", count=before + 1))

    def test_long_download_is_cut_off_at_the_limit(self):
        requested = 100 * 1000 * 1000 * 1000
        with connect_from(self.srv, timeout=15) as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
            sock.sendall(b"DOWNLOAD %d\n" % requested)
            start = time.monotonic()
            received = 0
            # A slow reader: the server spends most of the time blocked in a
            # send, which the tracker has to interrupt.
            while True:
                try:
                    chunk = sock.recv(1 << 16)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                received += len(chunk)
                time.sleep(0.002)
            waited = time.monotonic() - start
        self.assertGreater(received, 0)
        self.assertLess(received, requested)
        note("DOWNLOAD cut off after %.2f s with %d bytes received" % (waited, received))

    def test_second_expired_connection_right_behind_the_first_is_closed_too(self):
        before = self.expired_count()
        first = connect_from(self.srv, timeout=15)
        second = connect_from(self.srv, timeout=15)
        with first, second:
            self.assertTrue(say_hi(first).startswith(b"HELLO "))
            self.assertTrue(say_hi(second).startswith(b"HELLO "))
            _, waited_first = wait_closed(first)
            _, waited_second = wait_closed(second)
        note("two expired connections closed %.3f s apart" % waited_second)
        self.assertTrue(self.srv.wait_for_log("connection is expired; forcibly closing", count=before + 2))


class PerAddressLimit(unittest.TestCase):
    """Worker pool 400: the per-address limit is 50."""

    def setUp(self):
        k.require_binary(self)
        raise_open_file_limit(1024)
        self.srv = k.Server(base_settings(**{"KavroServer.workerThreadPool.capacity": "400"})).start()
        self.addCleanup(self.srv.cleanup)
        self.socks = []
        self.addCleanup(self.close_all)

    def close_all(self):
        for s in self.socks:
            s.close()
        self.socks = []

    def open_served(self, n):
        for i in range(n):
            sock = served(self.srv)
            self.assertIsNotNone(sock, "connection %d was not served" % (i + 1))
            self.socks.append(sock)

    def assert_refused(self):
        with connect_from(self.srv) as extra:
            self.assertTrue(closed_unserved(extra))

    def test_51st_connection_is_refused_and_admission_resumes(self):
        self.open_served(50)
        self.assertEqual(admin_stats(self.srv)["blocked"], 0)

        self.assert_refused()
        self.assertEqual(admin_stats(self.srv)["blocked"], 1)
        # Another address is not affected by 127.0.0.1's limit.
        other = served(self.srv, OTHER_CLIENT)
        self.assertIsNotNone(other)
        other.close()

        # One connection ends: a new one is admitted again (retries while the
        # server has not yet seen the end count as refusals).
        self.socks.pop().close()
        replacement = []
        self.assertTrue(eventually(lambda: replacement.append(served(self.srv)) or replacement[-1] is not None))
        self.socks.append(replacement[-1])
        self.assert_refused()

        # All end: the open count returns to zero, so exactly 50 fit again.
        self.close_all()
        self.assertTrue(eventually(lambda: admin_stats(self.srv)["current"] == 1))
        blocked = admin_stats(self.srv)["blocked"]
        self.open_served(50)
        self.assert_refused()
        self.assertEqual(admin_stats(self.srv)["blocked"], blocked + 1)
        self.close_all()
        assert_clean_exit(self, self.srv)


class SilentAndTlsClients(unittest.TestCase):
    """A client that never sends is dropped after the 30-second time-out; a
    client that starts TLS while the server has no TLS context is closed at
    once; neither keeps its worker thread or its place in the address's
    open count."""

    def setUp(self):
        k.require_binary(self)
        raise_open_file_limit(1024)
        self.srv = k.Server(base_settings(**{"KavroServer.workerThreadPool.capacity": "400"})).start()
        self.addCleanup(self.srv.cleanup)

    def test_silent_and_tls_clients_are_dropped_and_release_their_place(self):
        silent = connect_from(self.srv, timeout=60)
        self.addCleanup(silent.close)
        silent_start = time.monotonic()

        # A TLS ClientHello record header while the silent client waits.
        with connect_from(self.srv, timeout=15) as tls:
            tls.sendall(b"\x16\x03\x01\x00\x05hello")
            self.assertTrue(closed_unserved(tls))
        self.assertTrue(self.srv.wait_for_log("Can't accept TLS connection; TLS context is not initialized"))

        # A client that connects and closes at once is served as plain and
        # meets the end of the stream.
        quick = connect_from(self.srv)
        quick.close()

        data, _ = wait_closed(silent)
        waited = time.monotonic() - silent_start
        self.assertEqual(data, 0)
        self.assertGreater(waited, 25.0)
        note("silent client dropped after %.1f s" % waited)
        self.assertTrue(self.srv.wait_for_log("Exception caught: Timeout on connection on port %d" % self.srv.port))

        # No worker still serves any of them: only the statistics connection.
        self.assertTrue(eventually(lambda: admin_stats(self.srv)["current"] == 1))
        # And the address's open count is back to zero: exactly 50 fit.
        socks = []
        try:
            for i in range(50):
                sock = served(self.srv)
                self.assertIsNotNone(sock, "connection %d was not served" % (i + 1))
                socks.append(sock)
            with connect_from(self.srv) as extra:
                self.assertTrue(closed_unserved(extra))
        finally:
            for s in socks:
                s.close()
        assert_clean_exit(self, self.srv)


class ManyIdleConnections(unittest.TestCase):
    """2,000 idle line-protocol connections from one address (limit raised)
    and a fresh client is still answered at once."""

    COUNT = 2000

    def setUp(self):
        k.require_binary(self)
        limit = raise_open_file_limit(self.COUNT + 512)
        if limit < self.COUNT + 64:
            self.skipTest("open-file limit %d too low for %d connections" % (limit, self.COUNT))
        self.srv = k.Server(base_settings(**{"KavroServer.workerThreadPool.capacity": "30000",
                                             "KavroServer.ipTracking.maxConnPerIp": "3000",
                                             "logging.loggers.root.level": "information"})).start()
        self.addCleanup(self.srv.cleanup)
        self.socks = []
        self.addCleanup(self.close_all)

    def close_all(self):
        for s in self.socks:
            s.close()
        self.socks = []

    def test_fresh_client_is_answered_beside_2000_idle_connections(self):
        pid = self.srv.proc.pid
        warm = served(self.srv)
        self.assertIsNotNone(warm)
        warm.close()
        self.assertTrue(eventually(lambda: admin_stats(self.srv)["current"] == 1))
        rss_before = k.rss_kib(pid)

        start = time.monotonic()
        opened_at = []
        for i in range(self.COUNT):
            sock = served(self.srv)
            self.assertIsNotNone(sock, "idle connection %d was not served" % (i + 1))
            self.socks.append(sock)
            opened_at.append(time.monotonic())
        opened_in = time.monotonic() - start

        # All of them still open, except that a slow build (a sanitizer on a
        # busy machine) may take longer than the server's 30-second idle
        # time-out to open them all: the ones idle for that long may be gone.
        checked_at = time.monotonic()
        stats = admin_stats(self.srv)
        not_yet_expired = sum(1 for t in opened_at if checked_at - t < 28)
        self.assertGreaterEqual(stats["current"], not_yet_expired)
        rss_after = k.rss_kib(pid)

        fresh_start = time.monotonic()
        with connect_from(self.srv, timeout=10) as fresh:
            self.assertTrue(say_hi(fresh).startswith(b"HELLO "))
            fresh.sendall(b"PING 1\n")
            self.assertTrue(k.recv_line(fresh).startswith(b"PONG "))
        fresh_time = time.monotonic() - fresh_start

        per_conn = (rss_after - rss_before) / float(self.COUNT)
        note("%d idle connections opened in %.2f s; server RSS %d -> %d KiB, %.1f KiB per idle connection; "
             "fresh client answered in %.1f ms" % (self.COUNT, opened_in, rss_before, rss_after, per_conn,
                                                    fresh_time * 1000))
        # Each holds its thread; what that thread keeps while it waits counts
        # (sanitizers' allocators keep memory their own way, and
        # ThreadSanitizer gives every thread shadow memory of its own).
        if not k.sanitized_build() and not k.thread_sanitized():
            self.assertLessEqual(per_conn, k.memory_bound_kib(32))
        self.close_all()
        self.assertTrue(eventually(lambda: admin_stats(self.srv)["current"] == 1, bound=30))
        assert_clean_exit(self, self.srv)


if __name__ == "__main__":
    unittest.main()
