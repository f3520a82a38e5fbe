"""Kept-alive HTTP connections between two requests and fresh connections
before their first bytes: they wait without a thread of their own, short
requests are answered as before, every other request (and anything unusual
about its arrival) is served as before, and waiting connections still end at
the idle time-out, at the connection time limit and at shutdown."""

import os
import re
import socket
import time
import unittest

import kavro_e2e as k
from test_admission import admin_stats, base_settings, raise_open_file_limit
from test_hostile_load import thread_count

UA = "kavro-e2e/1.0"
PING = ("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: %s\r\n\r\n" % UA).encode()
# The framework's keep-alive time-out between two requests.
KEEP_ALIVE_SECONDS = 15


def settings(**extra):
    # A per-address limit above the few hundred connections these tests hold.
    values = {"KavroServer.workerThreadPool.capacity": "5000"}
    values.update(extra)
    return values


def request(method, target, headers=None, body=b"", version="HTTP/1.1"):
    lines = ["%s %s %s" % (method, target, version), "Host: 127.0.0.1", "User-Agent: " + UA]
    lines += ["%s: %s" % item for item in (headers or {}).items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def answer(sock):
    status, headers = k.read_http_head(sock)
    return status, headers, k.recv_exact(sock, int(headers.get("content-length", "0")))


def pinged(sock):
    sock.sendall(PING)
    status, _, body = answer(sock)
    return status == 200 and body == b"pong\n"


def all_pinged(socks):
    """Pings every connection: all the requests first, then the answers, so
    that each connection's idle time starts again within the moment its
    requests take to send, however long reading the answers takes (one
    connection after the other, a pass over thousands outlasts the keep-alive
    time-out on a loaded machine). The indexes of those not answered with a
    pong."""
    failed = []
    for i, sock in enumerate(socks):
        try:
            sock.sendall(PING)
        except OSError:
            failed.append(i)
    for i, sock in enumerate(socks):
        if i in failed:
            continue
        try:
            status, _, body = answer(sock)
        except (OSError, AssertionError):
            failed.append(i)
            continue
        if (status, body) != (200, b"pong\n"):
            failed.append(i)
    return failed


def waiting_connection(port):
    """A connection that has had one answer and now waits for its next request."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    if not pinged(sock):
        raise AssertionError("first ping not answered")
    return sock


def closed_by_server(sock, timeout):
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class WaitingConnections(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        k.require_binary(cls)
        cls.srv = k.Server(settings()).start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def test_three_hundred_waiting_connections_hold_no_threads_and_are_answered(self):
        baseline = thread_count(self.srv.proc.pid)
        socks = [waiting_connection(self.srv.port) for _ in range(300)]
        try:
            # Threads that served the first requests go back to the pool and
            # leave it after its idle time; the connections are pinged now
            # and then so that none reaches the keep-alive time-out meanwhile.
            deadline = time.monotonic() + 40
            threads = thread_count(self.srv.proc.pid)
            while time.monotonic() < deadline:
                threads = thread_count(self.srv.proc.pid)
                if threads < baseline + 50:
                    break
                time.sleep(2)
                self.assertEqual([], all_pinged(socks))
            self.assertLess(threads, baseline + 50, "a thread per waiting connection")
            for sock in socks:
                sock.sendall(request("GET", "/hello"))
            for sock in socks:
                status, _, body = answer(sock)
                self.assertEqual(status, 200)
                self.assertTrue(body.startswith(b"hello "))
            # The statistics count waiting connections as open ones.
            with socket.create_connection(("127.0.0.1", self.srv.port), timeout=10) as extra:
                extra.sendall(PING)
                answer(extra)
            counts = [int(n) for n in re.findall(r"TCP uptime: \d+ - total current: (\d+)", self.srv.log_text())]
            self.assertGreaterEqual(max(counts), 301)
        finally:
            for sock in socks:
                sock.close()

    def test_requests_after_waiting_that_need_a_thread_are_served_in_order(self):
        with waiting_connection(self.srv.port) as sock:
            sock.sendall(request("GET", "/download?size=3000000"))
            status, _, body = answer(sock)
            self.assertEqual((status, len(body)), (200, 3000000))
            time.sleep(0.2)  # waiting again

            sock.sendall(request("POST", "/upload", {"Content-Length": "100000"}, b"u" * 100000))
            status, _, body = answer(sock)
            self.assertEqual((status, body), (200, b"size=100000\n"))
            time.sleep(0.2)

            # Two requests in one segment: both answered, in order.
            sock.sendall(request("GET", "/hello") + request("GET", "/server-id"))
            first, second = answer(sock), answer(sock)
            self.assertTrue(first[2].startswith(b"hello "))
            self.assertEqual(len(second[2].strip()), 36)
            time.sleep(0.2)

            # A head that arrives a byte at a time.
            for byte in PING:
                sock.sendall(bytes([byte]))
                time.sleep(0.005)
            self.assertEqual(answer(sock)[2], b"pong\n")
            time.sleep(0.2)

            # HEAD of a short answer, a query.
            sock.sendall(request("HEAD", "/ping"))
            status, headers = k.read_http_head(sock)
            self.assertEqual((status, headers.get("content-length")), (200, "5"))
            sock.sendall(request("GET", "/ping?r=0.25&guid=abc"))
            self.assertEqual(answer(sock)[2], b"pong\n")

            # A request that is not kept alive ends the connection.
            sock.sendall(request("GET", "/ping", {"Connection": "close"}))
            self.assertEqual(answer(sock)[2], b"pong\n")
            self.assertTrue(closed_by_server(sock, 10))

        with waiting_connection(self.srv.port) as sock:
            # An unknown path: 404 without a length, and the connection ends.
            sock.sendall(request("GET", "/nothing-here"))
            status, headers = k.read_http_head(sock)
            self.assertEqual(status, 404)
            self.assertNotIn("content-length", headers)
            self.assertTrue(closed_by_server(sock, 10))

    def test_client_without_user_agent_and_broken_requests_after_waiting(self):
        with waiting_connection(self.srv.port) as sock:
            sock.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            status, _, body = answer(sock)
            self.assertEqual((status, body), (500, b""))
        with waiting_connection(self.srv.port) as sock:
            sock.sendall(b"GET /ping HTTP/1.1\r\nContent-Length: 12x\r\n\r\n")
            self.assertEqual(k.read_http_head(sock)[0], 400)
            self.assertTrue(closed_by_server(sock, 10))

    def test_peer_closing_while_waiting_is_let_go(self):
        for _ in range(50):
            waiting_connection(self.srv.port).close()
        with waiting_connection(self.srv.port) as sock:
            self.assertTrue(pinged(sock))

    def test_waiting_connection_ends_at_the_keep_alive_time_out(self):
        # Empty lines before a request line begin no request: a connection
        # that sent only them is still idle, its idle time running from its
        # last answer (not a head's 30 s from them), and ends unanswered.
        # Timed from before the connects: the idle time starts after each
        # first answer, however late this client reads it.
        rows = {"silent": b"", "an empty line": b"\r\n", "four empty lines": b"\r\n" * 4}
        started = time.monotonic()
        socks = {name: waiting_connection(self.srv.port) for name in rows}
        try:
            for name, sent in rows.items():
                if sent:
                    socks[name].sendall(sent)
            for name, sock in socks.items():
                with self.subTest(name):
                    sock.settimeout(KEEP_ALIVE_SECONDS + 15)
                    try:
                        self.assertEqual(b"", k.recv_until_closed(sock))
                    except socket.timeout:
                        self.fail("not closed at the keep-alive time-out")
                    waited = time.monotonic() - started
                    self.assertGreater(waited, KEEP_ALIVE_SECONDS - 1)
                    self.assertLess(waited, KEEP_ALIVE_SECONDS + 10)
        finally:
            for sock in socks.values():
                sock.close()


class WaitingConnectionLimits(unittest.TestCase):
    def setUp(self):
        k.require_binary(self)

    def test_connection_time_limit_ends_a_waiting_connection(self):
        with k.Server(settings(**{"KavroServer.maxConnectionSeconds": "2"})) as srv:
            # The connection's time runs from the server's accept: timed
            # from before the connect.
            started = time.monotonic()
            sock = waiting_connection(srv.port)
            try:
                self.assertTrue(closed_by_server(sock, 20))
                self.assertGreater(time.monotonic() - started, 1.0)
            finally:
                sock.close()

    def test_sigterm_ends_waiting_connections_and_the_server(self):
        srv = k.Server(settings()).start()
        try:
            socks = [waiting_connection(srv.port) for _ in range(200)]
            started = time.monotonic()
            srv.signal()
            self.assertEqual(srv.wait(timeout=k.DEFAULT_TIMEOUT), 0)
            self.assertLess(time.monotonic() - started, 10)
            for sock in socks:
                self.assertTrue(closed_by_server(sock, 10))
                sock.close()
        finally:
            srv.cleanup()


class FreshConnections(unittest.TestCase):
    """A burst of connections that have not sent anything yet holds no
    threads; each is served by its protocol once its client speaks."""

    COUNT = 1000

    def setUp(self):
        k.require_binary(self)
        if raise_open_file_limit(self.COUNT + 200) < self.COUNT + 100:
            self.skipTest("open-file limit too low for %d connections" % self.COUNT)
        # The per-address limit is at most a tenth of the pool's capacity.
        self.srv = k.Server(base_settings(**settings(**{"KavroServer.workerThreadPool.capacity": "20000",
                                                        "KavroServer.ipTracking.maxConnPerIp": "5000"}))).start()
        self.addCleanup(self.srv.cleanup)

    def connect_all(self):
        socks = []
        self.addCleanup(lambda: [sock.close() for sock in socks])
        for _ in range(self.COUNT):
            socks.append(socket.create_connection(("127.0.0.1", self.srv.port), timeout=30))
        return socks

    def test_burst_of_silent_connections_holds_no_threads_and_each_is_served_when_it_speaks(self):
        baseline = thread_count(self.srv.proc.pid)
        socks = self.connect_all()
        # Bounded wait for the listener to have taken every connection.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and admin_current(self.srv) < self.COUNT:
            time.sleep(0.2)
        self.assertGreaterEqual(admin_current(self.srv), self.COUNT, "every connection is counted as open")
        self.assertLess(thread_count(self.srv.proc.pid), baseline + 50, "a thread per silent connection")

        # A newcomer is answered at once, whatever protocol it speaks.
        with socket.create_connection(("127.0.0.1", self.srv.port), timeout=10) as http:
            self.assertTrue(pinged(http))
        with socket.create_connection(("127.0.0.1", self.srv.port), timeout=10) as line:
            line.sendall(b"PING 1\n")
            self.assertTrue(line.recv(64).startswith(b"PONG"))

        # Every one of the burst is served once it speaks: half HTTP, half line protocol.
        for i, sock in enumerate(socks):
            sock.sendall(PING if i % 2 == 0 else b"PING 1\n")
        for i, sock in enumerate(socks):
            if i % 2 == 0:
                self.assertTrue(answer(sock)[2] == b"pong\n", "HTTP connection %d" % i)
            else:
                self.assertTrue(sock.recv(64).startswith(b"PONG"), "line connection %d" % i)

    def test_sigterm_with_silent_connections_ends_them_and_exits_zero(self):
        socks = self.connect_all()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and admin_current(self.srv) < self.COUNT:
            time.sleep(0.2)
        started = time.monotonic()
        self.srv.signal()
        self.assertEqual(self.srv.wait(timeout=k.DEFAULT_TIMEOUT), 0)
        self.assertLess(time.monotonic() - started, 10)
        for sock in socks[:50]:
            self.assertTrue(closed_by_server(sock, 10))


def admin_current(srv):
    """Open connections of the server, less the statistics connection itself."""
    return admin_stats(srv)["current"] - 1


if __name__ == "__main__":
    unittest.main()
