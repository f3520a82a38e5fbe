"""Self-update end to end: the ward asks a local stand-in of the update
service (HTTPS with a test CA made at run time) for a newer build, downloads
an archive signed by a test key made at run time, checks the signature,
unpacks it and hands over to the manager, which runs the new program."""

import http.server
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import zipfile

import kavro_e2e as k
from test_supervision import ADMIN_PASSWORD, PROGRAM, STARTUP_WAIT, Installation, alive, wait_until

# The same program built under a later build number.
NEXT_BUILD_BIN = os.environ.get("KAVRO_NEXT_BUILD_BIN", "")
NEW_BUILD = "2021-12-24.1200.e2e0018"
ARCHIVE_NAME = "Linux_x86_64.zip"
# How long a server that refused an update is probed, once a second.
WINDOW_SECONDS = 30
# A probe's limit: generous on a loaded machine; a port nobody listens on
# refuses at once.
PROBE_TIMEOUT = 5


def openssl(*args):
    subprocess.run(["openssl"] + list(args), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True,
                   timeout=120)


class Keys:
    """A test CA with a certificate for localhost, and two signing key pairs."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kavro-update-keys-")
        pki = k.make_test_pki(self.dir)
        self.ca = pki["ca.pem"]
        self.service_key = pki["server.key"]
        self.service_cert = pki["server.pem"]
        for name in ("update", "other"):
            openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072", "-out", self.path(name + ".key"))
            openssl("pkey", "-in", self.path(name + ".key"), "-pubout", "-out", self.path(name + ".pub"))

    def path(self, name):
        return os.path.join(self.dir, name)

    def sign(self, data, digest="sha256", key="update"):
        with tempfile.NamedTemporaryFile(dir=self.dir, delete=False) as f:
            f.write(data)
        try:
            return subprocess.run(["openssl", "dgst", "-" + digest, "-sign", self.path(key + ".key"), f.name],
                                  stdout=subprocess.PIPE, check=True, timeout=120).stdout
        finally:
            os.unlink(f.name)

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class UpdateService:
    """The stand-in update service. latest(query) gives the check's answer;
    files maps paths to bytes (or to a (bytes, bytes_per_second) pair for a
    slow answer); redirects maps paths to Location values."""

    def __init__(self, keys=None):
        self.lock = threading.Lock()
        self.latest = lambda query: ""
        self.files = {}
        self.redirects = {}
        self.checks = []
        self.errors = []
        self.seen = []
        self.closing = threading.Event()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def reply(self, status, body=b"", headers=()):
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                with service.lock:
                    service.seen.append(url.path)
                if url.path == "/api/servers/latest":
                    query = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
                    with service.lock:
                        service.checks.append(query)
                    self.reply(200, service.latest(dict(query)).encode())
                elif url.path in service.redirects:
                    self.reply(302, headers=[("Location", service.redirects[url.path])])
                elif url.path in service.files:
                    body = service.files[url.path]
                    if isinstance(body, tuple):
                        self.slow(*body)
                    else:
                        self.reply(200, body)
                else:
                    self.reply(404)

            def slow(self, body, rate):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                step = max(1, rate // 10)
                try:
                    for at in range(0, len(body), step):
                        if service.closing.wait(0.1):
                            return
                        self.wfile.write(body[at:at + step])
                        self.wfile.flush()
                except OSError:
                    pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                if self.path.startswith("/api/servers/errors"):
                    with service.lock:
                        service.errors.append(json.loads(body.decode()))
                self.reply(200, b"ok")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.scheme = "http"
        if keys:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(keys.service_cert, keys.service_key)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
            self.scheme = "https"
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path=""):
        return "%s://localhost:%d%s" % (self.scheme, self.port, path)

    def error_texts(self):
        with self.lock:
            return [text for document in self.errors for text in document["errors"]]

    def close(self):
        self.closing.set()
        self.server.shutdown()
        self.server.server_close()


def exit_code(proc, timeout):
    """The process's exit code, or None when it still runs after timeout seconds."""
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def new_program_bytes():
    with open(NEXT_BUILD_BIN, "rb") as f:
        return f.read()


def zip_bytes(entries, directory):
    """A ZIP archive of (name, bytes) pairs."""
    path = os.path.join(directory, "archive.zip")
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
        for name, data in entries:
            archive.writestr(name, data)
    with open(path, "rb") as f:
        data = f.read()
    os.unlink(path)
    return data


class SelfUpdate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        k.require_binary(cls)
        for tool in ("ipcs", "ipcrm", "openssl"):
            if not shutil.which(tool):
                raise unittest.SkipTest(tool + " is not installed")
        cls.keys = Keys()

    @classmethod
    def tearDownClass(cls):
        cls.keys.cleanup()

    def service(self):
        service = UpdateService(self.keys)
        self.addCleanup(service.close)
        return service

    def installation(self, service, **settings):
        values = {
            "KavroServer.apiUrl": service.url(),
            "KavroServer.updatePublicKeyFile": self.keys.path("update.pub"),
            "KavroServer.updateRequestInitialInterval": "1",
            "KavroServer.updateRequestInterval": "3600000",
            "openSSL.client.caConfig": self.keys.ca,
        }
        values.update(settings)
        return Installation(self, extra_settings=values)

    def offer(self, service, archive, signature, name="/files/" + ARCHIVE_NAME):
        """The service offers the archive to every build but the new one."""
        service.files[name] = archive
        service.files[name + ".signature"] = signature
        service.latest = lambda query: "" if query.get("build") == NEW_BUILD else service.url(name)

    def hello(self, inst):
        try:
            with socket.create_connection(("127.0.0.1", inst.port), timeout=10) as s:
                s.sendall(b"HI\n")
                return k.recv_line(s).decode()
        except OSError:
            return ""

    def upgrade(self, inst):
        """Wakes the updater through the admin command; whether it was answered."""
        try:
            with socket.create_connection(("127.0.0.1", inst.port), timeout=PROBE_TIMEOUT) as s:
                s.sendall(("ADMIN %s UPGRADE\n" % ADMIN_PASSWORD).encode())
                return k.recv_line(s) == b"UPGRADE REQUESTED\n"
        except OSError:
            return False

    def assert_cycle_failed(self, inst, service, state, text):
        self.assertTrue(inst.wait_for_log("the update cycle ended in state %d" % state, timeout=60), inst.log_text())
        self.assertTrue(wait_until(lambda: text in service.error_texts(), 10), (service.error_texts(), inst.log_text()))
        self.assertFalse(os.path.exists(inst.program + ".new"))

    # -- tests -------------------------------------------------------------------

    def test_signed_update_is_handed_over(self):
        if not NEXT_BUILD_BIN or not os.path.exists(NEXT_BUILD_BIN):
            self.skipTest("KAVRO_NEXT_BUILD_BIN is not set to the later build of the server")
        new_program = new_program_bytes()
        for digest in ("sha256", "sha1"):
            with self.subTest(digest=digest):
                service = self.service()
                archive = zip_bytes([(PROGRAM, new_program), ("notes.txt", b"release notes")], self.keys.dir)
                self.offer(service, archive, self.keys.sign(archive, digest))
                inst = self.installation(service)
                with open(inst.program, "rb") as f:
                    old_program = f.read()
                manager = inst.start()

                self.assertTrue(inst.wait_for_log("Server Updater: Authentication done.", timeout=60), inst.log_text())
                self.assertTrue(inst.wait_for_log("Terminating server to apply update", timeout=30), inst.log_text())
                self.assertTrue(inst.wait_for_log("The ward app was closed with exit code '18'", timeout=30),
                                inst.log_text())
                # The manager applies the new file, and the new program serves.
                self.assertTrue(wait_until(lambda: NEW_BUILD in self.hello(inst), STARTUP_WAIT + 40),
                                inst.log_text())
                version = k.run_binary(["--version"], cwd=inst.dir, binary=inst.program)
                self.assertEqual(version.stdout.decode().split(), ["2.9.2.9", NEW_BUILD])
                with open(inst.program, "rb") as f:
                    self.assertEqual(f.read(), new_program)
                with open(inst.program + ".previous", "rb") as f:
                    self.assertEqual(f.read(), old_program)
                with open(os.path.join(inst.dir, "notes.txt"), "rb") as f:
                    self.assertEqual(f.read(), b"release notes")
                for leftover in ("tmp", "signature", ARCHIVE_NAME, PROGRAM + ".new"):
                    self.assertFalse(os.path.exists(os.path.join(inst.dir, leftover)), leftover)
                self.assertEqual(service.error_texts(), [])
                # The new program asked as the new build and was told there is nothing newer.
                self.assertTrue(wait_until(lambda: any(dict(q).get("build") == NEW_BUILD for q in service.checks), 30))
                self.assertEqual(sum(1 for p in service.seen if p.endswith(".zip")), 1)
                # The first manager ends once the new program runs; the new one stops the pair.
                self.assertEqual(exit_code(manager, STARTUP_WAIT + 30), 18, inst.log_text())
                new_manager = wait_until(lambda: [m for m in inst.managers() if inst.record("manager") == m], 20)
                self.assertTrue(new_manager, inst.log_text())
                os.kill(new_manager[0], signal.SIGTERM)
                inst.assert_nothing_left()

    def test_bad_signature_is_reported(self):
        service = self.service()
        archive = zip_bytes([(PROGRAM, b"not the program")], self.keys.dir)
        self.offer(service, archive, self.keys.sign(archive, "sha256", key="other"))
        inst = self.installation(service)
        inst.start()
        self.assert_cycle_failed(inst, service, 8, "Server Updater: Authentication failed.")
        self.assertFalse(os.path.exists(os.path.join(inst.dir, "signature")))
        self.assertTrue(inst.serving())

    def test_hostile_archive_entries_are_refused(self):
        service = self.service()
        marker = os.path.basename(tempfile.mkdtemp(prefix="kavro-hostile-"))
        shutil.rmtree(os.path.join(tempfile.gettempdir(), marker))
        link = zipfile.ZipInfo("link")
        link.create_system = 3
        link.external_attr = 0o120777 << 16
        big = os.path.join(self.keys.dir, "big.zip")
        with zipfile.ZipFile(big, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
            archive.writestr(PROGRAM, b"hostile program")
            archive.writestr("../" + marker, b"x")
            archive.writestr("/tmp/%s/x" % marker, b"x")
            archive.writestr("../x", b"x")
            archive.writestr("/etc/x", b"x")
            archive.writestr("./" + PROGRAM, b"hostile program")
            archive.writestr("tmp/../" + PROGRAM, b"hostile program")
            archive.writestr(link, b"/etc/passwd")
            with archive.open("big.bin", "w") as out:
                zeros = b"\0" * (1 << 20)
                for _ in range(600):
                    out.write(zeros)
        with open(big, "rb") as f:
            archive = f.read()
        os.unlink(big)
        self.offer(service, archive, self.keys.sign(archive))
        inst = self.installation(service)
        outside = [os.path.join(os.path.dirname(inst.dir), "x"), "/etc/x"]
        existed = [path for path in outside if os.path.exists(path)]
        with open(inst.program, "rb") as f:
            old_program = f.read()
        inst.start()
        self.assert_cycle_failed(inst, service, 7, "Server Updater: Unzip Failed.")
        self.assertEqual([path for path in outside if os.path.exists(path)], existed)
        self.assertEqual(sorted(os.listdir(inst.dir)), sorted([PROGRAM, PROGRAM + ".properties", "server.log"]))
        with open(inst.program, "rb") as f:
            self.assertEqual(f.read(), old_program)
        self.assertFalse(os.path.exists(os.path.join(tempfile.gettempdir(), marker)))
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(inst.dir), marker)))
        self.assertTrue(inst.serving())

    def test_archive_without_the_program_keeps_the_server_serving(self):
        # Validly signed archives that hold no file named like the program.
        # Each fails its unpacking: one errors document, no hand-over, and
        # the same ward answers every probe of one shared 30-second window,
        # during which its only check and download happen.
        cases = {
            "empty archive": [],
            "directory named like the program": [(PROGRAM + "/", b"")],
            "program under another name": [(PROGRAM + "-2.9.2.9", b"program"), ("notes.txt", b"release notes")],
        }
        runs = {}
        for name, entries in cases.items():
            service = self.service()
            archive = zip_bytes(entries, self.keys.dir)
            self.offer(service, archive, self.keys.sign(archive))
            # No check until the window asks for one.
            inst = self.installation(service, **{"KavroServer.updateRequestInitialInterval": "3600000"})
            inst.start()
            runs[name] = (service, inst)
        wards = {name: inst.wait_for_ward() for name, (service, inst) in runs.items()}

        unanswered = {name: [] for name in runs}
        started = time.monotonic()
        for second in range(WINDOW_SECONDS):
            time.sleep(max(0.0, started + second - time.monotonic()))
            for name, (service, inst) in runs.items():
                answered = self.upgrade(inst) if second == 1 else inst.serving(PROBE_TIMEOUT)
                if not answered:
                    unanswered[name].append(second)

        for name, (service, inst) in runs.items():
            with self.subTest(case=name):
                self.assertEqual(unanswered[name], [], inst.log_text())
                self.assertTrue(inst.wait_for_log("the update cycle ended in state 7", timeout=10), inst.log_text())
                self.assertTrue(wait_until(lambda: len(service.errors) > 0, 10), inst.log_text())
                self.assertEqual(service.errors, [{"errors": ["Server Updater: Unzip Failed."]}])
                self.assertEqual(len(service.checks), 1)
                self.assertEqual(sum(1 for p in service.seen if p.endswith(".zip")), 1)
                log = inst.log_text()
                self.assertNotIn("exit code '18'", log)
                self.assertNotIn("Terminating server to apply update", log)
                self.assertEqual(inst.wards(), [wards[name]])
                self.assertEqual(sorted(os.listdir(inst.dir)), sorted([PROGRAM, PROGRAM + ".properties", "server.log"]))
                # The updater still runs: woken, it checks again.
                self.assertTrue(self.upgrade(inst))
                self.assertTrue(wait_until(lambda: len(service.checks) == 2, 10), inst.log_text())

    def test_no_update_and_admin_upgrade(self):
        service = self.service()
        inst = self.installation(service)
        inst.start()
        self.assertTrue(wait_until(lambda: len(service.checks) == 1, 60), inst.log_text())
        query = service.checks[0]
        self.assertEqual([name for name, _ in query[:5]], ["platform", "arch", "version", "build", "ip"])
        self.assertEqual(dict(query[:5])["ip"], "127.0.0.1")
        self.assertEqual(dict(query)["version"], "2.9.2.9")
        self.assertIn("uptime", dict(query))
        inst.wait_for_ward()
        time.sleep(1.5)
        self.assertEqual(len(service.checks), 1)
        with socket.create_connection(("127.0.0.1", inst.port), timeout=10) as s:
            s.sendall(("ADMIN %s UPGRADE\n" % ADMIN_PASSWORD).encode())
            self.assertEqual(k.recv_line(s), b"UPGRADE REQUESTED\n")
        # Not woken by the request, the updater would check again only after
        # its interval of an hour; woken, it asks within a second unloaded.
        # The request goes from the ward to the manager and out to the
        # service, each step slower in a sanitizer build on a loaded host:
        # 30 s leaves room for that.
        self.assertTrue(wait_until(lambda: len(service.checks) == 2, 30), inst.log_text())

        # An answer of blanks names no archive: the cycle fails before its
        # downloads and neither publishes nor posts anything.
        service.latest = lambda query: " \n"
        with socket.create_connection(("127.0.0.1", inst.port), timeout=10) as s:
            s.sendall(("ADMIN %s UPGRADE\n" % ADMIN_PASSWORD).encode())
            self.assertEqual(k.recv_line(s), b"UPGRADE REQUESTED\n")
        self.assertTrue(inst.wait_for_log("Server Updater: update failed, error: Exception: Downloader: specify the uri"),
                        inst.log_text())
        time.sleep(1)
        self.assertEqual(len(service.checks), 3)
        self.assertEqual(service.errors, [])
        self.assertNotIn("the update cycle ended", inst.log_text())

    def test_redirect_to_plain_http_is_refused(self):
        service = self.service()
        plain = UpdateService()
        self.addCleanup(plain.close)
        plain.files["/files/" + ARCHIVE_NAME] = b"plain"
        service.redirects["/files/" + ARCHIVE_NAME] = plain.url("/files/" + ARCHIVE_NAME)
        service.files["/files/" + ARCHIVE_NAME + ".signature"] = b"signature"
        service.latest = lambda query: service.url("/files/" + ARCHIVE_NAME)
        inst = self.installation(service)
        inst.start()
        self.assert_cycle_failed(inst, service, 6, "Cannot download binary for update.")
        self.assertEqual(plain.seen, [])
        self.assertFalse(os.path.exists(os.path.join(inst.dir, ARCHIVE_NAME)))

    def test_termination_during_a_slow_download(self):
        service = self.service()
        archive = os.urandom(64 << 20)
        self.offer(service, (archive, 256 << 10), b"signature")
        inst = self.installation(service)
        manager = inst.start()
        ward = inst.wait_for_ward()
        partial = os.path.join(inst.dir, ARCHIVE_NAME)
        self.assertTrue(wait_until(lambda: os.path.exists(partial) and os.path.getsize(partial) > 0, 60),
                        inst.log_text())
        started = time.monotonic()
        os.kill(manager.pid, signal.SIGTERM)
        self.assertEqual(exit_code(manager, 10), 0, inst.log_text())
        self.assertTrue(wait_until(lambda: not alive(ward), 10), inst.log_text())
        # A download the signal does not cut short has minutes to go (64 MiB
        # at 256 KiB/s); cut short, both processes are gone in well under a
        # second unloaded. A sanitizer build takes seconds to tear the
        # manager and ward down, more on a loaded host: 10 s leaves room for
        # that, far from the fault.
        self.assertLess(time.monotonic() - started, 10.0, inst.log_text())
        for leftover in (ARCHIVE_NAME, PROGRAM + ".new", "tmp"):
            self.assertFalse(os.path.exists(os.path.join(inst.dir, leftover)), leftover)


if __name__ == "__main__":
    unittest.main()
