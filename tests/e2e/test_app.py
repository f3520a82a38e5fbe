"""Command line, configuration search, instance ID and signals of the server binary."""

import contextlib
import fcntl
import os
import re
import shutil
import signal
import socket
import tempfile
import time
import unittest

import kavro_e2e as k

VERSION_LINE = b"2.9.2.9 2021-11-30.2027.d3ae4c0\n"
# Held by the one test that starts the server on its default ports, so that
# test runs side by side on one host take those ports in turn.
DEFAULT_PORTS_LOCK = os.path.join(tempfile.gettempdir(), "kavro-e2e-default-ports.lock")


@contextlib.contextmanager
def default_ports_held(seconds=120):
    """Holds the host's lock on the default ports; None when another run
    held it for the whole time."""
    with open(DEFAULT_PORTS_LOCK, "a") as lock:
        def taken():
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return True
            except BlockingIOError:
                return False

        if not k.wait_until(taken, timeout=seconds):
            yield None
            return
        try:
            yield lock
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


UUID_RE = r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"


class TempDirTest(unittest.TestCase):
    def setUp(self):
        k.require_binary(self)
        self.dir = tempfile.mkdtemp(prefix="kavro-app-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def mkdir(self, name):
        path = os.path.join(self.dir, name)
        os.makedirs(path, exist_ok=True)
        return path


class CommandLine(TempDirTest):
    def test_version_prints_one_line(self):
        r = k.run_binary(["--version"], cwd=self.dir)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, VERSION_LINE)
        r = k.run_binary(["-v"], cwd=self.dir)
        self.assertEqual(r.stdout, VERSION_LINE)

    def test_help_lists_visible_options_only(self):
        for args in (["--help"], ["-h"], ["--help", "--version"], ["--version", "--help"]):
            with self.subTest(args=args):
                r = k.run_binary(args, cwd=self.dir)
                self.assertEqual(r.returncode, 0)
                out = r.stdout.decode()
                self.assertIn("The Kavro Daemon - Build 2021-11-30.2027.d3ae4c0", out)
                self.assertIn("OPTIONS", out)
                for visible in ("--help", "--version", "--develop", "--daemon", "--pidfile", "--umask"):
                    self.assertIn(visible, out)
                for hidden in ("ward", "parent-pidfile", "server-id", "stats"):
                    self.assertNotIn(hidden, out)
                self.assertNotIn("2.9.2.9 2021", out)

    def test_rejected_command_lines_exit_78(self):
        cases = [
            ["--no-such-option"],
            ["--version", "--version"],
            ["--develop", "-d"],
            ["--server-id=not-a-uuid"],
            ["--server-id"],
        ]
        for args in cases:
            with self.subTest(args=args):
                r = k.run_binary(args, cwd=self.dir)
                self.assertEqual(r.returncode, 78, r.stdout + r.stderr)

    def test_invalid_configured_host_id_exits_70(self):
        srv = k.Server({"KavroServer.host.id": "nope"}, workdir=self.mkdir("run"))
        srv.start(wait_ready=False)
        self.assertEqual(srv.wait(), 70, srv.log_text())

    def test_configuration_error_exits_78(self):
        srv = k.Server(config_text="logging.loggers.app.name = Application\nlogging.loggers.app.level = bogus\n",
                       workdir=self.mkdir("bad"))
        srv.start(wait_ready=False)
        self.assertEqual(srv.wait(), 78)
        self.assertIn("Not a valid log level: bogus", srv.log_text())

    def test_stats_mode_prints_the_metrics_rows(self):
        r = k.run_binary(["--stats"], cwd=self.dir)
        self.assertEqual(r.returncode, 0)
        lines = r.stdout.decode().splitlines()
        self.assertEqual(lines[0], "Metrics:")
        labels = ["loadAverage10Mins", "runningProcesses", "totalProcesses", "numCpus", "numThreads", "fdSize",
                  "vmSize", "vmRss"]
        # The sizes are 32-bit page counts; a sanitizer's address-space
        # reservations do not fit, and then both rows are left out.
        if len(lines) == 7:
            labels = labels[:6]
        # Every label right-aligned so that the colons stand in one column.
        self.assertEqual([l.split(":")[0] for l in lines[1:]], ["%21s" % label for label in labels], r.stdout)
        values = {l.split(":")[0].strip(): l.split(": ", 1)[1] for l in lines[1:]}
        self.assertRegex(values["loadAverage10Mins"], r"^\d+\.\d\d$")
        self.assertEqual(int(values["numCpus"]), os.cpu_count())
        for label in labels[1:]:
            self.assertGreaterEqual(int(values[label]), 1, label)


class ConfigurationSearch(TempDirTest):
    def program_in(self, directory):
        """A link to the server in directory: the program's directory is where it is started from."""
        link = os.path.join(directory, "KavroServer")
        os.symlink(k.SERVER_BIN, link)
        return link

    def loaded_config(self, program_dir, run_dir):
        r = k.run_binary(["--develop", "--server-id=00000000-0000-0000-0000-000000000000", "--version"], cwd=run_dir,
                         binary=os.path.join(program_dir, "KavroServer"))
        self.assertEqual(r.returncode, 0)
        text = (r.stdout + r.stderr).decode()
        m = re.search(r"Loaded config file: (\S+)", text)
        return m.group(1) if m else ("defaults" if "No config file found; using defaults" in text else text)

    def write(self, directory, name):
        # A valid file in each format that logs nothing of its own.
        contents = {
            ".properties": "KavroServer.tcpPorts = 1\n",
            ".ini": "[KavroServer]\ntcpPorts = 1\n",
            ".xml": "<config><KavroServer><tcpPorts>1</tcpPorts></KavroServer></config>\n",
        }
        path = os.path.join(directory, name)
        with open(path, "w") as f:
            f.write(contents[os.path.splitext(name)[1]])
        return path

    def test_search_order(self):
        prog = self.mkdir("prog")
        run = self.mkdir("run")
        self.program_in(prog)
        self.assertEqual(self.loaded_config(prog, run), "defaults")

        xml_run = self.write(run, "KavroServer.xml")
        self.assertEqual(self.loaded_config(prog, run), xml_run)
        ini_run = self.write(run, "KavroServer.ini")
        self.assertEqual(self.loaded_config(prog, run), ini_run)
        props_run = self.write(run, "KavroServer.properties")
        self.assertEqual(self.loaded_config(prog, run), props_run)

        # Next to the program beats the current directory, whatever the format.
        xml_prog = self.write(prog, "KavroServer.xml")
        self.assertEqual(self.loaded_config(prog, run), xml_prog)
        props_prog = self.write(prog, "KavroServer.properties")
        self.assertEqual(self.loaded_config(prog, run), props_prog)

    def test_candidate_that_does_not_load_stops_the_search(self):
        # Only an absent file moves on to the next candidate.
        prog = self.mkdir("prog")
        run = self.mkdir("run")
        self.program_in(prog)
        broken = os.path.join(prog, "KavroServer.xml")
        with open(broken, "w") as f:
            f.write("<config><unclosed>")
        self.write(run, "KavroServer.ini")
        r = k.run_binary(["--develop", "--version"], cwd=run, binary=os.path.join(prog, "KavroServer"))
        self.assertEqual(r.returncode, 78)
        text = (r.stdout + r.stderr).decode()
        self.assertIn("Cannot load configuration file %s: " % broken, text)
        self.assertNotIn("Loaded config file", text)


class DevelopmentMode(TempDirTest):
    def test_defaults_without_configuration_file(self):
        with default_ports_held() as held:
            if held is None:
                self.skipTest("another test run held the default ports for two minutes")
            self.defaults_without_configuration_file()

    def defaults_without_configuration_file(self):
        # The defaults listen on 5060 and 8080 on every address; a server that
        # cannot open a single listener ends at once, so check the ports first.
        for port in (5060, 8080):
            with socket.socket() as probe:
                try:
                    probe.bind(("0.0.0.0", port))
                except OSError:
                    self.skipTest("port %d is taken on this machine" % port)
        srv = k.Server(None, workdir=self.mkdir("run"))
        srv.tcp_ports = []  # the defaults listen on 5060 and 8080; do not probe them
        srv.start(wait_ready=False)
        try:
            if not srv.wait_for_log("Server updates were disabled.", timeout=k.DEFAULT_TIMEOUT):
                self.fail(srv.log_text())
            log = srv.log_text()
            self.assertIn("No config file found; using defaults", log)
            self.assertIn("Listening on TCP socket: 0.0.0.0:5060", log)
            self.assertIn("Listening on TCP socket: 0.0.0.0:8080", log)
            # The console pattern of the defaults.
            self.assertRegex(log, r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[\d+ - \d+\] \[Information\] KavroServer version 2.9 "
                                  r"\(2.9.2.9\) build number 2021-11-30.2027.d3ae4c0")
        finally:
            self.assertEqual(srv.stop(), 0)

    def test_termination_signals_end_with_zero(self):
        for signum in (signal.SIGTERM, signal.SIGQUIT, signal.SIGUSR1):
            with self.subTest(signal=signum):
                with k.Server({}, workdir=self.mkdir("sig%d" % signum)) as srv:
                    srv.signal(signum)
                    self.assertEqual(srv.wait(), 0, srv.log_text())
                    log = srv.log_text()
                    self.assertIn("Shutdown Requested.", log)

    def test_instance_id_sources(self):
        fixed = "12345678-1234-4234-8234-123456789abc"
        configured = "abcdefab-cdef-4bcd-8bcd-abcdefabcdef"
        cases = [
            ({}, [], None),
            ({"KavroServer.host.id": configured}, [], configured),
            ({"KavroServer.host.id": configured}, ["--server-id=" + fixed], fixed),
            ({"KavroServer.host.id": ""}, [], None),
        ]
        seen = set()
        for i, (settings, extra, expected) in enumerate(cases):
            with self.subTest(case=i):
                with k.Server(settings, args=["--develop"] + extra, workdir=self.mkdir("id%d" % i)) as srv:
                    m = re.search(r"KavroServer instance ID (" + UUID_RE + ")", srv.log_text())
                    self.assertIsNotNone(m, srv.log_text())
                    if expected:
                        self.assertEqual(m.group(1), expected)
                    else:
                        self.assertNotIn(m.group(1), seen)
                        seen.add(m.group(1))


if __name__ == "__main__":
    unittest.main()
