#!/usr/bin/env python3
"""A crowd of download clients in a process of its own: some ask for a body
and stop reading, the others read theirs slowly at a steady pace. A test
runs it beside the clients it measures, so that pacing hundreds of sockets
never takes time (or the interpreter's lock) from them.

Usage: download_crowd.py PORT [--stalled N] [--slow N] [--stalled-read BYTES]
                         [--body BYTES] [--rate BYTES_PER_S] [--receive-buffer BYTES]

Every client connects to 127.0.0.1:PORT and sends GET /download?size=BODY.
A stalled client reads nothing, or with --stalled-read first reads that many
bytes as fast as it can and then nothing. Every client has a receive buffer
of RECEIVE_BUFFER (set before it connects, so the kernel never grows it).
A slow client reads RATE bytes a second (a token bucket per socket, refilled
every TICK), all of them from one thread.

Once every client has asked, one JSON line goes to stdout:
  {"ready": true, "stalled_since": {"<client port>": <time.monotonic()>}}
with when each stalled client that read first stopped reading. The clock is
CLOCK_MONOTONIC, one clock for every process of the machine, so the test
compares these times with its own. Then, for each line on stdin:
  "report"  one JSON line: {"received": <slow clients' bytes>, "open_slow": <their count still open>}
  "stop"    (or the end of stdin) closes every socket and exits.
On an error: one JSON line {"error": "..."} and exit status 1. Standard
library only."""

import argparse
import json
import os
import selectors
import socket
import sys
import time

TICK = 0.02
# The options, each a whole number, and their defaults.
OPTIONS = (("--stalled", 0), ("--slow", 0), ("--stalled-read", 0), ("--body", 1 << 30),
           ("--rate", 5_000_000 // 8), ("--receive-buffer", 64 << 10))
CONNECT_TIMEOUT = 30.0


def say(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


class Crowd:
    def __init__(self, args):
        self.args = args
        self.stalled = []
        self.stalled_since = {}
        self.slow = []
        self.open_slow = []
        self.received = 0

    def open(self):
        request = ("GET /download?size=%d HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: download-crowd\r\n\r\n"
                   % self.args.body).encode()
        for count, group in ((self.args.stalled, self.stalled), (self.args.slow, self.slow)):
            for _ in range(count):
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                group.append(sock)
                reads_first = group is self.stalled and self.args.stalled_read > 0
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.args.receive_buffer)
                sock.settimeout(CONNECT_TIMEOUT)
                sock.connect(("127.0.0.1", self.args.port))
                sock.sendall(request)
                got = 0
                while reads_first and got < self.args.stalled_read:
                    part = sock.recv(1 << 20)
                    if not part:
                        raise AssertionError("closed before its first %d bytes" % self.args.stalled_read)
                    got += len(part)
                if reads_first:
                    self.stalled_since[sock.getsockname()[1]] = time.monotonic()
                sock.setblocking(False)
        self.open_slow = list(self.slow)

    def pace(self, tokens):
        """One tick: each open slow client reads what its bucket allows."""
        per_tick = int(self.args.rate * TICK)
        for sock in list(self.open_slow):
            # Unread tokens are not saved up beyond one more tick.
            tokens[sock] = min(tokens[sock] + per_tick, 2 * per_tick)
            try:
                data = sock.recv(tokens[sock])
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:
                # The server ended it (the download's time limit).
                self.open_slow.remove(sock)
                continue
            tokens[sock] -= len(data)
            self.received += len(data)

    def run(self):
        """Paces the slow clients and answers the test's lines on stdin until
        it says stop or closes stdin."""
        commands = selectors.DefaultSelector()
        stdin = sys.stdin.fileno()
        commands.register(stdin, selectors.EVENT_READ)
        pending = b""
        tokens = {sock: 0 for sock in self.open_slow}
        next_tick = time.monotonic()
        while True:
            if commands.select(max(0.0, next_tick - time.monotonic())):
                chunk = os.read(stdin, 4096)
                if not chunk:
                    return
                pending += chunk
                while b"\n" in pending:
                    line, _, pending = pending.partition(b"\n")
                    if line.strip() == b"stop":
                        return
                    if line.strip() == b"report":
                        say({"received": self.received, "open_slow": len(self.open_slow)})
            now = time.monotonic()
            if now >= next_tick:
                self.pace(tokens)
                # A tick missed while the machine was busy is not made up in a rush.
                next_tick = max(next_tick + TICK, now)

    def close(self):
        for sock in self.stalled + self.slow:
            sock.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("port", type=int)
    for option, default in OPTIONS:
        parser.add_argument(option, type=int, default=default)
    crowd = Crowd(parser.parse_args())
    try:
        crowd.open()
        say({"ready": True, "stalled_since": {str(port): at for port, at in crowd.stalled_since.items()}})
        crowd.run()
    except Exception as e:  # noqa: BLE001 - reported to the test
        say({"error": "%s: %s" % (type(e).__name__, e)})
        return 1
    finally:
        crowd.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
