"""The README against the server: every configuration key it names is one the
server reads, every properties and XML example outside the logging section
starts the real server without a warning, and every link between its sections
and to other files of the repository resolves. README.md is read where it
lies in the repository, never from a copy. (The logging examples are
test_logging's.)"""

import os
import re
import unittest
import xml.etree.ElementTree as ET

import kavro_e2e as k

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
README = os.path.join(REPO, "README.md")
SOURCES = os.path.join(REPO, "KavroServer", "src")

# Where the TLS framework documents the "openSSL.server." and
# "openSSL.client." keys it reads itself.
SSL_MANAGER_HEADERS = ("/usr/include/Poco/Net/SSLManager.h", "/usr/local/include/Poco/Net/SSLManager.h")

KEY_TOKEN = re.compile(r"^(KavroServer|openSSL)\.[A-Za-z0-9_.]+$")
# Names that begin like a key but are files: the configuration file itself,
# the program's update siblings.
FILE_SUFFIXES = (".properties", ".ini", ".xml", ".new", ".previous")
PROPERTY_LINE = re.compile(r"^([A-Za-z][A-Za-z0-9_.]*)\s*=\s*(.*)$")
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
WARNING_LEVELS = re.compile(r"\[(Warning|Error|Critical|Fatal)\]")
# The one warning at start that tells of the kernel, not the configuration:
# given on a kernel before Linux 5.4 (no tcpi_snd_wnd in TCP_INFO) only, in
# the words the README quotes.
KERNEL_WITHOUT_WINDOW = "This kernel tells no receive window of a peer"


def kernel_tells_window():
    major, minor = (int(part) for part in re.match(r"(\d+)\.(\d+)", os.uname().release).groups())
    return (major, minor) >= (5, 4)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


# --- the Markdown, as far as these checks need it -----------------------------------

class Markdown:
    """Headings, code blocks and the text outside code of one Markdown file."""

    def __init__(self, path):
        self.path = path
        self.headings = []  # (level, title)
        self.blocks = []  # (section title, info string or "", text)
        self.prose = []  # (section title, line) outside code blocks
        lines = read(path).split("\n")
        section = ""
        fence = None
        fence_info = ""
        body = []
        previous_blank = True
        i = 0
        while i < len(lines):
            line = lines[i]
            if fence is not None:
                if line.strip().startswith(fence):
                    self.blocks.append((section, fence_info, "\n".join(body) + "\n"))
                    fence, body = None, []
                else:
                    body.append(line)
                i += 1
                continue
            opening = re.match(r"^\s*(```+|~~~+)\s*(\S*)", line)
            if opening:
                fence, fence_info, body = opening.group(1), opening.group(2), []
                i += 1
                continue
            if previous_blank and line.startswith("    ") and line.strip():
                # An indented code block: its lines up to the first line that is
                # neither blank nor indented by four.
                j = i
                while j < len(lines) and (lines[j].startswith("    ") or not lines[j].strip()):
                    j += 1
                chunk = [l[4:] for l in lines[i:j]]
                while chunk and not chunk[-1].strip():
                    chunk.pop()
                self.blocks.append((section, "", "\n".join(chunk) + "\n"))
                previous_blank = True
                i = j
                continue
            heading = re.match(r"^(#{1,6})\s+(.*?)\s*#*\s*$", line)
            if heading:
                section = heading.group(2)
                self.headings.append((len(heading.group(1)), section))
            self.prose.append((section, line))
            previous_blank = not line.strip()
            i += 1

    def anchors(self):
        """The anchors GitHub gives the headings: lower case, the inline code
        marks and every character that is no letter, digit, blank, '-' or '_'
        dropped, blanks made '-', a repeated one numbered from 1."""
        seen = {}
        found = set()
        for _, title in self.headings:
            text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", title).lower()
            slug = re.sub(r"[^\w\- ]", "", text).replace(" ", "-")
            count = seen.get(slug, 0)
            seen[slug] = count + 1
            found.add(slug if count == 0 else "%s-%d" % (slug, count))
        return found

    def links(self):
        """Targets of the links outside code blocks and code spans."""
        targets = []
        for _, line in self.prose:
            for target in LINK.findall(re.sub(r"`[^`]*`", "", line)):
                targets.append(target)
        return targets


def property_lines(text):
    """The key = value lines of a code block that is a properties file, or
    None when some line is neither such a line, a comment nor blank."""
    found = []
    for line in text.split("\n"):
        stripped = line.strip()
        if not stripped or stripped.startswith(("#", "!")):
            continue
        match = PROPERTY_LINE.match(stripped)
        if not match:
            return None
        found.append((match.group(1), match.group(2)))
    return found or None


def xml_leaves(element, prefix=""):
    """The dotted keys of an XML configuration's leaf elements, below its root."""
    leaves = []
    for child in element:
        key = prefix + child.tag
        if len(child):
            leaves.extend(xml_leaves(child, key + "."))
        else:
            leaves.append(key)
    return leaves


def readme_examples(doc):
    """The README's configuration examples outside the logging section: the
    properties blocks (as lists of key, value) and the XML blocks (as trees)."""
    properties, xml = [], []
    for section, info, text in doc.blocks:
        if info in ("", "properties", "ini"):
            lines = property_lines(text)
            if lines and not any(key.startswith("logging.") for key, _ in lines):
                properties.append((section, lines))
        elif info == "xml":
            root = ET.fromstring(text)
            if root.find("logging") is None:
                xml.append((section, root))
    return properties, xml


# --- what the server reads ------------------------------------------------------------

def server_keys():
    """Every "KavroServer." key literal of the server's sources (the
    configuration check's table of known keys is one of them)."""
    keys = set()
    for folder, _, files in os.walk(SOURCES):
        for name in files:
            if name.endswith((".cpp", ".h")):
                keys.update(re.findall(r'"(KavroServer\.[A-Za-z0-9_.]+)"', read(os.path.join(folder, name))))
    return keys


def ssl_key_names():
    """The names under "openSSL.server." and "openSSL.client.": those the
    server's TLS code reads itself (its CFG_ constants) and those the TLS
    framework documents. None when the framework's header is not found."""
    names = set()
    for folder, _, files in os.walk(os.path.join(SOURCES, "tls")):
        for name in files:
            names.update(re.findall(r'const std::string CFG_\w+ = "([A-Za-z][A-Za-z0-9_.]*)";',
                                    read(os.path.join(folder, name))))
    for header in SSL_MANAGER_HEADERS:
        if os.path.exists(header):
            names.update(re.findall(r"^\s*///\s+- ([A-Za-z][A-Za-z0-9_.]*)[ :]", read(header), re.M))
            return names
    return None


class ReadmeKeys(unittest.TestCase):
    """Each key the README names is read by the server, so a misspelt or
    retired key in the README fails here."""

    @classmethod
    def setUpClass(cls):
        cls.doc = Markdown(README)

    def named_keys(self):
        """key -> where the README names it: in code spans, table cells and
        examples. A line that shows a key the server does not know, on purpose,
        says so ("does not know") and is left out."""
        named = {}
        for section, line in self.doc.prose:
            if "does not know" in line:
                continue
            for token in re.findall(r"`([^`]+)`", line):
                if KEY_TOKEN.match(token) and not token.endswith(FILE_SUFFIXES):
                    named.setdefault(token, "%s: %s" % (section, line.strip()))
        properties, xml = readme_examples(self.doc)
        for section, lines in properties:
            for key, _ in lines:
                named.setdefault(key, "%s: example %s" % (section, key))
        for section, root in xml:
            for key in xml_leaves(root):
                named.setdefault(key, "%s: XML example %s" % (section, key))
        return named

    def test_the_readme_names_keys_at_all(self):
        # The scan must see the configuration table, or the checks below pass
        # on nothing.
        named = self.named_keys()
        for key in ("KavroServer.tcpPorts", "KavroServer.workerThreadPool.capacity",
                    "KavroServer.updateArchiveMaxBytes", "openSSL.server.privateKeyFile"):
            self.assertIn(key, named)

    def test_every_server_key_is_read_by_the_server(self):
        known = server_keys()
        self.assertIn("KavroServer.tcpPorts", known, "the source scan found no keys")
        unknown = {key: where for key, where in self.named_keys().items()
                   if key.startswith("KavroServer.")
                   and (key.rstrip(".") not in known if not key.endswith(".")
                        else not any(k_.startswith(key) for k_ in known))}
        self.assertEqual(unknown, {}, "keys the README names that no server source reads")

    def test_every_tls_key_is_read_by_the_server_or_its_tls_framework(self):
        names = ssl_key_names()
        if names is None:
            self.skipTest("the TLS framework's SSLManager.h is not installed here")
        unknown = {}
        for key, where in self.named_keys().items():
            match = re.match(r"^openSSL\.(server|client)\.(.*)$", key)
            if key.startswith("openSSL.") and not match:
                unknown[key] = where
            elif match and match.group(2) and match.group(2) not in names:
                unknown[key] = where
        self.assertEqual(unknown, {}, "openSSL keys the README names that nothing reads")


class ReadmeExamplesStart(unittest.TestCase):
    """Each configuration example outside the logging section, with its ports
    and addresses replaced by free loopback ones, starts the server, which
    warns about nothing and ends in order."""

    # Added where an example leaves them out, so that a test start stays on
    # this host: no uploads, certificate requests or traces to the maker's
    # services, and a console log whose lines show their level.
    QUIET = {
        "KavroServer.sendStatsInterval": "0",
        "KavroServer.ssl.useLetsEncrypt": "false",
        "KavroServer.performTraceroutes": "false",
        "KavroServer.apiUrl": "http://127.0.0.1:1",
        "KavroServer.hostApiUrl": "http://127.0.0.1:1",
        "KavroServer.resultEndpointUrl": "http://127.0.0.1:1",
    }
    LOGGING = {
        "logging.loggers.root.channel": "console",
        "logging.loggers.root.level": "information",
        "logging.channels.console.class": "ConsoleChannel",
        "logging.channels.console.pattern": "%Y-%m-%d %H:%M:%S [%p] %t",
    }
    PORT_KEYS = ("KavroServer.tcpPorts", "KavroServer.httpPorts", "KavroServer.udpPorts")

    @classmethod
    def setUpClass(cls):
        k.require_binary(cls)
        cls.properties, cls.xml = readme_examples(Markdown(README))

    def start_and_stop(self, name, tcp_ports, udp_ports, settings_of, config_name):
        """settings_of(srv) gives the configuration text for a server with
        that many free TCP and UDP ports; the server must start, warn about
        nothing and end with 0 on SIGTERM."""
        srv = k.Server(tcp_ports=tcp_ports, udp_ports=udp_ports)
        try:
            with open(os.path.join(srv.workdir, config_name), "w") as f:
                f.write(settings_of(srv))
            srv.start()
            self.assertEqual(srv.stop(), 0, "%s: exit code\n%s" % (name, srv.log_text()))
            log = srv.log_text()
            warned = [line for line in log.splitlines()
                      if (WARNING_LEVELS.search(line) or "Unknown configuration key" in line)
                      and KERNEL_WITHOUT_WINDOW not in line]
            self.assertEqual(warned, [], "%s warns at start:\n%s" % (name, log))
            told = [line for line in log.splitlines() if KERNEL_WITHOUT_WINDOW in line]
            self.assertEqual(len(told), 0 if kernel_tells_window() else 1, "%s: %s\n%s" % (name, told, log))
            with open(README) as f:
                self.assertIn(KERNEL_WITHOUT_WINDOW, " ".join(f.read().split()))
        finally:
            srv.cleanup()

    def test_properties_examples_start_the_server(self):
        self.assertTrue(self.properties, "no properties example found in the README")
        for section, lines in self.properties:
            with self.subTest(section=section, example=lines):
                given = dict(lines)
                tcp = len([p for p in re.split(r"[,;]", given.get("KavroServer.tcpPorts", "x")) if p.strip()])
                http = len([p for p in re.split(r"[,;]", given.get("KavroServer.httpPorts", "")) if p.strip()])
                udp = len([p for p in re.split(r"[,;]", given.get("KavroServer.udpPorts", "")) if p.strip()])

                def settings_of(srv, lines=lines, tcp=tcp):
                    values = {"KavroServer.tcpPorts": srv.tcp_ports[:tcp],
                              "KavroServer.httpPorts": srv.tcp_ports[tcp:],
                              "KavroServer.udpPorts": srv.udp_ports}
                    out = []
                    for key, value in lines:
                        if key in values:
                            value = ",".join(str(p) for p in values[key])
                        elif key == "KavroServer.addresses":
                            value = "127.0.0.1"
                        out.append("%s = %s" % (key, value))
                    keys = {key for key, _ in lines}
                    extra = dict(self.QUIET, **self.LOGGING)
                    extra["KavroServer.addresses"] = "127.0.0.1"
                    extra["KavroServer.tcpPorts"] = ",".join(str(p) for p in srv.tcp_ports[:tcp])
                    out += ["%s = %s" % (key, value) for key, value in extra.items() if key not in keys]
                    return "\n".join(out) + "\n"

                self.start_and_stop(section, tcp + http, udp, settings_of, "KavroServer.properties")

    def test_xml_examples_start_the_server(self):
        self.assertTrue(self.xml, "no XML example found in the README")
        for section, root in self.xml:
            with self.subTest(section=section, example=ET.tostring(root, encoding="unicode")):
                server = root.find("KavroServer")
                tcp = len([p for p in re.split(r"[,;]", server.findtext("tcpPorts", "x")) if p.strip()])
                udp = len([p for p in re.split(r"[,;]", server.findtext("udpPorts", "")) if p.strip()])

                def settings_of(srv, root=root):
                    tree = ET.fromstring(ET.tostring(root))
                    server = tree.find("KavroServer")
                    values = {"tcpPorts": srv.tcp_ports, "udpPorts": srv.udp_ports, "addresses": ["127.0.0.1"]}
                    for name, value in values.items():
                        element = server.find(name)
                        if element is None:
                            element = ET.SubElement(server, name)
                        element.text = ",".join(str(v) for v in value)
                    for key, value in dict(self.QUIET, **self.LOGGING).items():
                        parent = tree
                        for part in key.split("."):
                            child = parent.find(part)
                            parent = child if child is not None else ET.SubElement(parent, part)
                        if not parent.text:
                            parent.text = value
                    return ET.tostring(tree, encoding="unicode")

                self.start_and_stop(section, tcp, udp, settings_of, "KavroServer.xml")


class ReadmeLinks(unittest.TestCase):
    """Links between the README's sections and to other files of the
    repository resolve, in the README and in the Markdown files it links to."""

    def check_links(self, path, seen):
        if path in seen:
            return []
        seen.add(path)
        doc = Markdown(path)
        broken = []
        for target in doc.links():
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue  # a link off the repository
            file_part, _, anchor = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
            where = "%s: (%s)" % (os.path.relpath(path, REPO), target)
            if not linked.startswith(REPO + os.sep) or not os.path.exists(linked):
                broken.append(where + " names no file of the repository")
                continue
            if linked.endswith(".md"):
                if anchor and anchor not in Markdown(linked).anchors():
                    broken.append(where + " names no heading there")
                broken.extend(self.check_links(linked, seen))
            elif anchor:
                broken.append(where + " has an anchor into a file that is no Markdown")
        return broken

    def test_links_resolve(self):
        doc = Markdown(README)
        self.assertIn("#performance", ["#" + a for a in doc.anchors()])
        self.assertIn("bench/README.md", [t.partition("#")[0] for t in doc.links()])
        self.assertEqual(self.check_links(README, set()), [])


if __name__ == "__main__":
    unittest.main()
