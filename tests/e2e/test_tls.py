"""TLS on the test ports: the line protocol, HTTPS and WebSocket inside TLS
beside their plain forms on one port, keep-alive and pipelined HTTPS, the
protocol floor, and a server without a certificate turning TLS away. The
certificate is made at run time by a throw-away CA."""

import base64
import hashlib
import http.client
import os
import shutil
import socket
import ssl
import tempfile
import threading
import time
import unittest
import warnings

import kavro_e2e as k

UA = "kavro-e2e/1.0"
ACCEPT_MAGIC = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
INSTALLED = "TLS context initialized using provided certificate"


def client_context(pki, minimum=None, maximum=None):
    ctx = ssl.create_default_context(cafile=pki["ca.pem"])
    if minimum:
        ctx.minimum_version = minimum
    if maximum:
        ctx.maximum_version = maximum
    return ctx


def tls_settings(pki):
    return {"openSSL.server.privateKeyFile": pki["server.key"], "openSSL.server.certificateFile": pki["server.pem"]}


def handshake_in_pieces(sock, ctx, piece):
    """Client handshake over sock, each flight sent in pieces of piece bytes."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    for _ in range(20):
        try:
            tls.do_handshake()
            sock.sendall(outgoing.read())
            return tls, incoming, outgoing
        except ssl.SSLWantReadError:
            data = outgoing.read()
            for i in range(0, len(data), piece):
                sock.sendall(data[i:i + piece])
                time.sleep(0.001)
            chunk = sock.recv(65536)
            if not chunk:
                raise AssertionError("closed during the handshake")
            incoming.write(chunk)
    raise AssertionError("handshake did not finish")


class RecordClient:
    """A TLS client over memory buffers, so that a test decides which
    encrypted bytes go out in which write: each record() is one TLS record."""

    def __init__(self, sock, ctx):
        self.sock = sock
        self.tls, self.incoming, self.outgoing = handshake_in_pieces(sock, ctx, 1 << 20)

    def _receive(self):
        data = self.sock.recv(65536)
        if not data:
            self.incoming.write_eof()
            return False
        self.incoming.write(data)
        return True

    def record(self, text):
        self.tls.write(text)
        return self.outgoing.read()

    def close_notify(self):
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        return self.outgoing.read()

    def read_until(self, enough, seconds=10):
        """Decrypted bytes until enough(bytes) holds, the stream ends or time is up."""
        got = b""
        deadline = time.monotonic() + seconds
        while not enough(got) and time.monotonic() < deadline:
            try:
                chunk = self.tls.read(65536)
                if not chunk:
                    break
                got += chunk
            except ssl.SSLWantReadError:
                if not self._receive():
                    break
            except ssl.SSLError:
                break  # the end of the stream, or the server's alert
        return got

    def closed_by_server(self, seconds=5):
        """True when the server ends the connection within the time."""
        self.sock.settimeout(seconds)
        try:
            while self.sock.recv(65536):
                pass
            return True
        except (socket.timeout, ConnectionResetError):
            return False


class TlsServerCase(unittest.TestCase):
    # Settings of the class's server besides the test certificate.
    SERVER_SETTINGS = None

    @classmethod
    def setUpClass(cls):
        k.require_binary(cls)
        cls.pkidir = tempfile.mkdtemp(prefix="kavro-e2e-pki-")
        cls.pki = k.make_test_pki(cls.pkidir)
        cls.srv = k.start_tls_server(cls.pki, cls.SERVER_SETTINGS)

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()
        shutil.rmtree(cls.pkidir, ignore_errors=True)

    def tls_connect(self, ctx=None):
        raw = socket.create_connection(("127.0.0.1", self.srv.port), timeout=10)
        return (ctx or client_context(self.pki)).wrap_socket(raw, server_hostname="localhost")

    def https(self):
        return http.client.HTTPSConnection("127.0.0.1", self.srv.port, timeout=10,
                                           context=client_context(self.pki))


class TlsOnTestPorts(TlsServerCase):
    def line_exchange(self, sock):
        sock.sendall(b"HI\n")
        return k.recv_line(sock)

    def websocket_exchange(self, sock):
        key = base64.b64encode(os.urandom(16)).decode()
        sock.sendall(("GET /ws HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\nUser-Agent: %s\r\n\r\n"
                      % (key, UA)).encode())
        status, headers = k.read_http_head(sock)
        expected = base64.b64encode(hashlib.sha1(key.encode() + ACCEPT_MAGIC).digest()).decode()
        if status != 101 or headers.get("sec-websocket-accept") != expected:
            return "handshake %s %s" % (status, headers)
        mask = os.urandom(4)
        payload = b"HI"
        sock.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        head = k.recv_exact(sock, 2)
        return k.recv_exact(sock, head[1] & 0x7F)

    def test_four_clients_at_once(self):
        """Plain line, line in TLS, HTTPS and WebSocket over TLS on one port,
        all connected before any is served; each is answered at once."""
        plain = self.srv.connect()
        line_tls = self.tls_connect()
        https = self.https()
        https.connect()
        ws_tls = self.tls_connect()
        results = {}

        def timed(name, action):
            start = time.monotonic()
            try:
                results[name] = (action(), time.monotonic() - start)
            except Exception as e:  # reported below
                results[name] = (repr(e), time.monotonic() - start)

        def https_ping():
            https.request("GET", "/ping", headers={"User-Agent": UA})
            response = https.getresponse()
            return response.status, response.read()

        threads = [threading.Thread(target=timed, args=args) for args in (
            ("plain", lambda: self.line_exchange(plain)),
            ("line_tls", lambda: self.line_exchange(line_tls)),
            ("https", https_ping),
            ("ws_tls", lambda: self.websocket_exchange(ws_tls)))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        for sock in (plain, line_tls, ws_tls):
            sock.close()
        https.close()

        self.assertTrue(results["plain"][0].startswith(b"HELLO "), results)
        self.assertTrue(results["line_tls"][0].startswith(b"HELLO "), results)
        self.assertEqual(results["https"][0], (200, b"pong\n"), results)
        self.assertTrue(results["ws_tls"][0].startswith(b"HELLO "), results)
        # Liveness: the receive time-out is 30 s; a stalled reader would wait
        # for it. Half of it leaves a loaded machine seconds for the exchange.
        for name, (_, seconds) in results.items():
            self.assertLess(seconds, 15.0, name)

    def test_keep_alive_https(self):
        conn = self.https()
        try:
            for i in range(100):
                conn.request("GET", "/ping", headers={"User-Agent": UA})
                response = conn.getresponse()
                self.assertEqual((response.status, response.read()), (200, b"pong\n"), i)
                self.assertFalse(response.will_close, i)
        finally:
            conn.close()

    def test_pipelined_pair_in_one_record(self):
        """Both requests in one TLS record. A first request of 4096 or 8192
        bytes ends where the HTTP reader's buffer ends: the second then sits
        decrypted inside the TLS layer with nothing left on the descriptor."""
        def request(size=None):
            head = "GET /ping HTTP/1.1\r\nHost: localhost\r\nUser-Agent: %s\r\n" % UA
            if size is not None:
                head += "X-Pad: " + "p" * (size - len(head) - len("X-Pad: \r\n\r\n")) + "\r\n"
            return (head + "\r\n").encode()

        for size in (None, 4096, 8192):
            with self.subTest(first_request_bytes=size):
                first = request(size)
                if size is not None:
                    self.assertEqual(len(first), size)
                sock = self.tls_connect()
                try:
                    sock.sendall(first + request())  # one write: one TLS record
                    start = time.monotonic()
                    for i in range(2):
                        status, headers = k.read_http_head(sock)
                        self.assertEqual(status, 200, i)
                        self.assertEqual(k.recv_exact(sock, int(headers["content-length"])), b"pong\n", i)
                    # Liveness: a reader waiting on the descriptor would sit out
                    # the 30 s time-out; half of it is room load cannot use up.
                    self.assertLess(time.monotonic() - start, 15.0)
                finally:
                    sock.close()

    def test_requests_in_separate_records_that_arrive_together(self):
        """Each request in its own TLS record, several records in one write.
        The server reads records ahead of its reader: those it holds must
        count as arrived, whether they are whole, cut in two, the client's
        close, or a record that fails its check."""
        ping = ("GET /ping HTTP/1.1\r\nHost: localhost\r\nUser-Agent: %s\r\n\r\n" % UA).encode()

        def corrupt(record):
            return record[:-1] + bytes([record[-1] ^ 0x01])

        # name, requests, how the last bytes go out, answers expected (None: the
        # failed record's alert may overtake the answer before it), the server then ends the connection
        cases = [
            ("three whole records", 3, "whole", 3, False),
            ("two whole records and half of a third", 3, "split", 3, False),
            ("one record and the client's close", 1, "close", 1, True),
            ("one record and a corrupted one", 2, "corrupt", None, True),
        ]
        for name, count, last, answers, ends in cases:
            with self.subTest(name):
                client = RecordClient(socket.create_connection(("127.0.0.1", self.srv.port), timeout=10),
                                      client_context(self.pki))
                try:
                    wire = [client.record(ping) for _ in range(count)]
                    later = b""
                    if last == "close":
                        wire.append(client.close_notify())
                    elif last == "corrupt":
                        wire[-1] = corrupt(wire[-1])
                    elif last == "split":
                        cut = len(wire[-1]) // 2
                        wire[-1], later = wire[-1][:cut], wire[-1][cut:]
                    start = time.monotonic()
                    client.sock.sendall(b"".join(wire))
                    if later:
                        time.sleep(0.3)
                        client.sock.sendall(later)
                    got = client.read_until(lambda got: got.count(b"pong\n") >= (answers or 1))
                    if answers is not None:
                        self.assertEqual(got.count(b"pong\n"), answers)
                    # Liveness: a reader waiting on the descriptor would sit out
                    # the 30 s time-out; half of it is room load cannot use up.
                    self.assertLess(time.monotonic() - start, 15.0)
                    if ends:
                        self.assertTrue(client.closed_by_server(), "the server kept the connection")
                finally:
                    client.sock.close()

    def test_transfers_inside_tls(self):
        """A line DOWNLOAD and an HTTPS upload carry every byte."""
        sock = self.tls_connect()
        try:
            sock.sendall(b"DOWNLOAD 3000001\n")
            data = k.recv_exact(sock, 3000001)
            self.assertEqual(len(data), 3000001)
            self.assertTrue(data.startswith(b"DOWNLOAD "))
            self.assertEqual(data[-1:], b"\n")
            sock.sendall(b"PING 1\n")
            self.assertTrue(k.recv_line(sock).startswith(b"PONG"))
        finally:
            sock.close()
        conn = self.https()
        try:
            body = os.urandom(1 << 20)
            conn.request("POST", "/upload", body=body, headers={"Content-Type": "application/octet-stream", "User-Agent": UA})
            response = conn.getresponse()
            response.read()
            self.assertEqual(response.status, 200)
        finally:
            conn.close()

    def test_downloads_carry_the_same_bytes_with_and_without_tls(self):
        """TLS connections send the download block through the TLS layer,
        plain ones straight to the socket: the bytes must not differ."""
        size = 5000000

        def line(sock):
            sock.sendall(b"DOWNLOAD %d\n" % (size + 1))
            return k.recv_exact(sock, size + 1)

        def http(sock):
            sock.sendall(("GET /download?size=%d HTTP/1.1\r\nHost: localhost\r\nUser-Agent: %s\r\n\r\n"
                          % (size, UA)).encode())
            status, headers = k.read_http_head(sock)
            self.assertEqual((status, int(headers["content-length"])), (200, size))
            return k.recv_exact(sock, size)

        for name, fetch in (("line", line), ("http", http)):
            with self.subTest(protocol=name):
                plain = socket.create_connection(("127.0.0.1", self.srv.port), timeout=10)
                secure = self.tls_connect()
                try:
                    clear = fetch(plain)
                    self.assertEqual(len(clear), size + (1 if name == "line" else 0))
                    self.assertTrue(clear == fetch(secure), "TLS and plain downloads differ")
                finally:
                    plain.close()
                    secure.close()

    def test_protocol_floor(self):
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version):
                sock = self.tls_connect(client_context(self.pki, version, version))
                try:
                    self.assertEqual(sock.version(), {ssl.TLSVersion.TLSv1_2: "TLSv1.2",
                                                      ssl.TLSVersion.TLSv1_3: "TLSv1.3"}[version])
                    self.assertTrue(self.line_exchange(sock).startswith(b"HELLO "))
                finally:
                    sock.close()

        old = client_context(self.pki)
        old.set_ciphers("DEFAULT:@SECLEVEL=0")
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                old.minimum_version = ssl.TLSVersion.TLSv1_1
                old.maximum_version = ssl.TLSVersion.TLSv1_1
        except (ValueError, ssl.SSLError) as e:
            self.skipTest("the local TLS library cannot speak TLS 1.1 as a client: %s" % e)
        try:
            sock = self.tls_connect(old)
        except ssl.SSLError as e:
            if "NO_PROTOCOLS_AVAILABLE" in str(e) or "no protocols available" in str(e):
                self.skipTest("the local TLS library cannot speak TLS 1.1 as a client: %s" % e)
            self.assertRegex(str(e), "(?i)protocol version|unsupported protocol|alert")
            return
        except (ConnectionResetError, BrokenPipeError):
            return
        version = sock.version()
        sock.close()
        self.fail("TLS 1.1 accepted (%s)" % version)


class TlsWithoutCertificate(unittest.TestCase):
    def setUp(self):
        k.require_binary(self)

    def test_tls_client_turned_away(self):
        with k.Server(settings={}) as srv:
            raw = srv.connect()
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            with self.assertRaises((ssl.SSLError, ConnectionResetError, BrokenPipeError, OSError)):
                ctx.wrap_socket(raw, server_hostname="localhost").close()
            raw.close()
            self.assertTrue(srv.wait_for_log("Can't accept TLS connection; TLS context is not initialized", timeout=10))
            with srv.connect() as plain:
                plain.sendall(b"HI\n")
                self.assertTrue(k.recv_line(plain).startswith(b"HELLO "))


if __name__ == "__main__":
    unittest.main()
