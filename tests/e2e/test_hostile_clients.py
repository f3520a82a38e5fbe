"""What a hostile client sends: malformed HTTP framing, WebSocket protocol
errors, large WebSocket frames held by idle sessions, many uploads that ask
for long statistics series, and statistics readers that hang up."""

import os
import socket
import struct
import threading
import time
import unittest
import uuid

import kavro_e2e as k
from test_admission import ADMIN_PASSWORD, admin_stats, connect_from, eventually, note
from test_hostile_load import thread_count
from test_websocket import BINARY, CLOSE, CONTINUATION, FIN, PING, TEXT, WsClient

UA = "kavro-e2e/1.0"
OTHER_ADDRESS = "127.0.0.3"


def http_request(head_lines, body=b""):
    return ("\r\n".join(head_lines) + "\r\n\r\n").encode("latin-1") + body


def status_then_closed(sock):
    """Status code of the answer, and whether the server then closed."""
    status, _ = k.read_http_head(sock)
    sock.settimeout(10)
    try:
        rest = k.recv_until_closed(sock, limit=1 << 16)
    except socket.timeout:
        return status, False
    return status, len(rest) < (1 << 16)


class HostileServerTest(unittest.TestCase):
    settings = {}

    @classmethod
    def setUpClass(cls):
        k.require_binary(cls)
        settings = {"KavroServer.adminPassword": ADMIN_PASSWORD, "logging.loggers.root.level": "information"}
        settings.update(cls.settings)
        cls.srv = k.Server(settings)
        cls.srv.start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def raw(self, source="127.0.0.1"):
        sock = connect_from(self.srv, source, timeout=k.DEFAULT_TIMEOUT)
        self.addCleanup(sock.close)
        return sock


class HttpFraming(HostileServerTest):
    def test_malformed_content_length_and_escapes_are_answered_400_and_closed(self):
        post = ["POST /upload HTTP/1.1", "Host: 127.0.0.1", "User-Agent: " + UA]
        cases = [
            ("letters", post + ["Content-Length: abc"]),
            ("hexadecimal", post + ["Content-Length: 0x10"]),
            ("20 digits", post + ["Content-Length: 12345678901234567890"]),
            ("negative", post + ["Content-Length: -5"]),
            ("two values", post + ["Content-Length: 5", "Content-Length: 6"]),
            ("bad escape", ["GET /hello?guid=%zz HTTP/1.1", "Host: 127.0.0.1", "User-Agent: " + UA]),
            ("cut escape", ["GET /upload-stats?guid=% HTTP/1.1", "Host: 127.0.0.1", "User-Agent: " + UA]),
        ]
        for name, lines in cases:
            with self.subTest(name):
                sock = self.raw()
                # A pipelined request behind it must not be read as its body.
                sock.sendall(http_request(lines, b"hello") + http_request(["GET /hello HTTP/1.1",
                                                                          "Host: 127.0.0.1"]))
                status, closed = status_then_closed(sock)
                self.assertEqual(status, 400)
                self.assertTrue(closed)
        # Two equal values are one length.
        sock = self.raw()
        sock.sendall(http_request(post + ["Content-Length: 5", "Content-Length: 5"], b"hello"))
        status, _ = k.read_http_head(sock)
        self.assertEqual(status, 200)


def frame(first, payload=b"", masked=True, length=None):
    """A client frame with the given first byte; length overrides the length field."""
    n = len(payload) if length is None else length
    if n < 126:
        head = bytes([first, (0x80 if masked else 0) | n])
    elif n <= 0xFFFF:
        head = bytes([first, (0x80 if masked else 0) | 126]) + struct.pack("!H", n)
    else:
        head = bytes([first, (0x80 if masked else 0) | 127]) + struct.pack("!Q", n)
    if not masked:
        return head + payload
    mask = os.urandom(4)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class WebSocketProtocolErrors(HostileServerTest):
    def close_status(self, ws):
        """Status of the server's close frame; the connection then ends."""
        flags, payload = ws.recv_frame()
        self.assertEqual(flags, FIN | CLOSE)
        self.assertEqual(k.recv_until_closed(ws.sock), b"")
        return struct.unpack("!H", payload[:2])[0]

    def test_each_protocol_error_ends_the_session_with_status_1002(self):
        cases = [
            ("unmasked frame", [frame(FIN | TEXT, b"PING 1", masked=False)]),
            ("reserved bit", [frame(FIN | 0x40 | TEXT, b"PING 1")]),
            ("reserved data opcode", [frame(FIN | 0x3, b"PING 1")]),
            ("reserved control opcode", [frame(FIN | 0xB, b"x")]),
            ("fragmented ping", [frame(PING, b"x")]),
            ("ping over 125 bytes", [frame(FIN | PING, b"p" * 126)]),
            ("orphan continuation", [frame(FIN | CONTINUATION, b"PING 1")]),
            ("new message inside a fragmented one", [frame(BINARY, b"UPLOAD 100"), frame(FIN | TEXT, b"PING 1")]),
        ]
        for name, frames in cases:
            with self.subTest(name):
                ws = WsClient(self.srv.port)
                self.addCleanup(ws.close)
                ws.sock.sendall(b"".join(frames))
                self.assertEqual(self.close_status(ws), 1002)
        self.assertTrue(self.srv.wait_for_log("WebSocket protocol error", count=len(cases)))

    def test_close_inside_a_fragmented_upload_is_answered_and_ends_the_session(self):
        ws = WsClient(self.srv.port)
        self.addCleanup(ws.close)
        ws.sock.sendall(frame(BINARY, b"UPLOAD " + b"u" * 100) + frame(CONTINUATION, b"u" * 100)
                        + frame(FIN | CLOSE, struct.pack("!H", 1000)))
        self.assertEqual(self.close_status(ws), 1000)

    def test_ping_inside_a_fragmented_upload_is_not_part_of_it(self):
        ws = WsClient(self.srv.port)
        self.addCleanup(ws.close)
        ws.sock.sendall(frame(BINARY, b"UPLOAD " + b"u" * 93) + frame(FIN | PING, b"p" * 20)
                        + frame(FIN | CONTINUATION, b"u" * 100))
        flags, payload = ws.recv_frame()
        self.assertEqual(flags, FIN | TEXT)
        self.assertRegex(payload.decode(), r"^OK 200 \d+\n$")


class WebSocketLargeFrames(HostileServerTest):
    def test_idle_sessions_after_a_16_mib_frame_hold_no_frame_memory(self):
        pid = self.srv.proc.pid
        warm = WsClient(self.srv.port)
        self.addCleanup(warm.close)
        self.assertTrue(warm.ask_text("HI " + str(uuid.uuid4())).startswith("HELLO "))
        rss_before = k.rss_kib(pid)
        payload = b"UPLOAD " + b"z" * (16 * 1024 * 1024 - 7)
        big = frame(FIN | BINARY, payload)
        sessions = []
        for _ in range(20):
            ws = WsClient(self.srv.port)
            self.addCleanup(ws.close)
            ws.sock.sendall(big)
            self.assertRegex(ws.recv_frame()[1].decode(), r"^OK %d \d+\n$" % len(payload))
            sessions.append(ws)
        grown = k.rss_kib(pid) - rss_before
        note("20 idle sessions after a 16 MiB frame each: RSS grew %d KiB" % grown)
        self.assertLess(grown, k.memory_bound_kib(10 * 1024))
        # Every session still answers.
        for ws in sessions:
            self.assertRegex(ws.ask_text("PING 1"), r"^PONG \d+\n$")


class UploadSeriesLimits(HostileServerTest):
    # Fewer workers than uploads: series that took a worker each would fill the pool.
    settings = {"KavroServer.workerThreadPool.capacity": "300"}

    def short_upload(self, source="127.0.0.1"):
        with connect_from(self.srv, source, timeout=k.DEFAULT_TIMEOUT) as sock:
            sock.sendall(("HI %s\n" % uuid.uuid4()).encode())
            self.assertTrue(k.recv_line(sock).startswith(b"HELLO "))
            command = b"UPLOAD 2000 300000 10\n"
            sock.sendall(command + b"u" * (2000 - len(command)))
            self.assertTrue(k.recv_line(sock).startswith(b"OK "))

    def answer_time(self):
        begun = time.monotonic()
        with connect_from(self.srv, OTHER_ADDRESS, timeout=10) as sock:
            sock.sendall(b"PING 1\n")
            self.assertTrue(k.recv_line(sock).startswith(b"PONG "))
        return time.monotonic() - begun

    def test_400_uploads_with_long_series_do_not_starve_another_address(self):
        pid = self.srv.proc.pid
        rss_before = k.rss_kib(pid)
        threads_before = thread_count(pid)
        for _ in range(400):
            self.short_upload()
        # The pool still has threads for everyone else.
        times = [self.answer_time() for _ in range(5)]
        grown = k.rss_kib(pid) - rss_before
        threads = thread_count(pid)
        note("after 400 uploads with long series: other address answered in %.1f ms (best of 5); "
             "RSS grew %d KiB; threads %d -> %d" % (min(times) * 1000, grown, threads_before, threads))
        # Had each series taken a worker, the 300 would all be busy and
        # another address's PING would wait for the first series to end
        # (10 s after its upload, the idle end of a series: seconds from
        # now) or be refused; the best of five within 1 s shows it was
        # served at once, with room for a loaded machine and the sanitizer
        # builds (tens of milliseconds unloaded).
        self.assertLess(min(times), 1.0)
        self.assertLess(grown, k.memory_bound_kib(32 * 1024))
        self.assertLess(threads, threads_before + 50)
        # Series of another address are not counted against this one.
        self.short_upload(OTHER_ADDRESS)


class HungUpStatisticsReaders(HostileServerTest):
    def test_reader_that_hangs_up_frees_its_connection_long_before_its_series_ends(self):
        guid = str(uuid.uuid4())
        stop = threading.Event()

        def upload():
            with connect_from(self.srv, "127.0.0.1", timeout=k.DEFAULT_TIMEOUT) as sock:
                sock.sendall(("HI %s\n" % guid).encode())
                k.recv_line(sock)
                sock.sendall(b"UPLOAD 100000000000 300000 50\n")
                while not stop.is_set():
                    sock.sendall(b"u" * 4096)
                    time.sleep(0.01)

        uploader = threading.Thread(target=upload, daemon=True)
        uploader.start()
        self.addCleanup(uploader.join, 10)
        self.addCleanup(stop.set)
        self.assertTrue(eventually(lambda: admin_stats(self.srv)["current"] >= 2))
        readers = []
        for _ in range(10):
            sock = connect_from(self.srv, OTHER_ADDRESS, timeout=k.DEFAULT_TIMEOUT)
            sock.sendall(http_request(["GET /upload-stats?guid=%s&updatePeriodMillis=50&testDurationMillis=300000"
                                       " HTTP/1.1" % guid, "Host: 127.0.0.1", "User-Agent: " + UA]))
            status, _ = k.read_http_head(sock)
            self.assertEqual(status, 200)
            sock.recv(256)
            readers.append(sock)
        self.assertGreaterEqual(admin_stats(self.srv)["current"], 12)
        for sock in readers:
            sock.close()
        hung_up = time.monotonic()
        # Only the uploader and the statistics request remain. A stream that
        # went on past its failed writes would hold its connection for the
        # series' 300 s; noticed at the next reading (50 ms) it is gone
        # within a fraction of a second unloaded. The 20 s bound is far
        # from both: load delays a reading or this poll by seconds, not
        # minutes.
        freed = eventually(lambda: admin_stats(self.srv)["current"] <= 2, bound=30, step=0.05)
        took = time.monotonic() - hung_up
        note("10 hung-up statistics readers freed in %.2f s" % took)
        self.assertTrue(freed)
        self.assertLess(took, 20)


if __name__ == "__main__":
    unittest.main()
