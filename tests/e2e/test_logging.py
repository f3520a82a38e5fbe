"""Logging configurations against the server binary: the level channel in the
properties and XML forms, configuration errors, JSON records in a file, log
shipping over UDP and the access log. The configurations of the README's
logging section are used as written there, with only paths and hosts replaced."""

import hashlib
import http.client
import json
import os
import re
import socket
import struct
import unittest

import kavro_e2e as k
from test_admission import raise_open_file_limit
from test_download_bodies import MANY_BULK_SENDERS, stalled_download

INSTANCE_ID = "0b5e7c2a-3c4d-4e5f-8a9b-0c1d2e3f4a5b"
READY_TEXT = "Server updates were disabled."
# A port list item holding a non-UTF-8 byte and a control byte: the server
# warns about it at start, quoting the item.
BOGUS_HTTP_PORT = b"bogus\xff\x01"
BOGUS_WARNING = "Cannot parse KavroServer.httpPorts port (bogus\u00ff\u0001) in config file."
BOGUS_WARNING_RAW = b"Cannot parse KavroServer.httpPorts port (bogus\xff\x01) in config file."

# --- the README's examples (placeholders: /var/log/kavro/..., logs.example.net:5000) ---

README_ACCESS_LOG = """\
logging.loggers.root.channel = console
logging.loggers.root.level = information
logging.loggers.access.name = AccessLog
logging.loggers.access.channel = accessFile
logging.loggers.access.level = information

logging.channels.console.class = ConsoleChannel
logging.channels.console.pattern = %Y-%m-%d %H:%M:%S [%P - %I] [%p] %t

logging.channels.accessFile.class = FileChannel
logging.channels.accessFile.path = /var/log/kavro/access.log
logging.channels.accessFile.rotation = 100 M
logging.channels.accessFile.archive = timestamp
logging.channels.accessFile.purgeCount = 10
logging.channels.accessFile.pattern = %[client] [%d/%b/%Y:%H:%M:%S %Z] "%t" %[status] %[size] "%[referer]" "%[useragent]" %[session]
"""

README_JSON_FILE = """\
logging.loggers.root.channel = splitter
logging.loggers.root.level = information

logging.formatters.json.class = LogJsonFormatter
logging.formatters.json.tags = kavro,production
logging.formatters.json.customJson = {"service":"kavro-server","site":"fra1"}

logging.channels.splitter.class = SplitterChannel
logging.channels.splitter.channels = jsonFile, problems

logging.channels.jsonFile.class = FileChannel
logging.channels.jsonFile.path = /var/log/kavro/server.json
logging.channels.jsonFile.formatter = json

logging.channels.problems.class = LevelChannel
logging.channels.problems.level = warning
logging.channels.problems.channel = console

logging.channels.console.class = ConsoleChannel
logging.channels.console.pattern = %Y-%m-%d %H:%M:%S [%p] %t
"""

README_JSON_FILE_XML = """\
<config>
  <KavroServer>
    <tcpPorts>5060,8080</tcpPorts>
    <udpPorts>5060,8080</udpPorts>
  </KavroServer>
  <logging>
    <loggers>
      <root><channel>splitter</channel><level>information</level></root>
    </loggers>
    <formatters>
      <json>
        <class>LogJsonFormatter</class>
        <tags>kavro,production</tags>
        <customJson>{"service":"kavro-server","site":"fra1"}</customJson>
      </json>
    </formatters>
    <channels>
      <splitter><class>SplitterChannel</class><channels>jsonFile, problems</channels></splitter>
      <jsonFile><class>FileChannel</class><path>/var/log/kavro/server.json</path><formatter>json</formatter></jsonFile>
      <problems><class>LevelChannel</class><level>warning</level><channel>console</channel></problems>
      <console><class>ConsoleChannel</class><pattern>%Y-%m-%d %H:%M:%S [%p] %t</pattern></console>
    </channels>
  </logging>
</config>
"""

README_SHIPPING = """\
logging.loggers.root.channel = splitter
logging.loggers.root.level = information

logging.channels.splitter.class = SplitterChannel
logging.channels.splitter.channels = console, toShipper

logging.channels.console.class = ConsoleChannel
logging.channels.console.pattern = %Y-%m-%d %H:%M:%S [%P - %I] [%p] %t

logging.channels.toShipper.class = LevelChannel
logging.channels.toShipper.level = warning
logging.channels.toShipper.channel = shipper

logging.channels.shipper.class = LogstashChannel
logging.channels.shipper.logHost = logs.example.net:5000
logging.channels.shipper.formatter.class = LogJsonFormatter
logging.channels.shipper.formatter.tags = kavro
logging.channels.shipper.formatter.customJson = {"server":"edge-1"}
"""


class ReadmeExamples(unittest.TestCase):
    def test_constants_are_the_readme_blocks(self):
        # The examples above are copies; this keeps them from drifting apart.
        readme_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
        with open(readme_path) as f:
            blocks = re.findall(r"```(?:properties|xml)\n(.*?)```", f.read(), re.S)
        for name in ("README_ACCESS_LOG", "README_JSON_FILE", "README_JSON_FILE_XML", "README_SHIPPING"):
            self.assertIn(globals()[name], blocks, name)


# --- configuration files ---------------------------------------------------------------

def server_keys(srv, extra=None):
    """The non-logging keys every test server gets (bytes values allowed)."""
    keys = {
        "KavroServer.tcpPorts": ",".join(str(p) for p in srv.tcp_ports),
        "KavroServer.udpPorts": "",
        "KavroServer.addresses": "127.0.0.1",
        "KavroServer.performTraceroutes": "false",
        "KavroServer.workerThreadPool.capacity": "400",
        "KavroServer.host.id": INSTANCE_ID,
    }
    keys.update(extra or {})
    return keys


def write_properties(srv, logging_text, extra=None):
    lines = []
    for key, value in server_keys(srv, extra).items():
        value = value if isinstance(value, bytes) else value.encode()
        lines.append(key.encode() + b" = " + value + b"\n")
    with open(os.path.join(srv.workdir, "KavroServer.properties"), "wb") as f:
        f.write(b"".join(lines) + logging_text.encode())


def xml_tree(keys):
    """Nested XML elements for dotted keys."""
    tree = {}
    for key, value in keys.items():
        node = tree
        parts = key.split(".")
        for part in parts[:-1]:
            node = node.setdefault(part, {})
        node[parts[-1]] = value if isinstance(value, bytes) else value.encode()

    def render(node):
        out = b""
        for name, value in node.items():
            inner = render(value) if isinstance(value, dict) else value
            out += b"<" + name.encode() + b">" + inner + b"</" + name.encode() + b">"
        return out
    return render(tree)


def write_xml(srv, logging_xml, extra=None):
    """logging_xml: a whole "<config><logging>...</logging></config>" document."""
    body = logging_xml.strip()
    assert body.startswith("<config>") and body.endswith("</config>")
    document = b"<config>" + xml_tree(server_keys(srv, extra)) + body[len("<config>"):].encode()
    with open(os.path.join(srv.workdir, "KavroServer.xml"), "wb") as f:
        f.write(document)


def new_server(test):
    srv = k.Server(settings=None)
    test.addCleanup(srv.cleanup)
    return srv


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


wait_until = k.wait_until


def wait_listening(srv, timeout=k.DEFAULT_TIMEOUT):
    """Waits until the TCP port answers (for configurations without the console at information)."""
    def connects():
        if srv.proc.poll() is not None:
            raise AssertionError("server exited with %s:\n%s" % (srv.proc.returncode, srv.log_text()))
        try:
            with socket.create_connection(("127.0.0.1", srv.port), timeout=1):
                return True
        except OSError:
            return False
    if not wait_until(connects, timeout):
        raise AssertionError("server did not listen:\n" + srv.log_text())


def stop_cleanly(test, srv):
    test.assertEqual(srv.stop(), 0, srv.log_text())


class Collector:
    """A UDP log collector on a loopback port."""

    def __init__(self, test):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind(("127.0.0.1", 0))
        test.addCleanup(self.sock.close)
        self.port = self.sock.getsockname()[1]
        self.datagrams = []

    def drain(self, quiet=0.5, limit=10000):
        """Reads datagrams until none arrived for `quiet` seconds."""
        self.sock.settimeout(quiet)
        for _ in range(limit):
            try:
                data, _ = self.sock.recvfrom(70000)
            except socket.timeout:
                break
            self.datagrams.append(data)
        return self.datagrams


# --- level channel ------------------------------------------------------------------

LEVEL_PROPERTIES = """\
logging.loggers.root.channel = splitter
logging.loggers.root.level = information
logging.channels.splitter.class = SplitterChannel
logging.channels.splitter.channels = console, warnings
logging.channels.console.class = ConsoleChannel
logging.channels.console.pattern = %t
logging.channels.warnings.class = LevelChannel
logging.channels.warnings.level = {level}
logging.channels.warnings.channel = {target}
logging.channels.file.class = FileChannel
logging.channels.file.path = {path}
logging.channels.file.pattern = [%p] %t
"""

LEVEL_XML = """\
<config><logging>
  <loggers><root><channel>splitter</channel><level>information</level></root></loggers>
  <channels>
    <splitter><class>SplitterChannel</class><channels>console, warnings</channels></splitter>
    <console><class>ConsoleChannel</class><pattern>%t</pattern></console>
    <warnings><class>LevelChannel</class><level>{level}</level><channel>{target}</channel></warnings>
    <file><class>FileChannel</class><path>{path}</path><pattern>[%p] %t</pattern></file>
  </channels>
</logging></config>
"""


class LevelChannelRouting(unittest.TestCase):
    """A LevelChannel at "warning" in front of a file keeps information records out of it."""

    def setUp(self):
        k.require_binary(self)

    def check_warning_file(self, form):
        srv = new_server(self)
        path = os.path.join(srv.workdir, "warnings.log")
        text = (LEVEL_XML if form == "xml" else LEVEL_PROPERTIES).format(level="warning", target="file", path=path)
        writer = write_xml if form == "xml" else write_properties
        writer(srv, text, {"KavroServer.httpPorts": "notaport"})
        srv.start()
        stop_cleanly(self, srv)
        console = srv.log_text()
        warning = "Cannot parse KavroServer.httpPorts port (notaport) in config file."
        self.assertIn(READY_TEXT, console)
        self.assertIn(warning, console)
        records = read_bytes(path).decode().splitlines()
        self.assertIn("[Warning] " + warning, records)
        self.assertTrue(records, "no records in the filtered file")
        for record in records:
            self.assertRegex(record, r"^\[(Warning|Error|Critical|Fatal)\] ")
        self.assertNotIn(READY_TEXT, read_bytes(path).decode())

    def test_properties_form(self):
        self.check_warning_file("properties")

    def test_xml_form(self):
        self.check_warning_file("xml")

    def test_configuration_errors_stop_the_start_with_their_text(self):
        cases = [
            ("properties", "9", "file", "Invalid argument: Log level out of range: 9"),
            ("xml", "0", "file", "Invalid argument: Log level out of range: 0"),
            ("properties", "loud", "file", "Invalid argument: Not a valid log level: loud"),
            ("xml", "warn", "file", "Invalid argument: Not a valid log level: warn"),
            ("properties", "warning", "nosuchchannel", "Not found: logging channel: nosuchchannel"),
            ("xml", "warning", "nosuchchannel", "Not found: logging channel: nosuchchannel"),
        ]
        for form, level, target, expected in cases:
            with self.subTest(form=form, level=level, target=target):
                srv = new_server(self)
                path = os.path.join(srv.workdir, "warnings.log")
                text = (LEVEL_XML if form == "xml" else LEVEL_PROPERTIES).format(level=level, target=target,
                                                                                   path=path)
                (write_xml if form == "xml" else write_properties)(srv, text)
                srv.start(wait_ready=False)
                self.assertNotEqual(srv.wait(), 0)
                self.assertIn(expected, srv.log_text().splitlines())

    def test_unsupported_property_stops_the_start(self):
        srv = new_server(self)
        path = os.path.join(srv.workdir, "warnings.log")
        text = LEVEL_PROPERTIES.format(level="warning", target="file", path=path)
        write_properties(srv, text + "logging.channels.warnings.colour = red\n")
        srv.start(wait_ready=False)
        self.assertNotEqual(srv.wait(), 0)
        self.assertIn("Property not supported: colour", srv.log_text().splitlines())


# --- JSON records ---------------------------------------------------------------------

class JsonToFile(unittest.TestCase):
    """The README's JSON example: every record one valid JSON line with sorted keys."""

    def setUp(self):
        k.require_binary(self)

    def run_example(self, form):
        srv = new_server(self)
        path = os.path.join(srv.workdir, "server.json")
        # XML cannot carry a control byte: that form gets a plain bad item.
        extra = {"KavroServer.httpPorts": BOGUS_HTTP_PORT if form != "xml" else "notaport"}
        warning = BOGUS_WARNING if form != "xml" else "Cannot parse KavroServer.httpPorts port (notaport) in config file."
        if form == "xml":
            write_xml(srv, README_JSON_FILE_XML.replace("/var/log/kavro/server.json", path), extra)
        else:
            write_properties(srv, README_JSON_FILE.replace("/var/log/kavro/server.json", path), extra)
        srv.start(wait_ready=False)
        wait_listening(srv)
        self.assertTrue(wait_until(lambda: READY_TEXT.encode() in read_bytes(path)), srv.log_text())
        pid = srv.proc.pid
        stop_cleanly(self, srv)

        raw_lines = read_bytes(path).splitlines()
        self.assertGreater(len(raw_lines), 3)
        records = []
        for raw in raw_lines:
            for byte in raw:
                self.assertGreaterEqual(byte, 0x20, raw)
            record = json.loads(raw.decode("utf-8"))  # strict: the file is valid UTF-8
            self.assertEqual(list(record), sorted(record), raw)
            self.assertEqual(record["tags"], ["kavro", "production"])
            self.assertEqual(record["service"], "kavro-server")
            self.assertEqual(record["site"], "fra1")
            self.assertEqual(record["pid"], pid)
            self.assertIsInstance(record["thread"], int)
            self.assertEqual(set(record), {"level", "message", "pid", "service", "site", "tags", "thread"})
            records.append(record)
        messages = {r["message"]: r["level"] for r in records}
        self.assertEqual(messages.get(READY_TEXT), "information")
        self.assertEqual(messages.get("KavroServer instance ID " + INSTANCE_ID), "information")
        self.assertEqual(messages.get(warning), "warning")
        self.assertEqual(messages.get("Shutdown Requested."), "information")

        # The console only gets warnings and worse through the LevelChannel.
        console = read_bytes(srv.log_path)
        self.assertIn(warning.encode("latin-1"), console)
        self.assertNotIn(READY_TEXT.encode(), console)

    def test_properties_form(self):
        self.run_example("properties")

    def test_xml_form(self):
        self.run_example("xml")

    def test_custom_json_that_is_no_object_stops_the_start(self):
        srv = new_server(self)
        text = README_JSON_FILE.replace("/var/log/kavro/server.json", os.path.join(srv.workdir, "s.json"))
        text = text.replace('{"service":"kavro-server","site":"fra1"}', '["not", "an", "object"]')
        write_properties(srv, text)
        srv.start(wait_ready=False)
        self.assertNotEqual(srv.wait(), 0)
        self.assertIn('Bad cast exception: customJson is not a JSON object: ["not", "an", "object"]',
                      srv.log_text().splitlines())


# --- log shipping -------------------------------------------------------------------

class LogShipping(unittest.TestCase):
    def setUp(self):
        k.require_binary(self)

    def test_one_datagram_per_record_with_exactly_the_message(self):
        collector = Collector(self)
        srv = new_server(self)
        write_properties(srv, """\
logging.loggers.root.channel = splitter
logging.loggers.root.level = debug
logging.channels.splitter.class = SplitterChannel
logging.channels.splitter.channels = console, shipper
logging.channels.console.class = ConsoleChannel
logging.channels.console.pattern = %t
logging.channels.shipper.class = LogstashChannel
logging.channels.shipper.logHost = 127.0.0.1:{port}
""".format(port=collector.port))
        srv.start()
        stop_cleanly(self, srv)
        datagrams = collector.drain()
        console_lines = read_bytes(srv.log_path).split(b"\n")
        self.assertIn(READY_TEXT.encode(), datagrams)
        self.assertIn(("KavroServer instance ID " + INSTANCE_ID).encode(), datagrams)
        self.assertIn(b"Shutdown Requested.", datagrams)
        self.assertEqual(datagrams.count(READY_TEXT.encode()), 1)
        # Every record's console line is exactly one datagram, and nothing else arrived.
        first = console_lines.index(datagrams[0])
        shipped = [line for line in console_lines[first:] if line]
        self.assertEqual(sorted(datagrams), sorted(shipped))

    def test_readme_example_ships_warnings_as_json(self):
        collector = Collector(self)
        srv = new_server(self)
        write_properties(srv, README_SHIPPING.replace("logs.example.net:5000", "127.0.0.1:%d" % collector.port),
                         {"KavroServer.httpPorts": BOGUS_HTTP_PORT})
        srv.start()
        self.assertIn(READY_TEXT, srv.log_text())
        self.assertTrue(wait_until(lambda: collector.drain(quiet=0.2)), "no datagram arrived")
        stop_cleanly(self, srv)
        datagrams = collector.drain()
        records = [json.loads(d.decode("utf-8")) for d in datagrams]
        for record, datagram in zip(records, datagrams):
            self.assertEqual(list(record), sorted(record), datagram)
            self.assertIn(record["level"], ("warning", "error", "critical", "fatal"), datagram)
            self.assertEqual(record["tags"], ["kavro"])
            self.assertEqual(record["server"], "edge-1")
            self.assertFalse(datagram.endswith(b"\n"))
        self.assertIn(BOGUS_WARNING, [r["message"] for r in records])

    def test_unresolvable_log_host_neither_fails_nor_stalls_serving(self):
        srv = new_server(self)
        write_properties(srv, README_SHIPPING.replace("logs.example.net:5000", "no-such-host.invalid:5000"),
                         {"KavroServer.httpPorts": BOGUS_HTTP_PORT})
        srv.start()
        # Clients are answered while every shipped record is dropped.
        for _ in range(3):
            conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
            conn.request("GET", "/hi", headers={"User-Agent": "e2e"})
            response = conn.getresponse()
            response.read()
            conn.close()
            self.assertLess(response.status, 500)
        log = read_bytes(srv.log_path)
        self.assertIn(b"LogstashChannel: cannot open log host no-such-host.invalid:5000", log)
        self.assertIn(BOGUS_WARNING_RAW, log)
        stop_cleanly(self, srv)


# --- access log -------------------------------------------------------------------

ACCESS_RECORD = re.compile(
    r'^(?P<client>[0-9a-f]{40}) \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [^\]]+\] "(?P<text>[^"\\]*(?:\\.[^"\\]*)*)" '
    r'(?P<status>\d+) (?P<size>\d+) "(?P<referer>[^"\\]*(?:\\.[^"\\]*)*)" '
    r'"(?P<useragent>[^"\\]*(?:\\.[^"\\]*)*)" (?P<session>\S+)$')


class AccessLog(unittest.TestCase):
    """The README's access-log example with real HTTP exchanges."""

    def setUp(self):
        k.require_binary(self)
        self.srv = new_server(self)
        self.path = os.path.join(self.srv.workdir, "access.log")
        write_properties(self.srv, README_ACCESS_LOG.replace("/var/log/kavro/access.log", self.path))
        self.srv.start()

    def exchange(self, path, headers):
        conn = http.client.HTTPConnection("127.0.0.1", self.srv.port, timeout=10)
        conn.putrequest("GET", path, skip_accept_encoding=True)
        for name, value in headers.items():
            conn.putheader(name, value)
        conn.endheaders()
        try:
            response = conn.getresponse()
            body = response.read()
            return response.status, body
        except (http.client.HTTPException, OSError):
            return None, b""
        finally:
            conn.close()

    def records(self, count):
        wait_until(lambda: len(read_bytes(self.path).splitlines()) >= count)
        lines = read_bytes(self.path).decode("ascii").splitlines()
        parsed = []
        for line in lines:
            match = ACCESS_RECORD.match(line)
            self.assertIsNotNone(match, line)
            parsed.append(match.groupdict())
        return parsed

    def test_records_of_http_exchanges(self):
        agent = b'probe "v1" \xe9'
        status, body = self.exchange("/download?size=100&guid=g-1",
                                     {"User-Agent": agent, "Referer": "http://r.test/a b"})
        self.assertEqual((status, len(body)), (200, 100))
        status, index = self.exchange("/", {"User-Agent": "e2e"})
        self.assertEqual(status, 200)
        status, _ = self.exchange("/no/such/path", {"User-Agent": "e2e"})
        self.assertEqual(status, 404)
        # No User-Agent: the handler leaves by an exception, the record is still written.
        self.exchange("/hi", {})
        stop_cleanly(self, self.srv)

        # Records of different connections may be written in any order.
        records = {r["text"]: r for r in self.records(4)}
        self.assertEqual(len(records), 4, records)
        expected_client = hashlib.sha1((INSTANCE_ID + "127.0.0.1").encode()).hexdigest()
        for record in records.values():
            self.assertEqual(record["client"], expected_client)

        download = records["GET /download%3Fsize%3D100%26guid%3Dg-1 HTTP/1.1"]
        self.assertEqual(download["status"], "200")
        self.assertEqual(download["size"], "100")
        self.assertEqual(download["referer"], "http%3A//r.test/a b")
        self.assertEqual(download["useragent"], 'probe \\"v1\\" %E9')
        self.assertEqual(download["session"], "g-1")

        page = records["GET / HTTP/1.1"]
        self.assertEqual(page["size"], str(len(index)))  # the Content-Length of the page
        self.assertEqual(page["referer"], "")
        self.assertEqual(page["useragent"], "e2e")
        self.assertEqual(page["session"], "-")

        missing = records["GET /no/such/path HTTP/1.1"]
        self.assertEqual(missing["status"], "404")
        self.assertEqual(missing["size"], "0")

        no_agent = records["GET /hi HTTP/1.1"]
        self.assertEqual(no_agent["useragent"], "-")
        self.assertEqual(no_agent["session"], "-")

    def test_download_records_count_the_body_bytes_that_went_out(self):
        self.check_download_records(self.srv, crowd=0)

    def test_download_records_among_many_downloads_count_the_body_bytes_that_went_out(self):
        # Bodies among many downloads at once go out without a thread and
        # their records are written when they end.
        crowd = MANY_BULK_SENDERS + 12
        if raise_open_file_limit(crowd + 200) < crowd + 100:
            self.skipTest("open-file limit too low for %d connections" % crowd)
        stop_cleanly(self, self.srv)
        srv = new_server(self)
        self.path = os.path.join(srv.workdir, "access.log")
        # A per-address limit above the crowd's connections.
        write_properties(srv, README_ACCESS_LOG.replace("/var/log/kavro/access.log", self.path),
                         {"KavroServer.workerThreadPool.capacity": "5000"})
        srv.start()
        self.check_download_records(srv, crowd)

    def test_download_left_at_its_start_records_only_what_went(self):
        # The client takes almost nothing and resets the connection right
        # after the head: a write of the body fails part-way, often the
        # first, and the record counts what went (at most what the two
        # sockets' buffers hold, a few MiB), never the announced length.
        targets = ["/download?size=100000000&guid=left", "/random7000x7000.jpg"]
        for target in targets:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.settimeout(30)
            sock.connect(("127.0.0.1", self.srv.port))
            sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: e2e\r\n\r\n" % target).encode())
            self.assertEqual(k.read_http_head(sock)[0], 200)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
        records = self.records(len(targets))
        self.assertEqual(len(records), len(targets))
        # Each record is written when its exchange ends, in whichever order.
        by_text = {record["text"]: record for record in records}
        for target in targets:
            with self.subTest(target):
                escaped = target.replace("?", "%3F").replace("=", "%3D").replace("&", "%26")
                record = by_text.get("GET %s HTTP/1.1" % escaped)
                self.assertIsNotNone(record, sorted(by_text))
                self.assertLess(int(record["size"]), 16 << 20, "the record claims more than went out")

    def check_download_records(self, srv, crowd):
        """Downloads of every ending, while `crowd` others whose clients
        stopped reading are under way; then the server stops."""
        def request(target):
            return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: e2e\r\n\r\n" % target).encode()

        whole = 5 * (1 << 20) + 3
        image = 4468241  # 1500x1500
        abandoned = 200000000
        stopped = 300000000
        stalled = []
        self.addCleanup(lambda: [sock.close() for sock in stalled])
        for _ in range(crowd):
            stalled.append(stalled_download(srv.port, 256 << 20))

        with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as sock:
            # A whole body with a request right behind it, then an image.
            sock.sendall(request("/download?size=%d&guid=whole" % whole) + request("/ping"))
            status, headers = k.read_http_head(sock)
            self.assertEqual(status, 200)
            self.assertEqual(len(k.recv_exact(sock, whole)), whole)
            status, headers = k.read_http_head(sock)
            self.assertEqual(k.recv_exact(sock, int(headers["content-length"])), b"pong\n")
            sock.sendall(request("/random1500x1500.jpg"))
            status, headers = k.read_http_head(sock)
            self.assertEqual((status, int(headers["content-length"])), (200, image))
            self.assertEqual(len(k.recv_exact(sock, image)), image)

        # A client that leaves after a part of the body: the record is
        # written once the server finds it gone, with what was sent by then.
        with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as sock:
            sock.sendall(request("/download?size=%d&guid=abandoned" % abandoned))
            self.assertEqual(k.read_http_head(sock)[0], 200)
            self.assertEqual(len(k.recv_exact(sock, 1 << 20)), 1 << 20)
        self.assertTrue(wait_until(lambda: b"guid%3Dabandoned" in read_bytes(self.path)),
                        "no record once the client left")

        # A body still on its way when the server stops.
        with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as sock:
            sock.sendall(request("/download?size=%d&guid=stopped" % stopped))
            self.assertEqual(k.read_http_head(sock)[0], 200)
            self.assertEqual(len(k.recv_exact(sock, 65536)), 65536)
            stop_cleanly(self, srv)

        records = self.records(crowd + 5)
        self.assertEqual(len(records), crowd + 5, "one record for each exchange")
        for record in records:
            self.assertEqual(record["status"], "200", record)
        by_text = {record["text"]: record for record in records}
        sizes = {name: int(by_text[text]["size"]) for name, text in (
            ("whole", "GET /download%%3Fsize%%3D%d%%26guid%%3Dwhole HTTP/1.1" % whole),
            ("ping", "GET /ping HTTP/1.1"),
            ("image", "GET /random1500x1500.jpg HTTP/1.1"),
            ("abandoned", "GET /download%%3Fsize%%3D%d%%26guid%%3Dabandoned HTTP/1.1" % abandoned),
            ("stopped", "GET /download%%3Fsize%%3D%d%%26guid%%3Dstopped HTTP/1.1" % stopped))}
        self.assertEqual(sizes["whole"], whole)
        self.assertEqual(sizes["ping"], 5)
        # An image's record counts its repeated block, without the fixed
        # start (22 bytes) and end (2 bytes) around it.
        self.assertEqual(sizes["image"], image - 24)
        # At least what the client took, less than announced.
        self.assertGreaterEqual(sizes["abandoned"], 1 << 20)
        self.assertLess(sizes["abandoned"], abandoned)
        self.assertGreaterEqual(sizes["stopped"], 65536)
        self.assertLess(sizes["stopped"], stopped)

if __name__ == "__main__":
    unittest.main()
