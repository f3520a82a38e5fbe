"""The TLS protocol floor of the test ports. By default TLS 1.2 is the
lowest version and older clients get a protocol-version alert. The
requireTLSv1 and requireTLSv1_1 keys lower it on purpose: the server context
then really accepts the old protocols (its security level goes to 0, which
OpenSSL 3 needs for their handshake signatures) and the start-up log warns
with the key's name."""

import shutil
import socket
import ssl
import tempfile
import threading
import unittest
import warnings

import kavro_e2e as k

INSTALLED = "TLS context initialized using provided certificate"
WARNING = "%s = true lowers the TLS floor"
V10, V11, V12, V13 = (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1, ssl.TLSVersion.TLSv1_2,
                      ssl.TLSVersion.TLSv1_3)
NAMES = {V10: "TLSv1", V11: "TLSv1.1", V12: "TLSv1.2", V13: "TLSv1.3"}


def pinned(version, purpose, pki):
    """A context that speaks exactly one version, at security level 0 so that
    the client itself does not rule out TLS 1.0 and 1.1."""
    ctx = ssl.SSLContext(purpose)
    if purpose == ssl.PROTOCOL_TLS_CLIENT:
        ctx.load_verify_locations(pki["ca.pem"])
    else:
        ctx.load_cert_chain(pki["server.pem"], pki["server.key"])
    ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        ctx.minimum_version = version
        ctx.maximum_version = version
    return ctx


def local_library_cannot_speak(version, pki):
    """None when this Python's TLS library completes a handshake of the given
    version with itself on loopback; otherwise why not."""
    try:
        server_ctx = pinned(version, ssl.PROTOCOL_TLS_SERVER, pki)
        client_ctx = pinned(version, ssl.PROTOCOL_TLS_CLIENT, pki)
    except (ValueError, ssl.SSLError) as e:
        return str(e)
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(10)
    failure = []

    def serve():
        try:
            conn, _ = listener.accept()
            conn.settimeout(10)
            with server_ctx.wrap_socket(conn, server_side=True) as tls:
                tls.recv(1)
        except (OSError, ssl.SSLError) as e:
            failure.append(str(e))

    thread = threading.Thread(target=serve)
    thread.start()
    try:
        with socket.create_connection(listener.getsockname(), timeout=10) as raw:
            with client_ctx.wrap_socket(raw, server_hostname="localhost") as tls:
                tls.sendall(b"x")
    except (OSError, ssl.SSLError) as e:
        failure.append(str(e))
    finally:
        thread.join(15)
        listener.close()
    return "; ".join(failure) or None


class TlsProtocolFloor(unittest.TestCase):
    # (name, settings, versions accepted, versions refused, key the warning names)
    CASES = (
        ("default", {}, (V12, V13), (V10, V11), None),
        ("requireTLSv1", {"openSSL.server.requireTLSv1": "true", "openSSL.server.requireTLSv1_2": "false"},
         (V10, V11, V12, V13), (), "openSSL.server.requireTLSv1"),
        ("requireTLSv1_1", {"openSSL.server.requireTLSv1_1": "true"},
         (V11, V12, V13), (V10,), "openSSL.server.requireTLSv1_1"),
        ("requireTLSv1 under requireTLSv1_2", {"openSSL.server.requireTLSv1": "true",
                                               "openSSL.server.requireTLSv1_2": "true"},
         (V12,), (V10, V11), None),
    )

    @classmethod
    def setUpClass(cls):
        k.require_binary(cls)
        cls.pkidir = tempfile.mkdtemp(prefix="kavro-e2e-pki-")
        cls.pki = k.make_test_pki(cls.pkidir)
        cls.unspeakable = {}
        for version in (V10, V11):
            reason = local_library_cannot_speak(version, cls.pki)
            if reason:
                cls.unspeakable[version] = reason

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pkidir, ignore_errors=True)

    def handshake(self, srv, version):
        raw = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
        try:
            return pinned(version, ssl.PROTOCOL_TLS_CLIENT, self.pki).wrap_socket(raw, server_hostname="localhost")
        except BaseException:
            raw.close()
            raise

    def test_floor_table(self):
        for name, settings, accepted, refused, warned_key in self.CASES:
            with self.subTest(config=name):
                self.check_case(settings, accepted, refused, warned_key)

    def skip_if_unspeakable(self, version):
        if version in self.unspeakable:
            self.skipTest("this Python's TLS library cannot offer %s (not even to itself): %s"
                          % (NAMES[version], self.unspeakable[version]))

    def check_case(self, settings, accepted, refused, warned_key):
        full = {"openSSL.server.privateKeyFile": self.pki["server.key"],
                "openSSL.server.certificateFile": self.pki["server.pem"]}
        full.update(settings)
        with k.Server(settings=full) as srv:
            self.assertTrue(srv.wait_for_log(INSTALLED, timeout=10), srv.log_text())
            for version in accepted:
                with self.subTest(version=NAMES[version], expected="accepted"):
                    self.skip_if_unspeakable(version)
                    with self.handshake(srv, version) as sock:
                        self.assertEqual(sock.version(), NAMES[version])
                        sock.sendall(b"PING 1\n")
                        self.assertTrue(k.recv_line(sock).startswith(b"PONG"))
            for version in refused:
                with self.subTest(version=NAMES[version], expected="refused"):
                    self.skip_if_unspeakable(version)
                    with self.assertRaises(ssl.SSLError) as caught:
                        self.handshake(srv, version).close()
                    self.assertRegex(str(caught.exception), "(?i)alert protocol version")
            log = srv.log_text()
            if warned_key:
                self.assertEqual(log.count(WARNING % warned_key), 1, log)
                self.assertIn("[Warning]", next(line for line in log.splitlines() if WARNING % warned_key in line))
            else:
                self.assertNotIn("lowers the TLS floor", log)


if __name__ == "__main__":
    unittest.main()
