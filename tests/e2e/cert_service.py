"""A stand-in for the certificate service, for the end-to-end tests: an HTTPS
server with a certificate authority made at run time (openssl tool), which
records each certificate request and answers it through a function of the
test, so that the test can talk to the server while its request is open.
It also makes an issued certificate (leaf and intermediate) to hand out."""

import hashlib
import http.server
import json
import os
import shutil
import ssl
import subprocess
import tempfile
import threading


def _openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _read(path):
    with open(path) as f:
        return f.read()


def fingerprint(der):
    """SHA-1 of a DER certificate as the server logs it: aa:bb:..."""
    digest = hashlib.sha1(der).hexdigest()
    return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


def pem_fingerprint(pem):
    return fingerprint(ssl.PEM_cert_to_DER_cert(pem))


class TestPki:
    """Root CA, the service's certificate for localhost, and an issued
    certificate signed by an intermediate, in a temporary directory."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kavro-pki-")
        d = self.dir
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Kavro Test Root",
                 "-keyout", d + "/ca.key", "-out", d + "/ca.pem")
        self._leaf("service", "localhost", "ca", "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        self._leaf("intermediate", "Kavro Test Issuer", "ca",
                   "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
        self._leaf("issued", "localhost", "intermediate", "subjectAltName=DNS:localhost\n")
        self._leaf("other", "other.test", "intermediate", "subjectAltName=DNS:other.test\n")

    def _leaf(self, name, cn, issuer, extensions):
        d = self.dir
        with open("%s/%s.ext" % (d, name), "w") as f:
            f.write(extensions)
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + cn, "-keyout", "%s/%s.key" % (d, name),
                 "-out", "%s/%s.csr" % (d, name))
        _openssl("x509", "-req", "-days", "2", "-in", "%s/%s.csr" % (d, name), "-CA", "%s/%s.pem" % (d, issuer),
                 "-CAkey", "%s/%s.key" % (d, issuer), "-CAcreateserial", "-extfile", "%s/%s.ext" % (d, name),
                 "-out", "%s/%s.pem" % (d, name))

    def path(self, name, kind="pem"):
        return "%s/%s.%s" % (self.dir, name, kind)

    def text(self, name, kind="pem"):
        return _read(self.path(name, kind))

    def certificate_json(self, key="issued", cert="issued", chain=True):
        body = {"privkey": self.text(key, "key"), "cert": self.text(cert)}
        if chain:
            body["chain"] = self.text("intermediate")
        return json.dumps(body)

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Request:
    def __init__(self, index, path, headers, body):
        self.index = index
        self.path = path
        self.headers = headers
        self.body = body


class CertificateService:
    """HTTPS on 127.0.0.1; respond(request) returns (status, headers, body)."""

    def __init__(self, pki, respond):
        self.requests = []
        self.respond = respond
        self._lock = threading.Lock()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length).decode("utf-8", "replace")
                with service._lock:
                    request = Request(len(service.requests), self.path, dict(self.headers.items()), body)
                    service.requests.append(request)
                status, headers, answer = service.respond(request)
                data = answer.encode()
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(pki.path("service"), pki.path("service", "key"))
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self):
        return "https://localhost:%d" % self.port

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
