"""A connection the server ends with bytes still queued is its client's until
its socket is closed.

Limits: with a limit of N connections per address, 3N clients from one
address each ask for a body that fits the socket buffers and read nothing,
one path at a time (HTTP/1.0, HTTP/1.1 with `Connection: close` on a fresh
connection and after a kept-alive request, line
`DOWNLOAD` then `QUIT`, WebSocket `DOWNLOAD` then a close frame; plain and
TLS). The server ends each answered connection at once, but its socket
lingers with the body queued: it still counts, so the server never holds
more than N sockets of that address (sampled after every client), the rest
are refused as live connections are, a client from a second address is
answered throughout, and what the lingering sockets hold stays within the
server's bound.

Crowd: a few addresses (127.0.0.2-4) fill the server's bound on lingering
closes, with clients that keep their sockets open with nothing queued, with
clients that read nothing of small bodies (both fill the count, 1,024), and
with clients that read nothing of 2.5 MB bodies (they fill the 256 MiB). A
client from another address that reads its download (line `DOWNLOAD` then
`QUIT`, HTTP/1.0, `Connection: close` on a fresh connection and after a
kept-alive request, WebSocket `DOWNLOAD` then a close frame; plain and TLS)
then gets every byte and an orderly end, never a
reset: its close takes the room of a stalled one. Beside closes holding
nothing its send buffer is the kernel's own, not a crowd's share; and the
crowd's lingering sockets stay within the bound throughout.

Order: a client that sends something after the server's last read (a late
line command, a pipelined HTTP request, a WebSocket frame) still gets the
whole answer and an orderly end, no reset, and so does a kept-alive
client's next request that arrives just after the server's idle end; inside
TLS, a client that
half-closes (a FIN without close_notify) in the middle of its body reads
every byte and then the close_notify, no alert.
"""

import base64
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

import kavro_e2e as k
import linger_crowd
import test_tls
from test_http import read_answer
from test_send_deadline import TOO_LITTLE_MEMORY, tcp_memory_pages, tcp_memory_short_from

PER_ADDRESS = 50
# Fits the server's send buffer and the client's untouched receive buffer
# together, so the server ends the connection at once.
FITTING_BODY = 1_000_000
# The most the lingering sockets of the whole server may hold.
SERVER_LINGER_BYTES = 256 * 1024 * 1024
# The most one lingering socket of a row may hold: its answer (the body,
# the head or frame headers, TLS records' framing), nothing more.
ANSWER_MOST = FITTING_BODY + 64 * 1024
# A body's send deadline (the socket's 30 s and a sixth): a client that
# reads nothing gives its place back then, lingering or not.
BODY_DEADLINE = 35.0
UA = "lingering-close-test"
SECOND_ADDRESS = "127.0.0.2"
TCP_CLOSE = 7
TCP_CLOSE_WAIT = 8


def masked_frame(opcode, payload):
    mask = os.urandom(4)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + masked


def upgrade_request():
    key = base64.b64encode(os.urandom(16)).decode()
    return ("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\nUser-Agent: %s\r\n\r\n" % (key, UA)).encode()


PING_REQUEST = ("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: %s\r\n\r\n" % UA).encode()


def download_request(kind, size):
    """The bytes that ask for a size-byte body on the path and end the
    connection after it (the upgrade of a WebSocket row goes before)."""
    if kind == "HTTP/1.0":
        return ("GET /download?size=%d HTTP/1.0\r\nUser-Agent: %s\r\n\r\n" % (size, UA)).encode()
    if kind in ("Connection: close", "kept alive, then Connection: close"):
        return ("GET /download?size=%d HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: %s\r\n"
                "Connection: close\r\n\r\n" % (size, UA)).encode()
    if kind == "line":
        return b"DOWNLOAD %d\nQUIT\n" % size
    return masked_frame(0x1, b"DOWNLOAD %d" % size) + masked_frame(0x8, b"\x03\xe8")


def kept_alive_requests(size):
    """Per path, the bytes that ask for a size-byte body and leave the
    connection open after it."""
    return {
        "http": ("GET /download?size=%d HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: %s\r\n\r\n"
                 % (size, UA)).encode(),
        "line": b"DOWNLOAD %d\n" % size,
        "ws": masked_frame(0x1, b"DOWNLOAD %d" % size),
    }


def tcp_state(sock):
    return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]


def held_sockets(pid, port, peer):
    """The server's TCP sockets of port whose peer is the address, that the
    process still holds a descriptor of: `ss` lines."""
    out = subprocess.run(["ss", "-tanpH", "( sport = :%d )" % port], capture_output=True, text=True,
                         timeout=10).stdout
    return [line for line in out.splitlines()
            if ("pid=%d," % pid) in line and line.split()[4].rsplit(":", 1)[0] == peer]


def send_queue(line):
    return int(line.split()[2])


def connect_from(address, port, tls_context, timeout=10, rcvbuf=None):
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.settimeout(timeout)
    if rcvbuf:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    raw.bind((address, 0))
    raw.connect(("127.0.0.1", port))
    if tls_context is None:
        return raw
    try:
        return tls_context.wrap_socket(raw, server_hostname="localhost")
    except BaseException:
        raw.close()
        raise


def answered(sock, within):
    """True when the first bytes of an answer arrive within the time, false
    when the connection ends without any (refused)."""
    sock.settimeout(within)
    try:
        if isinstance(sock, ssl.SSLSocket):
            return len(sock.recv(1)) == 1
        return len(sock.recv(1, socket.MSG_PEEK)) == 1
    except (ConnectionError, ssl.SSLError, socket.timeout):
        return False


class LingeringClosesCount(test_tls.TlsServerCase):
    SERVER_SETTINGS = {"KavroServer.ipTracking.maxConnPerIp": str(PER_ADDRESS)}

    @classmethod
    def setUpClass(cls):
        if shutil.which("ss") is None:
            raise unittest.SkipTest("ss is not installed")
        super().setUpClass()

    def second_address_answered(self):
        with connect_from(SECOND_ADDRESS, self.srv.port, None) as sock:
            sock.sendall(b"PING 1\n")
            return k.recv_line(sock).startswith(b"PONG")

    def test_clients_of_one_address_hold_at_most_their_limit_whoever_holds_the_socket(self):
        context = test_tls.client_context(self.pki)
        for kind in ("HTTP/1.0", "Connection: close", "kept alive, then Connection: close", "line", "ws"):
            for tls in (None, context):
                with self.subTest(kind=kind, tls=bool(tls)):
                    self.one_row(kind, tls)

    def one_row(self, kind, tls):
        pid = self.srv.proc.pid
        port = self.srv.port
        clients, served, refused, most_held, most_queued, most_queued_one = [], 0, 0, 0, 0, 0
        second_missed = []
        # The answered clients' ports, each with when its request went; those
        # whose server socket went while the client kept its own (the body's
        # deadline passed: a slow row outlives the first ones), with how long
        # after their request that was seen at the latest.
        asked_at, freed = {}, {}
        try:
            for i in range(3 * PER_ADDRESS):
                try:
                    sock = connect_from("127.0.0.1", port, tls)
                except (ConnectionError, ssl.SSLError, socket.timeout):
                    refused += 1
                    continue
                clients.append(sock)
                try:
                    if kind == "ws":
                        sock.sendall(upgrade_request())
                        if answered(sock, within=10):
                            k.read_http_head(sock)
                    elif kind.startswith("kept alive"):
                        # A request answered first: the connection waits
                        # for the next one in the loop, which hands it on.
                        sock.sendall(PING_REQUEST)
                        if answered(sock, within=10):
                            read_answer(sock)
                    asking = time.monotonic()
                    sock.sendall(download_request(kind, FITTING_BODY))
                except (ConnectionError, ssl.SSLError, socket.timeout, AssertionError):
                    pass
                if answered(sock, within=10):
                    served += 1
                    # The server ends the connection once the body is
                    # queued: wait until its socket is shut for writing, so
                    # that the next client comes after that end.
                    local = sock.getsockname()[1]
                    asked_at[local] = asking
                    k.wait_until(lambda: any(
                        line.split()[0].startswith("FIN-WAIT") and line.split()[4].endswith(":%d" % local)
                        for line in held_sockets(pid, port, "127.0.0.1")), timeout=10)
                else:
                    refused += 1
                held = held_sockets(pid, port, "127.0.0.1")
                looked = time.monotonic()
                held_ports = {int(line.split()[4].rsplit(":", 1)[1]) for line in held}
                for local in set(asked_at) - set(freed) - held_ports:
                    freed[local] = looked - asked_at[local]
                most_held = max(most_held, len(held))
                most_queued = max(most_queued, sum(send_queue(line) for line in held))
                most_queued_one = max([most_queued_one] + [send_queue(line) for line in held])
                if i % 25 == 24 and not self.second_address_answered():
                    second_missed.append(i)
        finally:
            for sock in clients:
                sock.close()
        report = "%s%s: %d answered, %d refused, at most %d sockets held, %d bytes queued (%d in one), " \
            "%d places given back by the body's deadline" % (kind, " TLS" if tls else "", served, refused, most_held,
                                                             most_queued, most_queued_one, len(freed))
        self.assertLessEqual(most_held, PER_ADDRESS, report)
        # A lingering socket gives its place back only at its body's
        # deadline: one seen gone sooner after its request was let go early
        # (and its place taken by one more client).
        early = sorted(seconds for seconds in freed.values() if seconds < BODY_DEADLINE - 5)
        self.assertEqual([], early, report)
        # Each place answers one client, and again once the deadline freed
        # it: a row that took longer than the deadline (a loaded host)
        # answers more than the limit, never more than that.
        self.assertLessEqual(served, PER_ADDRESS + len(freed), report)
        # Not vacuous: the limit was reached with lingering sockets that
        # held their bodies.
        self.assertGreaterEqual(served, PER_ADDRESS // 2, report)
        self.assertGreaterEqual(most_queued_one, FITTING_BODY // 2, report)
        self.assertEqual(3 * PER_ADDRESS, served + refused, report)
        self.assertEqual([], second_missed, report)
        # What the lingering sockets hold stays within the server's bound
        # and, from one address, within its limit's worth of answers (the
        # row's fifty sockets cannot reach the server-wide bound; the
        # LingerBudget unit test holds that): each no more than its own
        # answer, together no more than the limit's.
        self.assertLessEqual(most_queued_one, ANSWER_MOST, report)
        self.assertLessEqual(most_queued, min(SERVER_LINGER_BYTES, PER_ADDRESS * ANSWER_MOST), report)
        # The clients' close resets the lingering sockets: the next row
        # starts from none.
        self.assertTrue(k.wait_until(lambda: not held_sockets(pid, port, "127.0.0.1"), timeout=20),
                        held_sockets(pid, port, "127.0.0.1"))


def read_to_end(sock, first=0, on_first=None):
    """Reads until the stream ends, 64 KiB a millisecond at most (a steady
    reader that the server's last bytes still wait for when it ends the
    connection): the bytes, and how it ended ("end" for an orderly end: a
    FIN, inside TLS after the close_notify). on_first is called once the
    first `first` bytes are read."""
    sock.settimeout(k.DEFAULT_TIMEOUT)
    received = 0
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        time.sleep(0.001)
        try:
            data = sock.recv(1 << 16)
        except (OSError, ssl.SSLError) as e:
            return received, "%s: %s" % (type(e).__name__, e)
        if not data:
            return received, "end"
        received += len(data)
        if on_first and received >= first:
            on_first()
            on_first = None
    return received, "no end within 60 s"


class ReadersBesideAFullBound(test_tls.TlsServerCase):
    """The crowd of linger_crowd fills the server's bound; readers come from
    127.0.0.1."""
    # Room for the crowd (three addresses, each under the default 500).
    SERVER_SETTINGS = {"KavroServer.workerThreadPool.capacity": "6000"}
    PATHS = ("line", "HTTP/1.0", "Connection: close", "kept alive, then Connection: close", "ws")
    # The send buffer every download has in a crowd of 1,024 bulk senders.
    CROWD_SHARE = 131072
    # A close ended to make room is no longer counted, and its descriptor
    # closes on its loop's next turn: a sample may catch one such, and the
    # reader's own close.
    COUNT_SLACK = 2

    @classmethod
    def setUpClass(cls):
        if shutil.which("ss") is None:
            raise unittest.SkipTest("ss is not installed")
        # The crowd queues the bound's 256 MiB, each of its clients' kernels
        # holds up to 128 KiB, the readers some MB.
        needed = (linger_crowd.SERVER_BYTES + 1500 * 131072 + (64 << 20)) // os.sysconf("SC_PAGE_SIZE")
        in_use = tcp_memory_pages()
        if needed + in_use >= tcp_memory_short_from():
            raise unittest.SkipTest("%s: it needs %d pages beside the %d in use, short from %d" % (
                TOO_LITTLE_MEMORY, needed, in_use, tcp_memory_short_from()))
        super().setUpClass()

    def test_reader_beside_a_bound_filled_by_a_few_addresses_gets_every_byte_and_an_orderly_end(self):
        def count_full(count, queued):
            return count >= linger_crowd.SERVER_COUNT

        def bytes_full(count, queued):
            # The server counts a close's bytes as it last looked at them
            # (each second), its kernel's view (`ss`) trails: within a few
            # bodies of the bound.
            return queued >= linger_crowd.SERVER_BYTES - 4 * linger_crowd.BYTES_BODY

        def never(count, queued):
            return False

        # (kind, full, [(until, batch, pause, most)], reader's body): the
        # bytes are filled in batches, then topped up by a few clients one
        # at a time, each counted by the server before the next, which fill
        # what room is left.
        fills = (("nothing queued", count_full, [(count_full, 25, 0.05, 3000)], 4_000_000),
                 ("bytes queued", count_full, [(count_full, 25, 0.05, 3000)], 4_000_000),
                 ("bytes", bytes_full, [(bytes_full, 5, 0.05, 3000), (never, 1, 0.5, 3)], 10_000_000))
        context = test_tls.client_context(self.pki)
        for kind, full, steps, size in fills:
            crowd = linger_crowd.Crowd(self.srv.port, kind)
            try:
                for path in self.PATHS:
                    for tls in (None, context):
                        with self.subTest(fill=kind, path=path, tls=bool(tls)):
                            self.one_reader(crowd, full, steps, path, tls, size)
            finally:
                crowd.close()
            # The crowd's sockets go before the next fill.
            self.assertTrue(k.wait_until(lambda: linger_crowd.lingering(self.srv.proc.pid, self.srv.port)[0] == 0,
                                         timeout=60))

    def one_reader(self, crowd, full, steps, path, tls, size):
        pid, port = self.srv.proc.pid, self.srv.port
        for until, batch, pause, most in steps:
            held = linger_crowd.fill(crowd, pid, until, batch, pause, most)
        if not full(*held) and tcp_memory_pages() >= tcp_memory_short_from():
            # Short of TCP memory the kernel queues less than a body: the
            # host, not the server, stopped the crowd.
            self.skipTest("%s: the host is short of it, the crowd held %d closes, %d bytes" % (
                (TOO_LITTLE_MEMORY,) + held))
        self.assertTrue(full(*held), "the crowd did not fill the bound: %d closes, %d bytes" % held)
        samples = [held]
        buffers = []
        sock = connect_from("127.0.0.1", port, tls)
        try:
            if path == "ws":
                sock.sendall(upgrade_request())
                self.assertEqual(101, k.read_http_head(sock)[0])
            elif path.startswith("kept alive"):
                # Its download begins on a connection waiting in the loop.
                sock.sendall(PING_REQUEST)
                self.assertEqual(200, read_answer(sock)[0])
            sock.sendall(download_request(path, size))
            client_port = sock.getsockname()[1]

            def look():
                buffers.append(linger_crowd.send_buffer(port, client_port))
                samples.append(linger_crowd.lingering(pid, port))

            received, ending = read_to_end(sock, first=1_000_000, on_first=look)
        finally:
            sock.close()
        samples.append(linger_crowd.lingering(pid, port))
        report = "%s%s beside %s: %d of %d bytes, %s; send buffer %s; crowd (closes, bytes) %s" % (
            path, " TLS" if tls else "", crowd.kind, received, size, ending, buffers, samples)
        self.assertGreaterEqual(received, size, report)
        self.assertEqual("end", ending, report)
        self.assertLessEqual(max(count for count, _ in samples), linger_crowd.SERVER_COUNT + self.COUNT_SLACK,
                             report)
        # Each lingering socket's FIN counts a byte of its send queue.
        self.assertLessEqual(max(queued for _, queued in samples),
                             linger_crowd.SERVER_BYTES + linger_crowd.SERVER_COUNT, report)
        if crowd.kind == "nothing queued":
            self.assertIsNotNone(buffers[0], report)
            self.assertGreater(buffers[0], self.CROWD_SHARE, report)


class LingeringClosesEndInOrder(test_tls.TlsServerCase):
    BODY = 60000

    def connect(self, tls, upgraded=False):
        """A client connection; upgraded: a WebSocket session on it."""
        sock = connect_from("127.0.0.1", self.srv.port, test_tls.client_context(self.pki) if tls else None)
        if upgraded:
            sock.sendall(upgrade_request())
            status, _ = k.read_http_head(sock)
            self.assertEqual(101, status)
        return sock

    def test_bytes_sent_after_the_last_read_get_the_whole_answer_and_an_orderly_end(self):
        late_bytes = {
            "line": (b"DOWNLOAD %d\nQUIT\n" % self.BODY, b"PING 1\n"),
            "Connection: close": (download_request("Connection: close", self.BODY),
                                  ("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: %s\r\n\r\n" % UA).encode()),
            "ws": (download_request("ws", self.BODY), masked_frame(0x1, b"PING 1")),
        }
        for kind, (request, late) in late_bytes.items():
            for tls in (False, True):
                with self.subTest(kind=kind, tls=tls):
                    with self.connect(tls, upgraded=kind == "ws") as sock:
                        sock.sendall(request)
                        # After the server's last read: it has ended the
                        # connection by now, with the body still queued.
                        time.sleep(0.5)
                        sock.sendall(late)
                        received, ending = self.read_to_end(sock)
                        self.assertGreaterEqual(received, self.BODY, ending)
                        self.assertEqual("end", ending)
                        # The lingering close waits for the peer's quiet
                        # (2 s) before it closes; a reset would show as CLOSE.
                        time.sleep(4)
                        self.assertEqual(TCP_CLOSE_WAIT, tcp_state(sock), "reset after the whole answer")

    def test_kept_alive_clients_next_request_racing_the_idle_close_gets_an_orderly_end(self):
        # The server ends a kept-alive connection after 15 s without a
        # request; the client's next request arrives just after that end.
        # Nothing is queued, but the request is read and dropped: the end
        # stays a FIN, never a reset.
        clients = {tls: self.connect(tls) for tls in (False, True)}
        try:
            for sock in clients.values():
                sock.sendall(PING_REQUEST)
                read_answer(sock)
            for tls, sock in clients.items():
                with self.subTest(tls=tls):
                    sock.settimeout(30)
                    self.assertEqual(b"", sock.recv(1), "the idle connection ends")
                    sock.sendall(PING_REQUEST)
            time.sleep(4)
            for tls, sock in clients.items():
                with self.subTest(tls=tls):
                    self.assertEqual(TCP_CLOSE_WAIT, tcp_state(sock), "reset for a request after the end")
        finally:
            for sock in clients.values():
                sock.close()

    def test_tls_client_that_half_closes_mid_body_reads_every_byte_and_a_close_notify(self):
        size = 8_000_000
        for kind, request in kept_alive_requests(size).items():
            with self.subTest(kind=kind):
                with self.connect(True, upgraded=kind == "ws") as sock:
                    sock.sendall(request)
                    # A FIN without close_notify, while the body still comes.
                    with socket.socket(fileno=os.dup(sock.fileno())) as raw:
                        raw.shutdown(socket.SHUT_WR)
                    received, ending = self.read_to_end(sock)
                    self.assertGreaterEqual(received, size)
                    self.assertEqual("end", ending)

    # A line or WebSocket row that also sends the first byte of its next
    # command this long after its request: the command has begun, and the
    # body's deadline still holds while it trickles in (the fault: the
    # command's own 30 s from that byte, 58 s).
    NEXT_COMMAND_AT = 28.0
    NEXT_COMMAND_BYTE = {"line": b"P", "ws": b"\x81"}

    def test_non_reader_of_a_body_that_fits_the_buffers_is_let_go_within_the_bodys_deadline(self):
        # The server hands the whole body to the kernel at once and waits for
        # the next request or command (30 s on the line and WebSocket paths);
        # the body keeps its own deadline (35 s from its start) through that
        # wait, the first bytes of a next command and the lingering close
        # after it, so the socket goes within 40 s of the request. A fresh
        # deadline for the lingering close would hold it 65 s.
        rows = []
        try:
            cases = [(kind, request, None) for kind, request in kept_alive_requests(2_000_000).items()]
            cases += [(kind, request, self.NEXT_COMMAND_BYTE[kind])
                      for kind, request in kept_alive_requests(2_000_000).items() if kind in self.NEXT_COMMAND_BYTE]
            for kind, request, late in cases:
                for tls in (False, True):
                    sock = self.connect(tls, upgraded=kind == "ws")
                    name = "%s%s%s" % (kind, " TLS" if tls else "",
                                       ", a next command's first byte at %.0f s" % self.NEXT_COMMAND_AT if late else "")
                    rows.append([name, sock, sock.getsockname()[1], None, None, None, late])
                    sock.sendall(request)
                    rows[-1][3] = rows[-1][5] = time.monotonic()
            # A row's time is that of the last look that still found its
            # socket, from when that look began: how long the looks take (an
            # `ss` over every process, slow on a busy host) is not counted.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and any(row[4] is None for row in rows):
                looked = time.monotonic()
                held = held_sockets(self.srv.proc.pid, self.srv.port, "127.0.0.1")
                for row in rows:
                    if row[4] is not None:
                        continue
                    if any(line.split()[4].endswith(":%d" % row[2]) for line in held):
                        row[5] = looked
                    else:
                        row[4] = row[5] - row[3]
                        continue
                    if row[6] and time.monotonic() >= row[3] + self.NEXT_COMMAND_AT:
                        try:
                            row[1].sendall(row[6])
                        except (OSError, ssl.SSLError):
                            pass  # let go already: judged by the server's sockets
                        row[6] = None
                time.sleep(0.5)
        finally:
            for row in rows:
                row[1].close()
        report = ", ".join("%s: %s" % (row[0], "%.1f s" % row[4] if row[4] is not None else "held") for row in rows)
        print(report)
        # The README's 40 s; a sanitized run on a loaded host gets 8 s more,
        # still short of the fault (a fresh deadline: 51-67 s).
        bound = 48 if k.sanitized_build() or k.thread_sanitized() else 40
        for row in rows:
            self.assertIsNotNone(row[4], report)
            self.assertLess(row[4], bound, report)

    @staticmethod
    def read_to_end(sock):
        """Reads until the stream ends: the bytes, and how it ended ("end"
        for an orderly end: a FIN, inside TLS after the close_notify)."""
        sock.settimeout(k.DEFAULT_TIMEOUT)
        received = 0
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                data = sock.recv(65536)
            except (OSError, ssl.SSLError) as e:
                return received, "%s: %s" % (type(e).__name__, e)
            if not data:
                return received, "end"
            received += len(data)
        return received, "no end within 60 s"


if __name__ == "__main__":
    unittest.main()
