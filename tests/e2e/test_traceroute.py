"""Traceroutes on loopback: the checks of a controller's TRACEROUTE request,
the result upload to a local results service (plain HTTP and HTTPS with a CA
made at run time), failed and refused uploads, and one automatic trace per
client session across the line, HTTP and WebSocket front ends. Every probe
goes to 127.0.0.1."""

import base64
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import envelope
import kavro_e2e as k
from fake_results_service import ResultsService
from line_client import LineClient
from test_websocket import WsClient

SCHEDULED = re.compile(r"^TRACEROUTE SCHEDULED \(queue: \d+, used: \d+\)\n$")
UA = "kavro-e2e/1.0"


def guid(n):
    return "0000%04x-1111-4000-8000-00000000e2e0" % n


def start_server(settings):
    full = {"KavroServer.performTraceroutes": "true", "logging.loggers.root.level": "trace"}
    full.update(settings)
    return k.Server(full).start()


class TestTracerouteRequests(unittest.TestCase):
    """TRACEROUTE is served on encrypted connections only, for a numeric public
    address (private ones only when allowed), once per connection, while the
    queue has room; a CONFIG that is no JSON object is left out of the trace."""

    @classmethod
    def setUpClass(cls):
        k.require_binary(cls)
        cls.service = ResultsService().start()
        endpoint = "http://127.0.0.1:%d/reports/server/" % cls.service.server_address[1]
        cls.servers = []
        try:
            cls.public_only = start_server({"KavroServer.resultEndpointUrl": endpoint})
            cls.servers.append(cls.public_only)
            cls.private = start_server({"KavroServer.resultEndpointUrl": endpoint,
                                        "KavroServer.traceroute.allowPrivateTargets": "true"})
            cls.servers.append(cls.private)
            cls.no_room = start_server({"KavroServer.resultEndpointUrl": endpoint,
                                        "KavroServer.traceroute.allowPrivateTargets": "true",
                                        "KavroServer.traceroute.maxQueuedJobs": "0"})
            cls.servers.append(cls.no_room)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for srv in cls.servers:
            srv.cleanup()
        cls.service.stop()

    def exchange(self, srv, form, lines, session=None):
        with srv.connect() as sock:
            client = LineClient(sock, form=form, shift=7)
            if session:
                self.assertTrue(client.ask("HI " + session).startswith("HELLO "))
            return [client.ask(line) for line in lines]

    def test_refusals_and_acceptance(self):
        cases = [
            # (what, server, form, HI, line, expected reply)
            ("plain form", self.private, "plain", True, "TRACEROUTE 127.0.0.1", "ERROR\n"),
            ("rotated form", self.private, "rotated", True, "TRACEROUTE 127.0.0.1", "ERROR\n"),
            ("without HI", self.private, "encrypted", False, "TRACEROUTE 127.0.0.1", "ERROR GUID is required\n"),
            ("without address", self.private, "encrypted", True, "TRACEROUTE ", "ERROR address is required\n"),
            ("a name", self.private, "encrypted", True, "TRACEROUTE localhost", "ERROR\n"),
            ("a short numeric form", self.private, "encrypted", True, "TRACEROUTE 127.1", "ERROR\n"),
            ("loopback by default", self.public_only, "encrypted", True, "TRACEROUTE 127.0.0.1", "ERROR\n"),
            ("private by default", self.public_only, "encrypted", True, "TRACEROUTE 10.1.2.3", "ERROR\n"),
            # (A CONFIG over 4 KiB cannot arrive: the line reader ends such a connection.)
            ("full queue", self.no_room, "encrypted", True, "TRACEROUTE 127.0.0.1", "ERROR\n"),
            ("allowed private target", self.private, "encrypted", True,
             'TRACEROUTE 127.0.0.1 CONFIG {"region":"e2e"}', SCHEDULED),
        ]
        for n, (what, srv, form, hi, line, expected) in enumerate(cases):
            with self.subTest(what):
                reply = self.exchange(srv, form, [line], guid(0x100 + n) if hi else None)[0]
                if isinstance(expected, str):
                    self.assertEqual(reply, expected)
                else:
                    self.assertRegex(reply, expected)
        self.assertTrue(self.no_room.wait_for_log("Traceroute: queue full (0 waiting)"))
        # Nothing refused reached the queue.
        self.assertEqual(self.public_only.log_text().count("Initiating new traceroute"), 0)

    def envelope_for(self, session):
        def found():
            for request in list(self.service.requests):
                _, env = envelope.envelope_of(request)
                if env["guid"] == session:
                    return env
            return None
        self.assertTrue(k.wait_until(lambda: found() is not None), self.private.log_text()[-3000:])
        return found()

    def test_config_that_is_no_object_is_left_out(self):
        cases = [
            # (what, CONFIG text, the envelope's "config")
            ("an object", '{"region":"e2e"}', {"origination": "kavro-controller", "region": "e2e"}),
            ("not JSON", "region=north", {"origination": "kavro-controller"}),
            ("an array", "[1,2]", {"origination": "kavro-controller"}),
            ("a string", '"north"', {"origination": "kavro-controller"}),
            ("cut short", '{"region":', {"origination": "kavro-controller"}),
        ]
        for n, (what, config, expected) in enumerate(cases):
            with self.subTest(what):
                session = guid(0x300 + n)
                reply = self.exchange(self.private, "encrypted", ["TRACEROUTE 127.0.0.1 CONFIG " + config], session)[0]
                self.assertRegex(reply, SCHEDULED)
                env = self.envelope_for(session)
                self.assertEqual(env["config"], expected)
                self.assertEqual(env["traceroute"]["hostname"], "127.0.0.1")
        self.assertEqual(self.private.log_text().count("is not a JSON object; ignored."), len(cases) - 1)

    def test_one_request_per_connection(self):
        replies = self.exchange(self.private, "encrypted", ["TRACEROUTE 127.0.0.1", "TRACEROUTE 127.0.0.1"],
                                guid(0x200))
        self.assertRegex(replies[0], SCHEDULED)
        self.assertEqual(replies[1], "ERROR\n")


class UploadCase(unittest.TestCase):
    def setUp(self):
        k.require_binary(self)
        self.cleanups = []

    def tearDown(self):
        for cleanup in reversed(self.cleanups):
            cleanup()

    def serve(self, settings):
        srv = start_server(settings)

        def finish():
            code = srv.stop()
            log = srv.log_text()
            srv.cleanup()
            self.assertEqual(code, 0, log[-3000:])

        self.cleanups.append(finish)
        return srv

    def results_service(self, **options):
        service = ResultsService(**options).start()
        self.cleanups.append(service.stop)
        return service

    def download(self, srv, session):
        with srv.connect() as sock:
            client = LineClient(sock)
            self.assertTrue(client.ask("HI " + session).startswith("HELLO "))
            sock.sendall(b"DOWNLOAD 1000\n")
            self.assertEqual(len(k.recv_exact(sock, 1000)), 1000)

    def check_upload(self, srv, service, session):
        self.assertTrue(k.wait_until(lambda: service.requests), srv.log_text()[-3000:])
        request = service.requests[0]
        self.assertEqual(request["path"], "/reports/server/")
        self.assertEqual(request["version"], "HTTP/1.1")
        self.assertEqual(envelope.header(request, "X-Transfer-Encoding"), "base64")
        self.assertEqual(envelope.header(request, "Content-Type"), "application/octet-stream")
        self.assertTrue(envelope.header(request, "User-Agent").startswith("KavroServer/"))
        checksum = envelope.header(request, "X-Cache-Id")
        self.assertRegex(checksum, r"^[0-9A-F]{64}$")
        body = base64.b64decode(request["body"])
        self.assertEqual(int(envelope.header(request, "Content-Length")), len(body))
        # Base64 lines of 72 characters with CR LF.
        self.assertEqual(body.split(b"\r\n")[0].__len__(), 72)
        text, env = envelope.envelope_of(request)
        # The server logs what it made once the upload returned.
        self.assertTrue(srv.wait_for_log("\nChecksum: " + checksum))
        self.assertIn("Traceroute data: " + text + "\nChecksum: " + checksum, srv.log_text())
        self.assertEqual(env["guid"], session)
        self.assertEqual(env["schemaRevision"], 2)
        self.assertEqual(env["config"], {"origination": "ratesonde-client"})
        self.assertEqual(env["device"]["model"], "server")
        self.assertNotIn("127.0.0.1", env["network"]["ips"])
        trace = env["traceroute"]
        self.assertNotIn("errorCode", trace)
        self.assertEqual(trace["hostname"], "127.0.0.1")
        self.assertEqual([ping["ip"] for ping in trace["hops"][0]["pings"]], ["127.0.0.1"] * 3)
        return env


class TestResultUpload(UploadCase):
    def test_envelope_round_trip_over_plain_http(self):
        service = self.results_service()
        srv = self.serve({"KavroServer.resultEndpointUrl":
                          "http://127.0.0.1:%d/reports/server/?key=1#top" % service.server_address[1]})
        self.download(srv, guid(1))
        self.check_upload(srv, service, guid(1))
        self.assertTrue(srv.wait_for_log("Result upload (status = 200):\nstored"))

    def test_envelope_round_trip_over_https_with_a_test_ca(self):
        if shutil.which("openssl") is None:
            self.skipTest("the openssl tool is not installed")
        tls = tempfile.mkdtemp(prefix="kavro-tls-")
        self.cleanups.append(lambda: shutil.rmtree(tls, ignore_errors=True))

        def openssl(*args):
            subprocess.run(["openssl"] + list(args), cwd=tls, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)

        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                "-subj", "/CN=Kavro e2e test CA")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr",
                "-subj", "/CN=127.0.0.1")
        with open(os.path.join(tls, "leaf.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", "leaf.pem", "-days", "2", "-extfile", "leaf.ext")
        service = self.results_service(cert=os.path.join(tls, "leaf.pem"), key=os.path.join(tls, "leaf.key"))
        srv = self.serve({
            "KavroServer.resultEndpointUrl": "https://127.0.0.1:%d/reports/server/" % service.server_address[1],
            "openSSL.client.caConfig": os.path.join(tls, "ca.pem"),
            "openSSL.client.loadDefaultCAFile": "false",
            "openSSL.client.verificationMode": "strict",
            "openSSL.client.invalidCertificateHandler.name": "RejectCertificateHandler",
        })
        self.download(srv, guid(2))
        self.check_upload(srv, service, guid(2))

    def test_error_status_is_logged_with_its_body(self):
        service = self.results_service(status=500)
        srv = self.serve({"KavroServer.resultEndpointUrl":
                          "http://127.0.0.1:%d/reports/server/" % service.server_address[1]})
        self.download(srv, guid(3))
        self.assertTrue(srv.wait_for_log("Result upload (status = 500):\nstored"))
        self.assertNotIn("Failed to upload traceroute", srv.log_text())

    def test_refused_upload_is_logged_without_the_user_information(self):
        port = k.free_port()
        srv = self.serve({"KavroServer.resultEndpointUrl":
                          "http://uploader:s3cr3t-word@127.0.0.1:%d/reports/server/" % port})
        self.download(srv, guid(4))
        self.assertTrue(srv.wait_for_log("Failed to upload traceroute. Exception caught: "), srv.log_text()[-2000:])
        self.assertNotIn("s3cr3t-word", srv.log_text())


class TestOneTracePerSession(UploadCase):
    def test_line_http_and_websocket_transfers_of_one_session_trace_once(self):
        service = self.results_service()
        srv = self.serve({"KavroServer.resultEndpointUrl":
                          "http://127.0.0.1:%d/reports/server/" % service.server_address[1]})
        session, http_only, ws_only = guid(10), guid(11), guid(12)

        self.download(srv, session)
        self.download(srv, session)
        for who in (session, http_only):
            with srv.connect() as sock:
                sock.sendall(("GET /download?size=1000&guid=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: %s\r\n"
                              "Connection: close\r\n\r\n" % (who, UA)).encode())
                status, _ = k.read_http_head(sock)
                self.assertEqual(status, 200)
        for who in (session, ws_only):
            client = WsClient(srv.port)
            try:
                client.ask_text("HI " + who)
                client.send_frame("DOWNLOAD 1000")
                client.recv_frame()
            finally:
                client.close()

        for who in (session, http_only, ws_only):
            self.assertTrue(k.wait_until(lambda: any(envelope.envelope_of(r)[1]["guid"] == who
                                                 for r in service.requests)), who)
        log = srv.log_text()
        self.assertEqual(log.count("Initiating new traceroute for guid %s," % session), 1)
        time.sleep(0.5)
        guids = [envelope.envelope_of(r)[1]["guid"] for r in service.requests]
        self.assertEqual(sorted(guids), sorted([session, http_only, ws_only]))


if __name__ == "__main__":
    unittest.main()
