"""The line protocol against the real server: sniffing, the command table,
downloads and uploads, the rotated and encrypted forms and upload statistics."""

import json
import os
import re
import signal
import socket
import threading
import time
import unittest

import kavro_e2e as k
from line_client import DEFAULT_KEY_MIXING, LineClient, aes256_ctr, key_for, rot, transport_encode

GUID = "0123abcd-0000-4000-8000-0123456789ab"
OTHER_GUID = "fedcba98-0000-4000-8000-0123456789ab"
PLOSS_GUID = "5a5a5a5a-0000-4000-8000-0123456789ab"
ADMIN_PASSWORD = "s3cret-Pw"
BLOCK_SIZE = 2097152
STATS_LINE = re.compile(r'^\{"b":(\d+),"e":(\d+),"i":(\d+),"t":"u"\}\n$')


def skip_without_binary():
    if not k.SERVER_BIN or not os.path.exists(k.SERVER_BIN):
        raise unittest.SkipTest("KAVRO_SERVER_BIN is not set to the built server")


def start_server(settings=None, **kwargs):
    skip_without_binary()
    server = k.Server(dict(settings or {}), **kwargs)
    server.start()
    return server


def now_ms():
    return int(time.time() * 1000)


class ServerTestCase(unittest.TestCase):
    settings = {}
    server_kwargs = {}

    @classmethod
    def setUpClass(cls):
        cls.srv = start_server(cls.settings, **cls.server_kwargs)

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def connect(self, form="plain", shift=0, mixing=DEFAULT_KEY_MIXING):
        sock = self.srv.connect(timeout=k.DEFAULT_TIMEOUT)
        self.addCleanup(sock.close)
        return LineClient(sock, form, shift, mixing)

    def assertClosed(self, client):
        """The server ends the connection without sending anything more."""
        self.assertEqual(k.recv_until_closed(client.sock), b"")


class Commands(ServerTestCase):
    settings = {"KavroServer.adminPassword": ADMIN_PASSWORD, "logging.loggers.root.level": "trace"}
    server_kwargs = {"udp_ports": 1}

    def hello(self, client, guid=GUID):
        reply = client.ask("HI " + guid)
        self.assertRegex(reply, r"^HELLO \d+\.\d+ \(\d+\.\d+\.\d+\) \S+\n$")

    def test_hi_takes_only_a_36_character_guid(self):
        for guid, taken in ((GUID[:35], False), (GUID, True), (GUID + "x", False)):
            with self.subTest(length=len(guid)):
                client = self.connect()
                self.hello(client, guid)
                # INITPLOSS needs the GUID from HI.
                self.assertEqual(client.ask("INITPLOSS"), "OK\n" if taken else "ERROR\n")
                self.assertEqual(client.ask("PING 1")[:5], "PONG ")

    def test_identity_commands(self):
        client = self.connect()
        server_id = client.ask("SERVERID")
        self.assertRegex(server_id, r"^SERVERID [0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\n$")
        self.assertEqual(self.connect().ask("SERVERID"), server_id)
        self.assertEqual(client.ask("CAPABILITIES"), "CAPABILITIES SERVER_HOST_AUTH UPLOAD_STATS\n")
        self.assertEqual(client.ask("GETIP"), "YOURIP 127.0.0.1\n")
        self.assertRegex(client.ask("UPTIME"), r"^UPTIME \d+\n$")
        before = now_ms()
        pong = client.ask("PING 12345 anything")
        self.assertRegex(pong, r"^PONG \d+\n$")
        self.assertLess(abs(int(pong.split()[1]) - before), 60000)

    def test_packet_loss_records_and_probes(self):
        # A GUID no other test's connection has: the server clears a GUID's
        # record when a connection that opened it ends, and an earlier
        # test's connection, closed as it ended, may end on a loaded server
        # after this one opened its record.
        guid = PLOSS_GUID
        client = self.connect()
        self.assertEqual(client.ask("INITPLOSS"), "ERROR\n")
        self.hello(client, guid)
        self.assertEqual(client.ask("INITPLOSS"), "OK\n")
        self.assertEqual(client.ask("PLOSS"), "PLOSS 0 0 0\n")
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(probe.close)
        probe.settimeout(k.DEFAULT_TIMEOUT)
        for sequence, echo in ((5, "a"), (5, "b"), (7, "c")):
            probe.sendto(("LOSS x %d %s %s" % (sequence, guid, echo)).encode(), ("127.0.0.1", self.srv.udp_port))
            self.assertTrue(probe.recv(1024).startswith(b"RECV %d %s" % (sequence, echo.encode())))
        self.assertEqual(client.ask("PLOSS"), "PLOSS 3 1 7\n")

    def test_me_opens_a_record_once_and_ploss_then_gives_one_number(self):
        client = self.connect()
        self.hello(client)
        self.assertEqual(client.ask("ME " + OTHER_GUID + " x"), "YOURIP 2130706433\n")
        # A second ME is ignored without a reply; a line with fewer words too.
        client.send("ME " + GUID + " x")
        client.send("ME " + GUID)
        self.assertEqual(client.ask("PLOSS"), "PLOSS 0\n")
        # INITPLOSS moves the connection to the HI GUID: three numbers again.
        self.assertEqual(client.ask("INITPLOSS"), "OK\n")
        self.assertEqual(client.ask("PLOSS"), "PLOSS 0 0 0\n")

    def test_unknown_lines_are_refused_and_the_third_ends_the_connection(self):
        client = self.connect()
        for line in ("PING", "", "hello"):
            self.assertEqual(client.ask(line), "ERROR\n")
        self.assertClosed(client)

    def test_refusals_of_other_commands_do_not_count(self):
        client = self.connect()
        for line in ("INITPLOSS", "UPLOAD_STATS 5", "TRACEROUTE 127.0.0.1", "ADMIN " + ADMIN_PASSWORD,
                     "ADMIN " + ADMIN_PASSWORD + " BOGUS", "NOPE", "NOPE"):
            self.assertEqual(client.ask(line), "ERROR\n", line)
        self.assertEqual(client.ask("GETIP"), "YOURIP 127.0.0.1\n")

    def test_quit_ends_the_connection_without_a_reply(self):
        for line in ("QUIT", "QUITTING now"):
            with self.subTest(line=line):
                client = self.connect()
                self.hello(client)
                client.send(line)
                self.assertClosed(client)

    def test_admin_statistics_with_the_password(self):
        client = self.connect()
        client.send("ADMIN %s STATS" % ADMIN_PASSWORD)
        lines = []
        while not lines or not lines[-1].startswith("Uptime: "):
            line = client.reply()
            self.assertTrue(line, "connection ended inside the statistics")
            lines.append(line)
        self.assertRegex(lines[0], r"^TCP port: %d - current: \d+, queued: \d+, blocked: \d+, " % self.srv.port)
        self.assertRegex(lines[-1], r"^Uptime: \d+\n$")
        self.assertEqual(client.ask("ADMIN %s UPGRADE" % ADMIN_PASSWORD), "UPGRADE REQUESTED\n")

    def test_wrong_admin_passwords_count_as_refused_lines_and_are_never_logged(self):
        client = self.connect()
        for guess in ("wrong-1", ADMIN_PASSWORD.upper(), ADMIN_PASSWORD + "x"):
            self.assertEqual(client.ask("ADMIN %s STATS" % guess), "ERROR\n")
        self.assertClosed(client)
        # The right password is masked too, in "Input: " and in "Last Input: ".
        good = self.connect()
        good.send("ADMIN %s UPGRADE" % ADMIN_PASSWORD)
        self.assertEqual(good.reply(), "UPGRADE REQUESTED\n")
        good.sock.close()
        self.assertTrue(self.srv.wait_for_log("Last Input: ADMIN *** UPGRADE"))
        log = self.srv.log_text()
        self.assertIn("Input: ADMIN *** STATS", log)
        for secret in ("wrong-1", ADMIN_PASSWORD, ADMIN_PASSWORD.upper()):
            self.assertNotIn(secret, log)

    def test_logged_input_escapes_bytes_outside_printable_ascii(self):
        client = self.connect()
        client.sock.sendall(b"HI\x01\xff\x7f \x00x\n")
        self.assertTrue(client.reply().startswith("HELLO "))
        self.assertTrue(self.srv.wait_for_log("Input: HI<0x01><0xff><0x7f> <0x00>x"))

    def test_peer_closing_mid_line_runs_nothing_and_logs_the_last_line(self):
        client = self.connect()
        self.assertEqual(client.ask("GETIP"), "YOURIP 127.0.0.1\n")
        client.sock.sendall(b"DOWNLOAD 50")
        client.sock.shutdown(socket.SHUT_WR)
        self.assertClosed(client)
        self.assertTrue(self.srv.wait_for_log("Last Input: GETIP"))

    def test_traceroute_needs_the_encrypted_form(self):
        client = self.connect()
        self.hello(client)
        self.assertEqual(client.ask("TRACEROUTE 127.0.0.1"), "ERROR\n")
        encrypted = self.connect("encrypted")
        self.assertEqual(encrypted.ask("TRACEROUTE 127.0.0.1"), "ERROR GUID is required\n")
        self.hello(encrypted)
        self.assertEqual(encrypted.ask("TRACEROUTE "), "ERROR address is required\n")
        # Traceroutes are disabled in the test configuration: refused.
        self.assertEqual(encrypted.ask("TRACEROUTE 127.0.0.1 CONFIG"), "ERROR\n")


class AdminWithoutPassword(ServerTestCase):
    def test_admin_is_refused_whatever_the_words(self):
        client = self.connect()
        for line in ("ADMIN  STATS", "ADMIN x STATS"):
            self.assertEqual(client.ask(line), "ERROR\n")
        self.assertEqual(client.ask("PING 1")[:5], "PONG ")


class AdminRestart(ServerTestCase):
    settings = {"KavroServer.adminPassword": ADMIN_PASSWORD}

    def test_restart_ends_the_process(self):
        # In development mode the termination request is the default action
        # of SIGINT, so the process may end before the reply is out.
        client = self.connect()
        client.send("ADMIN %s RESTART" % ADMIN_PASSWORD)
        self.assertIn(client.reply(), ("RESTART REQUESTED\n", ""))
        self.assertIsNotNone(self.srv.wait(timeout=k.DEFAULT_TIMEOUT))


class Downloads(ServerTestCase):
    settings = {}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with cls.srv.connect(timeout=k.DEFAULT_TIMEOUT) as sock:
            sock.sendall(b"DOWNLOAD %d\n" % (BLOCK_SIZE + 1))
            cls.block = k.recv_exact(sock, BLOCK_SIZE)
            assert k.recv_exact(sock, 1) == b"\n"

    def test_block_is_printable_and_starts_with_the_command(self):
        self.assertEqual(len(self.block), BLOCK_SIZE)
        self.assertTrue(self.block.startswith(b"DOWNLOAD "))
        self.assertTrue(all(32 <= b <= 127 for b in self.block))

    def expected_payload(self, count, rotated):
        source = self.block[9:] if rotated else self.block
        whole, rest = divmod(count, len(source))
        return source * whole + source[:rest]

    def check_sizes(self, client, rotated):
        for word, payload_length in (("0", 0), ("1", 0), ("-5", 0), ("abc", 0), ("10", 9), ("1000", 999),
                                     ("5000000", 4999999)):
            with self.subTest(size=word, rotated=rotated):
                client.send("DOWNLOAD " + word)
                data = k.recv_exact(client.sock, payload_length + 1)
                self.assertEqual(len(data), payload_length + 1)
                self.assertEqual(data[-1:], b"\n")
                self.assertTrue(data[:-1] == self.expected_payload(payload_length, rotated),
                                "payload differs from the download block")
                # Nothing more follows: the next reply comes next.
                self.assertEqual(client.ask("PING 1")[:5], "PONG ")

    def test_plain_downloads(self):
        client = self.connect()
        self.assertTrue(client.ask("HI " + GUID).startswith("HELLO "))
        self.check_sizes(client, rotated=False)
        self.assertTrue(self.srv.wait_for_log("DOWNLOAD: 5000000/5000000 bytes"))

    def test_rotated_downloads_skip_the_command_prefix(self):
        client = self.connect("rotated", shift=3)
        self.assertTrue(client.ask("HI " + GUID).startswith("HELLO "))
        self.check_sizes(client, rotated=True)

    def test_encrypted_download_is_sent_raw(self):
        client = self.connect("encrypted")
        self.assertTrue(client.ask("HI " + GUID).startswith("HELLO "))
        client.send("DOWNLOAD 10")
        self.assertEqual(k.recv_exact(client.sock, 10), self.block[9:18] + b"\n")
        self.assertEqual(client.ask("PING 1")[:5], "PONG ")

    def test_peer_that_stops_reading_a_download_does_not_stop_the_server(self):
        sock = self.srv.connect()
        sock.sendall(b"DOWNLOAD 50000000\n")
        k.recv_exact(sock, 100000)
        sock.close()
        self.assertEqual(self.connect().ask("PING 1")[:5], "PONG ")
        self.assertIsNone(self.srv.proc.poll())


class Uploads(ServerTestCase):
    def upload(self, client, size, line_end):
        line = b"UPLOAD %d" % size + line_end
        client.sock.sendall(line + b"u" * (size - len(line)) + b"PING 1\n")
        ok = client.reply()
        self.assertRegex(ok, r"^OK %d \d+\n$" % size)
        self.assertLess(abs(int(ok.split()[2]) - now_ms()), 60000)
        # The command sent right behind the upload is answered intact.
        self.assertEqual(client.reply()[:5], "PONG ")

    def test_line_feed_and_carriage_return_line_feed(self):
        client = self.connect()
        for line_end in (b"\n", b"\r\n"):
            for size in (1000, 65536 * 3 + 17):
                with self.subTest(line_end=line_end, size=size):
                    self.upload(client, size, line_end)

    def test_sizes_at_the_refusal_boundary(self):
        # The command line and its line end count toward the size.
        client = self.connect()
        for size, line_end in ((11, b"\n"), (12, b"\r\n")):
            self.upload(client, size, line_end)
        for line in (b"UPLOAD 10\n", b"UPLOAD 11\r\n"):
            client = self.connect()
            client.sock.sendall(line)
            self.assertEqual(client.reply(), "ERROR\n")
            self.assertEqual(client.ask("GETIP"), "YOURIP 127.0.0.1\n")

    def test_refused_upload_lines_count_toward_the_limit(self):
        client = self.connect()
        for line in ("UPLOAD 1 2 3 4", "UPLOAD abc", "UPLOAD 100 abc"):
            self.assertEqual(client.ask(line), "ERROR\n")
        self.assertClosed(client)

    def test_peer_closing_mid_upload_gets_no_reply(self):
        client = self.connect()
        client.sock.sendall(b"UPLOAD 100000\n" + b"u" * 5000)
        client.sock.shutdown(socket.SHUT_WR)
        self.assertClosed(client)
        self.assertTrue(self.srv.wait_for_log("upload: remote connection was closed"))


class Sniffing(ServerTestCase):
    def test_short_first_segment_is_the_line_protocol(self):
        client = self.connect()
        client.sock.sendall(b"HI\n")
        self.assertTrue(client.reply().startswith("HELLO "))

    def test_http_requests_are_handed_over(self):
        for request in (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", b"OPTIONS / HTTP/1.1\r\nHost: x\r\n\r\n"):
            with self.subTest(request=request):
                client = self.connect()
                client.sock.sendall(request)
                self.assertTrue(k.recv_line(client.sock).startswith(b"HTTP/1."))

    def test_a_method_needs_its_blank(self):
        # A GETIP line with the next command behind it in one segment begins
        # with "GET" but not with "GET ": both lines are the line protocol's.
        client = self.connect()
        client.sock.sendall(b"GETIP\nPING 1\n")
        self.assertEqual(client.reply(), "YOURIP 127.0.0.1\n")
        self.assertTrue(client.reply().startswith("PONG "))

    def test_get_ws_goes_to_the_websocket_handshake(self):
        # An upgrade without its key is no handshake the server can complete.
        client = self.connect()
        client.sock.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\nUser-Agent: tester/1.0\r\n"
                            b"Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n")
        self.assertTrue(k.recv_line(client.sock).startswith(b"HTTP/1.1 400 Bad Request"))
        # Without a user agent the connection ends unanswered.
        bare = self.connect()
        bare.sock.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertClosed(bare)

    def test_policy_file_request_gets_the_policy_and_the_end(self):
        client = self.connect()
        client.sock.sendall(b"<policy-file-request/>\x00")
        text = k.recv_until_closed(client.sock)
        self.assertTrue(text.startswith(b"<cross-domain-policy>"), text)
        self.assertIn(b'to-ports="%d"' % self.srv.port, text)

    def test_policy_file_request_in_two_segments_gets_the_policy(self):
        # The first segment decides nothing while it is only the start of
        # the request: the rest is waited for.
        request = b"<policy-file-request/>\x00"
        for first in range(1, len(request)):
            with self.subTest(first=first):
                client = self.connect()
                client.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                # The policy comes at once; a first segment judged alone is
                # answered ERROR and the rest waits as a line for 30 s.
                client.sock.settimeout(10)
                client.sock.sendall(request[:first])
                time.sleep(0.05)
                client.sock.sendall(request[first:])
                text = k.recv_until_closed(client.sock)
                self.assertTrue(text.startswith(b"<cross-domain-policy>"), text)

    def test_other_markup_is_refused_without_counting_and_the_loop_goes_on(self):
        client = self.connect()
        client.sock.sendall(b"<hello/>")
        self.assertEqual(client.reply(), "ERROR\n")
        self.assertEqual(client.ask("PING 1")[:5], "PONG ")
        self.assertEqual(client.ask("NOPE"), "ERROR\n")
        self.assertEqual(client.ask("NOPE"), "ERROR\n")
        self.assertEqual(client.ask("GETIP"), "YOURIP 127.0.0.1\n")


class BlockedUserAgent(ServerTestCase):
    settings = {"KavroServer.userAgentFilterEnabled": "true"}

    def test_blocked_user_agent_gets_500_on_the_upgrade(self):
        client = self.connect()
        client.sock.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\nUser-Agent: curl/8.0\r\n\r\n")
        self.assertTrue(k.recv_line(client.sock).startswith(b"HTTP/1.1 500 Internal Server Error"))


class ObfuscatedForms(ServerTestCase):
    settings = {"logging.loggers.root.level": "trace"}

    def test_rotated_hi_is_answered_rotated(self):
        for first, shift in (("KL", 3), ("ZA", 18), ("AB", 19)):
            with self.subTest(first=first):
                client = self.connect("rotated", shift=shift)
                wire_line = rot("HI " + GUID, shift)
                self.assertTrue(wire_line.startswith(first + " "))
                reply = client.ask("HI " + GUID)
                self.assertTrue(reply.startswith("HELLO "), reply)
                self.assertTrue(client.last_reply_wire.startswith(rot("HELLO ", shift).encode()))
                self.assertEqual(client.ask("INITPLOSS"), "OK\n")

    def test_encrypted_ping(self):
        client = self.connect("encrypted")
        reply = client.ask("PING 1")
        self.assertRegex(reply, r"^PONG \d+\n$")
        wire = client.last_reply_wire
        self.assertEqual(wire.count(b"\n"), 1)
        self.assertNotIn(b"\r", wire)
        self.assertNotIn(b"\x00", wire)
        self.assertNotIn(b"PONG", wire)
        self.assertTrue(client.ask("HI " + GUID).startswith("HELLO "))

    def test_requests_with_every_special_byte_in_the_iv(self):
        client = self.connect("encrypted")
        iv = bytes((0x00, 0x0A, 0x0D, 0x16, 0xEF, 0x41, 0x00, 0x0A, 0x0D, 0x16, 0xEF, 0x42, 0x43, 0x44, 0x45, 0xEE))
        encoded = client.encode("PING 2", iv)
        self.assertEqual(encoded[:11], bytes((0xEF, 0x01, 0xEF, 0x0B, 0xEF, 0x0E, 0xEF, 0x17, 0xEF, 0xF0, 0x41)))
        client.sock.sendall(encoded)
        self.assertRegex(client.reply(), r"^PONG \d+\n$")
        # Later requests under other IVs use the key of the first one.
        client.send("GETIP", iv=bytes(range(16, 32)))
        self.assertEqual(client.reply(), "YOURIP 127.0.0.1\n")

    def test_plain_form_is_fixed_by_the_first_line(self):
        client = self.connect()
        self.assertEqual(client.ask("PING 1")[:5], "PONG ")
        # Looks encrypted, but the connection is plain now: an unknown line.
        client.sock.sendall(b"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0b\x0c\x0e\x0f\x10\x11\x12\n")
        self.assertEqual(client.reply(), "ERROR\n")


class CustomEncryptionKey(ServerTestCase):
    mixing = bytes(range(100, 132))
    settings = {"KavroServer.commandEncryptionKey": mixing.hex().upper(), "logging.loggers.root.level": "trace"}

    def test_configured_key_is_used_and_never_logged(self):
        client = self.connect("encrypted", mixing=self.mixing)
        self.assertRegex(client.ask("PING 1"), r"^PONG \d+\n$")
        # A client with the built-in value cannot talk to this server.
        other = self.connect("encrypted")
        other.send("PING 1")
        self.assertNotRegex(other.reply(), r"^PONG")
        log = self.srv.log_text()
        for text in (self.mixing.hex(), self.mixing.hex().upper()):
            self.assertNotIn(text, log)


class UploadStatistics(ServerTestCase):
    def stream_upload(self, guid, seconds, stop):
        """Uploads for the given time (or until stop is set) on its own connection."""
        sock = self.srv.connect(timeout=k.DEFAULT_TIMEOUT)
        try:
            sock.sendall(b"HI " + guid.encode() + b"\n")
            k.recv_line(sock)
            sock.sendall(b"UPLOAD 100000000000 %d 100\n" % (seconds * 1000))
            chunk = b"u" * 65536
            deadline = time.monotonic() + seconds + 2
            while not stop.is_set() and time.monotonic() < deadline:
                sock.sendall(chunk)
                time.sleep(0.002)
        except OSError:
            pass
        finally:
            sock.close()

    def read_stats(self, client):
        readings = []
        first = client.reply()
        self.assertEqual(first, '{"t":"u"}\n')
        for _ in range(10000):
            line = client.reply()
            if not line:
                break
            match = STATS_LINE.match(line)
            self.assertIsNotNone(match, line)
            self.assertEqual(json.loads(line)["t"], "u")
            readings.append(tuple(int(v) for v in match.groups()))
        return readings

    def test_statistics_stream_while_another_connection_uploads(self):
        guid = "5e55104e-0000-4000-8000-000000000001"
        watcher = self.connect()
        self.assertTrue(watcher.ask("HI " + guid).startswith("HELLO "))
        watcher.send("UPLOAD_STATS 2 100")
        stop = threading.Event()
        uploader = threading.Thread(target=self.stream_upload, args=(guid, 2, stop))
        uploader.start()
        try:
            readings = self.read_stats(watcher)
        finally:
            stop.set()
            uploader.join(k.DEFAULT_TIMEOUT)
        self.assertGreater(len(readings), 2)
        self.assertLessEqual(len(readings), 22)
        self.assertEqual([r[2] for r in readings], list(range(len(readings))))
        elapsed = [r[1] for r in readings]
        self.assertEqual(elapsed, sorted(elapsed))
        self.assertGreaterEqual(elapsed[-1], 2000)
        sent = [r[0] for r in readings]
        self.assertEqual(sent, sorted(sent))
        self.assertGreater(sent[-1], 0)
        # A later request from a start index gets the finished series at once.
        late = self.connect()
        late.ask("HI " + guid)
        late.send("UPLOAD_STATS 5000 250 2")
        again = self.read_stats(late)
        self.assertEqual([r[2] for r in again], list(range(2, len(readings))))

    def test_requests_that_are_refused(self):
        client = self.connect()
        self.assertEqual(client.ask("UPLOAD_STATS 2 100"), "ERROR\n")  # no GUID
        client.ask("HI " + GUID)
        self.assertEqual(client.ask("UPLOAD_STATS 2"), "ERROR\n")
        self.assertEqual(client.ask("UPLOAD_STATS 99999999999999999999 100"), "ERROR\n")
        self.assertEqual(client.ask("UPLOAD_STATS x 100"), "ERROR\n")
        self.assertEqual(client.ask("PING 1")[:5], "PONG ")


class HostileStatistics(unittest.TestCase):
    def test_hostile_durations_and_periods_leave_the_server_responsive(self):
        # Room for 80 connections from one address.
        srv = start_server({"KavroServer.workerThreadPool.capacity": "2000"})
        self.addCleanup(srv.cleanup)
        sockets = []
        self.addCleanup(lambda: [s.close() for s in sockets])

        def line_client():
            sock = srv.connect(timeout=k.DEFAULT_TIMEOUT)
            sockets.append(sock)
            return LineClient(sock)

        uploaders = []
        baseline = k.rss_kib(srv.proc.pid)
        hostile = ("9223372036854775807 0", "9223372036854775807 -9223372036854775808", "1000000000 1",
                   "-9223372036854775808 0", "999 0")
        for i in range(40):
            client = line_client()
            uploaders.append(client.sock)
            client.ask("HI 0000%04d-0000-4000-8000-000000000000" % i)
            args = hostile[i % len(hostile)]
            client.sock.sendall(b"UPLOAD 70000 " + args.encode() + b"\n" + b"u" * 70000)
            self.assertRegex(client.reply(), r"^OK 70000 \d+\n$")
            # Another connection of the same session asks for its statistics.
            watcher = line_client()
            watcher.ask("HI 0000%04d-0000-4000-8000-000000000000" % i)
            watcher.send("UPLOAD_STATS " + args)
            self.assertEqual(watcher.reply(), '{"t":"u"}\n')
        # The series run on; the server answers others meanwhile.
        time.sleep(2)
        probe = line_client()
        self.assertEqual(probe.ask("PING 1")[:5], "PONG ")
        growth = k.rss_kib(srv.proc.pid) - baseline
        self.assertLess(growth, k.memory_bound_kib(128 * 1024), "resident memory grew by %d KiB" % growth)
        # A stop while series run and readers wait for them ends both at once.
        # (Idle line connections are closed first: they would hold the stop
        # until their receive time-out, which is not what this shows.)
        for sock in uploaders + [probe.sock]:
            sock.close()
        srv.signal(signal.SIGTERM)
        self.assertEqual(srv.wait(timeout=k.DEFAULT_TIMEOUT), 0)


if __name__ == "__main__":
    unittest.main()
