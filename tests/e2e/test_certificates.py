"""Server certificates of the server binary: self-signed at start, then the
certificate issued by a stand-in certificate service that checks the
server's challenge endpoints while its request is open; failures, the
configured key file, issued certificates switched off, and shutdown while
the maintenance sleeps, a retry is pending or a request is open."""

import base64
import http.client
import http.server
import re
import signal
import socket
import ssl
import subprocess
import threading
import time
import unittest

import cert_service
import kavro_e2e as k

UUID_RE = r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"


def setUpModule():
    global PKI
    PKI = cert_service.TestPki()


def tearDownModule():
    PKI.cleanup()


def plain_request(port, method, path, body=None):
    """One HTTP request to the server's test port; (status, headers, body)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        c.request(method, path, body=body, headers={"User-Agent": "e2e"})
        r = c.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        c.close()


def cut_short_post(port, path, framing, body):
    """A POST whose client ends its side after the given part of its body;
    the status of the answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: e2e\r\n%s\r\n%s"
                     % (path.encode(), framing, body))
        sock.shutdown(socket.SHUT_WR)
        return k.read_http_head(sock)[0]


def too_long_post(port, path):
    """The status of the answer to a POST of a value too long."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: e2e\r\nContent-Length: 600\r\n\r\n%s"
                     % (path.encode(), b"v" * 600))
        return k.read_http_head(sock)[0]


def tls_peer(port, cafile=None):
    """The DER certificate the server's test port presents to a TLS client;
    with cafile the client also verifies the chain it is sent for localhost."""
    if cafile:
        context = ssl.create_default_context(cafile=cafile)
    else:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname="localhost") as tls:
            return tls.getpeercert(binary_form=True)


def certificate_text(der):
    return subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-text", "-serial"], input=der,
                          stdout=subprocess.PIPE, check=True).stdout.decode()


class CertificateTest(unittest.TestCase):
    def setUp(self):
        k.require_binary(self)
        self.service = None
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.cleanup()
        if self.service:
            self.service.close()

    def start(self, respond, settings=None):
        self.service = cert_service.CertificateService(PKI, respond)
        full = {
            "KavroServer.ssl.useLetsEncrypt": "true",
            "KavroServer.hostApiUrl": self.service.url(),
            "openSSL.client.caConfig": PKI.path("ca"),
        }
        full.update(settings or {})
        self.server = k.Server(settings=full)
        self.server.start()
        return self.server

    def instance_id(self):
        found = re.search(r"KavroServer instance ID (" + UUID_RE + ")", self.server.log_text())
        self.assertTrue(found, self.server.log_text())
        return found.group(1)

    def installed(self, description):
        """Fingerprints logged for installed certificates of the description."""
        return re.findall(r"TLS context initialized using %s certificate <([0-9a-f:]+)>" % description,
                          self.server.log_text())

    def assert_exits_promptly(self):
        start = time.monotonic()
        self.server.signal(signal.SIGTERM)
        code = self.server.wait(timeout=k.DEFAULT_TIMEOUT)
        # A certificate thread the shutdown does not wake holds the exit
        # until its next maintenance, most of a day away, or for a request
        # in flight until its time-out: 10 s catches either and leaves a
        # loaded machine and the sanitizer builds their seconds.
        self.assertLess(time.monotonic() - start, 10.0, self.server.log_text())
        self.assertEqual(code, 0)


class IssuedCertificates(CertificateTest):
    def test_self_signed_first_then_the_issued_chain_after_the_token_round(self):
        during = {}

        def respond(request):
            if request.index == 0:
                during["first-peer"] = tls_peer(self.server.port)
                return 401, {"WWW-Authenticate": 'Token realm="kavro", token=tok-1234'}, "{}"
            # While this request is open the server hands out the token and
            # keeps ACME values.
            port = self.server.port
            during["token"] = plain_request(port, "GET", "/auth-token")
            during["post"] = plain_request(port, "POST", "/.well-known/acme-challenge/acme_Tok-1", b"  proof-value\n")
            during["get"] = plain_request(port, "GET", "/.well-known/acme-challenge/acme_Tok-1")
            # A body the client cuts short stores nothing.
            during["cut"] = [cut_short_post(port, "/.well-known/acme-challenge/cut_Tok", framing, body)
                             for framing, body in [(b"Content-Length: 20\r\n", b"proof"),
                                                   (b"Transfer-Encoding: chunked\r\n", b"5\r\nproof\r\n")]]
            during["cut-get"] = plain_request(port, "GET", "/.well-known/acme-challenge/cut_Tok")
            during["too-long"] = too_long_post(port, "/.well-known/acme-challenge/cut_Tok")
            during["too-long-get"] = plain_request(port, "GET", "/.well-known/acme-challenge/cut_Tok")
            during["reserved"] = plain_request(port, "POST", "/.well-known/acme-challenge/KAVRO_AUTH_CHALLENGE",
                                               b"forged")
            during["token-after"] = plain_request(port, "GET", "/auth-token")
            return 200, {}, PKI.certificate_json()

        self.start(respond, {"KavroServer.host.password": "s3cret"})
        self.assertTrue(self.server.wait_for_log("TLS context initialized using LetsEncrypt certificate"),
                        self.server.log_text())

        self.assertEqual(len(self.installed("self-signed")), 1)
        self.assertEqual(self.installed("LetsEncrypt"), [cert_service.pem_fingerprint(PKI.text("issued"))])
        self.assertNotIn("Certificate request retry", self.server.log_text())

        # While the request ran, TLS clients got the self-signed certificate.
        self.assertEqual(cert_service.fingerprint(during["first-peer"]), self.installed("self-signed")[0])
        text = certificate_text(during["first-peer"])
        self.assertIn("Subject: C = US, O = KavroServer, CN = localhost", text)
        self.assertIn("Issuer: C = US, O = KavroServer, CN = localhost", text)
        self.assertIn("Signature Algorithm: sha256WithRSAEncryption", text)
        self.assertIn("DNS:localhost", text)
        serial = re.search(r"^serial=([0-9A-F]+)$", text, re.M).group(1)
        self.assertGreater(len(serial.lstrip("0")), 24)  # random 128 bits, not 1
        # Now the issued certificate, with the intermediate that lets a client
        # that trusts only the root verify it.
        issued = tls_peer(self.server.port, cafile=PKI.path("ca"))
        self.assertEqual(cert_service.fingerprint(issued), cert_service.pem_fingerprint(PKI.text("issued")))

        requests = self.service.requests
        self.assertEqual(len(requests), 2)
        basic = base64.b64encode(("%s:s3cret" % self.instance_id()).encode()).decode()
        self.assertEqual(requests[0].headers.get("Authorization"), "Basic " + basic)
        self.assertEqual(requests[1].headers.get("Authorization"), "Token tok-1234")
        for request in requests:
            self.assertEqual(request.path, "/le/generate")
            self.assertEqual(request.headers.get("Accept"), "application/json")
            self.assertEqual(request.body, '{"addresses":["127.0.0.1"]}')
            self.assertEqual(request.headers.get("X-KavroServer-Id"), self.instance_id())
        self.assertNotIn("s3cret", self.server.log_text())

        self.assertEqual(during["token"][0], 200)
        self.assertEqual(during["token"][2], b"tok-1234\n")
        self.assertEqual(during["post"][0], 204)
        self.assertEqual(during["get"][0], 200)
        self.assertEqual(during["get"][2], b"proof-value")
        self.assertEqual(during["reserved"][0], 404)
        self.assertEqual(during["cut"], [400, 400])
        self.assertEqual(during["cut-get"][0], 404)
        self.assertEqual(during["too-long"], 413)
        self.assertEqual(during["too-long-get"][0], 404)
        self.assertIn("ACME challenge value for token cut_Tok not stored: the body is too long",
                      self.server.log_text())
        self.assertEqual(self.server.log_text().count("ACME challenge value for token cut_Tok not stored: "
                                                      "the client ended the connection before the body's end"), 2)
        self.assertEqual(during["token-after"][2], b"tok-1234\n")

        # After the request nothing is handed out or taken.
        self.assertEqual(plain_request(self.server.port, "GET", "/auth-token")[0], 404)
        self.assertEqual(plain_request(self.server.port, "GET", "/.well-known/acme-challenge/acme_Tok-1")[0], 404)
        self.assertEqual(plain_request(self.server.port, "POST", "/.well-known/acme-challenge/acme_Tok-1",
                                       b"v")[0], 412)
        # Shutdown while the maintenance loop sleeps.
        self.assert_exits_promptly()

    def test_unusable_answers_keep_the_self_signed_certificate_and_schedule_a_retry(self):
        cases = [
            ("no chain", PKI.certificate_json(chain=False), "Failed to generate LE certificate: "),
            ("not JSON", "certificate follows", "Error parsing LE certificate response as JSON: "),
            ("foreign key", PKI.certificate_json(key="other"),
             "Failed to generate LE certificate: Application exception: "
             "The private key does not match the certificate"),
        ]
        for name, body, logged in cases:
            with self.subTest(name):
                self.start(lambda request, body=body: (200, {}, body))
                self.assertTrue(self.server.wait_for_log("Certificate request retry in 300 seconds"),
                                self.server.log_text())
                self.assertIn(logged, self.server.log_text())
                self.assertEqual(len(self.installed("self-signed")), 1)
                self.assertEqual(self.installed("LetsEncrypt"), [])
                self.assertEqual(cert_service.fingerprint(tls_peer(self.server.port)),
                                 self.installed("self-signed")[0])
                # Shutdown while a retry is pending.
                self.assert_exits_promptly()
                self.tearDown()

    def test_shutdown_while_the_request_waits_for_its_answer(self):
        waiting = threading.Event()
        release = threading.Event()

        def respond(request):
            waiting.set()
            release.wait(30)
            return 500, {}, ""

        self.start(respond)
        try:
            self.assertTrue(waiting.wait(k.DEFAULT_TIMEOUT))
            self.assert_exits_promptly()
        finally:
            release.set()

    def test_plain_http_service_gets_no_credentials(self):
        # A plain listener standing in for the service: only the request head matters.
        seen = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                seen.append(dict(self.headers.items()))
                self.send_response(500)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        thread = threading.Thread(target=httpd.serve_forever, daemon=True)
        thread.start()
        try:
            self.server = k.Server(settings={
                "KavroServer.ssl.useLetsEncrypt": "true",
                "KavroServer.hostApiUrl": "http://127.0.0.1:%d" % httpd.server_address[1],
                "KavroServer.host.password": "s3cret",
            })
            self.server.start()
            self.assertTrue(self.server.wait_for_log("Certificate request retry in"), self.server.log_text())
            self.assertEqual(len(seen), 1)
            self.assertNotIn("Authorization", seen[0])
            self.assertIn("Not sending the server credentials to the certificate service over plain http",
                          self.server.log_text())
        finally:
            httpd.shutdown()
            httpd.server_close()


class OtherSources(CertificateTest):
    def test_configured_key_file_is_installed_without_requests(self):
        self.start(lambda request: (500, {}, ""), {
            "openSSL.server.privateKeyFile": PKI.path("issued", "key"),
            "openSSL.server.certificateFile": PKI.path("issued"),
        })
        self.assertTrue(self.server.wait_for_log("TLS context initialized using provided certificate"),
                        self.server.log_text())
        self.assertEqual(tls_peer(self.server.port), ssl.PEM_cert_to_DER_cert(PKI.text("issued")))
        time.sleep(0.5)
        self.assertEqual(self.service.requests, [])
        self.assertEqual(self.installed("self-signed"), [])

    def test_key_file_that_fails_to_load_gives_a_self_signed_certificate(self):
        self.start(lambda request: (500, {}, ""), {
            "openSSL.server.privateKeyFile": PKI.dir + "/missing.key",
            "openSSL.server.certificateFile": PKI.dir + "/missing.pem",
        })
        self.assertTrue(self.server.wait_for_log("TLS context initialized using self-signed certificate"),
                        self.server.log_text())
        self.assertIn("[Error] Failed to initialize TLS context: ", self.server.log_text())
        self.assertEqual(cert_service.fingerprint(tls_peer(self.server.port)), self.installed("self-signed")[0])
        self.assertEqual(self.service.requests, [])

    def test_no_key_file_and_issued_certificates_off_refuses_tls(self):
        self.start(lambda request: (500, {}, ""), {"KavroServer.ssl.useLetsEncrypt": "false"})
        self.assertTrue(self.server.wait_for_log("No TLS certificate"), self.server.log_text())
        with self.assertRaises((ssl.SSLError, OSError)):
            tls_peer(self.server.port)
        self.assertTrue(self.server.wait_for_log("Can't accept TLS connection; TLS context is not initialized"))
        self.assertNotIn("TLS context initialized using", self.server.log_text())
        self.assertEqual(self.service.requests, [])


if __name__ == "__main__":
    unittest.main()
