"""Memory freed after bursts goes back to the system without pausing the
clients the server holds: 100 kept-alive clients ask GET /ping every 100 ms
(ping_crowd.py, a process of its own) while bursts of TLS handshakes that
stall after their first flight (tens of KiB of state each) come and go, once
with the server's memory return and once with it turned off through
MALLOC_CONF. The worst latencies of both runs are printed side by side, not
asserted: on a shared machine a run's worst answer moves by hundreds of
milliseconds with whatever else runs. The test holds the return to bringing
the memory back, and to doing it on the allocator's own thread: returning
pages on a thread that serves clients is what would pause them (the
allocator purges on the allocating and freeing threads when its own thread
is not running), and that is seen in the process's threads, where load does
not reach."""

import json
import os
import subprocess
import sys
import time
import unittest

import kavro_e2e as k
from test_admission import note, raise_open_file_limit
from test_hostile_load import sanitized_build
from test_keep_alive import settings
from test_operations import ALLOCATOR_THREAD, thread_names
from test_tls import client_context
from test_tls_keep_alive import TlsCertificateCase, first_flights, held_burst, open_fds

HERE = os.path.dirname(os.path.abspath(__file__))
# The allocator's options with the return turned off, as the README gives them.
RETURN_OFF = "background_thread:false,dirty_decay_ms:-1,muzzy_decay_ms:-1"
HANDSHAKES = 3000
BURSTS = 2
# After each burst: the allocator's decay time and then some.
AFTERMATH_SECONDS = 10


class MemoryReturnBesideKeptAliveClients(TlsCertificateCase):
    def setUp(self):
        if sanitized_build() or k.thread_sanitized():
            self.skipTest("sanitizer builds keep their own allocator")
        if raise_open_file_limit(HANDSHAKES + 400) < HANDSHAKES + 300:
            self.skipTest("open-file limit too low for %d connections" % HANDSHAKES)

    def run_bursts(self, env):
        """One server; the crowd's figures and the RSS before, at the bursts and after each."""
        values = settings(**{"KavroServer.workerThreadPool.capacity": "30000",
                             "KavroServer.ipTracking.maxConnPerIp": "10000"})
        srv = self.start_tls(values, env=env)
        pid = srv.proc.pid
        flights = first_flights(client_context(self.pki), HANDSHAKES)
        # A first small burst, so that the figures before hold what any
        # handshake leaves (the TLS library's tables, threads' caches).
        held_burst(self, srv, open_fds(pid), flights[:100])
        time.sleep(AFTERMATH_SECONDS)
        fds_before = open_fds(pid)
        rss = {"before": k.rss_kib(pid), "held": [], "after": [], "returner": []}
        seconds = BURSTS * (AFTERMATH_SECONDS + 15) + 5
        crowd = subprocess.Popen([sys.executable, os.path.join(HERE, "ping_crowd.py"), str(srv.port),
                                  "--clients", "100", "--interval", "0.1", "--seconds", str(seconds)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            time.sleep(2)  # every client connected and answered a few times
            for _ in range(BURSTS):
                rss["held"].append(held_burst(self, srv, fds_before, flights))
                time.sleep(AFTERMATH_SECONDS)
                rss["after"].append(k.rss_kib(pid))
                rss["returner"].append(ALLOCATOR_THREAD in thread_names(pid))
            out, err = crowd.communicate(timeout=seconds + 30)
        finally:
            if crowd.poll() is None:
                crowd.kill()
                crowd.wait()
        self.assertEqual(crowd.returncode, 0, err)
        srv.stop()  # not beside the next run
        return json.loads(out), rss

    def test_bursts_go_back_and_the_kept_alive_clients_see_no_pause_for_it(self):
        with_return, rss_with = self.run_bursts(None)
        without_return, rss_without = self.run_bursts({"MALLOC_CONF": RETURN_OFF})
        for name, crowd, rss in (("with the memory return", with_return, rss_with),
                                 ("without it", without_return, rss_without)):
            note("%s: RSS %d MiB before, %s MiB holding %d handshakes, %s MiB %d s after each burst; "
                 "100 kept-alive clients: %d answers, worst %.0f ms (at %.0f s), p99 %.1f ms, median %.1f ms; "
                 "worst of each second: %s"
                 % (name, rss["before"] // 1024, [v // 1024 for v in rss["held"]], HANDSHAKES,
                    [v // 1024 for v in rss["after"]], AFTERMATH_SECONDS, crowd["answers"], crowd["worst_ms"],
                    crowd["worst_at"], crowd["p99_ms"], crowd["median_ms"], crowd["worst_by_second_ms"]))
        for crowd in (with_return, without_return):
            self.assertEqual(crowd["errors"], 0)
            self.assertGreater(crowd["answers"], 100 * 10)
        # Every burst, the second as much as the first, goes back ...
        for after in rss_with["after"]:
            self.assertLess(after - rss_with["before"], 64 * 1024)
        # ... while without the return the process keeps it (the bursts
        # measure what they should).
        self.assertGreater(rss_without["after"][-1] - rss_without["before"], 64 * 1024)
        # Returning it pauses no client: the pages go back on the allocator's
        # own thread, there after every burst, so no serving thread does it;
        # turned off, there is none (the two runs differ in what they should).
        self.assertEqual(rss_with["returner"], [True] * BURSTS)
        self.assertEqual(rss_without["returner"], [False] * BURSTS)


if __name__ == "__main__":
    unittest.main()
