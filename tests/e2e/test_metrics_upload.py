"""Metrics upload against a local stand-in for the API service, in plain HTTP
and over TLS with a certificate authority made at run time."""

import http.server
import json
import os
import shutil
import signal
import socket
import ssl
import tempfile
import threading
import time
import unittest

import kavro_e2e as k

METRICS_PATH = "/api/servers/metrics"
SECTIONS = ["ipstats", "network", "process", "ratesonde", "system"]
UUID_RE = r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"


class FakeApi:
    """Records every request and answers with a chosen status; each record
    notes when the request arrived and when its answer went out."""

    def __init__(self, status=200, tls=None):
        self.status = status
        self.requests = []
        self.cond = threading.Condition()
        api = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                arrived = time.monotonic()
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                self.send_response(api.status)
                self.send_header("Content-Length", "2")
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(b"ok")
                self.wfile.flush()
                with api.cond:
                    api.requests.append({"arrived": arrived, "answered": time.monotonic(), "path": self.path,
                                         "headers": self.headers, "body": body})
                    api.cond.notify_all()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        if tls:
            self.httpd.socket = tls.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def wait_requests(self, count, timeout=k.DEFAULT_TIMEOUT):
        with self.cond:
            self.cond.wait_for(lambda: len(self.requests) >= count, timeout)
            return list(self.requests)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class SilentApi:
    """Accepts connections and reads the request head, but never answers."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.heads = []
        self.connections = []
        self.got_head = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(conn)
            data = b""
            conn.settimeout(k.DEFAULT_TIMEOUT)
            try:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
            except OSError:
                pass
            self.heads.append(data)
            self.got_head.set()

    def close(self):
        self.listener.close()
        for conn in self.connections:
            conn.close()


def sorted_pairs(pairs):
    keys = [key for key, _ in pairs]
    if keys != sorted(keys):
        raise AssertionError("keys out of order: %s" % keys)
    return dict(pairs)


def parse_document(body):
    """The document, checking on the way that every object's keys ascend."""
    return json.loads(body.decode("utf-8"), object_pairs_hook=sorted_pairs)


def make_pki(parent, name):
    """A throw-away CA and a server certificate for localhost signed by it."""
    directory = os.path.join(parent, name)
    os.makedirs(directory)
    return k.make_test_pki(directory)


def server_context(pki):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pki["server.pem"], pki["server.key"])
    return context


class UploadCase(unittest.TestCase):
    def setUp(self):
        k.require_binary(self)
        self.dir = tempfile.mkdtemp(prefix="kavro-metrics-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def api(self, **kwargs):
        api = FakeApi(**kwargs)
        self.addCleanup(api.close)
        return api

    def server(self, settings, name="run", minute_ms=None, timeout_ms=None):
        """A running server; minute_ms and timeout_ms shorten the upload
        interval's minute and the upload time-out through the test variables."""
        workdir = os.path.join(self.dir, name)
        os.makedirs(workdir)
        env = {}
        if minute_ms is not None:
            env["KAVRO_TEST_METRICS_MINUTE_MS"] = str(minute_ms)
        if timeout_ms is not None:
            env["KAVRO_TEST_METRICS_TIMEOUT_MS"] = str(timeout_ms)
        # The helper's defaults turn uploads off; here the built-in hour applies
        # unless the test sets its own interval.
        full = {"KavroServer.sendStatsInterval": "60"}
        full.update(settings)
        srv = k.Server(full, workdir=workdir, env=env)
        self.addCleanup(srv.cleanup)
        return srv.start()

    def check_request(self, request):
        self.assertEqual(request["path"], METRICS_PATH)
        headers = request["headers"]
        self.assertEqual(headers.get("Content-Type"), "application/json")
        self.assertEqual(len(headers.get_all("User-Agent")), 1)
        self.assertRegex(headers.get("X-KavroServer-Id"), UUID_RE)
        self.assertEqual(headers.get("X-KavroServer-Capabilities"), "SERVER_HOST_AUTH,UPLOAD_STATS")
        self.assertNotIn(b"\n", request["body"])
        document = parse_document(request["body"])
        self.assertEqual(list(document), SECTIONS)
        for key in ("sentBytes", "receivedBytes", "sentBytesTotal", "receivedBytesTotal", "uniqueTests"):
            self.assertIn(key, document["ratesonde"])
        self.assertEqual(document["network"]["listeningAddresses"], ["127.0.0.1"])
        return document


class PlainUpload(UploadCase):
    def test_first_post_right_after_start(self):
        api = self.api()
        # Without the key the built-in interval of an hour applies: only the
        # upload at the start can come.
        srv = self.server({"KavroServer.apiUrl": "http://127.0.0.1:%d/" % api.port,
                           "KavroServer.sendStatsInterval": None})
        seen = api.wait_requests(1)
        self.assertEqual(len(seen), 1, srv.log_text())
        self.check_request(seen[0])
        self.assertIn("Sending metrics every 60 minutes", srv.log_text())
        self.assertTrue(srv.wait_for_log("Uploading metrics json ("))
        self.assertEqual(srv.stop(), 0)

    def test_second_post_after_the_interval_covers_the_traffic_between(self):
        minute_ms = 5000
        api = self.api()
        srv = self.server({"KavroServer.apiUrl": "http://127.0.0.1:%d" % api.port,
                           "KavroServer.sendStatsInterval": "1"}, minute_ms=minute_ms)
        first = api.wait_requests(1)[0]
        payload = 100000
        with srv.connect() as sock:
            sock.sendall(b"DOWNLOAD %d\n" % (payload + 1))
            self.assertEqual(len(k.recv_exact(sock, payload + 1)), payload + 1)
        self.assertTrue(srv.wait_for_log("DOWNLOAD: %d/%d bytes" % (payload + 1, payload + 1)))
        seen = api.wait_requests(2)
        self.assertGreaterEqual(len(seen), 2, srv.log_text())
        second = seen[1]
        # The interval starts when the first upload has completed.
        self.assertGreaterEqual(second["arrived"] - first["answered"], minute_ms / 1000.0)
        before = parse_document(first["body"])["ratesonde"]
        after = self.check_request(second)["ratesonde"]
        self.assertEqual(after["sentBytes"], payload)
        self.assertEqual(int(after["sentBytesTotal"]), int(before["sentBytesTotal"]) + payload)
        self.assertEqual(after["receivedBytes"], 0)
        # The download's connection waited for its first bytes without a
        # listener thread: the port's count of accepted connections has it.
        totals = [parse_document(request["body"])["network"]["stats"][0]["total"] for request in (first, second)]
        self.assertGreaterEqual(totals[1], totals[0] + 1)
        self.assertEqual(srv.stop(), 0)

    def test_disabled_interval_sends_nothing(self):
        api = self.api()
        for value in ("0", "-5"):
            with self.subTest(interval=value):
                srv = self.server({"KavroServer.apiUrl": "http://127.0.0.1:%d" % api.port,
                                   "KavroServer.sendStatsInterval": value}, name="off" + value, minute_ms=100)
                self.assertIn("Metrics updates disabled", srv.log_text())
                time.sleep(1.0)
                self.assertEqual(srv.stop(), 0)
                self.assertNotIn("Uploading metrics json", srv.log_text())
        self.assertEqual(api.requests, [])

    def test_invalid_url_stops_the_start_naming_the_setting(self):
        # The uploader alone logs such an address and starts no thread (unit
        # tests); the updater builds its addresses from the same setting at
        # initialisation, so the server refuses the configuration outright.
        workdir = os.path.join(self.dir, "badurl")
        os.makedirs(workdir)
        srv = k.Server({"KavroServer.apiUrl": "http://user:secret@127.0.0.1:notaport",
                        "KavroServer.sendStatsInterval": "60"}, workdir=workdir)
        self.addCleanup(srv.cleanup)
        srv.start(wait_ready=False)
        self.assertEqual(srv.wait(), 78)
        log = srv.log_text()
        self.assertIn("KavroServer.apiUrl is not a valid URL", log)
        self.assertNotIn("secret", log)
        self.assertNotIn("Uploading metrics json", log)

    def test_refused_upload_is_logged_each_interval_and_serving_goes_on(self):
        api = self.api(status=500)
        srv = self.server({"KavroServer.apiUrl": "http://127.0.0.1:%d" % api.port,
                           "KavroServer.sendStatsInterval": "1"}, minute_ms=300)
        line = "[Error] Metrics upload failed: posting to http://127.0.0.1:%d%s" % (api.port, METRICS_PATH)
        self.assertTrue(srv.wait_for_log(line, count=3), srv.log_text())
        self.assertGreaterEqual(len(api.requests), 3)
        with srv.connect() as sock:
            sock.sendall(b"PING 1\n")
            self.assertTrue(k.recv_line(sock).startswith(b"PONG "))
        self.assertEqual(srv.stop(), 0)

    def test_failure_while_sending_is_logged_and_the_next_interval_comes(self):
        # A client CA file that does not exist: the TLS context cannot be
        # made, which fails each round before anything is sent.
        missing = os.path.join(self.dir, "missing-ca.pem")
        srv = self.server({"KavroServer.apiUrl": "https://localhost:1",
                           "KavroServer.sendStatsInterval": "1",
                           "openSSL.client.caConfig": missing}, minute_ms=300)
        self.assertTrue(srv.wait_for_log("Uploading metrics json (", count=3), srv.log_text())
        log = srv.log_text()
        failures = [line for line in log.splitlines() if "[Error] Metrics upload failed: " in line]
        self.assertGreaterEqual(len(failures), 2, log)
        self.assertTrue(all(missing in line for line in failures), failures)
        with srv.connect() as sock:
            sock.sendall(b"PING 1\n")
            self.assertTrue(k.recv_line(sock).startswith(b"PONG "))
        self.assertEqual(srv.stop(), 0)


class TlsUpload(UploadCase):
    def setUp(self):
        super().setUp()
        self.trusted = make_pki(self.dir, "trusted")

    def test_post_over_tls_with_the_configured_ca(self):
        api = self.api(tls=server_context(self.trusted))
        srv = self.server({"KavroServer.apiUrl": "https://localhost:%d" % api.port,
                           "openSSL.client.caConfig": self.trusted["ca.pem"]})
        seen = api.wait_requests(1)
        self.assertEqual(len(seen), 1, srv.log_text())
        self.check_request(seen[0])
        self.assertNotIn("Metrics upload failed", srv.log_text())
        self.assertEqual(srv.stop(), 0)

    def test_certificate_of_an_unknown_ca_is_refused(self):
        api = self.api(tls=server_context(make_pki(self.dir, "stranger")))
        srv = self.server({"KavroServer.apiUrl": "https://localhost:%d" % api.port,
                           "openSSL.client.caConfig": self.trusted["ca.pem"]})
        self.assertTrue(srv.wait_for_log("Metrics upload failed: posting to https://localhost:%d%s"
                                         % (api.port, METRICS_PATH)), srv.log_text())
        self.assertEqual(api.requests, [])
        self.assertEqual(srv.stop(), 0)


class Shutdown(UploadCase):
    def stop_within(self, srv, bound):
        started = time.monotonic()
        srv.signal(signal.SIGTERM)
        self.assertEqual(srv.wait(timeout=k.DEFAULT_TIMEOUT), 0, srv.log_text())
        # Liveness: the uploader does not hold the shutdown beyond its bound.
        # The faults are a wait of minutes (a sleep to the next upload that
        # is not cut short, a post that outlives its time-out), so each bound
        # leaves 8 s beyond what the shutdown needs for a loaded machine.
        self.assertLess(time.monotonic() - started, bound, srv.log_text())

    def test_sigterm_while_the_uploader_sleeps(self):
        api = self.api()
        srv = self.server({"KavroServer.apiUrl": "http://127.0.0.1:%d" % api.port,
                           "KavroServer.sendStatsInterval": "1"})
        self.assertEqual(len(api.wait_requests(1)), 1)
        self.stop_within(srv, 10.0)  # it sleeps a minute to the next upload

    def test_sigterm_while_a_post_waits_for_an_answer(self):
        timeout_ms = 1500
        api = SilentApi()
        self.addCleanup(api.close)
        srv = self.server({"KavroServer.apiUrl": "http://127.0.0.1:%d" % api.port}, timeout_ms=timeout_ms)
        self.assertTrue(api.got_head.wait(k.DEFAULT_TIMEOUT))
        self.assertIn(b"POST " + METRICS_PATH.encode() + b" HTTP/1.1", api.heads[0])
        self.stop_within(srv, 8.0 + timeout_ms / 1000.0)


if __name__ == "__main__":
    unittest.main()
