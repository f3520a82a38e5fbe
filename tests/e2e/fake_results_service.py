"""A stand-in for the results service: an HTTP (or HTTPS) server that records
every request it gets and answers 200 (or the status it is told to).

Used in-process (ResultsService) or as a script, for a server running in a
network namespace:  fake_results_service.py PORT DIR [--cert C --key K] [--status N]
The script writes one JSON file per request into DIR and "ready" on stdout.
"""

import base64
import http.server
import json
import os
import ssl
import sys
import threading


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        self.server.record({
            "method": "POST",
            "path": self.path,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": base64.b64encode(body).decode(),
        })
        answer = b"stored"
        self.send_response(self.server.status)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


class ResultsService(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port=0, out_dir=None, cert=None, key=None, status=200, host="127.0.0.1"):
        super().__init__((host, port), _Handler)
        self.status = status
        self.out_dir = out_dir
        self.requests = []
        self._lock = threading.Lock()
        if cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            self.socket = context.wrap_socket(self.socket, server_side=True)
        self._thread = None

    def record(self, request):
        with self._lock:
            self.requests.append(request)
            if self.out_dir:
                path = os.path.join(self.out_dir, "%05d.json" % len(self.requests))
                with open(path + ".tmp", "w") as f:
                    json.dump(request, f)
                os.rename(path + ".tmp", path)

    def start(self):
        self._thread = threading.Thread(target=self.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.shutdown()
        self.server_close()


def read_recorded(out_dir):
    """The requests a script instance wrote into out_dir, in arrival order."""
    found = []
    for name in sorted(os.listdir(out_dir)):
        if name.endswith(".json"):
            with open(os.path.join(out_dir, name)) as f:
                found.append(json.load(f))
    return found


def main(argv):
    port, out_dir = int(argv[1]), argv[2]
    options = dict(zip(argv[3::2], argv[4::2]))
    service = ResultsService(port, out_dir, options.get("--cert"), options.get("--key"),
                             int(options.get("--status", "200")), options.get("--host", "127.0.0.1"))
    print("ready", flush=True)
    service.serve_forever()


if __name__ == "__main__":
    main(sys.argv)
