"""A real browser against the TLS test port: headless Chromium loads a page
from a local https origin and, cross-origin against the server, runs a fetch
download, an upload, a /ping and a wss:// session (HI, PING, DOWNLOAD). The
page posts its results back to its own origin, where the test reads them.
Skipped with a message where Chromium is not installed (scripts/setup-deps.sh
installs it unless KAVRO_SKIP_BROWSER is set)."""

import http.server
import json
import os
import shutil
import signal
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import kavro_e2e as k

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>tls check</title></head><body>
<script>
const base = "https://localhost:%(port)d";
const results = {errors: []};
window.addEventListener("error", e => results.errors.push("error: " + e.message));

async function httpChecks() {
  const ping = await fetch(base + "/ping", {cache: "no-store"});
  results.ping = [ping.status, await ping.text()];
  const download = await fetch(base + "/download?size=1000000", {cache: "no-store"});
  results.download = [download.status, (await download.arrayBuffer()).byteLength];
  const body = new Uint8Array(500000);
  const upload = await fetch(base + "/upload", {method: "POST", body: body,
                                                headers: {"Content-Type": "application/octet-stream"}});
  results.upload = [upload.status, (await upload.text()).length >= 0];
}

function webSocketChecks() {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket("wss://localhost:%(port)d/ws");
    ws.binaryType = "arraybuffer";
    const answers = [];
    const commands = ["HI", "PING 1", "DOWNLOAD 100000"];
    ws.onopen = () => ws.send(commands[0]);
    ws.onmessage = event => {
      const data = event.data;
      answers.push(typeof data === "string" ? data.slice(0, 40) : "binary:" + data.byteLength);
      if (answers.length < commands.length) ws.send(commands[answers.length]);
      else { ws.close(); resolve(answers); }
    };
    ws.onerror = () => reject(new Error("websocket error"));
    setTimeout(() => reject(new Error("websocket timed out")), 20000);
  });
}

async function main() {
  try { await httpChecks(); } catch (e) { results.errors.push("http: " + e); }
  try { results.websocket = await webSocketChecks(); } catch (e) { results.errors.push("ws: " + e); }
  console.log("kavro page finished");
  await fetch("/results", {method: "POST", body: JSON.stringify(results)});
}
main();
</script></body></html>
"""


class OriginHandler(http.server.BaseHTTPRequestHandler):
    page = b""
    results = []

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(self.page)))
        self.end_headers()
        self.wfile.write(self.page)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        type(self).results.append(json.loads(body))
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


class BrowserOverTls(unittest.TestCase):
    def setUp(self):
        k.require_binary(self)
        self.chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        if not self.chromium:
            self.skipTest("Chromium is not installed (Debian package chromium; scripts/setup-deps.sh installs it)")
        self.tmp = tempfile.mkdtemp(prefix="kavro-e2e-browser-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        pki = k.make_test_pki(self.tmp)
        self.srv = k.Server(settings={"openSSL.server.privateKeyFile": pki["server.key"],
                                      "openSSL.server.certificateFile": pki["server.pem"]}).start()
        self.addCleanup(self.srv.cleanup)
        self.assertTrue(self.srv.wait_for_log("TLS context initialized using provided certificate", timeout=10))

        OriginHandler.page = (PAGE % {"port": self.srv.port}).encode()
        OriginHandler.results = []
        self.origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), OriginHandler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(pki["server.pem"], pki["server.key"])
        self.origin.socket = ctx.wrap_socket(self.origin.socket, server_side=True)
        threading.Thread(target=self.origin.serve_forever, daemon=True).start()
        self.addCleanup(self.origin.server_close)
        self.addCleanup(self.origin.shutdown)

    def run_browser(self, url):
        profile = os.path.join(self.tmp, "profile")
        log_path = os.path.join(self.tmp, "chromium.log")
        log = open(log_path, "wb")
        browser = subprocess.Popen(
            [self.chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-dev-shm-usage", "--user-data-dir=" + profile, "--ignore-certificate-errors",
             "--enable-logging=stderr", "--v=0", url],
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            deadline = time.monotonic() + 90
            while not OriginHandler.results and time.monotonic() < deadline and browser.poll() is None:
                time.sleep(0.2)
        finally:
            if browser.poll() is None:
                os.killpg(browser.pid, signal.SIGTERM)
                try:
                    browser.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    os.killpg(browser.pid, signal.SIGKILL)
                    browser.wait(timeout=20)
            log.close()
        with open(log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def test_page_runs_every_test_over_tls(self):
        url = "https://localhost:%d/page.html" % self.origin.server_address[1]
        console = self.run_browser(url)
        self.assertTrue(OriginHandler.results, "no results from the page; browser log:\n" + console[-4000:])
        results = OriginHandler.results[0]
        self.assertEqual(results["errors"], [], console[-4000:])
        self.assertEqual(results["ping"], [200, "pong\n"])
        self.assertEqual(results["download"], [200, 1000000])
        self.assertEqual(results["upload"][0], 200)
        hello, pong, block = results["websocket"]
        self.assertTrue(hello.startswith("HELLO "), hello)
        self.assertTrue(pong.startswith("PONG "), pong)
        self.assertEqual(block, "binary:100000")
        # The page's console reaches the browser log, so its silence about
        # blocked requests means something.
        self.assertIn("kavro page finished", console)
        for problem in ("Mixed Content", "CORS policy", "blocked by CORS"):
            self.assertNotIn(problem, console)


if __name__ == "__main__":
    unittest.main()
