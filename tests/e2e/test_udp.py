"""The UDP packet-loss responder against the real server: the probe forms
sent over a real UDP socket, with the line protocol's INITPLOSS and PLOSS
opening the record and reading the counts back."""

import socket
import time
import unittest
import uuid

import kavro_e2e as k


class Responder:
    """A UDP client of the server's probe port."""

    def __init__(self, srv, port=None):
        self.addr = ("127.0.0.1", port or srv.udp_port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(5)

    def close(self):
        self.sock.close()

    def send(self, payload):
        if isinstance(payload, str):
            payload = payload.encode()
        self.sock.sendto(payload, self.addr)

    def ask(self, payload):
        """Sends a probe that must be answered and returns the reply text.
        The probes go through one socket in order, so every probe sent
        before it has been handled once this answer arrives."""
        self.send(payload)
        data, sender = self.sock.recvfrom(4096)
        assert sender == self.addr, sender
        return data.decode()

    def silent(self, wait=0.3):
        """True when no datagram arrives within the wait."""
        self.sock.settimeout(wait)
        try:
            self.sock.recvfrom(4096)
            return False
        except socket.timeout:
            return True
        finally:
            self.sock.settimeout(5)


class LineClient:
    def __init__(self, srv):
        self.sock = srv.connect()
        self.guid = str(uuid.uuid4())

    def close(self):
        self.sock.close()

    def command(self, line):
        self.sock.sendall(line.encode() + b"\n")
        return k.recv_line(self.sock).decode()

    def ploss(self):
        """(received, duplicates, highest) of the connection's record."""
        reply = self.command("PLOSS").split()
        assert reply[0] == "PLOSS" and len(reply) == 4, reply
        return tuple(int(v) for v in reply[1:])


class LossProbes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        k.require_binary(cls)
        cls.srv = k.Server({}, udp_ports=1).start()
        if not cls.srv.wait_for_log("Listening on UDP socket: 127.0.0.1:%d" % cls.srv.udp_port):
            cls.srv.cleanup()
            raise AssertionError("UDP listener did not start")

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def setUp(self):
        self.line = LineClient(self.srv)
        self.addCleanup(self.line.close)
        self.assertTrue(self.line.command("HI " + self.line.guid).startswith("HELLO "))
        self.assertEqual(self.line.command("INITPLOSS"), "OK\n")
        self.udp = Responder(self.srv)
        self.addCleanup(self.udp.close)
        self.g = self.line.guid

    def test_probe_table(self):
        g = self.g
        # (datagram, expected reply or None, counts (received, duplicates, highest) afterwards)
        steps = [
            ("LOSS", None, (0, 0, 0)),                               # one token: ignored
            ("LOSS %s" % g, None, (1, 0, 0)),                         # two tokens: counted, sequence -1
            ("LOSS x 5", None, (1, 0, 0)),                            # three tokens: ignored
            ("LOSS x 0 %s" % g, None, (2, 0, 0)),                     # four tokens: counted
            ("LOSS x 511 %s t1" % g, "RECV 511 t1 [3 511 0]\n", (3, 0, 511)),
            ("LOSS x 512 %s t2" % g, "RECV 512 t2 [4 512 0]\n", (4, 0, 512)),   # outside the map
            ("LOSS x 512 %s t3" % g, "RECV 512 t3 [5 512 0]\n", (5, 0, 512)),   # never a duplicate
            ("LOSS x -1 %s t4" % g, "RECV -1 t4 [6 512 0]\n", (6, 0, 512)),
            ("LOSS x 0 %s t5" % g, "RECV 0 t5 [7 512 1]\n", (7, 1, 512)),       # duplicate of 0
            ("LOSS x 511 %s t6 extra words" % g, "RECV 511 t6 [8 512 2]\n", (8, 2, 512)),
            ("LOSS x seven %s t7" % g, "RECV -1 t7 [9 512 2]\n", (9, 2, 512)),
            ("LOSS  7 %s t8" % g, "RECV 7 t8 [10 512 2]\n", (10, 2, 512)),     # empty token 1
            ("LOSS x 1,023 %s t9" % g, "RECV 1023 t9 [11 1023 2]\n", (11, 2, 1023)),
            ("LOSSY x 9 %s t10" % g, "RECV 9 t10 [12 1023 2]\n", (12, 2, 1023)),
            ("loss x 9 %s t11" % g, None, (12, 2, 1023)),            # lower case: not a probe
            ("LOSS %s " % g, None, (12, 2, 1023)),                    # trailing blank: three tokens
            ("LOSS %s\n" % g, None, (13, 2, 1023)),                   # trailing line feed is trimmed
            ("LOSS x 3 %s t12\0 ignored" % g, "RECV 3 t12 [14 1023 2]\n", (14, 2, 1023)),
        ]
        for datagram, reply, counts in steps:
            with self.subTest(datagram=datagram):
                if reply is None:
                    self.udp.send(datagram)
                    # A following answered probe for another GUID makes sure
                    # this one has been handled, and counts nothing for g.
                    self.assertEqual(self.udp.ask("LOSS x 1 sync-%s sync" % uuid.uuid4()), "RECV 1 sync [0 0 0]\n")
                else:
                    self.assertEqual(self.udp.ask(datagram), reply)
                self.assertEqual(self.line.ploss(), counts)
        self.assertTrue(self.udp.silent())

    def test_unopened_guid_and_empty_guid_count_nothing(self):
        other = str(uuid.uuid4())
        self.assertEqual(self.udp.ask("LOSS x 7 %s tag" % other), "RECV 7 tag [0 0 0]\n")
        self.assertEqual(self.udp.ask("LOSS x 7  tag"), "RECV 7 tag [0 0 0]\n")
        self.assertEqual(self.line.ploss(), (0, 0, 0))

    def test_datagram_over_1023_bytes_is_cut(self):
        head = "LOSS x 9 %s " % self.g
        reply = self.udp.ask(head + "t" * 3000)
        echo = "t" * (1023 - len(head))
        self.assertEqual(reply, "RECV 9 %s [1 9 0]\n" % echo)
        self.assertEqual(self.line.ploss(), (1, 0, 9))

    def test_record_is_cleared_when_its_connection_ends(self):
        self.assertEqual(self.udp.ask("LOSS x 4 %s a" % self.g), "RECV 4 a [1 4 0]\n")
        self.line.close()
        deadline = time.monotonic() + 10
        reply = None
        while time.monotonic() < deadline:
            reply = self.udp.ask("LOSS x 4 %s b" % self.g)
            if reply == "RECV 4 b [0 0 0]\n":
                break
            time.sleep(0.05)
        self.assertEqual(reply, "RECV 4 b [0 0 0]\n")


class UdpListenerLifecycle(unittest.TestCase):
    def setUp(self):
        k.require_binary(self)

    def test_taken_port_is_reported_and_the_others_still_answer(self):
        taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        busy = taken.getsockname()[1]
        free = k.free_port(socket.SOCK_DGRAM)
        with k.Server({"KavroServer.udpPorts": "%d,%d" % (busy, free)}) as srv:
            self.assertTrue(srv.wait_for_log("Creating UDP socket 127.0.0.1:%d failed, error: " % busy))
            self.assertTrue(srv.wait_for_log("Listening on UDP socket: 127.0.0.1:%d" % free))
            udp = Responder(srv, free)
            self.addCleanup(udp.close)
            self.assertEqual(udp.ask("LOSS x 1 nobody tag"), "RECV 1 tag [0 0 0]\n")

    def test_shutdown_closes_the_udp_socket(self):
        srv = k.Server({}, udp_ports=1)
        self.addCleanup(srv.cleanup)
        srv.start()
        self.assertTrue(srv.wait_for_log("Listening on UDP socket: 127.0.0.1:%d" % srv.udp_port))
        self.assertEqual(srv.stop(), 0)
        self.assertIn("Closing UDP socket: 127.0.0.1:%d" % srv.udp_port, srv.log_text())


if __name__ == "__main__":
    unittest.main()
