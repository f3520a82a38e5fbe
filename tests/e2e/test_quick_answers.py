"""A kept-alive connection's next request, when its head arrives whole and
asks for a short answer, is answered on the keep-alive loop, the latency
answers without the framework's request and response objects. Whatever the
head, that answer is the one a worker thread gives the same head: the same
status, fields and body (the Date aside), and the connection goes on or ends
alike; on plain and TLS connections, with the user-agent filter on. With the
access log on, every answer is logged."""

import os
import re
import socket
import ssl
import time
import unittest

import kavro_e2e as k
from test_tls import TlsServerCase

UA = "kavro-e2e/1.0"
PING = ("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: %s\r\n\r\n" % UA).encode()


def head(request_line, *fields):
    return ("\r\n".join((request_line,) + fields) + "\r\n\r\n").encode("latin-1")


AGENT = "User-Agent: " + UA
# Heads a client may send as its next request: the loop writes the answers
# to some itself, leaves the others to a worker, and none may tell.
HEADS = [
    ("ping", head("GET /ping HTTP/1.1", "Host: h", AGENT)),
    ("ping, fields in another case", head("GET /ping HTTP/1.1", "user-agent: x", "CONNECTION: keep-alive")),
    ("ping with a query", head("GET /ping?r=0.25&guid=abc&ct=t HTTP/1.1", AGENT)),
    ("ping with an escape in the query", head("GET /ping?guid=%41%zz HTTP/1.1", AGENT)),
    ("ping, HTTP/1.0", head("GET /ping HTTP/1.0", AGENT)),
    ("ping, HTTP/1.0 kept alive", head("GET /ping HTTP/1.0", AGENT, "Connection: keep-alive")),
    ("ping, Connection: close", head("GET /ping HTTP/1.1", AGENT, "Connection: close")),
    ("ping, Connection: Close", head("GET /ping HTTP/1.1", AGENT, "Connection:   Close  ")),
    ("ping, Connection: upgrade", head("GET /ping HTTP/1.1", AGENT, "Connection: upgrade")),
    ("ping, empty Connection", head("GET /ping HTTP/1.0", AGENT, "Connection:")),
    ("ping, two Connection fields", head("GET /ping HTTP/1.1", AGENT, "Connection: close", "Connection: keep-alive")),
    ("HEAD of ping", head("HEAD /ping HTTP/1.1", AGENT)),
    ("HEAD of ping, HTTP/1.0", head("HEAD /ping HTTP/1.0", AGENT)),
    ("OPTIONS of ping", head("OPTIONS /ping HTTP/1.1", AGENT)),
    ("latency file", head("GET /files/latency.txt HTTP/1.1", AGENT)),
    ("latency file, HEAD", head("HEAD /speedtest/latency.txt HTTP/1.1", AGENT)),
    ("hello", head("GET /hello HTTP/1.1", AGENT)),
    ("ping from an origin", head("GET /ping HTTP/1.1", AGENT, "Origin: http://www.test.example")),
    ("ping from another origin", head("GET /ping HTTP/1.1", AGENT, "Origin: http://else.example")),
    ("preflight fields", head("GET /ping HTTP/1.1", AGENT, "Access-Control-Request-Method: GET",
                              "Access-Control-Request-Headers: x-a")),
    ("no user agent", head("GET /ping HTTP/1.1", "Host: h")),
    ("empty user agent", head("GET /ping HTTP/1.1", "User-Agent:")),
    ("blocked user agent", head("GET /ping HTTP/1.1", "User-Agent: curl/7.88.1")),
    ("blocked agent behind an allowed one", head("GET /ping HTTP/1.1", AGENT, "User-Agent: curl/7.88.1")),
    ("blank before the agent's colon", head("GET /ping HTTP/1.1", "User-Agent : " + UA)),
    ("encoded-word agent", head("GET /ping HTTP/1.1", "User-Agent: =?utf-8?q?curl/7?=")),
    ("agent with blanks around it", head("GET /ping HTTP/1.1", "User-Agent: \t " + UA + " \t")),
    ("line without a colon", head("GET /ping HTTP/1.1", AGENT, "no colon here")),
    ("eighty fields", head("GET /ping HTTP/1.1", AGENT, *["X-F%d: v" % i for i in range(80)])),
    ("a hundred and ten fields", head("GET /ping HTTP/1.1", AGENT, *["X-F%d: v" % i for i in range(110)])),
    ("name of 300 bytes", head("GET /ping HTTP/1.1", AGENT, "X-" + "n" * 298 + ": v")),
    ("version HTTP/1.2", head("GET /ping HTTP/1.2", AGENT)),
    ("blank after the version", head("GET /ping HTTP/1.1 ", AGENT)),
    ("absolute target", head("GET http://h/ping HTTP/1.1", AGENT)),
]


def read_for(sock, seconds):
    """Everything the server sends within the time, and whether it closed."""
    data = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, ssl.SSLWantReadError):
            continue
        except (ConnectionResetError, ssl.SSLError, OSError):
            return data, True
        if not chunk:
            return data, True
        data += chunk
    return data, False


def without_date(data):
    return re.sub(rb"\r\nDate: [^\r]*", b"\r\nDate: -", data)


class QuickAnswers(TlsServerCase):
    SERVER_SETTINGS = {"KavroServer.userAgentFilterEnabled": "true", "KavroServer.allowedDomains": "test.example"}

    def connect(self, tls):
        if tls:
            return self.tls_connect()
        return socket.create_connection(("127.0.0.1", self.srv.port), timeout=10)

    def on_the_loop(self, tls, request):
        """The answer to request sent alone on a connection that waits for
        its next request."""
        with self.connect(tls) as sock:
            sock.sendall(PING)
            first, _ = read_for(sock, 0.3)
            self.assertTrue(first.endswith(b"pong\n"), first)
            time.sleep(0.2)  # parked
            sock.sendall(request)
            return read_for(sock, 0.6)

    def on_a_worker(self, tls, request):
        """The answer to request sent right behind a first one, in one
        segment: a worker thread reads and answers both."""
        with self.connect(tls) as sock:
            sock.sendall(PING + request)
            data, closed = read_for(sock, 0.6)
            first_end = data.index(b"pong\n") + len(b"pong\n")
            return data[first_end:], closed

    def test_the_loops_answers_are_the_workers(self):
        for tls in (False, True):
            for name, request in HEADS:
                with self.subTest(tls=tls, head=name):
                    loop_answer, loop_closed = self.on_the_loop(tls, request)
                    worker_answer, worker_closed = self.on_a_worker(tls, request)
                    self.assertTrue(loop_answer.startswith(b"HTTP/1."), loop_answer)
                    self.assertEqual(without_date(loop_answer), without_date(worker_answer))
                    self.assertEqual(loop_closed, worker_closed)


class LoggedQuickAnswers(unittest.TestCase):
    def test_every_ping_of_a_kept_alive_connection_is_in_the_access_log(self):
        k.require_binary(self)
        srv = k.Server(k.ACCESS_LOG_SETTINGS).start()
        self.addCleanup(srv.cleanup)
        path = os.path.join(srv.workdir, "access.log")
        with socket.create_connection(("127.0.0.1", srv.port), timeout=10) as sock:
            for _ in range(5):
                sock.sendall(PING)
                data, _ = read_for(sock, 0.3)
                self.assertTrue(data.endswith(b"pong\n"), data)

        def logged():
            try:
                with open(path) as f:
                    return f.read().count("/ping")
            except FileNotFoundError:
                return 0
        self.assertTrue(k.wait_until(lambda: logged() >= 5, timeout=10), logged())


if __name__ == "__main__":
    unittest.main()
