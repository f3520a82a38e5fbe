"""A kept-alive connection's next request, when its head arrives whole and
asks for a short answer, is answered on the keep-alive loop, the latency
answers without the framework's request and response objects. Whatever the
head, that answer is the one a worker thread gives the same head: the same
status, fields and body (the Date aside), and the connection goes on or ends
alike; on plain and TLS connections, with the user-agent filter on. Besides
a table of heads, heads are generated from targets of the latency answers in
every form (absolute and authority forms, hosts and ports that do or do not
read, escapes, blanks) and a few field variants. With the access log on,
every answer is logged."""

import os
import re
import socket
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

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
    ("latency file, HEAD", head("HEAD /files/latency.txt HTTP/1.1", AGENT)),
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

PONG = (200, True)
PONG_AND_CLOSE = (200, False)
# Heads whose answer and keep-alive are known besides: the status, and
# whether the connection serves on.
EXPECTED_HEADS = [
    # Empty lines before the request line are no part of it (at most four).
    ("ping after an empty line", b"\r\n" + head("GET /ping HTTP/1.1", AGENT), PONG),
    ("ping after four empty lines", b"\r\n" * 4 + head("GET /ping HTTP/1.1", AGENT), PONG),
    ("hello after an empty line", b"\r\n" + head("GET /hello HTTP/1.1", AGENT), PONG),
    ("ping after five empty lines", b"\r\n" * 5 + head("GET /ping HTTP/1.1", AGENT), (400, False)),
    ("ping after a bare LF", b"\n" + head("GET /ping HTTP/1.1", AGENT), (400, False)),
    ("ping after a bare CR", b"\r" + head("GET /ping HTTP/1.1", AGENT), (400, False)),
    # A close option anywhere in the Connection list closes; only a
    # keep-alive option keeps an HTTP/1.0 connection.
    ("ping, Connection: keep-alive, close", head("GET /ping HTTP/1.1", AGENT, "Connection: keep-alive, close"),
     PONG_AND_CLOSE),
    ("ping, Connection: close, keep-alive", head("GET /ping HTTP/1.1", AGENT, "Connection: close, keep-alive"),
     PONG_AND_CLOSE),
    ("ping, Connection: upgrade, close", head("GET /ping HTTP/1.1", AGENT, "Connection: upgrade, close"),
     PONG_AND_CLOSE),
    ("ping, Connection: te, close", head("GET /ping HTTP/1.1", AGENT, "Connection: te,CLOSE"), PONG_AND_CLOSE),
    ("ping, Connection: keep-alive then close", head("GET /ping HTTP/1.1", AGENT, "Connection: keep-alive",
                                                     "Connection: close"), PONG_AND_CLOSE),
    ("ping, HTTP/1.0, Connection: Upgrade", head("GET /ping HTTP/1.0", AGENT, "Connection: Upgrade"),
     PONG_AND_CLOSE),
    ("ping, HTTP/1.0, Connection: te", head("GET /ping HTTP/1.0", AGENT, "Connection: te"), PONG_AND_CLOSE),
    ("ping, HTTP/1.0, Connection: te, keep-alive", head("GET /ping HTTP/1.0", AGENT, "Connection: te, keep-alive"),
     PONG),
]

# Targets of the latency answers in every form a client may write them:
# absolute and authority forms, hosts and ports that do or do not read,
# escapes that do or do not decode, blanks the parser splits at.
TARGETS = [
    "/ping", "/files/latency.txt", "/ping?", "/ping#f", "/ping?a=b#c", "/a/../ping", "/ping/",
    "http://h/ping", "HTTP://H:80/ping", "https://[::1]:443/files/latency.txt", "http://127.0.0.1:1/ping?ct=x",
    "http://user@h/ping", "//h/ping", "http:/ping", "http:ping",
    "http://ping", "x://ping", "http://h:x/ping", "http://h:99999/ping", "http://h:0/ping", "http://h:/ping",
    "http://[::1/ping", "http://[zz]/ping", "http://h%zz/ping", "http://h%41/ping",
    "h:80", "ping:80", "[::1]:80", "127.0.0.1:80",
    "/pin%67", "/%70ing", "/PING", "/ping%", "/ping%zz", "/ping%2", "/x%2fping", "/ping%2f", "/files/latency%2etxt",
    "/p%00/ping", "/ping?%zz", "/ping?x=%zz", "/ping#%zz", "/ping?ct=%41", "/ping?ct=%zz", "/ping?guid=%7f",
    "/x\t/ping", "/x\x0b/ping", "/x\x0c/ping", "/ping\x80", "/\xffping",
]

# The rest of a head around each target: method, version and the fields
# the answer and the connection's keep-alive depend on.
VARIANTS = [
    ("GET", "HTTP/1.1", (AGENT,)),
    ("HEAD", "HTTP/1.0", (AGENT,)),
    ("GET", "HTTP/1.1", (AGENT, "Connection: close")),
    ("GET", "HTTP/1.0", ("Host: h", AGENT, "Connection: keep-alive")),
]

GENERATED_HEADS = [
    ("%s %r %s %s" % (method, target, version, "+".join(f.split(":")[0] for f in fields)),
     head("%s %s %s" % (method, target, version), *fields))
    for target in TARGETS for method, version, fields in VARIANTS
]

# An exchange gives up after this long without a byte: far past any answer
# from the loop or a worker, under any load.
EXCHANGE_TIMEOUT = 20


class Exchange(k.Exchange):
    """k.Exchange, and whether the connection still serves."""

    def kept_alive(self):
        """Whether the connection still serves: a ping behind the answer is
        answered, rather than the connection ending."""
        if self.closed:
            return False
        try:
            self.sock.sendall(PING)
        except OSError:
            return False
        return self.answer("GET").endswith(b"pong\n")


def method_of(request):
    return request.split(b" ", 1)[0].decode("latin-1")


def without_date(data):
    return re.sub(rb"\r\nDate: [^\r]*", b"\r\nDate: -", data)


class QuickAnswers(TlsServerCase):
    SERVER_SETTINGS = {"KavroServer.userAgentFilterEnabled": "true", "KavroServer.allowedDomains": "test.example"}

    def connect(self, tls):
        if tls:
            sock = self.tls_connect()
        else:
            sock = socket.create_connection(("127.0.0.1", self.srv.port), timeout=10)
        sock.settimeout(EXCHANGE_TIMEOUT)
        return sock

    def on_the_loop(self, tls, request):
        """The answer to request sent alone on a connection that waits for
        its next request, and whether the connection serves on."""
        with self.connect(tls) as sock:
            exchange = Exchange(sock)
            sock.sendall(PING)
            first = exchange.answer("GET")
            assert first.endswith(b"pong\n"), first
            time.sleep(0.2)  # parked
            sock.sendall(request)
            return exchange.answer(method_of(request)), exchange.kept_alive()

    def on_a_worker(self, tls, request):
        """The same sent right behind a first request, in one segment: a
        worker thread reads and answers both."""
        with self.connect(tls) as sock:
            exchange = Exchange(sock)
            sock.sendall(PING + request)
            first = exchange.answer("GET")
            assert first.endswith(b"pong\n"), first
            return exchange.answer(method_of(request)), exchange.kept_alive()

    def compare(self, heads):
        """Sends every head both ways, on plain and TLS connections, many at
        a time; each pair must match byte for byte (the Date aside) and in
        whether the connection serves on."""
        cases = [(tls,) + tuple(head_case) for tls in (False, True) for head_case in heads]

        def both_ways(case):
            request = case[2]
            return self.on_the_loop(case[0], request), self.on_a_worker(case[0], request)

        with ThreadPoolExecutor(max_workers=16) as pool:
            results = list(pool.map(both_ways, cases))
        for case, ((loop_answer, loop_alive), (worker_answer, worker_alive)) in zip(cases, results):
            tls, name = case[:2]
            with self.subTest(tls=tls, head=name):
                # An HTTP answer: a target with a blank in it leaves the
                # rest of the line for a version, which is refused (400),
                # never echoed as the answer's.
                self.assertTrue(worker_answer.startswith(b"HTTP/1."), (name, worker_answer[:40]))
                self.assertEqual(without_date(loop_answer), without_date(worker_answer))
                self.assertEqual(loop_alive, worker_alive)
                if len(case) > 3:
                    status, alive = case[3]
                    self.assertEqual(int(worker_answer.split(b" ", 2)[1]), status, worker_answer[:40])
                    self.assertEqual(worker_alive, alive)

    def test_the_loops_answers_are_the_workers(self):
        self.compare(HEADS)

    def test_generated_heads_of_the_latency_answers(self):
        self.compare(GENERATED_HEADS)

    def test_heads_with_known_answers(self):
        self.compare(EXPECTED_HEADS)

    def test_empty_lines_alone_begin_no_request(self):
        """Empty lines that arrive on their own while the connection waits
        for its next request, on the loop or on the worker that has just
        has read an upload (it waits for the next request a moment itself):
        the request after them is served."""
        upload = head("POST /upload HTTP/1.1", AGENT, "Content-Length: 200000") + b"u" * 200000
        for tls in (False, True):
            for where, first, method in (("on the loop", PING, "GET"), ("on a worker", upload, "POST")):
                for lines in (1, 4):
                    with self.subTest(tls=tls, where=where, empty_lines=lines):
                        with self.connect(tls) as sock:
                            exchange = Exchange(sock)
                            sock.sendall(first)
                            self.assertTrue(exchange.answer(method).startswith(b"HTTP/1.1 200 "))
                            if where == "on the loop":
                                time.sleep(0.2)  # parked
                            for _ in range(lines):
                                sock.sendall(b"\r\n")
                                time.sleep(0.05)
                            time.sleep(0.2)
                            sock.sendall(head("GET /hello HTTP/1.1", AGENT))
                            answer = exchange.answer("GET")
                            self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:40])
                            self.assertIn(b"hello ", answer)
                            self.assertTrue(exchange.kept_alive())


class LoggedQuickAnswers(unittest.TestCase):
    def test_every_ping_of_a_kept_alive_connection_is_in_the_access_log(self):
        k.require_binary(self)
        srv = k.Server(k.ACCESS_LOG_SETTINGS).start()
        self.addCleanup(srv.cleanup)
        path = os.path.join(srv.workdir, "access.log")
        with socket.create_connection(("127.0.0.1", srv.port), timeout=10) as sock:
            sock.settimeout(EXCHANGE_TIMEOUT)
            exchange = Exchange(sock)
            for _ in range(5):
                sock.sendall(PING)
                data = exchange.answer("GET")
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
