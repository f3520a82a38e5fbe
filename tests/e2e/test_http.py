"""HTTP test endpoints of the server binary, spoken to with http.client and
raw sockets: routing, downloads, images, uploads, CORS headers and tokens,
and the user-agent filter."""

import base64
import hashlib
import hmac
import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import kavro_e2e as k

UA = "kavro-e2e/1.0"
MAX_DOWNLOAD = 10737418240
BLOCK_SIZE = 2097152
IMAGE_SIZES = {
    "250x250": 129145, "350x350": 245388, "500x500": 505544, "750x750": 1118012,
    "1000x1000": 1986284, "1500x1500": 4468241, "2000x2000": 7907740, "2500x2500": 12407926,
    "3000x3000": 17816816, "3500x3500": 24262167, "4000x4000": 31625365, "5000x5000": 49454450,
    "6000x6000": 71154024, "7000x7000": 96912152,
}
CORS_HEADERS = ("access-control-allow-origin", "access-control-allow-methods",
                "access-control-allow-headers", "vary")


# -- raw HTTP over a socket -------------------------------------------------------

def read_answer(sock, head_request=False):
    status, headers = k.read_http_head(sock)
    length = 0 if head_request else int(headers.get("content-length", "0"))
    return status, headers, k.recv_exact(sock, length)


def request_bytes(method, target, headers=None, body=b""):
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: 127.0.0.1"]
    merged = {"User-Agent": UA}
    merged.update(headers or {})
    lines += ["%s: %s" % (n, v) for n, v in merged.items() if v is not None]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def closed_by_server(sock):
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


# -- tokens ---------------------------------------------------------------------

def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def openssl(*args, data=None):
    return subprocess.run(["openssl"] + list(args), input=data, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=True, timeout=120).stdout


def make_token(header, payload, private_key=None, hmac_key=None):
    signing_input = (b64url(json.dumps(header).encode()) + "." + b64url(json.dumps(payload).encode())).encode()
    if private_key:
        digest = {"RS256": "-sha256", "RS384": "-sha384", "RS512": "-sha512"}[header["alg"]]
        signature = openssl("dgst", digest, "-sign", private_key, data=signing_input)
    elif hmac_key is not None:
        signature = hmac.new(hmac_key, signing_input, hashlib.sha256).digest()
    else:
        signature = b""
    return signing_input.decode() + "." + b64url(signature)


class HttpServerTest(unittest.TestCase):
    """One server for the whole class, with a CORS token key pair made for it."""

    @classmethod
    def setUpClass(cls):
        k.require_binary(cls)
        cls.keydir = tempfile.mkdtemp(prefix="kavro-http-keys-")
        cls.private_key = os.path.join(cls.keydir, "issuer.pem")
        cls.public_key = os.path.join(cls.keydir, "issuer.pub.pem")
        cls.other_key = os.path.join(cls.keydir, "other.pem")
        openssl("genrsa", "-out", cls.private_key, "2048")
        openssl("rsa", "-in", cls.private_key, "-pubout", "-out", cls.public_key)
        openssl("genrsa", "-out", cls.other_key, "2048")
        cls.server = k.Server(settings={
            "KavroServer.allowedDomains": "test.example;=exact.example",
            "KavroServer.userAgentFilterEnabled": "true",
            "KavroServer.corsTokenPublicKeyFile": cls.public_key,
            **k.ACCESS_LOG_SETTINGS,
        })
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        shutil.rmtree(cls.keydir, ignore_errors=True)

    def connection(self):
        c = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        self.addCleanup(c.close)
        return c

    def fetch(self, method, target, headers=None, body=None, conn=None, encode_chunked=False):
        c = conn or self.connection()
        merged = {"User-Agent": UA}
        merged.update(headers or {})
        c.request(method, target, body=body, headers=merged, encode_chunked=encode_chunked)
        r = c.getresponse()
        return r, r.read()

    def raw(self):
        s = self.server.connect(timeout=30)
        self.addCleanup(s.close)
        return s


class Routing(HttpServerTest):
    def test_route_table(self):
        cases = [
            # method, target, status, body (None: not checked)
            ("GET", "/", 200, b"<html><head><title>KavroServer</title></head><body><h1>KavroServer</h1>"
                              b"<p>It worked!<br /></p></body></html>\n"),
            ("GET", "/index.html", 404, b""),
            ("GET", "/x/hello", 200, None),
            ("GET", "/hi", 200, None),
            ("GET", "/hi/", 404, b""),
            ("GET", "/ping", 200, b"pong\n"),
            ("GET", "/a/b/ping", 200, b"pong\n"),
            ("GET", "/latency.txt", 200, b"test=test\n"),
            ("GET", "/capabilities", 200, b"capabilities SERVER_HOST_AUTH UPLOAD_STATS\n"),
            ("GET", "/getip", 200, b"127.0.0.1\n"),
            ("GET", "/upload", 404, b""),
            ("POST", "/upload-stats", 404, b""),
            ("GET", "/upload-stats", 400, b""),
            ("OPTIONS", "/upload-stats", 400, b""),
            ("GET", "/auth-token", 404, b""),
            ("GET", "/.well-known/acme-challenge/token", 404, b""),
            ("POST", "/.well-known/acme-challenge/token", 412, b""),  # no certificate request runs
            ("GET", "/random350x350.jpg.bak", 404, b""),
        ]
        for method, target, status, body in cases:
            with self.subTest(method=method, target=target):
                r, data = self.fetch(method, target)
                self.assertEqual(r.status, status)
                if body is not None:
                    self.assertEqual(data, body)
                if status == 200:
                    self.assertEqual(int(r.getheader("Content-Length")), len(data))
        r, hello = self.fetch("GET", "/hi")
        self.assertRegex(hello, rb"^hello \d+\.\d+ \(\d+\.\d+\.\d+\) \S+\n$")
        self.assertEqual(self.fetch("GET", "/x/hello")[1], hello)

    def test_identity_answers(self):
        r, body = self.fetch("GET", "/server-id")
        self.assertRegex(body, rb"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\n$")
        r, body = self.fetch("GET", "/uptime")
        self.assertRegex(body, rb"^UPTIME \d+\n\n$")
        self.assertEqual(r.getheader("Content-Type"), "text/plain; charset=UTF-8")
        r, body = self.fetch("GET", "/crossdomain.xml")
        self.assertEqual(r.getheader("Content-Type"), "text/xml")
        self.assertTrue(body.startswith(b'<?xml version="1.0"?>\n<cross-domain-policy>\n'), body)
        self.assertTrue(body.endswith(b"</cross-domain-policy>\n"), body)
        self.assertIn(b'<allow-access-from domain="*.test.example" to-ports="%d"/>' % self.server.port, body)

    def test_a_close_option_anywhere_ends_the_connection_and_only_keep_alive_keeps_http_1_0(self):
        cases = [
            # version, Connection field values, kept alive
            ("HTTP/1.1", [], True),
            ("HTTP/1.1", ["Upgrade"], True),
            ("HTTP/1.1", ["keep-alive, close"], False),
            ("HTTP/1.1", ["close, keep-alive"], False),
            ("HTTP/1.1", ["upgrade, close"], False),
            ("HTTP/1.1", ["te, close"], False),
            ("HTTP/1.1", [" te ,\tCLOSE "], False),
            ("HTTP/1.1", ["keep-alive", "close"], False),
            ("HTTP/1.0", [], False),
            ("HTTP/1.0", ["Keep-Alive"], True),
            ("HTTP/1.0", ["te, keep-alive"], True),
            ("HTTP/1.0", ["Upgrade"], False),
            ("HTTP/1.0", ["te"], False),
            ("HTTP/1.0", ["keep-alive, close"], False),
        ]
        for version, values, kept in cases:
            with self.subTest(version=version, connection=values):
                s = self.raw()
                fields = "".join("Connection: %s\r\n" % value for value in values)
                s.sendall(("GET /ping %s\r\nHost: 127.0.0.1\r\nUser-Agent: %s\r\n%s\r\n"
                           % (version, UA, fields)).encode())
                status, headers, body = read_answer(s)
                self.assertEqual((status, body), (200, b"pong\n"))
                self.assertEqual(headers.get("connection", "").lower(), "keep-alive" if kept else "close")
                if kept:
                    s.sendall(request_bytes("GET", "/ping"))
                    self.assertEqual(read_answer(s)[2], b"pong\n")
                else:
                    self.assertTrue(closed_by_server(s))

    def test_post_to_ping_is_404_and_closes(self):
        s = self.raw()
        s.sendall(request_bytes("POST", "/ping", {"Content-Length": "0"}))
        status, headers, body = read_answer(s)
        self.assertEqual(status, 404)
        self.assertEqual(body, b"")
        self.assertNotIn("content-length", headers)
        self.assertTrue(closed_by_server(s))

    def test_anything_else_is_404_and_closes_whatever_the_method(self):
        # The route table's last row, for every method a connection's first
        # bytes take for HTTP: TRACE is one (not a line command), and HEAD,
        # whose answer has no body to end it, closes all the same.
        for method in ("GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH", "DELETE", "TRACE"):
            with self.subTest(method=method):
                s = self.raw()
                s.sendall(request_bytes(method, "/nothing"))
                status, headers, body = read_answer(s, head_request=method == "HEAD")
                self.assertEqual((status, body), (404, b""))
                self.assertEqual(headers.get("connection", "").lower(), "close")
                self.assertTrue(closed_by_server(s))

    def test_head_of_ping_has_length_five_and_no_body(self):
        s = self.raw()
        s.sendall(request_bytes("HEAD", "/ping") + request_bytes("GET", "/ping"))
        status, headers, _ = read_answer(s, head_request=True)
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-length"], "5")
        # The next bytes are the second answer, not a body of the first.
        status, headers, body = read_answer(s)
        self.assertEqual((status, body), (200, b"pong\n"))

    def test_options_of_index_has_no_body_and_cors_headers(self):
        s = self.raw()
        s.sendall(request_bytes("OPTIONS", "/", {"Origin": "https://www.test.example",
                                                 "Access-Control-Request-Method": "GET"}))
        status, headers, body = read_answer(s)
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-length"], "0")
        self.assertEqual(headers["access-control-allow-origin"], "https://www.test.example")
        self.assertEqual(headers["access-control-allow-methods"], "OPTIONS, GET")
        self.assertEqual(headers["vary"], "Origin")
        s.sendall(request_bytes("GET", "/ping"))
        self.assertEqual(read_answer(s)[2], b"pong\n")


class Downloads(HttpServerTest):
    def block_bytes(self, start, end):
        """Bytes start..end-1 of the server's download block, through the line protocol."""
        s = self.raw()
        s.sendall(b"DOWNLOAD %d\n" % (end + 1))
        payload = k.recv_exact(s, end + 1)
        self.assertEqual(payload[:9], b"DOWNLOAD ")
        self.assertEqual(payload[-1:], b"\n")
        return payload[start:end]

    def test_thousand_bytes_with_comma_are_exact_and_keep_alive(self):
        s = self.raw()
        s.sendall(request_bytes("GET", "/download?size=1,000"))
        status, headers, body = read_answer(s)
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-length"], "1000")
        self.assertEqual(headers["content-type"], "application/octet-stream")
        self.assertEqual(headers.get("connection"), "Keep-Alive")
        self.assertEqual(body, self.block_bytes(9, 1009))
        s.sendall(request_bytes("GET", "/ping"))
        self.assertEqual(read_answer(s)[2], b"pong\n")

    def test_bodies_longer_than_the_block_repeat_it_exactly(self):
        """Bodies are the block after its command prefix, over and over;
        each body ends exactly at its length and the connection goes on."""
        piece = self.block_bytes(9, BLOCK_SIZE)
        s = self.raw()
        for size in (len(piece) - 1, len(piece), len(piece) + 1, 5000000):
            with self.subTest(size=size):
                s.sendall(request_bytes("GET", "/download?size=%d" % size))
                status, headers = k.read_http_head(s)
                self.assertEqual(status, 200)
                self.assertEqual(int(headers["content-length"]), size)
                body = k.recv_exact(s, size)
                whole, rest = divmod(size, len(piece))
                self.assertTrue(body == piece * whole + piece[:rest], "body differs from the download block")
                s.sendall(request_bytes("GET", "/ping"))
                self.assertEqual(read_answer(s)[2], b"pong\n")

    def test_client_closing_mid_download_leaves_the_server_serving(self):
        s = self.raw()
        s.sendall(request_bytes("GET", "/download?size=500000000"))
        k.read_http_head(s)
        k.recv_exact(s, 100000)
        s.close()
        r, body = self.fetch("GET", "/download?size=1000")
        self.assertEqual((r.status, len(body)), (200, 1000))
        self.assertIsNone(self.server.proc.poll())

    def test_head_announces_the_maximum_without_body(self):
        for target in ("/download", "/download?size=0", "/download?size=-5"):
            with self.subTest(target=target):
                r, body = self.fetch("HEAD", target)
                self.assertEqual(r.status, 200)
                self.assertEqual(int(r.getheader("Content-Length")), MAX_DOWNLOAD)
                self.assertEqual(body, b"")

    def test_unbounded_sizes_are_cut_after_fifteen_seconds(self):
        targets = ["/download", "/download?size=0", "/download?size=-5", "/download?size=word",
                   "/download?size=99999999999"]
        results = {}

        def run(target):
            try:
                with self.server.connect(timeout=60) as s:
                    s.sendall(request_bytes("GET", target))
                    status, headers = k.read_http_head(s)
                    # Read at a bounded pace, so that the server cannot finish
                    # the 10 GiB before its time limit however fast loopback is.
                    buf = bytearray(1 << 20)
                    received = 0
                    started = time.monotonic()
                    while time.monotonic() - started < 120:
                        n = s.recv_into(buf)
                        if n == 0:
                            break
                        received += n
                        time.sleep(0.005)
                    results[target] = (status, int(headers["content-length"]), received, n == 0)
            except Exception as e:  # reported below
                results[target] = e

        threads = [threading.Thread(target=run, args=(t,)) for t in targets]
        for t in threads:
            t.start()
        for t in threads:
            t.join(180)
        for target in targets:
            with self.subTest(target=target):
                result = results.get(target)
                self.assertIsInstance(result, tuple, result)
                status, announced, received, closed = result
                self.assertEqual(status, 200)
                self.assertEqual(announced, MAX_DOWNLOAD)
                self.assertGreater(received, 0)
                self.assertLess(received, announced)
                self.assertTrue(closed)

    def test_every_image_size_has_its_length_and_jpeg_markers(self):
        c = self.connection()
        for size, length in IMAGE_SIZES.items():
            with self.subTest(size=size):
                c.request("GET", "/random%s.jpg" % size, headers={"User-Agent": UA})
                r = c.getresponse()
                self.assertEqual(r.status, 200)
                self.assertEqual(r.getheader("Content-Type"), "image/jpeg")
                self.assertEqual(int(r.getheader("Content-Length")), length)
                first = r.read(22)
                received = len(first)
                last = b""
                while True:
                    piece = r.read(1 << 20)
                    if not piece:
                        break
                    received += len(piece)
                    last = (last + piece)[-2:]
                self.assertEqual(received, length)
                self.assertEqual(first[:4], b"\xff\xd8\xff\xe0")
                self.assertEqual(first[-2:], b"\xff\xfe")
                self.assertEqual(last, b"\xff\xd9")
        r, body = self.fetch("GET", "/a/b/random250x250.jpg")
        self.assertEqual(len(body), 129145)

    def test_unknown_image_size_is_404_without_cors_headers(self):
        s = self.raw()
        s.sendall(request_bytes("GET", "/random123x456.jpg", {"Origin": "https://www.test.example",
                                                              "Access-Control-Request-Method": "GET"}))
        status, headers, body = read_answer(s)
        self.assertEqual(status, 404)
        self.assertEqual(body, b"")
        for name in CORS_HEADERS:
            self.assertNotIn(name, headers)
        self.assertNotIn("content-type", headers)


class Uploads(HttpServerTest):
    def test_upload_with_content_length(self):
        for target in ("/upload", "/files/upload.php"):
            with self.subTest(target=target):
                r, body = self.fetch("POST", target, body=b"u" * 20000)
                self.assertEqual(r.status, 200)
                self.assertEqual(body, b"size=20000\n")
                self.assertEqual(r.getheader("Content-Length"), "11")
                self.assertEqual(r.getheader("Content-Type"), "text/plain; charset=UTF-8")

    def test_chunked_upload_counts_its_payload(self):
        pieces = [b"a" * 5000, b"b" * 17, b"c" * 70000]
        r, body = self.fetch("POST", "/upload", body=iter(pieces), headers={"Transfer-Encoding": "chunked"},
                             encode_chunked=True)
        self.assertEqual(r.status, 200)
        self.assertEqual(body, b"size=75017\n")

    def test_peer_that_closes_early_gets_what_arrived(self):
        s = self.raw()
        s.sendall(request_bytes("POST", "/upload", {"Content-Length": "100000"}, b"x" * 30000))
        s.shutdown(socket.SHUT_WR)
        status, headers, body = read_answer(s)
        self.assertEqual(status, 200)
        self.assertEqual(body, b"size=30000\n")

    def test_request_pipelined_behind_an_upload_is_answered(self):
        cases = [
            ("content-length", request_bytes("POST", "/upload", {"Content-Length": "20000"}, b"u" * 20000),
             b"size=20000\n"),
            ("chunked", request_bytes("POST", "/upload", {"Transfer-Encoding": "chunked"},
                                      b"5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\n\r\n"), b"size=8\n"),
        ]
        for name, upload, answer in cases:
            with self.subTest(body=name):
                s = self.raw()
                s.sendall(upload + request_bytes("GET", "/ping"))
                status, _, body = read_answer(s)
                self.assertEqual((status, body), (200, answer))
                status, _, body = read_answer(s)
                self.assertEqual((status, body), (200, b"pong\n"))

    def test_request_pipelined_behind_a_download_is_answered(self):
        s = self.raw()
        s.sendall(request_bytes("GET", "/download?size=3000000") + request_bytes("GET", "/ping"))
        status, _, body = read_answer(s)
        self.assertEqual((status, len(body)), (200, 3000000))
        self.assertEqual(read_answer(s)[2], b"pong\n")

    def test_upload_stats_stream_while_another_connection_uploads(self):
        guid = "e2e-stats-guid"
        s = self.raw()
        s.sendall(request_bytes("GET", "/upload-stats?guid=%s&updatePeriodMillis=50&testDurationMillis=500" % guid))
        status, headers = k.read_http_head(s)
        self.assertEqual(status, 200)
        self.assertEqual(headers["transfer-encoding"], "chunked")
        for _ in range(3):
            r, body = self.fetch("POST", "/upload?guid=%s" % guid, body=b"u" * 10000)
            self.assertEqual(body, b"size=10000\n")
        stream = b""
        deadline = time.monotonic() + 30
        while b"\r\n0\r\n\r\n" not in stream and time.monotonic() < deadline:
            piece = s.recv(65536)
            if not piece:
                break
            stream += piece
        lines = [line for line in stream.split(b"\r\n") if line.startswith(b"{")]
        self.assertEqual(lines[0], b'{"t":"u"}\n')
        indexes = [json.loads(line)["i"] for line in lines[1:]]
        self.assertGreater(len(indexes), 1)
        self.assertEqual(indexes, list(range(len(indexes))))


class Cors(HttpServerTest):
    def cors_headers(self, origin, target="/ping", extra=None):
        headers = {"Origin": origin}
        headers.update(extra or {})
        r, _ = self.fetch("GET", target, headers=headers)
        self.assertEqual(r.status, 200)
        return r.getheader("Access-Control-Allow-Origin"), r.getheader("Vary")

    def test_origins(self):
        cases = [
            ("https://www.test.example", True),
            ("http://a.b.test.example:8080", True),
            ("HTTPS://WWW.TEST.EXAMPLE", True),
            ("https://exact.example", True),
            ("https://x.exact.example", False),
            ("https://test.example", False),
            ("https://xtest.example", False),
            ("https://evil.example", False),
            ("null", False),
        ]
        for origin, admitted in cases:
            with self.subTest(origin=origin):
                allow, vary = self.cors_headers(origin)
                self.assertEqual(allow, origin if admitted else None)
                self.assertEqual(vary, "Origin")
        r, _ = self.fetch("GET", "/ping")
        self.assertIsNone(r.getheader("Vary"))

    def test_preflight_of_upload(self):
        s = self.raw()
        s.sendall(request_bytes("OPTIONS", "/upload", {"Origin": "https://www.test.example",
                                                       "Access-Control-Request-Method": "POST",
                                                       "Access-Control-Request-Headers": "content-type"}))
        status, headers, body = read_answer(s)
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-length"], "0")
        self.assertEqual(headers["access-control-allow-methods"], "OPTIONS, POST")
        self.assertEqual(headers["access-control-allow-headers"], "content-type")
        self.assertEqual(headers["access-control-allow-origin"], "https://www.test.example")
        self.assertEqual(headers["content-type"], "text/plain; charset=UTF-8")

    def test_tokens(self):
        origin = "https://app.partner.example"
        claim = {"origin": "https://app.partner.example"}
        public_pem = open(self.public_key, "rb").read()
        now = int(time.time())
        cases = [
            ("RS256", make_token({"alg": "RS256", "typ": "JWT"}, claim, private_key=self.private_key), True),
            ("RS512", make_token({"alg": "RS512", "typ": "JWT"}, claim, private_key=self.private_key), True),
            ("unexpired", make_token({"alg": "RS256"}, dict(claim, exp=now + 3600), private_key=self.private_key),
             True),
            ("HS256 keyed with the public key", make_token({"alg": "HS256", "typ": "JWT"}, claim,
                                                           hmac_key=public_pem), False),
            ("none", make_token({"alg": "none", "typ": "JWT"}, claim), False),
            ("expired", make_token({"alg": "RS256"}, dict(claim, exp=now - 60), private_key=self.private_key),
             False),
            ("wrong signature", make_token({"alg": "RS256"}, claim, private_key=self.other_key), False),
            ("expression claim", make_token({"alg": "RS256"}, {"origin": "https://x|.+"},
                                            private_key=self.private_key), False),
        ]
        for name, token, admitted in cases:
            with self.subTest(token=name):
                allow, _ = self.cors_headers(origin, extra={"X-Cors-Token": token})
                self.assertEqual(allow, origin if admitted else None)
        # The expression claim must not admit any other origin either.
        expression = cases[-1][1]
        allow, _ = self.cors_headers("https://evil.example", extra={"X-Cors-Token": expression})
        self.assertIsNone(allow)

    def test_query_token_admits_and_never_reaches_the_access_log(self):
        origin = "https://app.partner.example"
        token = make_token({"alg": "RS256"}, {"origin": origin}, private_key=self.private_key)
        allow, _ = self.cors_headers(origin, target="/ping?guid=ct-log-check&ct=" + token)
        self.assertEqual(allow, origin)
        log_path = os.path.join(self.server.workdir, "access.log")
        deadline = time.monotonic() + 10
        text = ""
        while "ct-log-check" not in text and time.monotonic() < deadline:
            time.sleep(0.05)
            text = open(log_path).read() if os.path.exists(log_path) else ""
        record = [line for line in text.splitlines() if "ct-log-check" in line]
        self.assertEqual(len(record), 1, text)
        self.assertTrue(record[0].startswith("GET /ping"), record)
        self.assertTrue(record[0].endswith("ct-log-check HTTP/1.1"), record)
        for part in token.split("."):
            self.assertNotIn(part, text)


class UserAgents(HttpServerTest):
    def test_blocked_agent_gets_500_with_empty_body(self):
        for agent in ("curl/7.88.1", "Python-urllib", "check_http"):
            with self.subTest(agent=agent):
                s = self.raw()
                s.sendall(request_bytes("GET", "/ping", {"User-Agent": agent}))
                status, headers, body = read_answer(s)
                self.assertEqual(status, 500)
                self.assertEqual(body, b"")
                self.assertTrue(closed_by_server(s))
        r, body = self.fetch("GET", "/ping", headers={"User-Agent": "check_http/v2.3"})
        self.assertEqual(body, b"pong\n")

    def test_request_without_user_agent_gets_500(self):
        s = self.raw()
        s.sendall(request_bytes("GET", "/ping", {"User-Agent": None}))
        status, headers, body = read_answer(s)
        self.assertEqual(status, 500)
        self.assertEqual(body, b"")
        self.assertTrue(closed_by_server(s))


if __name__ == "__main__":
    unittest.main()
