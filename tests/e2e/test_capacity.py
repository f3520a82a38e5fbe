"""The server's capacity (KavroServer.workerThreadPool.capacity) bounds every
connection it holds, whoever holds it.

With a capacity of 300 (a per-address limit of 50), 350 clients from seven
addresses, each under its own limit, hold one kind of connection per row,
plain and TLS: a lingering close (an HTTP/1.0 body not read), a kept-alive
HTTP connection waiting for its next request, a fresh connection that sends
nothing (over TLS: nothing after its handshake), a stalled download (line,
HTTP sent from the loop, WebSocket). The
server never holds more than 300 sockets of its port. Where the crowd waits
idle on kept-alive connections, a newcomer (the crowd's last 50 too) takes
the room of the one that has waited longest, which the server ends for it;
otherwise a newcomer from an eighth address is refused (closed without a
byte) while the server holds 300, and is answered once some of the crowd
have ended."""

import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

import kavro_e2e as k
import test_tls
from test_admission import assert_clean_exit, raise_open_file_limit
from test_http import read_answer
from test_lingering_close import TCP_CLOSE_WAIT, connect_from, masked_frame, tcp_state, upgrade_request

CAPACITY = 300
PER_ADDRESS = 50  # a tenth of the capacity, raised to the floor of 50
CROWD_ADDRESSES = ["127.0.0.%d" % i for i in range(2, 9)]
NEWCOMER = "127.0.0.9"
UA = "capacity-test"
# Queued whole by the server (beside the client's untouched buffer), never
# read: the connection ends in a lingering close.
LINGERING_BODY = 200_000
# More than the sockets hold: the download stalls until its deadline.
STALLED_BODY = 100_000_000
# Small client buffers keep the stalled crowd's TCP memory low.
CLIENT_RCVBUF = 32 * 1024


def http_get(path, version="HTTP/1.1"):
    return ("GET %s %s\r\nHost: 127.0.0.1\r\nUser-Agent: %s\r\n\r\n" % (path, version, UA)).encode()


# Per row: what a client of the crowd does once connected. It returns when
# its connection is in the state of the row (or the server refused it).
def lingering_close(sock):
    sock.sendall(http_get("/download?size=%d" % LINGERING_BODY, "HTTP/1.0"))


def kept_alive(sock):
    sock.sendall(http_get("/ping"))
    read_answer(sock)


def silent(sock):
    pass


def stalled_line(sock):
    sock.sendall(b"DOWNLOAD %d\n" % STALLED_BODY)


def stalled_http(sock):
    sock.sendall(http_get("/download?size=%d" % STALLED_BODY))


def stalled_websocket(sock):
    sock.sendall(upgrade_request())
    k.read_http_head(sock)
    sock.sendall(masked_frame(0x1, b"DOWNLOAD %d" % STALLED_BODY))


# Name, what each client does, over TLS, and whether the crowd waits idle
# (a newcomer then takes the room of one of them).
ROWS = [
    ("lingering close", lingering_close, False, False),
    ("lingering close TLS", lingering_close, True, False),
    ("kept-alive HTTP", kept_alive, False, True),
    ("kept-alive HTTP TLS", kept_alive, True, True),
    ("silent fresh", silent, False, False),
    ("silent fresh TLS", silent, True, False),
    ("stalled line DOWNLOAD", stalled_line, False, False),
    ("stalled line DOWNLOAD TLS", stalled_line, True, False),
    ("stalled HTTP download", stalled_http, False, False),
    ("stalled HTTP download TLS", stalled_http, True, False),
    ("stalled WebSocket DOWNLOAD", stalled_websocket, False, False),
    ("stalled WebSocket DOWNLOAD TLS", stalled_websocket, True, False),
]


def held_sockets(pid, port):
    """The `ss` lines of the server's connections on port that the process
    still holds a descriptor of (the listener left out)."""
    out = subprocess.run(["ss", "-tanpH", "( sport = :%d )" % port], capture_output=True, text=True,
                         timeout=60).stdout
    return [line for line in out.splitlines() if ("pid=%d," % pid) in line and not line.startswith("LISTEN")]


def shut_for_writing(held):
    return sum(1 for line in held if line.startswith("FIN-WAIT"))


def newcomer_answered(port, timeout=15):
    """A line PING from the newcomer's address: true when answered, false
    when the server closes the connection without a byte."""
    try:
        with connect_from(NEWCOMER, port, None, timeout=timeout) as sock:
            sock.sendall(b"PING 1\n")
            return k.recv_line(sock).startswith(b"PONG")
    except (ConnectionError, socket.timeout, AssertionError):
        return False


class CapacityCountsEveryHeldConnection(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        k.require_binary(cls)
        if shutil.which("ss") is None:
            raise unittest.SkipTest("ss is not installed")
        if raise_open_file_limit(2048) < 1024:
            raise unittest.SkipTest("open-file limit too low for the crowd")
        cls.pkidir = tempfile.mkdtemp(prefix="kavro-e2e-pki-")
        cls.pki = k.make_test_pki(cls.pkidir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pkidir, ignore_errors=True)

    def test_crowd_of_seven_addresses_never_holds_more_than_the_capacity(self):
        context = test_tls.client_context(self.pki)
        for name, act, tls, idle in ROWS:
            with self.subTest(row=name):
                self.one_row(name, act, context if tls else None, idle)

    def one_row(self, name, act, tls, idle):
        srv = k.start_tls_server(self.pki, {"KavroServer.workerThreadPool.capacity": str(CAPACITY),
                                            "KavroServer.performTraceroutes": "false"})
        try:
            self.run_row(srv, name, act, tls, idle)
            # Connections ended for room, refused or let go leave no report.
            assert_clean_exit(self, srv)
        finally:
            srv.cleanup()

    def run_row(self, srv, name, act, tls, idle):
        pid, port = srv.proc.pid, srv.port
        clients, failed, most_held = [], 0, 0
        start = time.monotonic()
        try:
            for i in range(len(CROWD_ADDRESSES) * PER_ADDRESS):
                try:
                    # A refused client learns it at once; the time-out is for a loaded host.
                    sock = connect_from(CROWD_ADDRESSES[i % len(CROWD_ADDRESSES)], port, tls, timeout=15,
                                        rcvbuf=None if act is lingering_close else CLIENT_RCVBUF)
                except (ConnectionError, ssl.SSLError, socket.timeout):
                    failed += 1
                    continue
                clients.append(sock)
                try:
                    act(sock)
                except (ConnectionError, ssl.SSLError, socket.timeout, AssertionError):
                    # Closed by the server before the row's state: refused.
                    failed += 1
                if i % 25 == 24:
                    most_held = max(most_held, len(held_sockets(pid, port)))
            # Every client has had its turn: the crowd holds what it will
            # (the lingering ones once the server has queued their bodies).
            time.sleep(1.0)
            if act is lingering_close:
                k.wait_until(lambda: shut_for_writing(held_sockets(pid, port)) >= CAPACITY * 9 // 10, timeout=30)
            held = held_sockets(pid, port)
            most_held = max(most_held, len(held))
            full = len(held) >= CAPACITY
            # The server's end reaches a client as the end of the stream.
            ended = [tcp_state(sock) == TCP_CLOSE_WAIT for sock in clients]
            answered_newcomer = newcomer_answered(port)
            most_held = max(most_held, len(held_sockets(pid, port)))
            lingering = shut_for_writing(held)
            report = ("%s: %d clients in %.1f s, %d failed at once, %d ended by the server, at most %d server "
                      "sockets held (%d shut for writing)" % (name, len(clients), time.monotonic() - start, failed,
                                                              sum(ended), most_held, lingering))
            print(report)
            self.assertLessEqual(most_held, CAPACITY, report)
            # Not vacuous: the crowd filled the capacity.
            self.assertGreaterEqual(most_held, CAPACITY - 10, report)
            if idle:
                # Each newcomer in the room of an idle one: none refused.
                self.assertEqual(0, failed, report)
                self.assertTrue(answered_newcomer, "newcomer refused beside idle connections: " + report)
                # The room came from the longest idle: 50 ended for the last
                # 50 of the crowd, none of the latest 100.
                self.assertGreaterEqual(sum(ended), len(clients) - CAPACITY, report)
                self.assertFalse(any(ended[-100:]), report)
            elif full:
                self.assertFalse(answered_newcomer, "newcomer answered while the server held %d: %s" % (
                    len(held), report))
            if act is lingering_close:
                self.assertGreaterEqual(lingering, len(held) * 9 // 10, report)
            # Some of the crowd end: their room goes to the newcomer.
            for sock in clients[:20]:
                sock.close()
            del clients[:20]
            self.assertTrue(k.wait_until(lambda: newcomer_answered(port), timeout=20), report)
            print("%s: newcomer answered %.1f s after the start" % (name, time.monotonic() - start))
        finally:
            for sock in clients:
                sock.close()


if __name__ == "__main__":
    unittest.main()
