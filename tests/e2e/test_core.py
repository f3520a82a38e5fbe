"""Listeners, open-file limit and orderly shutdown of the serving process."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import kavro_e2e as k


def soft_nofile(pid):
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    raise AssertionError("no open-file limit line")


class Listeners(unittest.TestCase):
    def setUp(self):
        k.require_binary(self)

    def test_port_list_with_duplicates_and_bad_items(self):
        port = k.free_port()
        settings = {"KavroServer.tcpPorts": "%d, %d;0;abc;70000" % (port, port)}
        with k.Server(settings, tcp_ports=0) as srv:
            srv.tcp_ports = [port]
            srv.wait_ready()
            log = srv.log_text()
            self.assertEqual(log.count("Listening on TCP socket: 127.0.0.1:%d" % port), 1, log)
            self.assertIn("Invalid port KavroServer.tcpPorts number(0), must be > 0 and < 65536", log)
            self.assertIn("Invalid port KavroServer.tcpPorts number(70000), must be > 0 and < 65536", log)
            self.assertIn("Cannot parse KavroServer.tcpPorts port (abc) in config file.", log)

    def test_port_in_tcp_and_http_lists_opens_once(self):
        tcp, http = k.free_port(), k.free_port()
        settings = {"KavroServer.tcpPorts": "%d" % tcp, "KavroServer.httpPorts": "%d;%d" % (tcp, http)}
        with k.Server(settings, tcp_ports=0) as srv:
            srv.tcp_ports = [tcp, http]
            srv.wait_ready()
            log = srv.log_text()
            self.assertEqual(log.count("Listening on TCP socket: 127.0.0.1:%d" % tcp), 1, log)
            self.assertEqual(log.count("Listening on TCP socket: 127.0.0.1:%d" % http), 1, log)
            self.assertEqual(log.count("Listening on TCP socket: "), 2, log)

    def test_taken_port_is_reported_and_others_still_listen(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        self.addCleanup(taken.close)
        busy = taken.getsockname()[1]
        free = k.free_port()
        settings = {"KavroServer.tcpPorts": "%d,%d" % (busy, free)}
        with k.Server(settings, tcp_ports=0) as srv:
            srv.tcp_ports = [free]
            srv.wait_ready()
            log = srv.log_text()
            self.assertIn("Listening on TCP socket: 127.0.0.1:%d failed, error: " % busy, log)
            self.assertIn("Listening on TCP socket: 127.0.0.1:%d" % free, log)

    def test_second_server_cannot_share_a_port(self):
        with k.Server({}) as first:
            settings = {"KavroServer.tcpPorts": str(first.port)}
            second = k.Server(settings, tcp_ports=0)
            try:
                second.start(wait_ready=False)
                self.assertEqual(second.wait(), 70, second.log_text())
                self.assertIn("Listening on TCP socket: 127.0.0.1:%d failed, error: " % first.port, second.log_text())
            finally:
                second.cleanup()
            with first.connect() as s:
                s.sendall(b"HI\n")
                self.assertTrue(k.recv_line(s).startswith(b"HELLO "))

    def test_open_file_limit_is_raised(self):
        if not shutil.which("prlimit"):
            self.skipTest("prlimit is not installed")
        # capacity 400 wants 400 + 1024 open files.
        cases = [("1024:4096", 1424), ("1024:1200", 1200), ("2048:4096", 2048)]
        for limits, expected in cases:
            with self.subTest(limits=limits):
                srv = k.Server({"KavroServer.workerThreadPool.capacity": "400"})
                srv.binary = shutil.which("prlimit")
                srv.args = ["--nofile=" + limits, k.SERVER_BIN, "--develop"]
                with srv:
                    self.assertEqual(soft_nofile(srv.proc.pid), expected)


class Shutdown(unittest.TestCase):
    def setUp(self):
        k.require_binary(self)

    def test_sigterm_with_idle_and_downloading_clients(self):
        with k.Server({"KavroServer.maxConnectionSeconds": "600"}) as srv:
            idle = srv.connect()
            self.addCleanup(idle.close)
            idle.sendall(b"HI\n")
            self.assertTrue(k.recv_line(idle).startswith(b"HELLO "))

            downloader = srv.connect()
            self.addCleanup(downloader.close)
            downloader.sendall(b"DOWNLOAD 100000000000\n")
            self.assertEqual(k.recv_exact(downloader, 9), b"DOWNLOAD ")

            started = time.monotonic()
            srv.signal()
            # Keep reading so the download can always make progress.
            downloader.settimeout(1.0)
            deadline = started + k.DEFAULT_TIMEOUT
            while srv.proc.poll() is None and time.monotonic() < deadline:
                try:
                    if not downloader.recv(1 << 20):
                        break
                except (socket.timeout, ConnectionResetError):
                    pass
            self.assertEqual(srv.wait(), 0, srv.log_text()[-4000:])
            elapsed = time.monotonic() - started
            self.assertIn("Shutdown Requested.", srv.log_text())
            print("shutdown with an idle and a downloading client took %.2f s" % elapsed)


if __name__ == "__main__":
    unittest.main()
