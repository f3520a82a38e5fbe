"""Load a hostile client can cause: SIGTERM while many clients upload with
fresh GUIDs, bursts of sequential connects, the worker threads left behind
by a spike of connections, and a burst of connections that each need a
worker thread at once."""

import socket
import threading
import time
import unittest
import uuid

import kavro_e2e as k
from test_admission import eventually, note, raise_open_file_limit


sanitized_build = k.sanitized_build


def thread_count(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no Threads line")


def http_uploader(port, stop):
    """Posts 200 KB bodies with a fresh GUID each, one after another, until stop."""
    body = b"u" * 200000
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
                head = ("POST /upload?guid=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n"
                        % (uuid.uuid4(), len(body))).encode()
                sock.sendall(head)
                for offset in range(0, len(body), 16384):
                    if stop.is_set():
                        return
                    sock.sendall(body[offset:offset + 16384])
                sock.recv(256)
        except OSError:
            time.sleep(0.01)


def line_uploader(port, stop):
    """Short line-protocol uploads with a fresh GUID and a long series each, until stop."""
    command = b"UPLOAD 65536 300000 10\n"
    payload = command + b"u" * (65536 - len(command))
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
                sock.sendall(("HI %s\n" % uuid.uuid4()).encode())
                k.recv_line(sock)
                sock.sendall(payload)
                k.recv_line(sock)
        except OSError:
            time.sleep(0.01)


class ShutdownUnderUploads(unittest.TestCase):
    # The sanitizer build starts and stops several times slower; fewer rounds
    # there keep the suite's time reasonable while still racing the shutdown.
    ROUNDS_PLAIN = 20
    ROUNDS_SANITIZED = 8

    def setUp(self):
        k.require_binary(self)

    # The faults: a shutdown held by the uploads in progress, which these
    # clients never end (a hang), or one that races them (a non-zero exit).
    # Unloaded the exit takes well under a second; 15 s leaves a sanitized
    # run on a loaded host room for its slower teardown.
    EXIT_BOUND = 15

    def test_sigterm_during_32_uploads_with_fresh_guids_exits_0_promptly(self):
        rounds = self.ROUNDS_SANITIZED if sanitized_build() else self.ROUNDS_PLAIN
        for round_number in range(rounds):
            srv = k.Server({"logging.loggers.root.level": "information"})
            self.addCleanup(srv.cleanup)
            srv.start()
            stop = threading.Event()
            clients = [threading.Thread(target=http_uploader, args=(srv.port, stop), daemon=True) for _ in range(16)]
            clients += [threading.Thread(target=line_uploader, args=(srv.port, stop), daemon=True) for _ in range(16)]
            for client in clients:
                client.start()
            time.sleep(0.5)
            srv.signal()
            start = time.monotonic()
            try:
                code = srv.wait(timeout=self.EXIT_BOUND)
            except Exception:
                code = None
            waited = time.monotonic() - start
            stop.set()
            for client in clients:
                client.join(10)
            self.assertEqual(code, 0, "round %d: exit %r after %.1f s\n%s"
                             % (round_number + 1, code, waited, srv.log_text()[-3000:]))
            srv.cleanup()


class ConnectionBursts(unittest.TestCase):
    def setUp(self):
        k.require_binary(self)
        # Capacity 3000: 300 connections per address.
        self.srv = k.Server({"logging.loggers.root.level": "information",
                             "KavroServer.workerThreadPool.capacity": "3000"}).start()
        self.addCleanup(self.srv.cleanup)

    def test_5000_sequential_connects_never_wait_for_a_syn_retransmit(self):
        # The sanitizer build accepts several times slower than this client
        # connects, so there a burst of 5000 measures the accept rate rather
        # than the queue; 4000 still overflows a short queue many times.
        count = 4000 if sanitized_build() else 5000
        stalls = []
        start = time.monotonic()
        for i in range(count):
            begun = time.monotonic()
            sock = socket.create_connection(("127.0.0.1", self.srv.port), timeout=10)
            waited = time.monotonic() - begun
            if waited >= 0.9:
                stalls.append((i, round(waited, 3)))
            sock.close()
        note("%d sequential connects in %.2f s; stalls %s" % (count, time.monotonic() - start, stalls))
        # A connect dropped from a full accept queue waits a whole second for
        # the SYN to be sent again; a queue of 64 gave dozens of such stalls.
        # The client here connects in kernel time only, so on a loaded shared
        # machine a single descheduling of the accepting thread for ~0.1 s
        # can still overflow even the larger queue once: one is tolerated.
        self.assertLessEqual(len(stalls), 1, stalls)

    def test_idle_threads_return_to_the_minimum_after_a_spike(self):
        pid = self.srv.proc.pid
        baseline = thread_count(pid)
        socks = []
        try:
            for _ in range(250):
                sock = socket.create_connection(("127.0.0.1", self.srv.port), timeout=10)
                socks.append(sock)
                sock.sendall(("HI %s\n" % uuid.uuid4()).encode())
            for sock in socks:
                self.assertTrue(k.recv_line(sock).startswith(b"HELLO "))
            peak = thread_count(pid)
        finally:
            for sock in socks:
                sock.close()
        self.assertGreater(peak, baseline + 150)
        # Connection threads linger as idle pool threads, then go.
        self.assertTrue(eventually(lambda: thread_count(pid) <= baseline + 10, bound=60, step=0.5),
                        "threads: baseline %d, peak %d, now %d" % (baseline, peak, thread_count(pid)))
        note("threads: baseline %d, peak %d, after the spike %d" % (baseline, peak, thread_count(pid)))


HTTP_PING = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: kavro-e2e/1.0\r\n\r\n"


def fresh_ping(port, http):
    """Seconds from connecting to the answer of one PING on a new connection."""
    begun = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
        if http:
            sock.sendall(HTTP_PING)
            status, headers = k.read_http_head(sock)
            answered = status == 200 and k.recv_exact(sock, int(headers.get("content-length", "0"))) == b"pong\n"
        else:
            sock.sendall(b"PING 1\n")
            answered = k.recv_line(sock).startswith(b"PONG")
    if not answered:
        raise AssertionError("fresh %s PING not answered" % ("HTTP" if http else "line"))
    return time.monotonic() - begun


def kept_ping(sock):
    """Seconds to the answer of one HTTP PING on a kept-alive connection."""
    begun = time.monotonic()
    sock.sendall(HTTP_PING)
    status, headers = k.read_http_head(sock)
    if status != 200 or k.recv_exact(sock, int(headers.get("content-length", "0"))) != b"pong\n":
        raise AssertionError("kept-alive PING not answered")
    return time.monotonic() - begun


def sanitizer_build():
    """True for an AddressSanitizer or ThreadSanitizer build, where making a
    thread costs many times more."""
    return sanitized_build() or k.thread_sanitized()


class WorkerBurst(unittest.TestCase):
    """A burst of fresh connections whose first bytes each need a worker
    thread (a partial HTTP head, a part of a line command)."""

    COUNT = 1000 if sanitizer_build() else 3000

    def setUp(self):
        k.require_binary(self)
        if raise_open_file_limit(self.COUNT + 500) < self.COUNT + 300:
            self.skipTest("open-file limit too low for %d connections" % self.COUNT)
        # The per-address limit is at most a tenth of the capacity.
        self.srv = k.Server({"logging.loggers.root.level": "information",
                             "KavroServer.workerThreadPool.capacity": "40000",
                             "KavroServer.ipTracking.maxConnPerIp": "4000"}).start()
        self.addCleanup(self.srv.cleanup)

    def burst(self, socks, done):
        try:
            for i in range(self.COUNT):
                sock = socket.create_connection(("127.0.0.1", self.srv.port), timeout=30)
                socks.append(sock)
                sock.sendall(b"GET /ping HTTP/1.1\r\nHost: 12" if i % 2 == 0 else b"PIN")
        finally:
            done.set()

    def test_a_newcomer_is_answered_during_the_burst_and_the_threads_leave_after_it(self):
        port, pid = self.srv.port, self.srv.proc.pid
        quiet = [fresh_ping(port, i % 2 == 0) for i in range(20)]
        baseline = thread_count(pid)
        socks, done = [], threading.Event()
        self.addCleanup(lambda: [sock.close() for sock in socks])
        # A kept-alive client waits on the loop between its requests: its
        # answers show the loop's own delay during the burst.
        kept = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.addCleanup(kept.close)
        kept_ping(kept)
        burst = threading.Thread(target=self.burst, args=(socks, done))
        begun = time.monotonic()
        burst.start()
        during, on_loop = [], []
        try:
            # Fresh PINGs one after another while the burst is sent and for a
            # second from its start (the server takes its connections after
            # the client has sent them); bounded in count.
            while (not done.is_set() or time.monotonic() - begun < 1.0) and len(during) < 20000:
                on_loop.append(kept_ping(kept))
                during.append(fresh_ping(port, len(during) % 2 == 0))
        finally:
            burst.join(timeout=120)
        self.assertEqual(len(socks), self.COUNT)
        peak = thread_count(pid)
        note("fresh PING during a burst of %d: %d PINGs, median %.1f ms, max %.1f ms (quiet: max %.1f ms); "
             "kept-alive PING max %.1f ms; threads %d -> %d"
             % (self.COUNT, len(during), 1000 * sorted(during)[len(during) // 2], 1000 * max(during),
                1000 * max(quiet), 1000 * max(on_loop), baseline, peak))
        self.assertGreater(len(during), 0)
        # Generous for sanitizer builds and a loaded shared machine: a
        # newcomer waits for no thread to be made for the others on the loop.
        bound = 10.0 if sanitizer_build() else 1.0
        self.assertLess(max(on_loop), bound)
        # A fresh PING needs a worker thread of its own. Its request arrives
        # whole, so its thread is made ahead of those the burst's half-sent
        # requests still wait for (WorkerThreads::startAhead()): it waits for
        # the thread being made and its own, not in turn with the burst's.
        # That fault, the newcomer queued behind the burst, shows when the
        # pool's maker thread is short of CPU: a median of 0.7 s and a
        # maximum of 2.2 s on a host loaded to 29 on 8 cores, 3.5 s with the
        # maker starved on purpose (beside a busy loop at the lowest
        # priority), where a newcomer ahead waits under 0.2 s. In a
        # sanitizer build, where each thread costs tens of milliseconds to
        # make, it showed as 8-12 s for a burst of 1000 on a quiet host, more
        # when loaded; ahead, ThreadSanitizer's newcomer waits under 0.15 s.
        # Quiet, the plain build takes tens of ms either way. The kept-alive
        # PING's bounds, far above what a newcomer ahead takes.
        self.assertLess(max(during), bound)

        # Under a light steady load (10 new connections a second, each
        # served on a worker) the threads the burst left idle end after the
        # pool's idle time (10 s): the same few serve the load.
        for sock in socks:
            sock.close()
        deadline = time.monotonic() + 60
        settled = False
        while time.monotonic() < deadline:
            begun = time.monotonic()
            with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
                sock.sendall(("HI %s\n" % uuid.uuid4()).encode())
                self.assertTrue(k.recv_line(sock).startswith(b"HELLO "))
            if thread_count(pid) <= baseline + 10:
                settled = True
                break
            time.sleep(max(0.0, 0.1 - (time.monotonic() - begun)))
        note("threads under a light load after the burst: baseline %d, peak %d, now %d after %.0f s"
             % (baseline, peak, thread_count(pid), 60 - (deadline - time.monotonic())))
        self.assertTrue(settled, "threads: baseline %d, peak %d, now %d" % (baseline, peak, thread_count(pid)))


if __name__ == "__main__":
    unittest.main()
