"""Download bodies on plain HTTP connections, whether the handler's thread
writes them (few downloads at once) or they go out from the keep-alive loop
without a thread (among many downloads): they arrive byte-exact and
complete, the connection goes on with its next request (also one sent right
behind the download or while its body is on its way) or ends when it was not
kept alive, and hundreds of downloads whose clients stopped reading do not
hold a thread each and leave the server answering others."""

import socket
import threading
import time
import unittest

import kavro_e2e as k
from test_admission import admin_stats, base_settings, raise_open_file_limit
from test_hostile_load import thread_count
from test_http import BLOCK_SIZE, IMAGE_SIZES, read_answer, request_bytes
from test_keep_alive import closed_by_server

# The fixed start of every image body; the download block follows it.
JPEG_HEAD_LENGTH = 22
# Downloads at once beyond which each body is sent in shares of the link
# (and from the keep-alive loop, without a thread).
MANY_BULK_SENDERS = 128
# The server's settings for these tests: a per-address limit above the few
# hundred connections they hold.
SETTINGS = base_settings(**{"KavroServer.workerThreadPool.capacity": "5000"})


def block_piece(port):
    """The bytes every download body repeats: the server's download block
    after its command prefix, read through the line protocol."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"DOWNLOAD %d\n" % (BLOCK_SIZE + 1))
        payload = k.recv_exact(s, BLOCK_SIZE + 1)
    if payload[:9] != b"DOWNLOAD " or len(payload) != BLOCK_SIZE + 1:
        raise AssertionError("unexpected line-protocol download: %r" % payload[:20])
    return payload[9:BLOCK_SIZE]


def repeated(piece, size):
    whole, rest = divmod(size, len(piece))
    return piece * whole + piece[:rest]


def recv_slowly(sock, n, chunk=1 << 16, pause=0.001):
    """Reads n bytes a chunk at a time with a short pause between chunks, so
    that the server meets a full socket again and again."""
    data = bytearray()
    deadline = time.monotonic() + k.DEFAULT_TIMEOUT
    while len(data) < n and time.monotonic() < deadline:
        part = sock.recv(min(chunk, n - len(data)))
        if not part:
            break
        data += part
        time.sleep(pause)
    return bytes(data)


def stalled_download(port, size, read=4096):
    """A client that asked for a download of size bytes, read its head and
    the first bytes of its body, and stopped reading."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # A small window and small segments: the client side of a stalled
    # download holds little, and so does the server's send queue, which the
    # kernel sizes by the segment size.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1024)
    sock.settimeout(30)
    try:
        sock.connect(("127.0.0.1", port))
        sock.sendall(request_bytes("GET", "/download?size=%d" % size))
        status, headers = k.read_http_head(sock)
        if (status, int(headers.get("content-length", "-1"))) != (200, size):
            raise AssertionError("unexpected download answer: %s %s" % (status, headers))
        if len(k.recv_exact(sock, read)) != read:
            raise AssertionError("the body's first %d bytes did not arrive" % read)
    except BaseException:
        sock.close()
        raise
    return sock


def ping_answered(sock):
    sock.sendall(request_bytes("GET", "/ping"))
    status, _, body = read_answer(sock)
    return (status, body) == (200, b"pong\n")


class DownloadBodies(unittest.TestCase):
    """Few downloads at once."""

    @classmethod
    def setUpClass(cls):
        k.require_binary(cls)
        cls.srv = k.Server(SETTINGS).start()
        cls.piece = block_piece(cls.srv.port)

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def connect(self):
        sock = self.srv.connect(timeout=30)
        self.addCleanup(sock.close)
        return sock

    def test_bodies_of_several_sizes_are_exact_and_the_connection_goes_on(self):
        sock = self.connect()
        piece = len(self.piece)
        # One byte, an odd size, exactly the piece and one more, and bodies
        # that cross the block's repetitions.
        for size in (1, 4097, piece, piece + 1, 2 * BLOCK_SIZE + 12345, 5 * (1 << 20) + 3):
            with self.subTest(size=size):
                sock.sendall(request_bytes("GET", "/download?size=%d" % size))
                status, headers = k.read_http_head(sock)
                self.assertEqual(status, 200)
                self.assertEqual(int(headers["content-length"]), size)
                body = k.recv_exact(sock, size)
                self.assertEqual(len(body), size)
                self.assertTrue(body == repeated(self.piece, size), "body differs from the download block")
                self.assertTrue(ping_answered(sock), "no answer after the body on the same connection")

    def test_image_body_is_its_head_the_block_repeated_and_its_tail(self):
        sock = self.connect()
        length = IMAGE_SIZES["1500x1500"]
        sock.sendall(request_bytes("GET", "/random1500x1500.jpg"))
        status, headers = k.read_http_head(sock)
        self.assertEqual((status, int(headers["content-length"])), (200, length))
        body = recv_slowly(sock, length)
        self.assertEqual(len(body), length)
        self.assertEqual(body[:4], b"\xff\xd8\xff\xe0")
        self.assertEqual(body[-2:], b"\xff\xd9")
        middle = body[JPEG_HEAD_LENGTH:-2]
        self.assertTrue(middle == repeated(self.piece, len(middle)), "image body differs from the download block")
        self.assertTrue(ping_answered(sock))

    def test_requests_behind_a_download_are_answered_after_its_body(self):
        size = 3 * (1 << 20) + 7
        expected = repeated(self.piece, size)
        # Sent in one go right behind the download request.
        sock = self.connect()
        sock.sendall(request_bytes("GET", "/download?size=%d" % size) + request_bytes("GET", "/ping")
                     + request_bytes("GET", "/hello"))
        status, headers = k.read_http_head(sock)
        self.assertEqual((status, int(headers["content-length"])), (200, size))
        self.assertTrue(recv_slowly(sock, size) == expected, "body differs from the download block")
        self.assertEqual(read_answer(sock)[2], b"pong\n")
        status, _, body = read_answer(sock)
        self.assertEqual(status, 200)
        self.assertTrue(body.startswith(b"hello "), body)

        # Sent while the body is on its way.
        sock = self.connect()
        sock.sendall(request_bytes("GET", "/download?size=%d" % size))
        status, _ = k.read_http_head(sock)
        self.assertEqual(status, 200)
        first = k.recv_exact(sock, size // 2)
        sock.sendall(request_bytes("GET", "/ping"))
        rest = recv_slowly(sock, size - len(first))
        self.assertTrue(first + rest == expected, "body differs from the download block")
        self.assertEqual(read_answer(sock)[2], b"pong\n")
        self.assertTrue(ping_answered(sock))

    def test_download_that_is_not_kept_alive_ends_the_connection_after_its_body(self):
        size = BLOCK_SIZE + 99
        requests = {
            "Connection: close": request_bytes("GET", "/download?size=%d" % size, {"Connection": "close"}),
            "HTTP/1.0": ("GET /download?size=%d HTTP/1.0\r\nUser-Agent: kavro-e2e/1.0\r\n\r\n" % size).encode(),
        }
        for name, request in requests.items():
            with self.subTest(request=name):
                sock = self.connect()
                sock.sendall(request)
                status, headers = k.read_http_head(sock)
                self.assertEqual((status, int(headers["content-length"])), (200, size))
                self.assertTrue(k.recv_exact(sock, size) == repeated(self.piece, size))
                self.assertTrue(closed_by_server(sock, 10), "the connection stays open")

    def test_slow_readers_at_once_each_get_their_exact_body(self):
        sizes = [BLOCK_SIZE + 1000 * i + 1 for i in range(8)]
        results = {}

        def fetch(size):
            try:
                with socket.create_connection(("127.0.0.1", self.srv.port), timeout=30) as sock:
                    sock.sendall(request_bytes("GET", "/download?size=%d" % size))
                    status, _ = k.read_http_head(sock)
                    body = recv_slowly(sock, size, chunk=1 << 15)
                    results[size] = (status, body == repeated(self.piece, size), ping_answered(sock))
            except Exception as e:  # reported below
                results[size] = e

        threads = [threading.Thread(target=fetch, args=(size,)) for size in sizes]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(k.DEFAULT_TIMEOUT * 2)
        for size in sizes:
            with self.subTest(size=size):
                self.assertEqual(results.get(size), (200, True, True))


class DownloadBodiesAmongManySenders(DownloadBodies):
    """The same while more downloads than MANY_BULK_SENDERS are under way:
    their clients stopped reading, so they take no share of the link."""

    @classmethod
    def setUpClass(cls):
        if raise_open_file_limit(MANY_BULK_SENDERS + 300) < MANY_BULK_SENDERS + 200:
            raise unittest.SkipTest("open-file limit too low for %d connections" % (MANY_BULK_SENDERS + 200))
        super().setUpClass()
        cls.crowd = []
        try:
            for _ in range(MANY_BULK_SENDERS + 12):
                cls.crowd.append(stalled_download(cls.srv.port, 256 << 20))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for sock in getattr(cls, "crowd", []):
            sock.close()
        super().tearDownClass()


class StalledDownloads(unittest.TestCase):
    """Clients that asked for a large download, read its head and a little
    of the body and then stopped reading."""

    COUNT = 300
    SIZE = 64 << 20
    # More than enough to be among many downloads: the ones after these
    # are sent without a thread.
    FIRST = MANY_BULK_SENDERS + 22

    @classmethod
    def setUpClass(cls):
        k.require_binary(cls)
        if raise_open_file_limit(cls.COUNT + 200) < cls.COUNT + 100:
            raise unittest.SkipTest("open-file limit too low for %d connections" % cls.COUNT)
        cls.srv = k.Server(SETTINGS).start()
        cls.piece = block_piece(cls.srv.port)

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def open_connections(self):
        """Open connections of the server, less the statistics connection itself."""
        return admin_stats(self.srv)["current"] - 1

    def test_stalled_downloads_among_many_hold_no_threads_and_the_server_goes_on(self):
        pid = self.srv.proc.pid
        baseline = thread_count(pid)
        socks = []
        try:
            for _ in range(self.FIRST):
                socks.append(stalled_download(self.srv.port, self.SIZE))
            crowded = thread_count(pid)
            for _ in range(self.COUNT - self.FIRST):
                socks.append(stalled_download(self.srv.port, self.SIZE))
            threads = thread_count(pid)
            self.assertLess(threads, crowded + 50, "a thread per stalled download among many")
            # Only the first few downloads (up to eight at once) keep a thread.
            self.assertLess(threads, baseline + 50, "a thread per stalled download")
            self.assertGreaterEqual(self.open_connections(), self.COUNT, "stalled downloads are open connections")

            with socket.create_connection(("127.0.0.1", self.srv.port), timeout=10) as fresh:
                self.assertTrue(ping_answered(fresh))
                # A whole download among the many stalled ones, and a request behind it.
                size = 2 * BLOCK_SIZE + 4321
                fresh.sendall(request_bytes("GET", "/download?size=%d" % size) + request_bytes("GET", "/ping"))
                status, _, body = read_answer(fresh)
                self.assertEqual((status, len(body)), (200, size))
                self.assertTrue(body == repeated(self.piece, size), "body differs from the download block")
                self.assertEqual(read_answer(fresh)[2], b"pong\n")
            self.assertIsNone(self.srv.proc.poll())
        finally:
            for sock in socks:
                sock.close()

        # The server lets them go as their clients leave, long before the
        # send time-out of a client that takes nothing.
        self.assertTrue(k.wait_until(lambda: self.open_connections() <= 0, timeout=15),
                        "open connections: %d" % self.open_connections())
        with socket.create_connection(("127.0.0.1", self.srv.port), timeout=10) as fresh:
            self.assertTrue(ping_answered(fresh))
            size = BLOCK_SIZE + 1
            fresh.sendall(request_bytes("GET", "/download?size=%d" % size))
            status, _, body = read_answer(fresh)
            self.assertEqual(status, 200)
            self.assertTrue(body == repeated(self.piece, size))

    def test_download_begun_among_few_arrives_exact_after_many_began(self):
        # Begun on its own thread; once the crowd has formed, the rest of
        # the body goes out from the loop, from where the thread left off.
        size = 6 * BLOCK_SIZE + 777
        socks = []
        try:
            early = socket.create_connection(("127.0.0.1", self.srv.port), timeout=30)
            socks.append(early)
            early.sendall(request_bytes("GET", "/download?size=%d" % size))
            status, _ = k.read_http_head(early)
            self.assertEqual(status, 200)
            first = k.recv_exact(early, BLOCK_SIZE + 10)
            for _ in range(self.FIRST):
                socks.append(stalled_download(self.srv.port, self.SIZE))
            rest = recv_slowly(early, size - len(first))
            self.assertEqual(len(first) + len(rest), size)
            self.assertTrue(first + rest == repeated(self.piece, size), "body differs from the download block")
            self.assertTrue(ping_answered(early))
        finally:
            for sock in socks:
                sock.close()
        self.assertTrue(k.wait_until(lambda: self.open_connections() <= 0, timeout=15),
                        "open connections: %d" % self.open_connections())


if __name__ == "__main__":
    unittest.main()
