"""Traceroutes in a routed lab built from network namespaces (see netns_lab):
the automatic trace back to a downloading client with both routers, the
client and the narrow link's MTU; a router that sends no ICMP; a route to
nowhere; a silent target that runs to the hop limit; TRACEROUTE requests
queued toward lab addresses; and a prompt exit with 32 traces running and
500 waiting. Every probe stays inside the lab's namespaces."""

import json
import os
import shutil
import base64
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

import envelope
import fake_results_service
import kavro_e2e as k
import netns_lab
from netns_lab import CLIENT_IP, ROUTER1_IP, ROUTER2_IP, SERVER_IP, SILENT_PREFIX, UNREACHABLE_IP

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEDULED = re.compile(r"^TRACEROUTE SCHEDULED \(queue: (\d+), used: (\d+)\)\n$")
TIMEOUT_ERROR = {"errorCode": 110, "message": "timeout", "statusCode": 3}


def guid(name):
    """A client GUID (36 characters) made from a short name."""
    return "%08x-0000-4000-8000-%012x" % (zlib.crc32(name.encode()), len(name))


def _server_in(lab, settings):
    """A Server whose binary runs inside the lab's server namespace."""
    full = {
        "KavroServer.addresses": "127.0.0.1," + SERVER_IP,
        "KavroServer.performTraceroutes": "true",
        "KavroServer.traceroute.allowPrivateTargets": "true",
        "logging.loggers.root.level": "trace",
    }
    full.update(settings)
    srv = k.Server(full)
    srv.binary = os.path.join(srv.workdir, "in-netns.sh")
    with open(srv.binary, "w") as f:
        f.write("#!/bin/sh\nexec ip netns exec %s %s \"$@\"\n" % (lab.ns["server"], k.SERVER_BIN))
    os.chmod(srv.binary, 0o755)
    srv.start(wait_ready=False)
    if not srv.wait_for_log("Server updates were disabled."):
        raise AssertionError("server did not start:\n" + srv.log_text())
    return srv


class LabCase(unittest.TestCase):
    lab = None

    @classmethod
    def setUpClass(cls):
        k.require_binary(cls)
        netns_lab.require_lab(cls)
        cls.lab = netns_lab.Lab()
        try:
            cls.lab.build()
        except Exception:
            cls.lab.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.lab:
            cls.lab.cleanup()

    def client(self, role, *args, timeout=120):
        done = self.lab.run(role, [sys.executable, os.path.join(HERE, "lab_client.py")] + [str(a) for a in args],
                            timeout=timeout)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        return json.loads(done.stdout.decode())


class TestLabTraces(LabCase):
    """One server and one results service in the server namespace for every trace."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.results_dir = tempfile.mkdtemp(prefix="kavro-results-")
        cls.results_port = k.free_port()
        cls.service = None
        cls.srv = None
        try:
            cls.service = subprocess.Popen(
                cls.lab.command("server", [sys.executable, os.path.join(HERE, "fake_results_service.py"),
                                           str(cls.results_port), cls.results_dir]),
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            if cls.service.stdout.readline().strip() != b"ready":
                raise AssertionError("results service did not start")
            cls.srv = _server_in(cls.lab, {
                "KavroServer.traceroute.probeTimeoutMs": "100",
                "KavroServer.resultEndpointUrl":
                    "http://127.0.0.1:%d/reports/server/?source=lab#part" % cls.results_port,
            })
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.srv:
            cls.srv.cleanup()
        if cls.service:
            cls.service.kill()
            cls.service.wait()
        shutil.rmtree(cls.results_dir, ignore_errors=True)
        super().tearDownClass()

    def upload_for(self, guid, timeout=90):
        """The recorded upload whose envelope names guid, and its envelope."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for request in fake_results_service.read_recorded(self.results_dir):
                text, env = envelope.envelope_of(request)
                if env["guid"] == guid:
                    return request, text, env
            time.sleep(0.2)
        self.fail("no upload for %s:\n%s" % (guid, self.srv.log_text()[-4000:]))

    def request_trace(self, guid, target, config=None):
        args = ["traceroute", "127.0.0.1", self.srv.port, guid, target] + ([config] if config else [])
        reply = self.client("server", *args)["reply"]
        self.assertRegex(reply, SCHEDULED)
        return reply

    @staticmethod
    def ips(hop):
        return [ping["ip"] for ping in hop["pings"]]

    def test_automatic_trace_to_a_downloading_client(self):
        session = guid("lab-auto")
        result = self.client("client", "download", SERVER_IP, self.srv.port, session)
        self.assertTrue(result["hello"].startswith("HELLO "))
        self.assertEqual(result["received"], 1000)
        request, text, env = self.upload_for(session)

        # The POST as the results service sees it.
        self.assertEqual(request["path"], "/reports/server/")
        self.assertEqual(request["version"], "HTTP/1.1")
        self.assertEqual(envelope.header(request, "X-Transfer-Encoding"), "base64")
        self.assertEqual(envelope.header(request, "Content-Type"), "application/octet-stream")
        self.assertRegex(envelope.header(request, "X-Cache-Id"), r"^[0-9A-F]{64}$")
        self.assertTrue(envelope.header(request, "User-Agent").startswith("KavroServer/"))
        self.assertEqual(int(envelope.header(request, "Content-Length")), len(base64.b64decode(request["body"])))
        # The envelope and the checksum are those the server made.
        # The server logs what it made once the upload returned.
        self.assertTrue(self.srv.wait_for_log("\nChecksum: " + envelope.header(request, "X-Cache-Id")))
        log = self.srv.log_text()
        self.assertIn("Traceroute data: " + text + "\nChecksum: " + envelope.header(request, "X-Cache-Id"), log)

        self.assertEqual(env["config"], {"origination": "ratesonde-client"})
        trace = env["traceroute"]
        self.assertNotIn("errorCode", trace)  # reached
        self.assertEqual(trace["hostname"], CLIENT_IP)
        self.assertEqual(trace["ip"], CLIENT_IP)
        self.assertGreater(trace["elapsed"], 0)
        self.assertEqual(trace["interface"]["ip"], SERVER_IP)
        self.assertEqual(trace["interface"]["name"], "s0")
        self.assertRegex(trace["interface"]["macaddr"], r"^([0-9A-F]{2}:){5}[0-9A-F]{2}$")
        self.assertFalse(trace["interface"]["isVpn"])
        hops = trace["hops"]
        self.assertEqual([hop["ttl"] for hop in hops], [1, 2, 3])
        self.assertEqual(self.ips(hops[0]), [ROUTER1_IP] * 3)
        self.assertEqual(self.ips(hops[1]), [ROUTER2_IP] * 3)
        self.assertEqual(self.ips(hops[2]), [CLIENT_IP] * 3)
        for hop in hops:
            for ping in hop["pings"]:
                self.assertNotIn("error", ping)
                # Within one machine the answer may be queued before the send returns.
                self.assertGreaterEqual(ping["time"], 0)
                self.assertGreater(ping["rttl"], 0)
                self.assertLessEqual(ping["mtu"], 1500)
        # Beyond the narrow link the discovered path MTU is in the result.
        self.assertEqual([ping["mtu"] for ping in hops[2]["pings"]], [netns_lab.NARROW_MTU] * 3)
        self.assertIn("Traceroute beginning to ip %s for guid %s." % (CLIENT_IP, session), log)

    def test_router_sending_no_icmp_gives_timed_out_hops(self):
        session = guid("lab-silent-router")
        self.lab.silence_router2(True)
        try:
            self.request_trace(session, CLIENT_IP)
            _, _, env = self.upload_for(session)
        finally:
            self.lab.silence_router2(False)
        trace = env["traceroute"]
        self.assertEqual(env["config"]["origination"], "kavro-controller")
        self.assertNotIn("errorCode", trace)
        hops = trace["hops"]
        self.assertEqual(self.ips(hops[0]), [ROUTER1_IP] * 3)
        self.assertEqual(self.ips(hops[1]), ["*"] * 3)
        for ping in hops[1]["pings"]:
            self.assertEqual(ping["error"], TIMEOUT_ERROR)
        self.assertEqual(self.ips(hops[-1]), [CLIENT_IP] * 3)

    def test_route_to_nowhere_is_network_unreachable(self):
        session = guid("lab-nowhere")
        # router1 answers "no route" at most once a second per peer (its own ICMP errors
        # share that budget): let it refill after the traces of the other tests.
        time.sleep(1.5)
        self.request_trace(session, UNREACHABLE_IP)
        _, _, env = self.upload_for(session)
        trace = env["traceroute"]
        self.assertEqual(trace["errorCode"], 101)
        self.assertEqual(trace["msg"], "Network is unreachable")
        # The trace ends after the hop that got the answer.
        self.assertEqual(len(trace["hops"]), 1)
        first = trace["hops"][0]["pings"][0]
        self.assertEqual(first["ip"], "*")
        self.assertEqual(first["error"], {"errorCode": 101, "message": "Network is unreachable", "statusCode": 6})

    def test_silent_target_stops_at_the_hop_limit(self):
        session = guid("lab-silent-target")
        self.request_trace(session, SILENT_PREFIX + "9", '{"region":"lab"}')
        _, _, env = self.upload_for(session)
        self.assertEqual(env["config"], {"origination": "kavro-controller", "region": "lab"})
        trace = env["traceroute"]
        self.assertEqual(trace["errorCode"], 110)
        self.assertEqual(trace["msg"], "Traceroute did not reach its destination ip.")
        hops = trace["hops"]
        self.assertEqual([hop["ttl"] for hop in hops], list(range(1, 32)))
        self.assertEqual(self.ips(hops[0]), [ROUTER1_IP] * 3)
        for hop in hops[1:]:
            self.assertEqual(self.ips(hop), ["*"] * 3)

    def test_one_trace_per_session(self):
        session = guid("lab-once")
        for _ in range(2):
            self.client("client", "download", SERVER_IP, self.srv.port, session)
        self.upload_for(session)
        self.assertEqual(self.srv.log_text().count("Initiating new traceroute for guid %s," % session), 1)
        # The controller's request for the same session is refused too.
        reply = self.client("server", "traceroute", "127.0.0.1", self.srv.port, session, CLIENT_IP)["reply"]
        self.assertEqual(reply, "ERROR\n")


class TestLabShutdown(LabCase):
    def test_exit_is_prompt_with_32_traces_running_and_500_waiting(self):
        srv = _server_in(self.lab, {
            "KavroServer.traceroute.maxQueuedJobs": "500",
            # Nothing listens there: an upload, if any, fails at once.
            "KavroServer.resultEndpointUrl": "http://127.0.0.1:9/reports/server/",
        })
        try:
            replies = self.client("server", "many", "127.0.0.1", srv.port, SILENT_PREFIX, 533)["replies"]
            scheduled = [SCHEDULED.match(reply) for reply in replies[:532]]
            self.assertTrue(all(scheduled), replies[:5])
            # The queue is full: the next request is refused and logged.
            self.assertEqual(replies[532], "ERROR\n")
            self.assertIn("Traceroute: queue full (500 waiting)", srv.log_text())
            self.assertEqual(max(int(m.group(2)) for m in scheduled), 32)
            self.assertTrue(srv.wait_for_log("traceroute hop 2: ", timeout=30))

            started = time.monotonic()
            srv.signal(signal.SIGTERM)
            code = srv.wait(timeout=30)
            elapsed = time.monotonic() - started
            self.assertEqual(code, 0, srv.log_text()[-3000:])
            # A running trace not cut short by the signal goes on for up to
            # 93 s (31 silent hops of 3 probes, 1 s each), the 500 waiting
            # ones for far longer; cut short, the exit takes about a probe's
            # second. 10 s leaves a loaded host and a sanitizer build, whose
            # exit with dozens of threads to join takes seconds, room to spare.
            self.assertLess(elapsed, 10.0, srv.log_text()[-3000:])
            self.assertIn("Traceroute threads have exited.", srv.log_text())
            self.assertNotIn("Result upload", srv.log_text())
        finally:
            srv.cleanup()


if __name__ == "__main__":
    unittest.main()
