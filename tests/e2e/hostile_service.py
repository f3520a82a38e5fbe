"""A stand-in for the maker's services that misbehaves on purpose: for each
request a route function of the test picks the answer, one of

  ("endless",)        status 200 and a chunked body that never ends: chunks
                      go out until the client drops the connection (or a
                      bound of bytes and time is reached)
  ("silent",)         the request is read and never answered; the
                      connection stays open until the client drops it
  ("trickle",)        status 200 with a long head and a long body, one byte
                      every TRICKLE_PAUSE seconds, until the client drops the
                      connection (or a bound of time is reached)
  ("bad chunk",)      status 200 and a chunked body whose first chunk size
                      has more than 8 hexadecimal digits, then the close
  ("half head",)      the first part of a head (status 200 and
                      "Content-Length: 0" but not its end), then nothing until
                      the client drops the connection
  (status, body)      an ordinary answer with a Content-Length

Every request is recorded with the path, the answer kind, the bytes of body
sent and whether the client dropped the connection."""

import socket
import threading
import time

# Bounds on what one endless answer may send and how long a held connection
# is kept, so that no test can hang on the stand-in.
MAX_ENDLESS_BYTES = 4 << 30
MAX_HOLD_SECONDS = 120.0
CHUNK = b"x" * 65536
TRICKLE_PAUSE = 0.25
# A head that takes minutes at one byte every TRICKLE_PAUSE, and a body after it.
TRICKLE_ANSWER = (b"HTTP/1.1 200 OK\r\nContent-Length: 4000\r\nX-Padding: " + b"p" * 1000 + b"\r\n\r\n"
                  + b"t" * 4000)
BAD_CHUNK_ANSWER = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n123456789\r\nabc\r\n0\r\n\r\n"
HALF_HEAD = b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Wait: "


class Exchange:
    def __init__(self, method, path, kind, accepted_at):
        self.method = method
        self.path = path
        self.kind = kind
        self.sent = 0
        self.dropped = threading.Event()
        # When the connection was accepted, when the answer began to go out,
        # and when the client dropped the connection (time.monotonic()).
        self.accepted_at = accepted_at
        self.answered_at = None
        self.dropped_at = None

    def drop(self):
        if self.dropped_at is None:
            self.dropped_at = time.monotonic()
        self.dropped.set()


class HostileService:
    def __init__(self, route):
        self.route = route
        self.exchanges = []
        self.lock = threading.Lock()
        self.closing = threading.Event()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.connections = []
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, path=""):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def seen(self, path):
        """The exchanges whose path starts with path."""
        with self.lock:
            return [e for e in self.exchanges if e.path.startswith(path)]

    def close(self):
        self.closing.set()
        try:
            self.listener.close()
        except OSError:
            pass
        with self.lock:
            for conn in self.connections:
                try:
                    conn.close()
                except OSError:
                    pass

    # -- serving -----------------------------------------------------------------
    def _accept(self):
        while not self.closing.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            accepted_at = time.monotonic()
            with self.lock:
                self.connections.append(conn)
            threading.Thread(target=self._serve, args=(conn, accepted_at), daemon=True).start()

    def _read_request(self, conn):
        data = b""
        conn.settimeout(30)
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk or len(data) > 65536:
                return None
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, path = lines[0].split(" ")[:2]
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        while len(rest) < length:
            chunk = conn.recv(65536)
            if not chunk:
                break
            rest += chunk
        return method, path

    def _serve(self, conn, accepted_at):
        try:
            request = self._read_request(conn)
        except (OSError, ValueError):
            request = None
        if request is None:
            conn.close()
            return
        method, path = request
        answer = self.route(method, path)
        exchange = Exchange(method, path, answer[0], accepted_at)
        with self.lock:
            self.exchanges.append(exchange)
        exchange.answered_at = time.monotonic()
        try:
            if answer[0] == "endless":
                self._endless(conn, exchange)
            elif answer[0] == "silent":
                self._hold(conn, exchange)
            elif answer[0] == "trickle":
                self._trickle(conn, exchange)
            elif answer[0] == "bad chunk":
                conn.sendall(BAD_CHUNK_ANSWER)
            elif answer[0] == "half head":
                conn.sendall(HALF_HEAD)
                self._hold(conn, exchange)
            else:
                status, body = answer
                conn.sendall(b"HTTP/1.1 %d X\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (status, len(body))
                             + body)
        except OSError:
            exchange.drop()
        finally:
            conn.close()

    def _endless(self, conn, exchange):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
        frame = b"%x\r\n" % len(CHUNK) + CHUNK + b"\r\n"
        deadline = time.monotonic() + MAX_HOLD_SECONDS
        while exchange.sent < MAX_ENDLESS_BYTES and time.monotonic() < deadline and not self.closing.is_set():
            conn.sendall(frame)
            exchange.sent += len(CHUNK)
        # Reached only when the client kept reading up to the bound.

    def _hold(self, conn, exchange):
        conn.settimeout(0.2)
        deadline = time.monotonic() + MAX_HOLD_SECONDS
        while time.monotonic() < deadline and not self.closing.is_set():
            try:
                if not conn.recv(4096):
                    exchange.drop()
                    return
            except socket.timeout:
                continue

    def _trickle(self, conn, exchange):
        deadline = time.monotonic() + MAX_HOLD_SECONDS
        for i in range(len(TRICKLE_ANSWER)):
            if time.monotonic() >= deadline or self.closing.is_set():
                return
            conn.sendall(TRICKLE_ANSWER[i:i + 1])
            exchange.sent += 1
            time.sleep(TRICKLE_PAUSE)
        self._hold(conn, exchange)
