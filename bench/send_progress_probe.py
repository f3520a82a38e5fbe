#!/usr/bin/env python3
"""What a download client lets through, seen from its own socket, to choose
the progress rule of the send time-out.

Starts the given server binary on a free loopback port (lifetime cap 300 s)
and asks it for a large HTTP download from two clients with a 64 KiB receive
buffer each:
  - one reads nothing: the bytes it acknowledged over time (the kernel's
    count of bytes received, TCP_INFO) and when that last grew;
  - one reads steadily at the given rate (default 32 kbit/s, 400 bytes every
    100 ms): the longest time between two growths of that count, that is
    between the acknowledgements the server sees.
Also notes when the server let each go (the client's socket no longer
established). Nothing here is a test; the figures are for people to read.

Usage: bench/send_progress_probe.py BINARY [--seconds 60] [--rate-bits 32000]
"""

import argparse
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import kavro_e2e as k  # noqa: E402

RECEIVE_BUFFER = 65536
BODY = 1 << 30
SAMPLE = 0.05
# TCP_INFO: the state is its first byte; tcpi_bytes_received is at offset 128.
BYTES_RECEIVED = 128
TCP_ESTABLISHED = 1


def tcp_info(sock):
    raw = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256)
    received = struct.unpack_from("Q", raw, BYTES_RECEIVED)[0] if len(raw) >= BYTES_RECEIVED + 8 else 0
    return raw[0], received


class Probe(threading.Thread):
    def __init__(self, port, seconds, piece, pause):
        super().__init__(daemon=True)
        self.port, self.seconds, self.piece, self.pause = port, seconds, piece, pause
        self.samples = []     # (seconds since the request, bytes acknowledged)
        self.let_go = None
        self.read = 0

    def run(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
        sock.connect(("127.0.0.1", self.port))
        sock.setblocking(False)
        sock.sendall(("GET /download?size=%d HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: probe\r\n\r\n"
                      % BODY).encode())
        start = time.monotonic()
        next_read = start
        while time.monotonic() - start < self.seconds:
            now = time.monotonic()
            state, received = tcp_info(sock)
            self.samples.append((now - start, received))
            if state != TCP_ESTABLISHED:
                self.let_go = now - start
                break
            if self.piece and now >= next_read:
                try:
                    data = sock.recv(self.piece)
                    if not data:
                        self.let_go = now - start
                        break
                    self.read += len(data)
                except BlockingIOError:
                    pass
                except OSError:
                    self.let_go = now - start
                    break
                next_read += self.pause
            time.sleep(SAMPLE)
        sock.close()

    def growths(self):
        """Times at which the acknowledged count grew."""
        times, last = [], None
        for at, received in self.samples:
            if last is not None and received > last:
                times.append(at)
            last = received
        return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--rate-bits", type=int, default=32000)
    args = parser.parse_args()
    k.SERVER_BIN = os.path.abspath(args.binary)
    srv = k.Server({"KavroServer.maxConnectionSeconds": "300", "logging.loggers.root.level": "information"}).start()
    try:
        piece = max(1, args.rate_bits // 8 // 10)
        still = Probe(srv.port, args.seconds, 0, 0)
        slow = Probe(srv.port, args.seconds, piece, 0.1)
        still.start()
        slow.start()
        still.join(args.seconds + 10)
        slow.join(args.seconds + 10)
    finally:
        srv.cleanup()

    grown = still.growths()
    final = still.samples[-1][1] if still.samples else 0
    print("non-reading client (64 KiB receive buffer):")
    for mark in (1, 5, 10, 30):
        at_mark = [r for at, r in still.samples if at <= mark]
        if at_mark:
            print("  acknowledged by %3d s: %8.1f KiB" % (mark, at_mark[-1] / 1024))
    print("  acknowledged in all:   %8.1f KiB, last growth at %.1f s" % (final / 1024, grown[-1] if grown else 0))
    print("  let go by the server:  %s" % ("%.1f s" % still.let_go if still.let_go is not None else "no"))
    times = [0.0] + slow.growths()
    gaps = [b - a for a, b in zip(times, times[1:])]
    print("reader of %d bit/s (%d bytes every 100 ms, 64 KiB receive buffer):" % (args.rate_bits, piece))
    print("  read %.1f KiB; acknowledgements %d; longest gap between them %.1f s"
          % (slow.read / 1024, len(gaps), max(gaps) if gaps else 0))
    print("  let go by the server:  %s" % ("%.1f s" % slow.let_go if slow.let_go is not None else "no"))


if __name__ == "__main__":
    main()
