"""The test commands over a WebSocket on the test ports, spoken to with a
small client of our own (handshake and frames on a raw socket): answers and
their framing, fragmented downloads and uploads, upload statistics, the ways
a session ends, hostile frames, refused upgrades and the access log."""

import base64
import hashlib
import os
import re
import socket
import ssl
import struct
import time
import unittest

import kavro_e2e as k
import test_tls

UA = "kavro-e2e/1.0"
GUID = "0123abcd-0000-4000-8000-0123456789ab"
BLOCK_SIZE = 2097152
ACCEPT_MAGIC = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
STATS_LINE = re.compile(r'^\{"b":(\d+),"e":(\d+),"i":(\d+),"t":"u"\}\n$')

TEXT, BINARY, CONTINUATION, CLOSE, PING = 0x1, 0x2, 0x0, 0x8, 0x9
FIN = 0x80


def upgrade_request(user_agent=UA, key=None, extra=""):
    lines = ["GET /ws HTTP/1.1", "Host: 127.0.0.1", "Connection: Upgrade", "Upgrade: websocket",
             "Sec-WebSocket-Version: 13"]
    if key:
        lines.append("Sec-WebSocket-Key: " + key)
    if user_agent is not None:
        lines.append("User-Agent: " + user_agent)
    return ("\r\n".join(lines) + "\r\n" + extra + "\r\n").encode("latin-1")


class WsClient:
    """A client end of one WebSocket: masked frames out, plain frames in."""

    def __init__(self, port, user_agent=UA, tls_context=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=k.DEFAULT_TIMEOUT)
        if tls_context is not None:
            self.sock = tls_context.wrap_socket(self.sock, server_hostname="localhost")
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(upgrade_request(user_agent, key))
        self.status, self.headers = k.read_http_head(self.sock)
        expected = base64.b64encode(hashlib.sha1(key.encode() + ACCEPT_MAGIC).digest()).decode()
        if self.status != 101 or self.headers.get("sec-websocket-accept") != expected:
            raise AssertionError("handshake answered %s %s" % (self.status, self.headers))

    def close(self):
        self.sock.close()

    def send_frame(self, payload, opcode=TEXT, fin=True):
        if isinstance(payload, str):
            payload = payload.encode()
        head = bytes([(FIN if fin else 0) | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([0x80 | n])
        elif n <= 0xFFFF:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", n)
        mask = os.urandom(4)
        keystream = (mask * (n // 4 + 1))[:n]
        masked = (int.from_bytes(payload, "big") ^ int.from_bytes(keystream, "big")).to_bytes(n, "big")
        self.sock.sendall(head + mask + masked)

    def recv_frame(self):
        """(flags byte, payload) of the next frame; the server never masks."""
        first, second = k.recv_exact(self.sock, 2)
        if second & 0x80:
            raise AssertionError("the server masked a frame")
        n = second & 0x7F
        if n == 126:
            n = struct.unpack("!H", k.recv_exact(self.sock, 2))[0]
        elif n == 127:
            n = struct.unpack("!Q", k.recv_exact(self.sock, 8))[0]
        payload = k.recv_exact(self.sock, n)
        if len(payload) != n:
            raise AssertionError("connection closed inside a frame of %d bytes" % n)
        return first, payload

    def ask(self, text):
        self.send_frame(text)
        return self.recv_frame()

    def ask_text(self, text):
        flags, payload = self.ask(text)
        if flags != FIN | TEXT:
            raise AssertionError("answer to %r has flags 0x%02x" % (text, flags))
        return payload.decode()


class WebSocketTestCase(unittest.TestCase):
    settings = {}

    @classmethod
    def setUpClass(cls):
        k.require_binary(cls)
        cls.srv = k.Server(dict(cls.settings))
        cls.srv.start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def open(self):
        client = WsClient(self.srv.port)
        self.addCleanup(client.close)
        return client

    def raw(self):
        sock = self.srv.connect(timeout=k.DEFAULT_TIMEOUT)
        self.addCleanup(sock.close)
        return sock

    def assertEnds(self, client):
        """The server sends nothing more and closes the connection."""
        self.assertEqual(k.recv_until_closed(client.sock), b"")


class Commands(WebSocketTestCase):
    def test_answers_and_their_framing(self):
        ws = self.open()
        hello = ws.ask_text("HI " + GUID)
        self.assertRegex(hello, r"^HELLO \d+\.\d+ \(\d+\.\d+\.\d+\) \S+$")
        # A line feed after the GUID makes it 37 characters: answered the same, not taken.
        self.assertEqual(ws.ask_text("HI " + GUID + "\n"), hello)
        self.assertRegex(ws.ask_text("SERVERID"), r"^SERVERID [0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
        self.assertTrue(ws.ask_text("CAPABILITIES").startswith("CAPABILITIES "))
        before = int(time.time() * 1000)
        pong = ws.ask_text("PING 12345")
        self.assertRegex(pong, r"^PONG \d+\n$")
        self.assertLessEqual(abs(int(pong[5:]) - before), 10000)
        self.assertEqual(ws.ask_text("GETIP"), "YOURIP 127.0.0.1\n")
        self.assertRegex(ws.ask_text("UPTIME"), r"^UPTIME \d+\n$")
        # Unknown commands, and PING without its blank, are refused; the session goes on.
        for refused in ("NOPE", "PING", "ping 1", "QUIT"):
            with self.subTest(command=refused):
                self.assertEqual(ws.ask_text(refused), "ERROR\n")
        self.assertRegex(ws.ask_text("PING 1"), r"^PONG \d+\n$")

    def test_download_sizes_and_fragments(self):
        ws = self.open()
        flags, block = ws.ask("DOWNLOAD 1000")
        self.assertEqual(flags, FIN | BINARY)
        self.assertEqual(len(block), 1000)
        self.assertTrue(block.startswith(b"DOWNLOAD "))
        flags, whole = ws.ask("DOWNLOAD 1,000")
        self.assertEqual((flags, whole), (FIN | BINARY, block))

        ws.send_frame("DOWNLOAD 5000000")
        frames = [ws.recv_frame() for _ in range(3)]
        self.assertEqual([f for f, _ in frames], [BINARY, CONTINUATION, FIN | CONTINUATION])
        self.assertEqual([len(p) for _, p in frames], [BLOCK_SIZE, BLOCK_SIZE, 805696])
        self.assertEqual(frames[2][1], frames[0][1][:805696])

        ws.send_frame("DOWNLOAD %d" % (2 * BLOCK_SIZE))
        frames = [ws.recv_frame() for _ in range(2)]
        self.assertEqual([(f, len(p)) for f, p in frames], [(BINARY, BLOCK_SIZE), (FIN | CONTINUATION, BLOCK_SIZE)])

        for refused in ("DOWNLOAD 0", "DOWNLOAD -5", "DOWNLOAD lots", "DOWNLOAD ", "DOWNLOAD 10\n"):
            with self.subTest(command=refused):
                self.assertEqual(ws.ask_text(refused), "ERROR\n")
        self.assertRegex(ws.ask_text("PING 1"), r"^PONG \d+\n$")

    def test_upload_is_one_message_whose_first_fragment_is_the_command(self):
        ws = self.open()
        ws.send_frame(b"UPLOAD 201", BINARY, fin=False)
        ws.send_frame(b"u" * 1000, CONTINUATION, fin=False)
        ws.send_frame(b"u" * 1000, CONTINUATION, fin=True)
        flags, answer = ws.recv_frame()
        self.assertEqual(flags, FIN | TEXT)
        self.assertRegex(answer.decode(), r"^OK 2010 \d+\n$")
        # An empty fragment is one of the message's, not its end.
        ws.send_frame(b"UPLOAD 201", BINARY, fin=False)
        ws.send_frame(b"", CONTINUATION, fin=False)
        ws.send_frame(b"u" * 1000, CONTINUATION, fin=True)
        self.assertRegex(ws.recv_frame()[1].decode(), r"^OK 1010 \d+\n$")
        # A single-frame upload counts its own bytes only.
        self.assertRegex(ws.ask_text("UPLOAD 1234"), r"^OK 11 \d+\n$")
        self.assertRegex(ws.ask_text("PING 1"), r"^PONG \d+\n$")

    def test_upload_statistics_stream_then_the_server_closes(self):
        guid = "5e55104e-0000-4000-8000-000000000002"
        watcher = self.open()
        self.assertEqual(watcher.ask_text("UPLOAD_STATS 300 100"), "ERROR\n")  # no GUID yet
        watcher.ask_text("HI " + guid)
        self.assertEqual(watcher.ask_text("UPLOAD_STATS 300"), "ERROR\n")
        self.assertEqual(watcher.ask_text("UPLOAD_STATS soon 100"), "ERROR\n")
        uploader = self.open()
        uploader.ask_text("HI " + guid)
        # Milliseconds only: 3000 is not taken as seconds. The series waits a
        # quarter of its duration for the session's first uploaded bytes.
        watcher.send_frame("UPLOAD_STATS 3000 300")
        self.assertEqual(watcher.recv_frame(), (FIN | TEXT, b'{"t":"u"}\n'))
        self.assertRegex(uploader.ask_text("UPLOAD " + "u" * 500), r"^OK 507 \d+\n$")
        readings = []
        for _ in range(100):
            flags, payload = watcher.recv_frame()
            if flags == FIN | CLOSE:
                self.assertEqual(payload[:2], struct.pack("!H", 1000))
                break
            self.assertEqual(flags, FIN | TEXT)
            match = STATS_LINE.match(payload.decode())
            self.assertIsNotNone(match, payload)
            readings.append(match)
        else:
            self.fail("no close frame after the readings")
        self.assertGreaterEqual(len(readings), 2)
        self.assertEqual([int(m.group(3)) for m in readings], list(range(len(readings))))
        self.assertEnds(watcher)


class SessionEnds(WebSocketTestCase):
    def test_close_frame_is_answered_with_a_close_frame(self):
        ws = self.open()
        ws.ask_text("PING 1")
        ws.send_frame(b"", CLOSE)
        flags, payload = ws.recv_frame()
        self.assertEqual(flags, FIN | CLOSE)
        self.assertEqual(payload[:2], struct.pack("!H", 1000))
        self.assertEnds(ws)

    def test_ping_control_frame_gets_an_error_text_and_an_empty_one_ends_the_session(self):
        ws = self.open()
        ws.send_frame(b"are you there", PING)
        self.assertEqual(ws.recv_frame(), (FIN | TEXT, b"ERROR\n"))
        ws.send_frame(b"", PING)
        self.assertEqual(ws.recv_frame(), (FIN | TEXT, b"ERROR\n"))
        self.assertEnds(ws)

    def test_empty_data_frame_ends_the_session(self):
        ws = self.open()
        ws.send_frame(b"", TEXT)
        self.assertEqual(ws.recv_frame(), (FIN | TEXT, b"ERROR\n"))
        self.assertEnds(ws)

    def test_frame_announcing_gigabytes_ends_the_session_without_taking_the_memory(self):
        rss_before = k.rss_kib(self.srv.proc.pid)
        clients = []
        for _ in range(20):
            ws = self.open()
            # A masked binary frame that announces 2 GiB - 1 and sends 64 bytes.
            ws.sock.sendall(bytes([FIN | BINARY, 0x80 | 127]) + struct.pack("!Q", (1 << 31) - 1) + os.urandom(4)
                            + b"x" * 64)
            clients.append(ws)
        for ws in clients:
            self.assertEnds(ws)
        self.assertLess(k.rss_kib(self.srv.proc.pid) - rss_before, k.memory_bound_kib(64 * 1024))
        self.assertTrue(self.srv.wait_for_log("Payload too big", count=20))
        # A frame just inside the bound is served.
        ws = self.open()
        big = b"UPLOAD " + b"z" * (16 * 1024 * 1024 - 7)
        ws.send_frame(big, BINARY)
        self.assertRegex(ws.recv_frame()[1].decode(), r"^OK %d \d+\n$" % len(big))


class StreamEnds(test_tls.TlsServerCase):
    """A client that ends its stream (a FIN, inside TLS without a
    close_notify) gets no answer to the end: between messages, inside an
    upload message or inside a frame, plain and TLS. An upload cut short is
    no upload, as the line protocol's UPLOAD cut short (the last row)."""

    @staticmethod
    def end_stream(sock):
        # The FIN alone, under the TLS layer when there is one.
        with socket.socket(fileno=os.dup(sock.fileno())) as raw:
            raw.shutdown(socket.SHUT_WR)

    @staticmethod
    def read_to_end(sock):
        """What the server sends before it ends the connection."""
        got = b""
        for _ in range(1000):
            try:
                data = sock.recv(65536)
            except (ConnectionResetError, ssl.SSLError):
                break
            if not data:
                break
            got += data
        return got

    def test_the_end_of_the_stream_is_not_answered(self):
        def upload_first(ws):
            ws.send_frame(b"UPLOAD 2010", BINARY, fin=False)

        def upload_half(ws):
            upload_first(ws)
            ws.send_frame(b"u" * 1000, CONTINUATION, fin=False)

        def upload_after_empty_fragment(ws):
            upload_first(ws)
            ws.send_frame(b"", CONTINUATION, fin=False)

        def upload_inside_a_frame(ws):
            upload_first(ws)
            # A continuation that announces 1000 bytes and brings 500.
            ws.sock.sendall(bytes([CONTINUATION, 0x80 | 126]) + struct.pack("!H", 1000) + os.urandom(4) + b"u" * 500)

        def after_ping(ws):
            self.assertRegex(ws.ask_text("PING 1"), r"^PONG \d+\n$")

        rows = [
            ("nothing sent", lambda ws: None),
            ("after PING 1", after_ping),
            ("upload without a second fragment", upload_first),
            ("upload after half of its fragments", upload_half),
            ("upload after an empty fragment", upload_after_empty_fragment),
            ("upload inside a fragment", upload_inside_a_frame),
        ]
        for tls in (False, True):
            context = test_tls.client_context(self.pki) if tls else None
            for name, before in rows:
                with self.subTest(name, tls=tls):
                    ws = WsClient(self.srv.port, tls_context=context)
                    try:
                        before(ws)
                        self.end_stream(ws.sock)
                        self.assertEqual(b"", self.read_to_end(ws.sock))
                    finally:
                        ws.close()
            with self.subTest("line UPLOAD cut short", tls=tls):
                sock = self.tls_connect() if tls else self.srv.connect(timeout=k.DEFAULT_TIMEOUT)
                try:
                    sock.sendall(b"UPLOAD 100000\n" + b"u" * 1000)
                    self.end_stream(sock)
                    self.assertEqual(b"", self.read_to_end(sock))
                finally:
                    sock.close()


class RefusedUpgrades(WebSocketTestCase):
    settings = {"KavroServer.userAgentFilterEnabled": "true"}

    def test_refusals(self):
        # An upgrade the framework cannot accept is answered in HTTP.
        sock = self.raw()
        sock.sendall(upgrade_request(key=None))
        status, headers = k.read_http_head(sock)
        self.assertEqual(status, 400)
        self.assertEqual(k.recv_until_closed(sock), b"")
        # A blocked user agent gets 500 and no handshake.
        sock = self.raw()
        sock.sendall(upgrade_request(user_agent="curl/8.0", key="dGhlIHNhbXBsZSBub25jZQ=="))
        status, headers = k.read_http_head(sock)
        self.assertEqual(status, 500)
        self.assertNotIn("sec-websocket-accept", headers)
        # Without a user agent the connection ends unanswered.
        sock = self.raw()
        sock.sendall(upgrade_request(user_agent=None, key="dGhlIHNhbXBsZSBub25jZQ=="))
        self.assertEqual(k.recv_until_closed(sock), b"")


class AccessRecords(WebSocketTestCase):
    @classmethod
    def setUpClass(cls):
        cls.access_path = None
        cls.settings = {
            "logging.loggers.access.name": "AccessLog",
            "logging.loggers.access.channel": "accessFile",
            "logging.loggers.access.level": "information",
            "logging.channels.accessFile.class": "FileChannel",
            "logging.channels.accessFile.path": "access.log",
            "logging.channels.accessFile.pattern": '"%t" %[status] %[size] "%[useragent]" %[session]',
        }
        super().setUpClass()
        cls.access_path = os.path.join(cls.srv.workdir, "access.log")

    def test_one_record_per_command_and_one_per_session(self):
        ws = self.open()
        ws.ask_text("HI " + GUID)
        ws.ask_text("NOPE")
        ws.ask("DOWNLOAD 1000")
        ws.send_frame(b"", CLOSE)
        ws.recv_frame()
        self.assertEnds(ws)
        deadline = time.monotonic() + k.DEFAULT_TIMEOUT
        lines = []
        while time.monotonic() < deadline:
            with open(self.access_path) as f:
                lines = f.read().splitlines()
            if any(l.startswith('"GET /ws HTTP/1.1"') for l in lines):
                break
            time.sleep(0.05)
        self.assertEqual(len(lines), 4, lines)
        self.assertRegex(lines[0], r'^"HI %s WS/1\.0" 200 \d+ "%s" %s$' % (GUID, re.escape(UA), GUID))
        self.assertEqual(lines[1], '"NOPE WS/1.0" 400 6 "%s" %s' % (UA, GUID))
        self.assertEqual(lines[2], '"DOWNLOAD 1000 WS/1.0" 200 1000 "%s" %s' % (UA, GUID))
        hello_size = int(lines[0].split(" ")[4])
        self.assertEqual(lines[3], '"GET /ws HTTP/1.1" 101 %d "%s" %s' % (hello_size + 6 + 1000, UA, GUID))


if __name__ == "__main__":
    unittest.main()
