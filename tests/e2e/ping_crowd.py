#!/usr/bin/env python3
"""A crowd of kept-alive HTTP clients that each ask GET /ping at a steady
pace and time every answer: the latency a server shows the clients it holds
while something else happens beside them.

Usage: ping_crowd.py PORT [--clients N] [--interval S] [--seconds S]

Each client opens one connection, sends GET /ping, and sends the next one
INTERVAL after the previous request (at once when its answer came later).
Runs for SECONDS, then prints one JSON object: answers, errors, the worst,
99th percentile and median latency in ms, when the worst one was (seconds
from the start) and the worst latency of each second. Standard library only;
one thread, one selector."""

import argparse
import json
import selectors
import socket
import sys
import time

PING = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: ping-crowd\r\n\r\n"


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setblocking(False)
        self.received = b""
        self.sent_at = None
        self.next_at = 0.0

    def send(self, now):
        self.sock.sendall(PING)  # a few dozen bytes: always fits the send buffer
        self.sent_at = now
        self.received = b""

    def answered(self):
        """True once a whole answer is in (head and Content-Length body)."""
        head_end = self.received.find(b"\r\n\r\n")
        if head_end < 0:
            return False
        length = 0
        for line in self.received[:head_end].split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        return len(self.received) >= head_end + 4 + length


def run(port, clients, interval, seconds):
    selector = selectors.DefaultSelector()
    crowd = []
    for i in range(clients):
        client = Client(port)
        client.next_at = time.monotonic() + interval * i / clients  # spread over one interval
        crowd.append(client)
        selector.register(client.sock, selectors.EVENT_READ, client)
    start = time.monotonic()
    end = start + seconds
    latencies = []
    worst_by_second = [0.0] * (int(seconds) + 1)
    worst = (0.0, 0.0)
    errors = 0
    while True:
        now = time.monotonic()
        if now >= end:
            break
        for client in crowd:
            if client.sent_at is None and client.sock is not None and client.next_at <= now:
                client.send(now)
        waiting = [c.next_at for c in crowd if c.sent_at is None and c.sock is not None]
        timeout = max(0.0, min(waiting + [end]) - now)
        for key, _ in selector.select(min(timeout, 0.05)):
            client = key.data
            try:
                data = client.sock.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            now = time.monotonic()
            if not data:
                errors += 1
                selector.unregister(client.sock)
                client.sock.close()
                client.sock = None
                continue
            client.received += data
            if client.sent_at is not None and client.answered():
                latency = now - client.sent_at
                latencies.append(latency)
                second = min(int(client.sent_at - start), len(worst_by_second) - 1)
                worst_by_second[second] = max(worst_by_second[second], latency)
                if latency > worst[0]:
                    worst = (latency, client.sent_at - start)
                client.next_at = max(client.sent_at + interval, now)
                client.sent_at = None
    # Requests still unanswered at the end count with the time they have waited.
    now = time.monotonic()
    for client in crowd:
        if client.sent_at is not None and client.sock is not None:
            latency = now - client.sent_at
            if latency > worst[0]:
                worst = (latency, client.sent_at - start)
        if client.sock is not None:
            client.sock.close()
    latencies.sort()

    def quantile(q):
        return latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000 if latencies else 0.0

    return {
        "answers": len(latencies),
        "errors": errors,
        "worst_ms": worst[0] * 1000,
        "worst_at": worst[1],
        "p99_ms": quantile(0.99),
        "median_ms": quantile(0.5),
        "worst_by_second_ms": [round(v * 1000, 1) for v in worst_by_second],
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("port", type=int)
    parser.add_argument("--clients", type=int, default=100)
    parser.add_argument("--interval", type=float, default=0.1)
    parser.add_argument("--seconds", type=float, default=10.0)
    args = parser.parse_args()
    json.dump(run(args.port, args.clients, args.interval, args.seconds), sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
