#!/usr/bin/env python3
"""What a download client lets through, seen from its own socket, to choose
the progress rule of the send time-out.

Starts the given server binary on a free loopback port (lifetime cap 300 s)
and asks it for a large HTTP download from two clients with a 64 KiB receive
buffer each, watching from the server's side of each connection (ss) the
end of the window the client offers (the bytes it acknowledged and the room
it announces beyond them), which is what the server counts as progress:
  - one reads nothing: how far that end moved over time and when it last
    moved on;
  - one reads steadily at the given rate (default 32 kbit/s, 400 bytes every
    100 ms): the longest time between two moves of that end.
Also notes when the server let each go (the client's socket no longer
established). Nothing here is a test; the figures are for people to read.

Usage: bench/send_progress_probe.py BINARY [--seconds 60] [--rate-bits 32000]
"""

import argparse
import os
import re
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import kavro_e2e as k  # noqa: E402

RECEIVE_BUFFER = 65536
BODY = 1 << 30
SAMPLE = 0.05
# TCP_INFO: the state is its first byte.
TCP_ESTABLISHED = 1


def window_end(server_port, client_port):
    """The end of the window the client offers, as the server's socket of
    the connection tells it (bytes_acked + snd_wnd); None once that socket
    is gone."""
    out = subprocess.run(["ss", "-tinH", "state", "established", "sport", "= :%d" % server_port,
                          "dport", "= :%d" % client_port], capture_output=True, text=True).stdout
    acked = re.search(r"bytes_acked:(\d+)", out)
    window = re.search(r"snd_wnd:(\d+)", out)
    if not acked:
        return None
    return int(acked.group(1)) + (int(window.group(1)) if window else 0)


class Probe(threading.Thread):
    def __init__(self, port, seconds, piece, pause):
        super().__init__(daemon=True)
        self.port, self.seconds, self.piece, self.pause = port, seconds, piece, pause
        self.samples = []     # (seconds since the request, end of the offered window)
        self.let_go = None
        self.read = 0

    def run(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
        sock.connect(("127.0.0.1", self.port))
        sock.setblocking(False)
        sock.sendall(("GET /download?size=%d HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: probe\r\n\r\n"
                      % BODY).encode())
        client_port = sock.getsockname()[1]
        start = time.monotonic()
        next_read = start
        while time.monotonic() - start < self.seconds:
            now = time.monotonic()
            state = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
            end = window_end(self.port, client_port)
            if end is not None:
                self.samples.append((now - start, end))
            if state != TCP_ESTABLISHED or end is None:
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
        """Times at which the end of the window moved past the furthest seen."""
        times, furthest = [], None
        for at, end in self.samples:
            if furthest is not None and end > furthest:
                times.append(at)
            furthest = end if furthest is None else max(furthest, end)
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
    first = still.samples[0][1] if still.samples else 0
    final = max((end for _, end in still.samples), default=0)
    print("non-reading client (64 KiB receive buffer), end of its window past the first seen:")
    for mark in (1, 5, 10, 30):
        at_mark = [end for at, end in still.samples if at <= mark]
        if at_mark:
            print("  by %3d s: %8.1f KiB" % (mark, (max(at_mark) - first) / 1024))
    print("  in all:   %8.1f KiB, last moved on at %.1f s" % ((final - first) / 1024, grown[-1] if grown else 0))
    print("  let go by the server:  %s" % ("%.1f s" % still.let_go if still.let_go is not None else "no"))
    times = [0.0] + slow.growths()
    gaps = [b - a for a, b in zip(times, times[1:])]
    print("reader of %d bit/s (%d bytes every 100 ms, 64 KiB receive buffer):" % (args.rate_bits, piece))
    print("  read %.1f KiB; moves of its window end %d; longest gap between them %.1f s"
          % (slow.read / 1024, len(gaps), max(gaps) if gaps else 0))
    print("  let go by the server:  %s" % ("%.1f s" % slow.let_go if slow.let_go is not None else "no"))


if __name__ == "__main__":
    main()
