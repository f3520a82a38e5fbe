"""The manager and ward pair: role election, restarts in both directions,
updates applied between ward runs, the fall-back to the previous program
file, and a clean end. Every test runs copies of the server binary in a
directory of its own with its own configuration file, so that its named
mutexes and process-ID records never meet another installation's."""

import hashlib
import http.server
import json
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import kavro_e2e as k

PROGRAM = "KavroServer"
ADMIN_PASSWORD = "supervision-Pw"
# A ward that was started is judged after this long (the manager's startup wait).
STARTUP_WAIT = 10.0


def ipc_keys():
    out = subprocess.run(["ipcs", "-s"], stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout
    keys = set()
    for line in out.splitlines():
        fields = line.split()
        if fields and fields[0].startswith("0x"):
            keys.add(int(fields[0], 16))
    return keys


def process_exe(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return None


def process_args(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return [a.decode() for a in f.read().split(b"\0") if a]
    except OSError:
        return []


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_until(predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class Installation:
    """A copy of the server in a temporary directory, with its configuration
    file and log, started as a manager."""

    def __init__(self, test, env=None, extra_settings=None):
        self.test = test
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="kavro-sup-"))
        self.program = os.path.join(self.dir, PROGRAM)
        shutil.copy2(k.SERVER_BIN, self.program)
        self.port = k.free_port()
        settings = {
            "KavroServer.tcpPorts": str(self.port),
            "KavroServer.udpPorts": "",
            "KavroServer.addresses": "127.0.0.1",
            "KavroServer.performTraceroutes": "false",
            # No certificate requests or metrics uploads: every ward start
            # stays quick, and nothing leaves the machine.
            "KavroServer.ssl.useLetsEncrypt": "false",
            "KavroServer.sendStatsInterval": "0",
            "KavroServer.workerThreadPool.capacity": "100",
            "KavroServer.adminPassword": ADMIN_PASSWORD,
            "logging.loggers.root.channel": "console",
            "logging.loggers.root.level": "debug",
            "logging.channels.console.class": "ConsoleChannel",
            "logging.channels.console.pattern": "%Y-%m-%d %H:%M:%S.%i [%P] [%p] %t",
        }
        settings.update(extra_settings or {})
        self.config = os.path.join(self.dir, PROGRAM + ".properties")
        with open(self.config, "w") as f:
            f.write(k.properties_text(settings))
        self.log_path = os.path.join(self.dir, "server.log")
        self.env = dict(os.environ)
        self.env.update(env or {})
        self.hash = hashlib.md5((self.dir + "/\n" + self.config).encode()).hexdigest()[:8]
        st = os.stat(self.config)
        self.key = ((st.st_dev & 0xFF) << 16) | (st.st_ino & 0xFFFF)
        self.manager = None
        self.children = []
        self._log = open(self.log_path, "ab")
        test.addCleanup(self.cleanup)

    # -- processes -----------------------------------------------------------
    def launch(self, args=()):
        proc = subprocess.Popen([self.program] + list(args), cwd=self.dir, stdout=self._log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, env=self.env)
        self.children.append(proc)
        return proc

    def start(self, args=()):
        self.manager = self.launch(args)
        return self.manager

    def pids(self):
        """Every live process that runs one of this installation's program files."""
        found = []
        for name in os.listdir("/proc"):
            if name.isdigit():
                exe = process_exe(int(name))
                if exe and exe.startswith(self.dir + "/") and alive(int(name)):
                    found.append(int(name))
        return sorted(found)

    def wards(self):
        return [p for p in self.pids() if "--ward" in process_args(p)]

    def managers(self):
        return [p for p in self.pids() if "--ward" not in process_args(p)]

    def record(self, role):
        """The PID in a role's shared-memory record, or None."""
        name = "/dev/shm/KavroShMem%s_%s" % ("Man" if role == "manager" else "Ser", self.hash)
        try:
            with open(name, "rb") as f:
                return struct.unpack("=i", f.read(4))[0]
        except (OSError, struct.error):
            return None

    def serving(self, timeout=1):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
                s.sendall(b"HI\n")
                return k.recv_line(s).startswith(b"HELLO ")
        except OSError:
            return False

    def wait_for_ward(self, timeout=k.DEFAULT_TIMEOUT, other_than=None):
        """PID of a ward that serves, holds its record and is not other_than."""
        def ready():
            wards = [w for w in self.wards() if w != other_than]
            if len(wards) == 1 and self.record("ward") == wards[0] and self.serving():
                return wards[0]
            return None
        ward = wait_until(ready, timeout)
        self.test.assertTrue(ward, "no serving ward:\n" + self.log_text())
        return ward

    def wait_confirmed(self, count=1):
        """Waits until the manager has judged count ward starts as good."""
        self.test.assertTrue(self.wait_for_log("started and running", count=count, timeout=STARTUP_WAIT + 20),
                             self.log_text())

    # -- log -----------------------------------------------------------------
    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for_log(self, text, timeout=k.DEFAULT_TIMEOUT, count=1):
        return bool(wait_until(lambda: self.log_text().count(text) >= count, timeout))

    # -- inter-process objects ----------------------------------------------------
    def leftovers(self):
        records = [n for n in os.listdir("/dev/shm") if n.endswith("_" + self.hash) and n.startswith("KavroShMem")]
        return {"semaphores": self.key in ipc_keys(), "records": records}

    def assert_nothing_left(self, timeout=k.DEFAULT_TIMEOUT):
        gone = wait_until(lambda: not self.pids(), timeout)
        self.test.assertTrue(gone, "still running: %s\n%s" % (self.pids(), self.log_text()))
        self.test.assertEqual(self.leftovers(), {"semaphores": False, "records": []}, self.log_text())

    def cleanup(self):
        for _ in range(50):
            pids = self.pids()
            if not pids:
                break
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.1)
        for proc in self.children:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        self._log.close()
        if self.key in ipc_keys():
            subprocess.run(["ipcrm", "-S", str(self.key)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for name in os.listdir("/dev/shm"):
            if name.startswith("KavroShMem") and name.endswith("_" + self.hash):
                try:
                    os.unlink(os.path.join("/dev/shm", name))
                except OSError:
                    pass
        shutil.rmtree(self.dir, ignore_errors=True)


class FakeApi:
    """A local stand-in for the API service that records every request."""

    def __init__(self, test):
        requests = self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                requests.append({"method": "POST", "path": self.path, "body": body,
                                 "headers": {name.lower(): value for name, value in self.headers.items()}})
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        thread.start()
        test.addCleanup(thread.join, 10)
        test.addCleanup(self.server.server_close)
        test.addCleanup(self.server.shutdown)


def write_script(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)


def marked_copy(source, target, marker):
    """A copy of the binary that still runs, told apart by bytes at its end."""
    shutil.copy2(source, target)
    with open(target, "ab") as f:
        f.write(marker)


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class Supervision(unittest.TestCase):
    def setUp(self):
        k.require_binary(self)
        for tool in ("ipcs", "ipcrm"):
            if not shutil.which(tool):
                self.skipTest(tool + " is not installed")

    def test_roles_restarts_and_stop(self):
        inst = Installation(self)
        manager = inst.start()
        ward = inst.wait_for_ward()
        self.assertEqual(inst.record("manager"), manager.pid)
        self.assertIn("--server-id=", " ".join(process_args(ward)))

        # Both roles are held: a process started by hand takes none.
        third = inst.launch()
        self.assertEqual(third.wait(timeout=k.DEFAULT_TIMEOUT), 70, inst.log_text())
        self.assertIn("Cannot instantiate new copy of this application", inst.log_text())

        # A ward killed after its start was confirmed is replaced at once.
        inst.wait_confirmed()
        killed_at = time.monotonic()
        os.kill(ward, signal.SIGKILL)
        # The new ward is started within 3 seconds; a loaded machine may take
        # longer to bring it up to serving.
        self.assertTrue(wait_until(lambda: [w for w in inst.wards() if w != ward], 3.0), inst.log_text())
        ward = inst.wait_for_ward(other_than=ward)
        self.assertLess(time.monotonic() - killed_at, 3.0 + 5.0, inst.log_text())

        # A killed manager is started again by the ward.
        os.kill(manager.pid, signal.SIGKILL)
        manager.wait(timeout=k.DEFAULT_TIMEOUT)
        killed_at = time.monotonic()
        # About 5 seconds of probing plus at most one 2-second cycle.
        self.assertTrue(wait_until(inst.managers, 8.0), inst.log_text())
        new_manager = wait_until(lambda: [m for m in inst.managers() if inst.record("manager") == m], 20)
        self.assertTrue(new_manager, inst.log_text())
        self.assertGreater(time.monotonic() - killed_at, 4.0)
        self.assertIn("The manager is down. Will attempt to restart.", inst.log_text())
        # It finds the ward running and only watches: still one of each.
        time.sleep(3)
        self.assertEqual(len(inst.managers()), 1, inst.log_text())
        self.assertEqual(inst.wards(), [ward], inst.log_text())
        self.assertTrue(inst.serving())

        # SIGTERM to the manager ends both, and nothing comes back.
        os.kill(new_manager[0], signal.SIGTERM)
        inst.assert_nothing_left()
        log = inst.log_text()
        self.assertIn("The manager app was closed with exit code '0'", log)
        self.assertIn("[%d] [Debug] About to exit with code 0" % ward, log)
        time.sleep(2.5)
        self.assertEqual(inst.pids(), [])

    def test_terminated_manager_with_a_slow_ward(self):
        # The ward takes longer to stop than the manager's absence takes to
        # notice (about 5 seconds of probes after at most a 2-second pause).
        inst = Installation(self, env={"KAVRO_TEST_PAUSE": "ward-stop:10000"})
        manager = inst.start()
        ward = inst.wait_for_ward()
        manager.send_signal(signal.SIGTERM)
        self.assertEqual(manager.wait(timeout=k.DEFAULT_TIMEOUT), 0, inst.log_text())
        self.assertTrue(inst.wait_for_log("[%d] [Information] Test pause at ward-stop" % ward))
        inst.assert_nothing_left(timeout=k.DEFAULT_TIMEOUT)
        log = inst.log_text()
        self.assertIn("[%d] [Debug] About to exit with code 0" % ward, log)
        self.assertNotIn("Will attempt to restart", log)
        self.assertIn("The manager is down; this process is ending, so it is not restarted.", log)

    def test_two_installations_side_by_side(self):
        first, second = Installation(self), Installation(self)
        managers = [first.start(), second.start()]
        first.wait_for_ward()
        second.wait_for_ward()
        self.assertNotEqual(first.key, second.key)
        for inst, manager in zip((first, second), managers):
            manager.send_signal(signal.SIGTERM)
            self.assertEqual(manager.wait(timeout=k.DEFAULT_TIMEOUT), 0, inst.log_text())
            inst.assert_nothing_left()

    def test_admin_restart_and_shutdown(self):
        inst = Installation(self)
        manager = inst.start()
        ward = inst.wait_for_ward()
        inst.wait_confirmed()

        def admin(action):
            with socket.create_connection(("127.0.0.1", inst.port), timeout=10) as s:
                s.sendall(("ADMIN %s %s\n" % (ADMIN_PASSWORD, action)).encode())
                return k.recv_line(s)

        self.assertEqual(admin("RESTART"), b"RESTART REQUESTED\n")
        ward = inst.wait_for_ward(other_than=ward)
        self.assertIsNone(manager.poll())
        self.assertEqual(admin("SHUTDOWN"), b"SHUTDOWN REQUESTED\n")
        self.assertEqual(manager.wait(timeout=k.DEFAULT_TIMEOUT), 0, inst.log_text())
        inst.assert_nothing_left()

    def test_stale_ward_record_naming_another_process(self):
        inst = Installation(self)
        manager = inst.start()
        ward = inst.wait_for_ward()
        sleeper = subprocess.Popen(["sleep", "120"])
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        with open("/dev/shm/KavroShMemSer_" + inst.hash, "r+b") as f:
            f.write(struct.pack("=i", sleeper.pid))
        manager.send_signal(signal.SIGTERM)
        self.assertEqual(manager.wait(timeout=k.DEFAULT_TIMEOUT), 0, inst.log_text())
        # The ward this manager started is still told to end; the stranger is not.
        inst.assert_nothing_left()
        self.assertIsNone(sleeper.poll())
        self.assertIn("PID %d is not the server of this installation; not signalled" % sleeper.pid, inst.log_text())
        self.assertIn("Will try to gracefully kill process with PID = %d" % ward, inst.log_text())


class ProgramFiles(unittest.TestCase):
    def setUp(self):
        k.require_binary(self)

    def test_update_handed_over_with_exit_code_18(self):
        inst = Installation(self)
        pid_file = os.path.join(inst.dir, "server.pid")
        manager = inst.start(["--pidfile=" + pid_file])
        ward = inst.wait_for_ward()
        inst.wait_confirmed()
        old = file_bytes(inst.program)
        marked_copy(inst.program, inst.program + ".new", b"NEWBUILD")
        os.kill(ward, signal.SIGKILL)

        # The new file serves, and once its start is confirmed the manager
        # starts the new program file as manager and ends with 18.
        self.assertEqual(manager.wait(timeout=STARTUP_WAIT + 30), 18, inst.log_text())
        self.assertEqual(file_bytes(inst.program + ".previous"), old)
        self.assertTrue(file_bytes(inst.program).endswith(b"NEWBUILD"))
        self.assertFalse(os.path.exists(inst.program + ".new"))
        new_manager = wait_until(lambda: [m for m in inst.managers() if inst.record("manager") == m], 20)
        self.assertTrue(new_manager, inst.log_text())
        self.assertNotEqual(new_manager[0], manager.pid)
        def pid_in_file():
            try:
                with open(pid_file) as f:
                    return int(f.read().strip())
            except (OSError, ValueError):
                return None
        self.assertTrue(wait_until(lambda: pid_in_file() == new_manager[0], 10), inst.log_text())
        self.assertEqual(len(inst.wards()), 1)
        self.assertIn("Manager: restarting itself.", inst.log_text())

        os.kill(new_manager[0], signal.SIGTERM)
        inst.assert_nothing_left()
        self.assertFalse(os.path.exists(pid_file))

    def test_failing_update_falls_back_to_the_previous_file(self):
        inst = Installation(self)
        old = file_bytes(inst.program)
        write_script(inst.program + ".new", "exit 3")
        manager = inst.start()
        # The failing file is started first, then the previous file serves again.
        inst.wait_for_ward(timeout=STARTUP_WAIT + 30)
        log = inst.log_text()
        self.assertIn("Applying new available update", log)
        self.assertIn("The ward app was closed with exit code '3'", log)
        self.assertIn("Binary Manager: reverted to previous binary", log)
        self.assertEqual(file_bytes(inst.program), old)
        self.assertFalse(os.path.exists(inst.program + ".previous"))
        manager.send_signal(signal.SIGTERM)
        self.assertEqual(manager.wait(timeout=k.DEFAULT_TIMEOUT), 0, inst.log_text())
        inst.assert_nothing_left()

    def test_gives_up_when_the_previous_file_fails_too(self):
        api = FakeApi(self)
        inst = Installation(self, extra_settings={"KavroServer.apiUrl": api.url})
        manager = inst.start()
        ward = inst.wait_for_ward()
        inst.wait_confirmed()
        # Both program files now fail; the running manager keeps its own.
        os.unlink(inst.program)
        write_script(inst.program, "exit 4")
        write_script(inst.program + ".previous", "exit 5")
        os.kill(ward, signal.SIGKILL)
        self.assertEqual(manager.wait(timeout=2 * STARTUP_WAIT + 30), 0, inst.log_text())
        log = inst.log_text()
        self.assertIn("The ward app was closed with exit code '4'", log)
        self.assertIn("The ward app was closed with exit code '5'", log)
        self.assertIn("Manager: wards are dying too quickly, so I give up.", log)
        reports = [r for r in api.requests if r["path"] == "/api/servers/errors"]
        self.assertEqual(len(reports), 1, api.requests)
        report = reports[0]
        self.assertEqual(report["method"], "POST")
        self.assertEqual(report["headers"].get("content-type"), "application/json")
        self.assertEqual(json.loads(report["body"].decode()),
                         {"error": "Previous application instance has been closed too quickly."})
        instance_id = re.search(r"KavroServer instance ID (\S+)", log).group(1)
        self.assertEqual(report["headers"].get("x-kavroserver-id"), instance_id)
        self.assertTrue(report["headers"].get("user-agent"))
        self.assertIn("x-kavroserver-capabilities", report["headers"])
        inst.assert_nothing_left()

    def test_killed_at_each_step_of_an_update_leaves_a_program_that_runs(self):
        for step in (1, 2, 3, 4):
            with self.subTest(step=step):
                inst = Installation(self, env={"KAVRO_TEST_PAUSE": "apply-new-%d:60000" % step})
                marked_copy(inst.program, inst.program + ".new", b"NEWBUILD")
                manager = inst.start()
                self.assertTrue(inst.wait_for_log("Test pause at apply-new-%d" % step), inst.log_text())
                manager.kill()
                manager.wait(timeout=k.DEFAULT_TIMEOUT)
                version = k.run_binary(["--version"], cwd=inst.dir, binary=inst.program)
                self.assertEqual(version.returncode, 0)
                self.assertRegex(version.stdout.decode(), r"^2\.9\.2\.9 \S+\n$")
                names = sorted(os.listdir(inst.dir))
                self.assertFalse([n for n in names if n.startswith("._")], names)
                if step == 4:
                    self.assertTrue(file_bytes(inst.program).endswith(b"NEWBUILD"))
                mode = os.stat(inst.program).st_mode
                self.assertTrue(mode & stat.S_IXUSR)


if __name__ == "__main__":
    unittest.main()
