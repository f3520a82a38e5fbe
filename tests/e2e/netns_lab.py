"""A small routed network built from network namespaces for the traceroute
tests. Needs root and `ip netns`; every name carries a tag unique to the run,
so that tests running in parallel never meet, and cleanup() deletes every
namespace it made (call it even when the build failed half-way).

    server 198.51.100.1 --- .2 router1 .9 ==(MTU 1280)== .10 router2 .17 --- .18 client

Addresses come from the documentation ranges: 198.51.100.0/24 for the links,
192.0.2.0/24 has no route on router1 (network unreachable), 203.0.113.0/24 is
routed by router1 to router2, which discards it (a silent target).
"""

import os
import random
import shutil
import subprocess
import unittest

SERVER_IP = "198.51.100.1"
ROUTER1_IP = "198.51.100.2"
ROUTER2_IP = "198.51.100.10"
CLIENT_IP = "198.51.100.18"
UNREACHABLE_IP = "192.0.2.7"
SILENT_PREFIX = "203.0.113."
NARROW_MTU = 1280

# The kernel keeps sending ICMP errors to a peer only as fast as this many ms
# allow; a value this large silences a router towards a new peer.
SILENCED_RATELIMIT_MS = 1000000000


def _run(args, check=True):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=check, timeout=30)


def require_lab(test_case):
    if os.geteuid() != 0:
        raise unittest.SkipTest("network namespaces need root")
    if shutil.which("ip") is None:
        raise unittest.SkipTest("the ip tool is not installed")
    probe = "kvprobe%d%04x" % (os.getpid(), random.getrandbits(16))
    try:
        if _run(["ip", "netns", "add", probe], check=False).returncode != 0:
            raise unittest.SkipTest("ip netns is not available here")
    finally:
        _run(["ip", "netns", "del", probe], check=False)


class Lab:
    ROLES = ("server", "router1", "router2", "client")

    def __init__(self):
        tag = "kvt%d-%04x" % (os.getpid(), random.getrandbits(16))
        self.ns = {role: "%s-%s" % (tag, role) for role in self.ROLES}
        self._created = []

    # -- helpers -------------------------------------------------------------
    def ip(self, role, *args):
        _run(["ip", "-n", self.ns[role]] + list(args))

    def sysctl(self, role, key, value):
        path = "/proc/sys/" + key.replace(".", "/")
        _run(["ip", "netns", "exec", self.ns[role], "sh", "-c", "echo %s > %s" % (value, path)])

    def command(self, role, args):
        """The argument list that runs args inside the role's namespace."""
        return ["ip", "netns", "exec", self.ns[role]] + list(args)

    def run(self, role, args, timeout=60):
        return subprocess.run(self.command(role, args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout)

    def silence_router2(self, silent):
        """router2 stops (or resumes) sending ICMP errors."""
        self.sysctl("router2", "net.ipv4.icmp_ratelimit", SILENCED_RATELIMIT_MS if silent else 0)

    # -- life ----------------------------------------------------------------
    def build(self):
        for role in self.ROLES:
            _run(["ip", "netns", "add", self.ns[role]])
            self._created.append(self.ns[role])
            self.ip(role, "link", "set", "lo", "up")
            # Answers may come as fast as the tests ask.
            self.sysctl(role, "net.ipv4.icmp_ratelimit", 0)
        self._link("server", "s0", "router1", "r1a")
        self._link("router1", "r1b", "router2", "r2a")
        self._link("router2", "r2b", "client", "c0")
        self._address("server", "s0", SERVER_IP + "/29")
        self._address("router1", "r1a", ROUTER1_IP + "/29")
        self._address("router1", "r1b", "198.51.100.9/29", mtu=NARROW_MTU)
        self._address("router2", "r2a", ROUTER2_IP + "/29", mtu=NARROW_MTU)
        self._address("router2", "r2b", "198.51.100.17/29")
        self._address("client", "c0", CLIENT_IP + "/29")
        self.ip("server", "route", "add", "default", "via", ROUTER1_IP)
        self.ip("router1", "route", "add", "198.51.100.16/29", "via", ROUTER2_IP)
        self.ip("router1", "route", "add", SILENT_PREFIX + "0/24", "via", ROUTER2_IP)
        self.ip("router2", "route", "add", "198.51.100.0/29", "via", "198.51.100.9")
        self.ip("router2", "route", "add", "blackhole", SILENT_PREFIX + "0/24")
        self.ip("client", "route", "add", "default", "via", "198.51.100.17")
        for router in ("router1", "router2"):
            self.sysctl(router, "net.ipv4.ip_forward", 1)
        return self

    def _link(self, role_a, name_a, role_b, name_b):
        _run(["ip", "link", "add", name_a, "netns", self.ns[role_a], "type", "veth", "peer", "name", name_b,
              "netns", self.ns[role_b]])

    def _address(self, role, device, cidr, mtu=None):
        self.ip(role, "addr", "add", cidr, "dev", device)
        extra = ["mtu", str(mtu)] if mtu else []
        self.ip(role, "link", "set", device, "up", *extra)

    def cleanup(self):
        for name in reversed(self._created):
            _run(["ip", "netns", "del", name], check=False)
        self._created = []
