"""Every request the server makes to the maker's services against a stand-in
that misbehaves: an answer whose body never ends is cut at the request's
bound (the server's memory stays flat, the connection is dropped and the
request ends with its error line), a service that never answers does not
hold up a termination request, an answer trickled a byte at a time is cut at
the request's time-out, and an answer whose framing is broken or that a
termination cuts short is a failure, never logged as a success.

Results, metrics and certificates run in one serving process (development
mode); the update check, the archive and signature downloads and the errors
document run in a manager and ward pair, as the updater does not run in
development mode."""

import os
import shutil
import signal
import sys
import time
import unittest

import kavro_e2e as k
from hostile_service import HostileService
from line_client import LineClient
from test_supervision import Installation, alive, wait_until

ARCHIVE = "/files/Linux_x86_64.zip"
# How far resident memory may grow while an endless answer streams in.
RSS_GROWTH_KIB = 8 * 1024
# A generous bound on the time from SIGTERM to the end of the process while
# an outbound request waits for its answer (the server ends such requests at
# once; without that it would wait for the request's time-out, 25 s or more).
# A sanitizer build takes several times longer to tear its processes down
# (the manager and ward pair most of all), so the bound is wider there. Both
# stay well under the 25 s of the fault and leave seconds to a loaded
# machine, whose cost is in starting and reaping processes, not in minutes.
SANITIZED = bool(os.environ.get("ASAN_OPTIONS")) or k.thread_sanitized()
TERMINATION_BOUND = 15.0 if SANITIZED else 10.0
# How long after its time-out a trickled exchange may still take to end and
# be logged (a sanitizer build is slower at everything). A trickled answer's
# head alone takes minutes, so a request that keeps reading it is never
# logged within this.
TRICKLE_SLACK = 40.0 if SANITIZED else 20.0
# The metrics upload's time-out in the trickle test (the test variable only
# shortens the documented 25 s).
METRICS_TIMEOUT_MS = 3000
# The update check's deadline in the trickle test.
UPDATE_DEADLINE_SECONDS = 3


def not_before(timeout):
    """How long after the stand-in accepted it a trickled exchange lasts at
    the least. The exchange's time runs from before its connect (the update
    check's from the check's start), and a loaded or sanitized server may
    spend a second or more of it before the connect reaches the stand-in;
    half the time-out still tells the whole exchange's end from a cut that
    comes early (one wait's limit, a time-out misread)."""
    return timeout / 2


SUCCESS_LINES = ["Result upload (status = 200)", "Downloader: completed successfully"]

# (name, settings for the service, path the request goes to, error lines for
# an endless answer)
SERVING_PATHS = [
    ("results", lambda s: {"KavroServer.performTraceroutes": "true",
                           "KavroServer.resultEndpointUrl": s.url("/reports/server/")},
     "/reports/server/", ["Failed to upload traceroute. Exception caught: Data error: the answer exceeds 4096 bytes"]),
    ("metrics", lambda s: {"KavroServer.sendStatsInterval": "60", "KavroServer.apiUrl": s.url()},
     "/api/servers/metrics", ["'Data error: the answer exceeds 4096 bytes'",
                              "Metrics upload failed: posting to "]),
    ("certificates", lambda s: {"KavroServer.ssl.useLetsEncrypt": "true", "KavroServer.hostApiUrl": s.url()},
     "/le/generate", ["Failed to generate LE certificate: Data error: the answer exceeds 65536 bytes"]),
]


def update_route(misbehaving, kind, service):
    """The update service's answers with the request at misbehaving made kind."""
    def route(method, path):
        if path.startswith(misbehaving):
            return (kind,)
        if path.startswith("/api/servers/latest"):
            return (200, service.url(ARCHIVE).encode())
        if path == ARCHIVE and misbehaving == ARCHIVE + ".signature":
            return (200, b"not an archive")
        return (404, b"")
    return route


# (name, request that misbehaves, error lines for an endless answer)
UPDATE_PATHS = [
    ("update check", "/api/servers/latest",
     ["Downloader: the body exceeds the limit of 65536 bytes", "Server Updater: Cannot download binary version."]),
    ("archive download", ARCHIVE,
     ["Downloader: the body exceeds the limit of 1048576 bytes", "Cannot download binary for update."]),
    ("signature download", ARCHIVE + ".signature",
     ["Downloader: the body exceeds the limit of 1024 bytes", "Cannot download signature for update."]),
    ("errors document", "/api/servers/errors",
     ["Cannot download binary for update.", "'Data error: the answer exceeds 4096 bytes'",
      "Server Updater: Cannot upload errors info to server."]),
]


def report(what, seconds):
    sys.stderr.write("\n  %s: exit %.2f s after SIGTERM\n" % (what, seconds))


class ServingPaths(unittest.TestCase):
    def setUp(self):
        k.require_binary(self)

    def serve(self, settings, env=None):
        srv = k.Server(settings, env=env)
        self.addCleanup(srv.cleanup)
        return srv.start()

    def service(self, kind):
        service = HostileService(lambda method, path: (kind,))
        self.addCleanup(service.close)
        return service

    def trigger(self, name, srv):
        # A client session: its traceroute result is what gets uploaded.
        if name == "results":
            with srv.connect() as sock:
                client = LineClient(sock)
                self.assertTrue(client.ask("HI 0000beef-1111-4000-8000-00000000e2e0").startswith("HELLO "))
                sock.sendall(b"DOWNLOAD 1000\n")
                self.assertEqual(len(k.recv_exact(sock, 1000)), 1000)

    def test_an_endless_answer_is_cut_at_the_bound(self):
        for name, settings, path, errors in SERVING_PATHS:
            with self.subTest(name):
                service = self.service("endless")
                srv = self.serve(settings(service))
                self.trigger(name, srv)
                self.assertTrue(wait_until(lambda: service.seen(path), k.DEFAULT_TIMEOUT), srv.log_text()[-3000:])
                start = k.rss_kib(srv.proc.pid)
                for error in errors:
                    self.assertTrue(srv.wait_for_log(error), srv.log_text()[-3000:])
                exchange = service.seen(path)[0]
                self.assertTrue(exchange.dropped.wait(k.DEFAULT_TIMEOUT), "the connection was not dropped")
                time.sleep(0.5)
                growth = k.rss_kib(srv.proc.pid) - start
                self.assertLess(growth, k.memory_bound_kib(RSS_GROWTH_KIB), "RSS grew by %d KiB" % growth)
                # Only a socket buffer's worth went out before the drop.
                self.assertLess(exchange.sent, 64 << 20)
                self.assertEqual(srv.stop(), 0)

    def test_termination_ends_a_request_that_waits_for_its_answer(self):
        for name, settings, path, _ in SERVING_PATHS:
            with self.subTest(name):
                service = self.service("silent")
                srv = self.serve(settings(service))
                self.trigger(name, srv)
                self.assertTrue(wait_until(lambda: service.seen(path), k.DEFAULT_TIMEOUT), srv.log_text()[-3000:])
                # The request now waits for its answer.
                time.sleep(0.3)
                started = time.monotonic()
                srv.signal(signal.SIGTERM)
                code = srv.wait()
                elapsed = time.monotonic() - started
                report(name, elapsed)
                self.assertEqual(code, 0, srv.log_text()[-3000:])
                self.assertLess(elapsed, TERMINATION_BOUND, srv.log_text()[-3000:])
                self.assertTrue(service.seen(path)[0].dropped.wait(10))


    def test_a_trickled_answer_is_cut_at_the_time_out(self):
        # (name, time-out in seconds, environment, failure line)
        cases = [
            ("metrics", METRICS_TIMEOUT_MS / 1000.0, {"KAVRO_TEST_METRICS_TIMEOUT_MS": str(METRICS_TIMEOUT_MS)},
             "Metrics upload failed: posting to "),
            # No setting shortens the results upload's 60 s.
            ("results", 60.0, None, "Failed to upload traceroute. Exception caught: "),
        ]
        for name, timeout, env, failure in cases:
            settings, path = [(c[1], c[2]) for c in SERVING_PATHS if c[0] == name][0]
            with self.subTest(name):
                service = self.service("trickle")
                srv = self.serve(settings(service), env)
                self.trigger(name, srv)
                self.assertTrue(wait_until(lambda: service.seen(path), k.DEFAULT_TIMEOUT), srv.log_text()[-3000:])
                exchange = service.seen(path)[0]
                self.assertTrue(srv.wait_for_log(failure, timeout + TRICKLE_SLACK), srv.log_text()[-3000:])
                self.assertTrue(exchange.dropped.wait(k.DEFAULT_TIMEOUT), "the connection was not dropped")
                report(name + " trickle", exchange.dropped_at - exchange.accepted_at)
                # Each byte came well within any single wait: only the
                # whole exchange's time-out ends it, and not before.
                self.assertGreater(exchange.dropped_at - exchange.accepted_at, not_before(timeout))
                self.assertEqual(srv.stop(), 0)

    def test_a_malformed_chunked_answer_is_a_failure(self):
        failures = {"metrics": "Metrics upload failed: posting to ",
                    "results": "Failed to upload traceroute. Exception caught: "}
        for name, settings, path, _ in SERVING_PATHS:
            if name not in failures:
                continue
            with self.subTest(name):
                service = self.service("bad chunk")
                srv = self.serve(settings(service))
                self.trigger(name, srv)
                self.assertTrue(srv.wait_for_log(failures[name]), srv.log_text()[-3000:])
                self.assertEqual(srv.stop(), 0)
                for line in SUCCESS_LINES:
                    self.assertNotIn(line, srv.log_text())

    def test_termination_in_the_answers_head_is_no_success(self):
        name, settings, path, _ = SERVING_PATHS[0]
        service = self.service("half head")
        srv = self.serve(settings(service))
        self.trigger(name, srv)
        self.assertTrue(wait_until(lambda: service.seen(path), k.DEFAULT_TIMEOUT), srv.log_text()[-3000:])
        # The part of the head has arrived; the rest never comes.
        time.sleep(0.5)
        srv.signal(signal.SIGTERM)
        self.assertEqual(srv.wait(), 0, srv.log_text()[-3000:])
        log = srv.log_text()
        self.assertNotIn("Result upload (status", log)
        self.assertIn("Failed to upload traceroute. Exception caught: ", log)


class UpdatePaths(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        k.require_binary(cls)
        for tool in ("ipcs", "ipcrm"):
            if not shutil.which(tool):
                raise unittest.SkipTest(tool + " is not installed")

    def installation(self, misbehaving, kind, settings=None):
        service = HostileService(None)
        service.route = update_route(misbehaving, kind, service)
        self.addCleanup(service.close)
        extra = {
            "KavroServer.apiUrl": service.url(),
            "KavroServer.updateRequestInitialInterval": "1",
            "KavroServer.updateRequestInterval": "3600000",
            "KavroServer.updateArchiveMaxBytes": str(1 << 20),
        }
        extra.update(settings or {})
        inst = Installation(self, extra_settings=extra)
        return service, inst

    def test_an_endless_answer_is_cut_at_the_bound(self):
        for name, misbehaving, errors in UPDATE_PATHS:
            with self.subTest(name):
                service, inst = self.installation(misbehaving, "endless")
                inst.start()
                self.assertTrue(wait_until(lambda: service.seen(misbehaving) and inst.wards(), k.DEFAULT_TIMEOUT),
                                inst.log_text()[-3000:])
                ward = inst.wards()[0]
                start = k.rss_kib(ward)
                for error in errors:
                    self.assertTrue(inst.wait_for_log(error), inst.log_text()[-3000:])
                exchange = service.seen(misbehaving)[0]
                self.assertTrue(exchange.dropped.wait(k.DEFAULT_TIMEOUT), "the connection was not dropped")
                time.sleep(0.5)
                growth = k.rss_kib(ward) - start
                self.assertLess(growth, k.memory_bound_kib(RSS_GROWTH_KIB), "RSS grew by %d KiB" % growth)
                self.assertLess(exchange.sent, 64 << 20)
                if misbehaving == ARCHIVE:
                    # The part that was fetched is not kept.
                    self.assertFalse(os.path.exists(os.path.join(inst.dir, "Linux_x86_64.zip")))
                self.assertTrue(inst.serving())

    def test_termination_ends_a_request_that_waits_for_its_answer(self):
        for name, misbehaving, _ in UPDATE_PATHS:
            with self.subTest(name):
                service, inst = self.installation(misbehaving, "silent")
                manager = inst.start()
                self.assertTrue(wait_until(lambda: service.seen(misbehaving) and inst.wards(), k.DEFAULT_TIMEOUT),
                                inst.log_text()[-3000:])
                ward = inst.wards()[0]
                time.sleep(0.3)
                started = time.monotonic()
                os.kill(manager.pid, signal.SIGTERM)
                code = manager.wait(timeout=k.DEFAULT_TIMEOUT)
                self.assertTrue(wait_until(lambda: not alive(ward), k.DEFAULT_TIMEOUT), inst.log_text()[-3000:])
                elapsed = time.monotonic() - started
                report(name, elapsed)
                self.assertEqual(code, 0, inst.log_text()[-3000:])
                self.assertLess(elapsed, TERMINATION_BOUND, inst.log_text()[-3000:])
                self.assertTrue(service.seen(misbehaving)[0].dropped.wait(10))


    def test_a_trickled_answer_is_cut_at_the_deadline(self):
        name, misbehaving, errors = UPDATE_PATHS[0]
        service, inst = self.installation(misbehaving, "trickle", {
            "KavroServer.updateDownloadDeadlineSeconds": str(UPDATE_DEADLINE_SECONDS)})
        inst.start()
        self.assertTrue(wait_until(lambda: service.seen(misbehaving), k.DEFAULT_TIMEOUT), inst.log_text()[-3000:])
        exchange = service.seen(misbehaving)[0]
        self.assertTrue(inst.wait_for_log(errors[-1], UPDATE_DEADLINE_SECONDS + TRICKLE_SLACK),
                        inst.log_text()[-3000:])
        self.assertTrue(exchange.dropped.wait(k.DEFAULT_TIMEOUT), "the connection was not dropped")
        report(name + " trickle", exchange.dropped_at - exchange.accepted_at)
        self.assertGreater(exchange.dropped_at - exchange.accepted_at, not_before(UPDATE_DEADLINE_SECONDS))
        self.assertTrue(inst.serving())

    def test_a_malformed_chunked_answer_is_a_failure(self):
        for name, misbehaving, errors in UPDATE_PATHS[:3]:
            with self.subTest(name):
                service, inst = self.installation(misbehaving, "bad chunk")
                inst.start()
                self.assertTrue(inst.wait_for_log(errors[-1]), inst.log_text()[-3000:])
                self.assertTrue(inst.serving())
                for line in SUCCESS_LINES:
                    self.assertNotIn(line + ", uri: " + service.url(misbehaving), inst.log_text())


if __name__ == "__main__":
    unittest.main()
