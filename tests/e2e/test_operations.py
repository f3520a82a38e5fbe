"""Running the server as an operator does: configuration mistakes that must
stop the start, daemon mode, prompt shutdown, UDP ports that cannot be
shared, and the sample configuration file of the repository."""

import ctypes
import os
import signal
import socket
import tempfile
import time
import unittest

import kavro_e2e as k
from test_hostile_load import sanitized_build

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE_CONFIG = os.path.join(REPO, "config", "KavroServer.sample.properties")
PR_SET_CHILD_SUBREAPER = 36
# The name jemalloc gives its background thread.
ALLOCATOR_THREAD = "jemalloc_bg_thd"


def start_failure(test, srv, expected_code):
    """Starts a server that must refuse to serve; returns its output."""
    test.addCleanup(srv.cleanup)
    srv.start(wait_ready=False)
    code = srv.wait()
    log = srv.log_text()
    test.assertEqual(code, expected_code, log)
    test.assertNotIn("Server updates were disabled.", log)
    return log


def thread_names(pid):
    names = set()
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                names.add(f.read().strip())
        except FileNotFoundError:
            pass  # the thread ended meanwhile
    return names


def udp_ask(port, text, timeout=5.0):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(text.encode(), ("127.0.0.1", port))
        return s.recv(2048).decode()


def line_exchange(port, line):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(line.encode() + b"\n")
        return k.recv_line(s).decode()


class ConfigurationMistakes(unittest.TestCase):
    """Each mistake stops the start with its exit code and a message that
    names the file, key, address or port and the reason."""

    def setUp(self):
        k.require_binary(self)

    def test_mistakes_that_stop_the_start(self):
        busy = socket.socket()
        self.addCleanup(busy.close)
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        busy_port = busy.getsockname()[1]
        missing_dir = os.path.join(tempfile.gettempdir(), "kavro-no-such-dir-%d" % os.getpid())

        # (name, settings or None, (file name, text) when settings is None, exit code, expected texts;
        #  "{dir}" stands for the server's working directory)
        cases = [
            ("malformed XML", None, ("KavroServer.xml", "<config><KavroServer><tcpPorts>1</tcpPorts>"), 78,
             ["Cannot load configuration file {dir}/KavroServer.xml: ", "SAXParseException"]),
            ("directory named like the file", None, ("KavroServer.properties/", None), 78,
             ["Cannot load configuration file {dir}/KavroServer.properties: it is a directory"]),
            ("boolean that is none", {"KavroServer.useIPv6": "maybe"}, None, 78,
             ['Configuration key "KavroServer.useIPv6" has the value "maybe", which is not a boolean']),
            ("number that is a word", {"KavroServer.workerThreadPool.capacity": "lots"}, None, 78,
             ['Configuration key "KavroServer.workerThreadPool.capacity" has the value "lots", which is not a whole number']),
            ("log file in a missing directory",
             {"logging.loggers.root.channel": "file", "logging.channels.file.class": "FileChannel",
              "logging.channels.file.path": missing_dir + "/server.log"}, None, 78,
             ["Cannot open log file %s/server.log (channel file in {dir}/KavroServer.properties): "
              "No such file or directory" % missing_dir]),
            ("access log in a missing directory",
             {"logging.loggers.access.name": "AccessLog", "logging.loggers.access.channel": "accessFile",
              "logging.channels.accessFile.class": "FileChannel",
              "logging.channels.accessFile.path": missing_dir + "/access.log"}, None, 78,
             ["Cannot open log file %s/access.log (channel accessFile in " % missing_dir]),
            ("no valid address", {"KavroServer.addresses": "999.1.1.1"}, None, 70,
             ["Invalid listening IP Address (999.1.1.1) in config file.",
              "No valid address remains in KavroServer.addresses (999.1.1.1); not serving."]),
            ("no valid TCP port", {"KavroServer.tcpPorts": "0;70000;abc;18201 18202"}, None, 70,
             ["Invalid port KavroServer.tcpPorts number(0), must be > 0 and < 65536",
              "Invalid port KavroServer.tcpPorts number(70000), must be > 0 and < 65536",
              "Cannot parse KavroServer.tcpPorts port (abc) in config file.",
              "Cannot parse KavroServer.tcpPorts port (18201 18202) in config file.",
              "No valid TCP port in KavroServer.tcpPorts or KavroServer.httpPorts; not serving."]),
            ("only TCP port taken", {"KavroServer.tcpPorts": str(busy_port)}, None, 70,
             ["[Error] Listening on TCP socket: 127.0.0.1:%d failed, error: " % busy_port,
              "Not a single TCP listener could be opened; not serving."]),
        ]
        if os.geteuid() != 0:
            cases.append(("unreadable file", None, ("KavroServer.properties", "unreadable"), 78,
                          ["Cannot load configuration file {dir}/KavroServer.properties: Permission denied"]))
        for name, settings, file_case, code, texts in cases:
            with self.subTest(case=name):
                if settings is not None:
                    srv = k.Server(settings)
                else:
                    srv = k.Server()
                    file_name, text = file_case
                    path = os.path.join(srv.workdir, file_name)
                    if text is None:
                        os.makedirs(path)
                    else:
                        with open(path, "w") as f:
                            f.write(text)
                        if text == "unreadable":
                            os.chmod(path, 0)
                # A directory once made the start spin for ever: the wait is bounded.
                log = start_failure(self, srv, code)
                for text in texts:
                    self.assertIn(text.replace("{dir}", srv.workdir), log)
                self.assertNotIn("No config file found; using defaults", log)

    def test_rejected_values_are_named_and_the_server_runs_on(self):
        good = k.free_port()
        text = "\n".join([
            "KavroServer.tcpPorts = %d, 0" % good,
            "KavroServer.tcpPort = 5999",
            "KavroServer.udpPorts 5998",
            "KavroServr.addresses = 127.0.0.2",
            "KavroServer.addresses = 127.0.0.1, 999.1.1.1",
            "KavroServer.maxConnectionSeconds = 0",
            "KavroServer.performTraceroutes = false",
            "KavroServer.workerThreadPool.capacity = 400",
            "logging.loggers.root.channel = console",
            "logging.loggers.root.level = information",
            "logging.channels.console.class = ConsoleChannel",
            "logging.channels.console.pattern = [%p] %t",
            "",
        ])
        srv = k.Server(config_text=text, tcp_ports=0)
        srv.tcp_ports = [good]
        srv.port = good
        self.addCleanup(srv.cleanup)
        srv.start()
        config_path = os.path.join(srv.workdir, "KavroServer.properties")
        log = srv.log_text()
        for expected in [
            "[Warning] Invalid port KavroServer.tcpPorts number(0), must be > 0 and < 65536",
            '[Warning] Unknown configuration key "KavroServer.tcpPort" in %s; ignored' % config_path,
            '[Warning] Configuration line "KavroServer.udpPorts 5998" in %s has no "="; ignored' % config_path,
            '[Warning] Unknown configuration key "KavroServr.addresses" in %s; ignored' % config_path,
            "[Warning] Invalid listening IP Address (999.1.1.1) in config file.",
            "[Warning] KavroServer.maxConnectionSeconds must be above 0, not 0; using 60",
            "Listening on TCP socket: 127.0.0.1:%d" % good,
        ]:
            self.assertIn(expected, log)
        self.assertNotIn("UDP socket", log)

        # A lifetime of 0 used to end every connection at once: this one
        # stays open across the tracker's checks and still answers.
        with socket.create_connection(("127.0.0.1", good), timeout=10) as s:
            s.sendall(b"HI\n")
            self.assertTrue(k.recv_line(s).startswith(b"HELLO "))
            time.sleep(2.5)
            s.sendall(b"PING 1\n")
            self.assertTrue(k.recv_line(s).startswith(b"PONG "))
        self.assertEqual(srv.stop(), 0, srv.log_text())

    def test_negative_connection_lifetime_is_refused(self):
        with k.Server({"KavroServer.maxConnectionSeconds": "-5"}) as srv:
            self.assertIn("KavroServer.maxConnectionSeconds must be above 0, not -5; using 60", srv.log_text())
            self.assertTrue(line_exchange(srv.port, "PING 1").startswith("PONG "))


class UdpListeners(unittest.TestCase):
    def setUp(self):
        k.require_binary(self)

    def test_shutdown_with_udp_ports_is_prompt(self):
        srv = k.Server({}, udp_ports=2)
        self.addCleanup(srv.cleanup)
        srv.start()
        for port in srv.udp_ports:
            self.assertEqual(udp_ask(port, "LOSS x 1 nobody tag"), "RECV 1 tag [0 0 0]\n")
        # Each UDP thread has just answered, so it waits in a fresh 5 s poll:
        # a thread that the shutdown does not wake holds the exit for about
        # 5 s. 3 s catches that and leaves seconds for a loaded machine and
        # the sanitizer builds, where a woken shutdown takes well under one.
        started = time.monotonic()
        srv.signal(signal.SIGTERM)
        self.assertEqual(srv.wait(), 0, srv.log_text())
        self.assertLess(time.monotonic() - started, 3.0, srv.log_text())
        for port in srv.udp_ports:
            self.assertIn("Closing UDP socket: 127.0.0.1:%d" % port, srv.log_text())

    def test_second_server_on_the_same_udp_port_fails_to_start(self):
        first = k.Server({}, udp_ports=1)
        self.addCleanup(first.cleanup)
        first.start()
        # Its own TCP port, the first one's UDP port.
        second = k.Server({"KavroServer.udpPorts": str(first.udp_port)})
        log = start_failure(self, second, 70)
        self.assertIn("[Error] Creating UDP socket 127.0.0.1:%d failed, error: " % first.udp_port, log)
        self.assertIn("Not a single UDP listener could be opened; not serving.", log)
        # The first server still gets the probes.
        self.assertEqual(udp_ask(first.udp_port, "LOSS x 1 nobody tag"), "RECV 1 tag [0 0 0]\n")


class DaemonMode(unittest.TestCase):
    """--daemon forks, moves to "/" and detaches; the test becomes the
    daemon's reaper so that it can read the daemon's exit code."""

    def setUp(self):
        k.require_binary(self)
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            self.skipTest("cannot become a subreaper")
        self.addCleanup(libc.prctl, PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)

    def wait_for(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.02)
        return predicate()

    def reap(self, pid, timeout):
        """The daemon's exit code, or None when it is still running after timeout."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.01)
        return None

    def test_daemon_serves_from_the_start_directory_and_ends_on_sigterm(self):
        # Logs to a file given relative to the start directory: nobody sees a daemon's console.
        # Updates off: the serving process then says so once it has started.
        srv = k.Server({"logging.loggers.root.channel": "file", "logging.channels.file.class": "FileChannel",
                        "logging.channels.file.path": "logs/daemon.log",
                        "logging.channels.file.pattern": "[%p] %t", "KavroServer.enableAutoUpdate": "false"},
                       udp_ports=1, args=["--daemon", "--pidfile=kavro.pid"])
        self.addCleanup(srv.cleanup)
        os.makedirs(os.path.join(srv.workdir, "logs"))
        pid_path = os.path.join(srv.workdir, "kavro.pid")
        log_path = os.path.join(srv.workdir, "logs", "daemon.log")

        def read_log():
            try:
                with open(log_path) as f:
                    return f.read()
            except FileNotFoundError:
                return ""

        srv.start(wait_ready=False)
        self.assertEqual(srv.wait(), 0, srv.log_text())  # the parent returns at once
        def read_pid():
            try:
                with open(pid_path) as f:
                    return f.read().strip()
            except FileNotFoundError:
                return ""

        pid_text = self.wait_for(read_pid, k.DEFAULT_TIMEOUT)
        self.assertTrue(pid_text, read_log())
        pid = int(pid_text)
        code = None
        try:
            self.assertTrue(self.wait_for(lambda: "Server updates were disabled." in read_log(), k.DEFAULT_TIMEOUT),
                            read_log())
            log = read_log()
            self.assertIn("Loaded config file: %s/KavroServer.properties" % srv.workdir, log)
            self.assertIn("Listening on TCP socket: 127.0.0.1:%d" % srv.port, log)
            self.assertIn("Listening on UDP socket: 127.0.0.1:%d" % srv.udp_port, log)
            self.assertTrue(line_exchange(srv.port, "HI").startswith("HELLO "))
            self.assertEqual(udp_ask(srv.udp_port, "LOSS x 1 nobody tag"), "RECV 1 tag [0 0 0]\n")
            # The allocator's thread that returns freed memory runs in the
            # daemon too, though the fork stopped it.
            if not (sanitized_build() or k.thread_sanitized()):
                self.assertIn(ALLOCATOR_THREAD, thread_names(pid))

            os.kill(pid, signal.SIGTERM)
            code = self.reap(pid, 2.0)
            self.assertEqual(code, 0, read_log())
        finally:
            if code is None:
                os.kill(pid, signal.SIGKILL)
                self.reap(pid, k.DEFAULT_TIMEOUT)
        # The daemon is the manager; the ward that served ends on the signal it passes on.
        self.assertTrue(self.wait_for(lambda: "About to exit with code 0" in read_log(), k.DEFAULT_TIMEOUT), read_log())
        self.assertIn("Shutdown Requested.", read_log())
        self.assertIn("Closing UDP socket: 127.0.0.1:%d" % srv.udp_port, read_log())
        self.assertFalse(os.path.exists(pid_path))


class SampleConfiguration(unittest.TestCase):
    """The repository's sample file, with only ports and directories replaced."""

    def setUp(self):
        k.require_binary(self)

    def test_sample_serves_line_and_http_clients_and_logs_access(self):
        with open(SAMPLE_CONFIG) as f:
            text = f.read()
        srv = k.Server(udp_ports=1)
        self.addCleanup(srv.cleanup)
        log_dir = os.path.join(srv.workdir, "log")
        os.makedirs(log_dir)

        replaced = {
            "KavroServer.tcpPorts": str(srv.port),
            "KavroServer.udpPorts": str(srv.udp_port),
            "KavroServer.addresses": "127.0.0.1",
        }
        lines = []
        for line in text.splitlines():
            key = line.split("=", 1)[0].strip()
            if key in replaced and not line.lstrip().startswith("#"):
                line = "%s = %s" % (key, replaced.pop(key))
            lines.append(line.replace("/var/log/kavro", log_dir))
        self.assertEqual(replaced, {}, "the sample lacks these keys")
        with open(os.path.join(srv.workdir, "KavroServer.properties"), "w") as f:
            f.write("\n".join(lines) + "\n")

        srv.start(wait_ready=False)
        server_log = os.path.join(log_dir, "server.log")
        access_log = os.path.join(log_dir, "access.log")

        def read(path):
            try:
                with open(path) as f:
                    return f.read()
            except FileNotFoundError:
                return ""

        deadline = time.monotonic() + k.DEFAULT_TIMEOUT
        while "Server updates were disabled." not in read(server_log) and time.monotonic() < deadline:
            self.assertIsNone(srv.proc.poll(), srv.log_text() + read(server_log))
            time.sleep(0.05)
        self.assertIn("Server updates were disabled.", read(server_log), srv.log_text())
        self.assertNotIn("[Warning]", read(server_log))

        self.assertTrue(line_exchange(srv.port, "HI").startswith("HELLO "))
        self.assertEqual(k.http_get(srv.port, "/hi", {"User-Agent": "sample-test"})[0], 200)
        self.assertEqual(udp_ask(srv.udp_port, "LOSS x 1 nobody tag"), "RECV 1 tag [0 0 0]\n")

        deadline = time.monotonic() + k.DEFAULT_TIMEOUT
        while '"GET /hi HTTP/1.1" 200' not in read(access_log) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertRegex(read(access_log), r'\[\S+ \S+\] "GET /hi HTTP/1.1" 200 \d+ "" "sample-test" -')
        self.assertEqual(srv.stop(), 0, read(server_log))


if __name__ == "__main__":
    unittest.main()
