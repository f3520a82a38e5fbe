"""A crowd of clients from a few loopback addresses that fills the server's
bound on lingering closes (1,024 closes, 256 MiB queued), and what the
server's sockets show of it (`ss`).

Kinds of crowd client, each from the next of CROWD_ADDRESSES in turn:
- "nothing queued": sends `QUIT`, then a byte every TRICKLE seconds (the
  server's lingering close holds its socket while bytes come, up to 30 s);
- "bytes queued": a small receive buffer, line `DOWNLOAD QUEUED_BODY` then
  `QUIT`, reads nothing;
- "bytes": HTTP/1.0 `GET /download` of BYTES_BODY, reads nothing.
Standard library only."""

import re
import socket
import subprocess
import threading
import time

CROWD_ADDRESSES = ("127.0.0.2", "127.0.0.3", "127.0.0.4")
SERVER_COUNT = 1024
SERVER_BYTES = 256 * 1024 * 1024
# A whole body queued behind a client that reads nothing, through the send
# buffer of a crowd of 1,024 senders (128 KiB).
QUEUED_BODY = 60_000
# About 110 such fill the bytes: fewer than the 128 bulk senders from which
# downloads get a share of the send memory, so a fast reader's send buffer
# grows to the kernel's 4 MiB, and a full bound leaves less room than its
# last buffer holds.
BYTES_BODY = 2_500_000
# Under the lingering close's 2 s of quiet.
TRICKLE = 0.5
LINGERING_STATES = ("FIN-WAIT-1", "FIN-WAIT-2", "CLOSING", "LAST-ACK")


def server_sockets(pid, port):
    """(state, send queue, peer address) of every TCP socket of port that
    the process holds a descriptor of."""
    out = subprocess.run(["ss", "-tanpH", "( sport = :%d )" % port], capture_output=True, text=True,
                         timeout=20).stdout
    found = []
    for line in out.splitlines():
        words = line.split()
        if ("pid=%d," % pid) not in line or len(words) < 5:
            continue
        found.append((words[0], int(words[2]), words[4].rpartition(":")[0]))
    return found


def lingering(pid, port, addresses=CROWD_ADDRESSES):
    """The process's sockets of port shut for writing whose peers are of
    the addresses: (count, bytes queued)."""
    held = [s for s in server_sockets(pid, port) if s[0] in LINGERING_STATES and s[2] in addresses]
    return len(held), sum(s[1] for s in held)


def send_buffer(port, client_port):
    """The send buffer (bytes, `ss -m`'s tb) of the server's socket of
    port whose peer is the client port; None when there is none."""
    out = subprocess.run(["ss", "-tmnH", "( sport = :%d and dport = :%d )" % (port, client_port)],
                         capture_output=True, text=True, timeout=20).stdout
    found = re.search(r"\btb(\d+)", out)
    return int(found.group(1)) if found else None


class Crowd:
    def __init__(self, port, kind):
        self.port = port
        self.kind = kind
        self.sockets = []
        self.added = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._trickler = None
        if kind == "nothing queued":
            self._trickler = threading.Thread(target=self._trickle, daemon=True)
            self._trickler.start()

    def add(self, count):
        for _ in range(count):
            address = CROWD_ADDRESSES[self.added % len(CROWD_ADDRESSES)]
            self.added += 1
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                if self.kind == "bytes queued":
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                sock.settimeout(10)
                sock.bind((address, 0))
                sock.connect(("127.0.0.1", self.port))
                if self.kind == "nothing queued":
                    sock.sendall(b"QUIT\n")
                elif self.kind == "bytes queued":
                    sock.sendall(b"DOWNLOAD %d\nQUIT\n" % QUEUED_BODY)
                else:
                    sock.sendall(b"GET /download?size=%d HTTP/1.0\r\nUser-Agent: linger-crowd\r\n\r\n" % BYTES_BODY)
                sock.setblocking(False)
            except OSError:
                sock.close()
                continue
            with self._lock:
                self.sockets.append(sock)

    def _trickle(self):
        while not self._stop.wait(TRICKLE):
            with self._lock:
                alive = []
                for sock in self.sockets:
                    try:
                        sock.send(b"x")
                        alive.append(sock)
                    except (BlockingIOError, InterruptedError):
                        alive.append(sock)
                    except OSError:
                        sock.close()
                self.sockets = alive

    def close(self):
        self._stop.set()
        if self._trickler:
            self._trickler.join(timeout=10)
        with self._lock:
            for sock in self.sockets:
                sock.close()
            self.sockets = []


def fill(crowd, pid, full, batch, pause=0.05, most=3000, within=120):
    """Adds crowd clients in batches, `pause` seconds apart, until
    full(count, bytes) holds for the crowd's lingering sockets, at most
    `most` clients and `within` seconds: the last (count, bytes) seen."""
    deadline = time.monotonic() + within
    seen = lingering(pid, crowd.port)
    added = 0
    while not full(*seen) and added < most and time.monotonic() < deadline:
        crowd.add(batch)
        added += batch
        # The server ends each connection once its answer is queued.
        time.sleep(pause)
        seen = lingering(pid, crowd.port)
    return seen
