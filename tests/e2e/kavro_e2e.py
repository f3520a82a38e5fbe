"""Shared helpers for the end-to-end tests: start the real server binary on
free loopback ports with a temporary configuration file, read its log, talk
to it, and stop it."""

import http.client
import os
import random
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

SERVER_BIN = os.environ.get("KAVRO_SERVER_BIN", "")

# A generous bound for every wait; sanitizer builds are several times slower,
# and ThreadSanitizer's the slowest of them.
DEFAULT_TIMEOUT = 60.0 if os.environ.get("KAVRO_E2E_TSAN") else 30.0


def require_binary(test_case):
    if not SERVER_BIN or not os.path.exists(SERVER_BIN):
        raise unittest.SkipTest("KAVRO_SERVER_BIN is not set to the built server")


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port(kind=socket.SOCK_STREAM):
    """A port that is free for both TCP and UDP on 127.0.0.1 right now.

    Chosen at random below the kernel's ephemeral range, so that client
    sockets of other tests running in parallel cannot take it meanwhile."""
    low, _ = _ephemeral_range()
    top = low - 1 if low > 12000 else 60999
    for _ in range(200):
        port = random.randint(10000, top)
        try:
            for family_kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                with socket.socket(socket.AF_INET, family_kind) as s:
                    s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
    raise RuntimeError("no free port found")


# The access log in the server's directory as "access.log", one record a line.
ACCESS_LOG_SETTINGS = {
    "logging.loggers.access.name": "AccessLog",
    "logging.loggers.access.channel": "accessfile",
    "logging.loggers.access.level": "information",
    "logging.channels.accessfile.class": "FileChannel",
    "logging.channels.accessfile.path": "access.log",
    "logging.channels.accessfile.pattern": "%t",
}


def properties_text(settings):
    return "".join("%s = %s\n" % (k, v) for k, v in settings.items())


class Server:
    """One running server process.

    settings: configuration keys written into <workdir>/KavroServer.properties
    (None writes no file at all, so the built-in defaults apply).
    The log goes to a file that tests can read with log_text()/wait_for_log().
    """

    def __init__(self, settings=None, args=("--develop",), tcp_ports=1, udp_ports=0,
                 env=None, config_name="KavroServer.properties", config_text=None,
                 binary=None, preexec_fn=None, workdir=None):
        self.workdir = workdir or tempfile.mkdtemp(prefix="kavro-e2e-")
        self._own_workdir = workdir is None
        self.tcp_ports = [free_port() for _ in range(tcp_ports)]
        self.udp_ports = [free_port(socket.SOCK_DGRAM) for _ in range(udp_ports)]
        self.port = self.tcp_ports[0] if self.tcp_ports else None
        self.udp_port = self.udp_ports[0] if self.udp_ports else None
        self.binary = binary or SERVER_BIN
        self.log_path = os.path.join(self.workdir, "server.log")
        self._config_path = os.path.join(self.workdir, config_name)
        self._settings = None
        if config_text is not None:
            with open(os.path.join(self.workdir, config_name), "w") as f:
                f.write(config_text)
        elif settings is not None:
            full = {
                "KavroServer.tcpPorts": ",".join(str(p) for p in self.tcp_ports),
                "KavroServer.udpPorts": ",".join(str(p) for p in self.udp_ports),
                "KavroServer.addresses": "127.0.0.1",
                "KavroServer.performTraceroutes": "false",
                # No certificate requests to the maker's service from tests
                # that do not bring a stand-in for it.
                "KavroServer.ssl.useLetsEncrypt": "false",
                "KavroServer.workerThreadPool.capacity": "400",
                # No metrics uploads unless a test asks for them, and outbound
                # requests to the API service stay on this host (nothing
                # listens on port 1).
                "KavroServer.sendStatsInterval": "0",
                "KavroServer.apiUrl": "http://127.0.0.1:1",
                "logging.loggers.root.channel": "console",
                "logging.loggers.root.level": "debug",
                "logging.channels.console.class": "ConsoleChannel",
                "logging.channels.console.pattern": "%Y-%m-%d %H:%M:%S.%i [%p] %t",
            }
            full.update(settings)
            self._settings = full
            self._write_settings()
        self.args = list(args)
        self.env = dict(os.environ)
        if env:
            self.env.update(env)
        self.preexec_fn = preexec_fn
        self.proc = None
        self._log = None

    def _write_settings(self):
        with open(self._config_path, "w") as f:
            f.write(properties_text({k: v for k, v in self._settings.items() if v is not None}))

    def _ports_taken(self):
        """The server exited at start because another process (a test
        running in parallel) took one of its ports between free_port() and
        the server's bind."""
        return self.proc.poll() is not None and "Address already in use" in self.log_text()

    def _choose_ports_again(self):
        """New ports in the settings this object wrote itself; false when the
        test named its own ports (or wrote its own configuration)."""
        if self._settings is None or (
                self._settings.get("KavroServer.tcpPorts") != ",".join(str(p) for p in self.tcp_ports)
                or self._settings.get("KavroServer.udpPorts") != ",".join(str(p) for p in self.udp_ports)):
            return False
        self.tcp_ports = [free_port() for _ in self.tcp_ports]
        self.udp_ports = [free_port(socket.SOCK_DGRAM) for _ in self.udp_ports]
        self.port = self.tcp_ports[0] if self.tcp_ports else None
        self.udp_port = self.udp_ports[0] if self.udp_ports else None
        self._settings["KavroServer.tcpPorts"] = ",".join(str(p) for p in self.tcp_ports)
        self._settings["KavroServer.udpPorts"] = ",".join(str(p) for p in self.udp_ports)
        self._write_settings()
        return True

    # -- process ---------------------------------------------------------
    def start(self, wait_ready=True):
        for attempt in range(3):
            self._log = open(self.log_path, "wb")
            self.proc = subprocess.Popen([self.binary] + self.args, cwd=self.workdir, stdout=self._log,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=self.env,
                                         preexec_fn=self.preexec_fn)
            if not wait_ready:
                return self
            try:
                self.wait_ready()
                return self
            except AssertionError:
                # A port taken by a parallel test: the same server on others.
                if attempt == 2 or not self._ports_taken() or not self._choose_ports_again():
                    raise
                self._log.close()

    def wait_ready(self, timeout=DEFAULT_TIMEOUT):
        """Waits until every configured TCP port answers a connect."""
        deadline = time.monotonic() + timeout
        pending = list(self.tcp_ports)
        while pending and time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("server exited with %s:\n%s" % (self.proc.returncode, self.log_text()))
            port = pending[0]
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    pending.pop(0)
            except OSError:
                time.sleep(0.05)
        if pending:
            raise AssertionError("server did not listen on %s:\n%s" % (pending, self.log_text()))
        if not self.wait_for_log("Server updates were disabled.", timeout=max(1.0, deadline - time.monotonic())):
            raise AssertionError("server did not finish starting:\n" + self.log_text())

    def signal(self, signum=signal.SIGTERM):
        self.proc.send_signal(signum)

    def wait(self, timeout=DEFAULT_TIMEOUT):
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            if self._log:
                self._log.close()
                self._log = None

    def stop(self, timeout=DEFAULT_TIMEOUT):
        """Ends the server with SIGTERM (SIGKILL after the timeout); returns the exit code."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=timeout)
        if self._log:
            self._log.close()
            self._log = None
        return self.proc.returncode

    def cleanup(self):
        self.stop()
        if self._own_workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()

    # -- log ---------------------------------------------------------------
    def log_text(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def wait_for_log(self, text, timeout=DEFAULT_TIMEOUT, count=1):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.log_text().count(text) >= count:
                return True
            if self.proc is not None and self.proc.poll() is not None:
                return self.log_text().count(text) >= count
            time.sleep(0.05)
        return False

    # -- clients -------------------------------------------------------------
    def connect(self, port=None, timeout=10.0):
        return socket.create_connection(("127.0.0.1", port or self.port), timeout=timeout)


def wait_until(predicate, timeout=DEFAULT_TIMEOUT):
    """Polls predicate until it holds or the timeout passes; its last answer."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def run_binary(args, cwd=None, env=None, timeout=DEFAULT_TIMEOUT, binary=None):
    """Runs the binary to completion (for one-shot modes); returns CompletedProcess."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run([binary or SERVER_BIN] + list(args), cwd=cwd or tempfile.gettempdir(), env=full_env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=timeout)


def http_get(port, path, headers=None, timeout=10):
    """Status and body of one GET on a fresh connection."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path, headers=headers or {})
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def recv_line(sock, limit=1 << 20):
    """Reads one line (up to and including b'\\n') byte-exactly without over-reading."""
    data = bytearray()
    while len(data) < limit:
        b = sock.recv(1)
        if not b:
            break
        data += b
        if b == b"\n":
            break
    return bytes(data)


def read_http_head(sock):
    """Status code and lower-cased headers of one answer, read byte by byte."""
    data = bytearray()
    while not data.endswith(b"\r\n\r\n"):
        b = sock.recv(1)
        if not b:
            raise AssertionError("connection closed inside a header: %r" % bytes(data))
        data += b
        if len(data) > 65536:
            raise AssertionError("header too long")
    lines = bytes(data).decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        if line:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
    return status, headers


class Exchange:
    """Whole answers from one client connection (plain or TLS): a head, then
    the body its Content-Length announces (none to HEAD or a 1xx), or every
    byte up to the close when it announces no length."""

    def __init__(self, sock):
        self.sock = sock
        self.buffered = b""
        self.closed = False

    def _more(self):
        if self.closed:
            return False
        try:
            chunk = self.sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError, OSError):
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        self.buffered += chunk
        return True

    def answer(self, method):
        """One whole answer; what arrived before a close when the answer
        is cut short (or never began)."""
        while b"\r\n\r\n" not in self.buffered:
            if not self._more():
                data, self.buffered = self.buffered, b""
                return data
        end = self.buffered.index(b"\r\n\r\n") + 4
        length = re.search(rb"\r\ncontent-length: *(\d+)", self.buffered[:end], re.I)
        if method == "HEAD" or re.match(rb"HTTP/1\.\d 1\d\d ", self.buffered):
            pass
        elif length:
            end += int(length.group(1))
        else:
            while self._more():
                pass
            end = len(self.buffered)
        while len(self.buffered) < end and self._more():
            pass
        data, self.buffered = self.buffered[:end], self.buffered[end:]
        return data

    def rest(self):
        """Every byte up to the server's end of the connection."""
        while self._more():
            pass
        data, self.buffered = self.buffered, b""
        return data


def recv_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(min(1 << 20, n - len(data)))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def recv_until_closed(sock, limit=1 << 30):
    data = bytearray()
    while len(data) < limit:
        try:
            chunk = sock.recv(1 << 16)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return bytes(data)


def run_together(threads, timeout):
    """Starts the client threads, waits up to timeout for each, then sets
    each one's `stop` event, so that none outlives the test."""
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=timeout)
    finally:
        for thread in threads:
            thread.stop.set()


# Under ThreadSanitizer every byte the server touches carries several bytes
# of shadow state, so resident memory grows by about this factor.
THREAD_SANITIZER_MEMORY_FACTOR = 6


def sanitized_build():
    """True when the server binary carries AddressSanitizer (several times slower)."""
    with open(SERVER_BIN, "rb") as f:
        return b"__asan_init" in f.read()


def thread_sanitized():
    """True when the tests run a ThreadSanitizer build of the server."""
    return bool(os.environ.get("KAVRO_E2E_TSAN"))


def memory_bound_kib(kib):
    """A bound on resident memory growth, scaled for a ThreadSanitizer build."""
    if thread_sanitized():
        return kib * THREAD_SANITIZER_MEMORY_FACTOR
    return kib


def rss_kib(pid):
    """Resident memory of a process in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS line")


def make_test_pki(directory):
    """A throw-away CA and a server certificate for localhost and 127.0.0.1
    signed by it, made with the openssl tool in directory; returns the paths
    of "ca.pem", "server.key" and "server.pem"."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       cwd=directory)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=KavroE2ECA",
        "-keyout", "ca.key", "-out", "ca.pem")
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", "server.key", "-out", "server.csr")
    run("x509", "-req", "-days", "2", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-extfile", "server.ext", "-out", "server.pem")
    return {name: os.path.join(directory, name) for name in ("ca.pem", "server.key", "server.pem")}


TLS_INSTALLED = "TLS context initialized using provided certificate"


def start_tls_server(pki, settings=None):
    """A started server with the certificate of make_test_pki() and the
    given settings besides, once its TLS context is installed."""
    full = {"openSSL.server.privateKeyFile": pki["server.key"], "openSSL.server.certificateFile": pki["server.pem"]}
    full.update(settings or {})
    srv = Server(settings=full).start()
    if not srv.wait_for_log(TLS_INSTALLED, timeout=10):
        srv.cleanup()
        raise AssertionError("no TLS context:\n" + srv.log_text())
    return srv
