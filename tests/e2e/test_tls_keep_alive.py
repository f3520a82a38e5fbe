"""Kept-alive HTTPS connections between two requests wait without a thread
of their own, as plain ones do: short requests are answered at once, every
other request goes back to a thread and is served as before, bytes already
decrypted count as arrived, and waiting TLS connections end at shutdown.
Handshakes wait for the client's next flight without a thread too: one sent
byte by byte completes, stalled ones end at the time-out with the log line
a thread would have written, and one whose first bytes stall costs little
memory, which goes back to the system after a burst. A request trickled a
byte at a time on a waiting connection ends at the receive time-out from
its first byte, as it would on a thread. One client's broken record ends
that client only: the waiting connections served on the same loop thread go
on."""

import os
import shutil
import socket
import ssl
import tempfile
import time
import unittest

import kavro_e2e as k
from test_admission import note, raise_open_file_limit
from test_hostile_load import sanitized_build, thread_count
from test_keep_alive import all_pinged, answer, request, settings
from test_tls import INSTALLED, RecordClient, client_context, handshake_in_pieces, tls_settings

# The server's socket receive time-out and keep-alive (idle) time-out.
RECEIVE_TIMEOUT = 30.0
IDLE_TIMEOUT = 15.0


def tls_closed_by_server(sock, timeout):
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except (ConnectionResetError, ssl.SSLError):
        return True
    except socket.timeout:
        return False


def ended_within(sock, seconds):
    """True when the server ends the connection within the time (whatever it
    sends before the end is read and dropped)."""
    sock.settimeout(seconds)
    try:
        while sock.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def exchange(sock, tls, incoming, outgoing, data, until):
    """Sends data through the TLS object, reads until until is in the answer."""
    tls.write(data)
    sock.sendall(outgoing.read())
    received = b""
    for _ in range(200):
        try:
            received += tls.read(65536)
        except ssl.SSLWantReadError:
            chunk = sock.recv(65536)
            if not chunk:
                break
            incoming.write(chunk)
            continue
        if until in received:
            break
    return received


def first_flights(ctx, count):
    """The first flights (ClientHellos) of count TLS clients, each made for
    one connection, to be sent as they are."""
    flights = []
    for _ in range(count):
        outgoing = ssl.MemoryBIO()
        tls = ctx.wrap_bio(ssl.MemoryBIO(), outgoing, server_hostname="localhost")
        try:
            tls.do_handshake()
        except ssl.SSLWantReadError:
            flights.append(outgoing.read())
        else:
            raise AssertionError("a handshake ended without the server")
    return flights


def held_burst(test, srv, fds_before, first_bytes):
    """A connection for each of first_bytes, which it sends and then stalls,
    all held until the server has seen every one, then closed; returns the
    server's RSS (KiB) while it held them. fds_before: the server's open
    descriptors before."""
    pid = srv.proc.pid
    socks = []
    try:
        for data in first_bytes:
            sock = socket.create_connection(("127.0.0.1", srv.port), timeout=30)
            socks.append(sock)
            sock.sendall(data)
        test.assertTrue(k.wait_until(lambda: open_fds(pid) >= fds_before + len(socks), timeout=30))
        time.sleep(1)  # every first byte or flight seen
        return k.rss_kib(pid)
    finally:
        for sock in socks:
            sock.close()
        # The server ends them as their clients go.
        test.assertTrue(k.wait_until(lambda: open_fds(pid) < fds_before + 50, timeout=60))


class TlsCertificateCase(unittest.TestCase):
    """A throw-away certificate authority for the class's servers."""

    @classmethod
    def setUpClass(cls):
        k.require_binary(cls)
        cls.pkidir = tempfile.mkdtemp(prefix="kavro-e2e-pki-")
        cls.pki = k.make_test_pki(cls.pkidir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pkidir, ignore_errors=True)

    def start_tls(self, values, **server_args):
        """A server with these settings and a certificate, once TLS is set up."""
        values = dict(values, **tls_settings(self.pki))
        srv = k.Server(values, **server_args).start()
        self.addCleanup(srv.cleanup)
        if not srv.wait_for_log(INSTALLED, timeout=10):
            raise AssertionError("no TLS context:\n" + srv.log_text())
        return srv


class TlsWaitingConnections(TlsCertificateCase):
    COUNT = 2000

    def start(self, **extra):
        values = settings(**{"KavroServer.workerThreadPool.capacity": "30000",
                             "KavroServer.ipTracking.maxConnPerIp": "5000"})
        values.update(extra)
        return self.start_tls(values)

    def connect(self, srv, ctx):
        raw = socket.create_connection(("127.0.0.1", srv.port), timeout=30)
        sock = ctx.wrap_socket(raw, server_hostname="localhost")
        self.assertTrue(self.pinged(sock))
        return sock

    @staticmethod
    def pinged(sock):
        sock.sendall(request("GET", "/ping"))
        status, _, body = answer(sock)
        return status == 200 and body == b"pong\n"

    def many(self, srv, count):
        ctx = client_context(self.pki)
        socks = []
        self.addCleanup(lambda: [sock.close() for sock in socks])
        refreshed = time.monotonic()
        for _ in range(count):
            socks.append(self.connect(srv, ctx))
            # Opening them all may take longer than the keep-alive time-out.
            if time.monotonic() - refreshed > 5:
                self.assertEqual([], all_pinged(socks))
                refreshed = time.monotonic()
        return socks

    def test_idle_tls_connections_hold_no_threads_and_are_served_when_they_speak(self):
        if raise_open_file_limit(self.COUNT + 200) < self.COUNT + 100:
            self.skipTest("open-file limit too low for %d connections" % self.COUNT)
        srv = self.start()
        baseline = thread_count(srv.proc.pid)
        socks = self.many(srv, self.COUNT)
        # Threads that served the handshakes go back to the pool and leave
        # it after its idle time; the connections are pinged now and then
        # (each answered on a loop thread) so that none reaches the
        # keep-alive time-out meanwhile.
        deadline = time.monotonic() + 60
        threads = thread_count(srv.proc.pid)
        while time.monotonic() < deadline:
            self.assertEqual([], all_pinged(socks))
            threads = thread_count(srv.proc.pid)
            if threads < baseline + 50:
                break
            time.sleep(2)
        self.assertLess(threads, baseline + 50, "a thread per waiting TLS connection")

        # Requests that need a thread after waiting, and two requests in
        # one record (the second is decrypted before it is asked for).
        for sock in socks[:20]:
            sock.sendall(request("GET", "/download?size=300000"))
            status, _, body = answer(sock)
            self.assertEqual((status, len(body)), (200, 300000))
            time.sleep(0.05)
            sock.sendall(request("GET", "/hello") + request("GET", "/ping"))
            status, _, body = answer(sock)
            self.assertEqual(status, 200)
            self.assertTrue(body.startswith(b"hello "))
            status, _, body = answer(sock)
            self.assertEqual((status, body), (200, b"pong\n"))
        self.assertEqual([], all_pinged(socks))

    def test_sigterm_ends_waiting_tls_connections_and_the_server(self):
        srv = self.start()
        socks = self.many(srv, 200)
        time.sleep(0.5)  # every one waiting again
        started = time.monotonic()
        srv.signal()
        self.assertEqual(srv.wait(timeout=k.DEFAULT_TIMEOUT), 0)
        self.assertLess(time.monotonic() - started, 10)
        for sock in socks:
            self.assertTrue(tls_closed_by_server(sock, 10))

    def test_handshake_sent_byte_by_byte_completes_and_is_served(self):
        srv = self.start()
        with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as sock:
            tls, incoming, outgoing = handshake_in_pieces(sock, client_context(self.pki), 1)
            answer_bytes = exchange(sock, tls, incoming, outgoing, request("GET", "/ping"), b"pong\n")
            self.assertTrue(answer_bytes.startswith(b"HTTP/1.1 200"), answer_bytes[:80])
            self.assertTrue(answer_bytes.endswith(b"pong\n"))

    def test_stalled_handshakes_hold_no_threads_and_end_at_the_time_out(self):
        srv = self.start()
        baseline = thread_count(srv.proc.pid)
        hello = ssl.MemoryBIO(), ssl.MemoryBIO()
        client = client_context(self.pki).wrap_bio(hello[0], hello[1], server_hostname="localhost")
        with self.assertRaises(ssl.SSLWantReadError):
            client.do_handshake()
        first_flight = hello[1].read()
        stalled = []
        self.addCleanup(lambda: [sock.close() for sock in stalled])
        started = time.monotonic()
        for _ in range(200):
            sock = socket.create_connection(("127.0.0.1", srv.port), timeout=60)
            sock.sendall(first_flight[:len(first_flight) // 2])
            stalled.append(sock)
        time.sleep(1)
        self.assertLess(thread_count(srv.proc.pid), baseline + 50, "a thread per stalled handshake")
        # Meanwhile a whole client is served at once.
        ctx = client_context(self.pki)
        with self.connect(srv, ctx) as sock:
            self.assertTrue(self.pinged(sock))
        for sock in stalled:
            self.assertTrue(tls_closed_by_server(sock, 60))
        waited = time.monotonic() - started
        self.assertGreater(waited, 25.0)
        self.assertTrue(srv.wait_for_log("Exception caught: Timeout: TLS handshake not finished in time "
                                         "on connection on port %d" % srv.port))

    def test_request_trickled_on_a_waiting_connection_ends_at_the_receive_time_out(self):
        # No lifetime cap within the test's time.
        srv = self.start(**{"KavroServer.maxConnectionSeconds": "600"})
        sock = socket.create_connection(("127.0.0.1", srv.port), timeout=30)
        self.addCleanup(sock.close)
        client = RecordClient(sock, client_context(self.pki))
        sock.sendall(client.record(request("GET", "/ping")))
        self.assertTrue(client.read_until(lambda got: got.endswith(b"pong\n")).endswith(b"pong\n"))
        time.sleep(0.5)  # waiting on the loop again
        # The next request's record a byte every 2 s: each byte would start
        # the idle time again, so only a receive time that runs from the
        # first byte ends it.
        record = client.record(request("GET", "/ping"))
        interval = 2.0
        bytes_sent = int((RECEIVE_TIMEOUT + IDLE_TIMEOUT) / interval)
        self.assertGreater(len(record), bytes_sent)
        first = time.monotonic()
        ended = False
        for byte in record[:bytes_sent]:
            try:
                sock.sendall(bytes([byte]))
            except OSError:
                ended = True
                break
            if ended_within(sock, interval):
                ended = True
                break
        waited = time.monotonic() - first
        self.assertTrue(ended, "still open %.0f s after the first byte of a trickled record" % waited)
        self.assertGreater(waited, RECEIVE_TIMEOUT - 2)
        self.assertLess(waited, RECEIVE_TIMEOUT + 8)

    def test_burst_of_stalled_handshakes_costs_little_and_its_memory_goes_back(self):
        count = 2000
        if raise_open_file_limit(count + 300) < count + 200:
            self.skipTest("open-file limit too low for %d connections" % count)
        # Sanitizers' allocators keep freed memory their own way.
        measured = not (sanitized_build() or k.thread_sanitized())
        srv = self.start()
        pid = srv.proc.pid
        ctx = client_context(self.pki)
        for _ in range(20):
            with self.connect(srv, ctx):
                pass
        time.sleep(1)
        fds_before = open_fds(pid)
        rss_before = k.rss_kib(pid)

        def burst(first_bytes):
            return held_burst(self, srv, fds_before, first_bytes)

        # Clients that send the first byte of a handshake and stall.
        pending = burst([b"\x16"] * count)
        per_connection = (pending - rss_before) / count
        # Clients that send a whole first flight and stall: the server
        # answers it and waits for the next one with its TLS state made.
        halfway = burst(first_flights(ctx, count))
        # Freed memory goes back within seconds (the allocator's decay time).
        rss_after = k.rss_kib(pid)
        deadline = time.monotonic() + 30
        while measured and rss_after - rss_before >= 64 * 1024 and time.monotonic() < deadline:
            time.sleep(1)
            rss_after = k.rss_kib(pid)
        note("RSS %d KiB; %d one-byte handshakes: %.1f KiB each; %d after their first flight: +%d KiB; "
              "after both: +%d KiB" % (rss_before, count, per_connection, count, halfway - rss_before,
                                       rss_after - rss_before))
        # A fresh client is served after it all.
        with self.connect(srv, ctx) as sock:
            self.assertTrue(self.pinged(sock))
        if measured:
            self.assertLessEqual(per_connection, 32)
            self.assertLess(rss_after - rss_before, 64 * 1024)


def spoiled_tag(client):
    """An application-data record of the client whose last byte (its tag) is flipped."""
    record = client.record(request("GET", "/ping"))
    return record[:-1] + bytes([record[-1] ^ 1])


class OneClientsBrokenRecord(TlsCertificateCase):
    """Waiting TLS connections are read on the loop threads; a record that
    fails for one client must not end the others waiting on the same thread.
    The server runs on one CPU, so that it has one loop thread."""

    GOOD = 10
    BAD = 5
    # What a TLS 1.2 client sends after its first answer, and the server
    # refuses by ending that connection.
    BROKEN = [
        ("application data with a wrong tag", spoiled_tag),
        ("a fatal alert in plain text", lambda client: bytes.fromhex("15030300020228")),
        ("a stray change-cipher record", lambda client: bytes.fromhex("140303000101")),
    ]

    def start(self):
        cpu = min(os.sched_getaffinity(0))
        return self.start_tls({}, preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))

    def waiting(self, srv, ctx, count):
        """Clients that have had one /ping answered and wait."""
        clients = []
        for _ in range(count):
            client = RecordClient(socket.create_connection(("127.0.0.1", srv.port), timeout=10), ctx)
            self.addCleanup(client.sock.close)
            client.sock.sendall(client.record(request("GET", "/ping")))
            self.assertTrue(client.read_until(lambda got: b"pong\n" in got).endswith(b"pong\n"))
            clients.append(client)
        return clients

    def test_a_broken_record_ends_its_own_connection_only(self):
        tls12 = client_context(self.pki, maximum=ssl.TLSVersion.TLSv1_2)
        tls13 = client_context(self.pki, minimum=ssl.TLSVersion.TLSv1_3)
        for name, broken in self.BROKEN:
            with self.subTest(name):
                srv = self.start()
                good = self.waiting(srv, tls13, self.GOOD)
                bad = self.waiting(srv, tls12, self.BAD)
                for client in bad:
                    client.sock.sendall(broken(client))
                    self.assertTrue(client.closed_by_server(10), "a broken record was taken")
                # Each next request comes as one record in two TCP pieces,
                # as a record larger than one segment arrives.
                records = [client.record(request("GET", "/ping")) for client in good]
                for client, record in zip(good, records):
                    client.sock.sendall(record[:len(record) // 2])
                time.sleep(0.03)
                for client, record in zip(good, records):
                    client.sock.sendall(record[len(record) // 2:])
                answered = sum(client.read_until(lambda got: b"pong\n" in got).endswith(b"pong\n")
                               for client in good)
                failures = [line for line in srv.log_text().splitlines() if "Exception" in line]
                self.assertEqual(answered, self.GOOD, "\n".join(failures[-20:]))


if __name__ == "__main__":
    unittest.main()
