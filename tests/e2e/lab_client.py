"""Test clients for the traceroute tests, run as a script so that they can run
inside a network namespace (ip netns exec NS python3 lab_client.py ...).
Each prints one JSON document on stdout.

  download HOST PORT GUID            HI, then a small DOWNLOAD (plain form)
  traceroute HOST PORT GUID TARGET [CONFIG...]
                                     HI and one TRACEROUTE (encrypted form)
  many HOST PORT PREFIX COUNT        COUNT connections, each HI with its own
                                     GUID and TRACEROUTE PREFIX<n % 250 + 1>
"""

import json
import socket
import sys

import kavro_e2e as k
from line_client import LineClient


def _connect(host, port):
    return socket.create_connection((host, int(port)), timeout=k.DEFAULT_TIMEOUT)


def download(host, port, guid):
    with _connect(host, port) as sock:
        client = LineClient(sock)
        hello = client.ask("HI " + guid)
        sock.sendall(b"DOWNLOAD 1000\n")
        received = len(k.recv_exact(sock, 1000))
        return {"hello": hello, "received": received}


def traceroute(host, port, guid, target, config=None):
    with _connect(host, port) as sock:
        client = LineClient(sock, form="encrypted")
        hello = client.ask("HI " + guid)
        line = "TRACEROUTE " + target + ("" if config is None else " CONFIG " + config)
        return {"hello": hello, "reply": client.ask(line)}


def many(host, port, prefix, count):
    replies = []
    for n in range(int(count)):
        target = "%s%d" % (prefix, n % 250 + 1)
        session = "%08x-0000-4000-8000-000000000000" % n
        replies.append(traceroute(host, port, session, target)["reply"])
    return {"replies": replies}


def main(argv):
    command, args = argv[1], argv[2:]
    if command == "download":
        result = download(*args)
    elif command == "traceroute":
        result = traceroute(args[0], args[1], args[2], args[3], " ".join(args[4:]) if len(args) > 4 else None)
    elif command == "many":
        result = many(*args)
    else:
        raise SystemExit("unknown command " + command)
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main(sys.argv)
