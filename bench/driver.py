#!/usr/bin/env python3
"""Benchmark driver: starts the server and the reference servers on loopback,
runs every case with ours and the reference in turn (A B A B ...), takes the
median of each side and prints one table. Started by bench/run, which installs
the tools and builds the binaries first.

Every process it starts is recorded in OUT/pids and stopped by its PID when
the driver ends (normally, on an error, or on SIGINT/SIGTERM). Every wait is
bounded. Nothing here asserts timings: the table is for people to read.
"""

import argparse
import datetime
import json
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import build_cases
import tls_cases

HERE = os.path.dirname(os.path.abspath(__file__))
GIB = 1 << 30


# -- processes ------------------------------------------------------------------


class Processes:
    """Processes the driver started; each is stopped by its PID."""

    def __init__(self, pid_file):
        self.pid_file = pid_file
        self.running = {}  # pid -> (name, Popen)
        self._write()

    def _write(self):
        with open(self.pid_file, "w") as f:
            for pid, (name, _) in self.running.items():
                f.write("%d %s\n" % (pid, name))

    def start(self, name, argv, cwd=None, log_path=None, stdout=None):
        log = open(log_path, "ab") if log_path else subprocess.DEVNULL
        proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=stdout if stdout is not None else log,
                                stderr=log, close_fds=True)
        if log_path:
            log.close()
        self.running[proc.pid] = (name, proc)
        self._write()
        return proc

    def stop(self, proc, grace=20.0):
        if proc.pid not in self.running:
            return
        if proc.poll() is None:
            try:
                os.kill(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait(timeout=grace)
        del self.running[proc.pid]
        self._write()

    def stop_all(self):
        for pid in list(self.running):
            self.stop(self.running[pid][1])


def free_port(both=False):
    """A loopback TCP port that is free now (and for UDP too when both)."""
    for _ in range(100):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if not both:
            return port
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
    raise RuntimeError("no free port")


def wait_listening(port, proc, timeout=30.0, what="server"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("%s exited with %s before listening on %d" % (what, proc.returncode, port))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("%s did not listen on port %d within %.0f s" % (what, port, timeout))


def wait_log(path, text, proc, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path, "rb") as f:
                if text.encode() in f.read():
                    return True
        except FileNotFoundError:
            pass
        if proc.poll() is not None:
            return False
        time.sleep(0.05)
    return False


# -- the servers ------------------------------------------------------------------


def client_result(stdout, stderr, returncode):
    """The object of the last JSON line a client command printed, with its
    error text when it failed without saying why."""
    lines = [l for l in stdout.decode(errors="replace").splitlines() if l.startswith("{")]
    result = json.loads(lines[-1]) if lines else {}
    if returncode != 0 and "error" not in result:
        result["error"] = (stderr.decode(errors="replace").strip() or "exit %d" % returncode)[-300:]
    return result


class Bench:
    def __init__(self, args):
        self.args = args
        self.out = args.out
        self.stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
        self.work = tempfile.mkdtemp(prefix="kavro-bench-")
        self.procs = Processes(os.path.join(self.out, "pids"))
        self.raw_path = os.path.join(self.out, "raw-%s.jsonl" % self.stamp)
        self.logs = os.path.join(self.out, "logs-%s" % self.stamp)
        os.makedirs(self.logs, exist_ok=True)
        self.load = os.path.join(args.bin_dir, "bench", "kavro-load")
        self.server_bin = os.path.join(args.bin_dir, "KavroServer")
        cpus = sorted(os.sched_getaffinity(0))
        self.server_cpus = self.client_cpus = None
        if args.pin and len(cpus) >= 2:
            half = len(cpus) // 2
            self.server_cpus = cpus[:half]
            self.client_cpus = cpus[half:]
        self.ours = None
        self.ours_tcp = self.ours_udp = None
        self.nginx = None
        self.nginx_port = None
        self.iperf_ports = []
        self.echo_port = None
        self.ref_port = None
        self.ref_proc = None
        self.ref_sender = os.path.join(args.bin_dir, "bench", "kavro-ref-sender")
        self.load_at_start = os.getloadavg()[0]
        # One certificate for our server and nginx (the TLS cases).
        self.tls_key, self.tls_cert = tls_cases.make_certificate(self.work)
        self.nginx_tls_port = None

    # Optional CPU pinning: servers on the first half of the CPUs, clients on
    # the second half.
    def _pinned(self, argv, cpus):
        if not cpus:
            return argv
        return ["taskset", "-c", ",".join(str(c) for c in cpus)] + argv

    def server_cmd(self, argv):
        return self._pinned(argv, self.server_cpus)

    def client_cmd(self, argv):
        return self._pinned(argv, self.client_cpus)

    def connection_counts(self, defaults):
        """A case's connection counts: its own, or those given with --connections."""
        return list(self.args.connections or defaults)

    def log(self, text):
        print(text, flush=True)

    def raw(self, record):
        with open(self.raw_path, "a") as f:
            f.write(json.dumps(record, sort_keys=True) + "\n")

    # Our server, in development mode, from its own directory.
    def start_ours(self, name="kavro", extra=None, binary=None):
        tcp = free_port(both=True)
        udp = free_port(both=True)
        while udp == tcp:
            udp = free_port(both=True)
        work = os.path.join(self.work, name)
        os.makedirs(work, exist_ok=True)
        settings = {
            "KavroServer.tcpPorts": tcp,
            "KavroServer.udpPorts": udp,
            "KavroServer.addresses": "127.0.0.1",
            "KavroServer.performTraceroutes": "false",
            "KavroServer.ipTracking.maxConnPerIp": 3000,
            "KavroServer.workerThreadPool.capacity": 30000,
            "logging.loggers.root.channel": "console",
            "logging.loggers.root.level": "information",
            "logging.channels.console.class": "ConsoleChannel",
            "openSSL.server.privateKeyFile": self.tls_key,
            "openSSL.server.certificateFile": self.tls_cert,
        }
        settings.update(extra or {})
        with open(os.path.join(work, "KavroServer.properties"), "w") as f:
            f.write("".join("%s = %s\n" % kv for kv in settings.items()))
        log_path = os.path.join(self.logs, name + ".log")
        proc = self.procs.start(name, self.server_cmd([binary or self.server_bin, "--develop"]), cwd=work,
                                log_path=log_path)
        wait_listening(tcp, proc, what="KavroServer")
        if not wait_log(log_path, "Listening on UDP socket", proc, timeout=30):
            raise RuntimeError("KavroServer did not open its UDP port; see %s" % log_path)
        return proc, tcp, udp

    def ensure_ours(self, tls=False):
        if self.ours is None or self.ours.poll() is not None:
            if self.ours is not None:
                self.log("  (our server had exited with %s; starting it again)" % self.ours.returncode)
                self.procs.stop(self.ours)
            self.ours, self.ours_tcp, self.ours_udp = self.start_ours()
        if tls:
            self.wait_tls(self.ours, "kavro")

    def wait_tls(self, proc, name):
        """Waits until our server named `name` has installed its certificate."""
        if not wait_log(os.path.join(self.logs, name + ".log"), "TLS context initialized", proc, timeout=30):
            raise RuntimeError("our server did not install its TLS certificate")

    def ensure_iperf(self, count):
        while len(self.iperf_ports) < count:
            port = free_port()
            proc = self.procs.start("iperf3-%d" % port, self.server_cmd(["iperf3", "-s", "-p", str(port)]),
                                    log_path=os.path.join(self.logs, "iperf3-servers.log"))
            wait_listening(port, proc, what="iperf3 server")
            self.iperf_ports.append(port)

    def ensure_ref_sender(self):
        """The minimal C sender that answers kavro-load's own requests."""
        if self.ref_port is None:
            port = free_port()
            proc = self.procs.start("ref-sender", self.server_cmd([self.ref_sender, str(port)]),
                                    log_path=os.path.join(self.logs, "ref-sender.log"))
            wait_listening(port, proc, what="reference sender")
            self.ref_proc, self.ref_port = proc, port

    def ensure_echo(self):
        if self.echo_port is None:
            port = free_port()
            proc = self.procs.start("echo", self.server_cmd([self.load, "echo-server", "--port", str(port),
                                                             "--max-seconds", "7200"]),
                                    log_path=os.path.join(self.logs, "echo.log"))
            wait_listening(port, proc, what="echo server")
            self.echo_port = port

    def ensure_nginx(self):
        if self.nginx is not None:
            return
        prefix = os.path.join(self.work, "nginx")
        www = os.path.join(prefix, "www")
        os.makedirs(www, exist_ok=True)
        os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
        big = os.path.join(www, "file1g")
        self.log("  writing the 1 GiB reference file")
        with open(big, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(1024):
                f.write(block)
        # Bodies of the sizes the HTTP download cases ask our server for.
        for name, size in (("file2m", 2 << 20), ("file16m", 16 << 20)):
            with open(os.path.join(www, name), "wb") as f:
                f.write(os.urandom(size))
        # Read them once so that nginx serves them from the page cache.
        for name in ("file1g", "file2m", "file16m"):
            with open(os.path.join(www, name), "rb") as f:
                while f.read(1 << 24):
                    pass
        port = free_port()
        tls_port = free_port()
        workers = len(self.server_cpus) if self.server_cpus else "auto"
        # The stock Debian http settings (sendfile, tcp_nopush, keep-alive),
        # everything else kept inside the temporary prefix.
        conf = """
worker_processes %(workers)s;
daemon off;
master_process on;
user root;
pid %(prefix)s/nginx.pid;
error_log %(prefix)s/logs/error.log warn;
events { worker_connections 8192; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 65;
    keepalive_requests 1000000;
    types_hash_max_size 2048;
    default_type application/octet-stream;
    client_body_temp_path %(prefix)s/client_body;
    proxy_temp_path %(prefix)s/proxy;
    fastcgi_temp_path %(prefix)s/fastcgi;
    uwsgi_temp_path %(prefix)s/uwsgi;
    scgi_temp_path %(prefix)s/scgi;
    server {
        listen 127.0.0.1:%(port)d;
        root %(www)s;
        location = /ping { default_type text/plain; return 200 "pong\\n"; }
        location = /upload { client_max_body_size 0; default_type text/plain; return 200 "size=0\\n"; }
        location /nosendfile/ { sendfile off; alias %(www)s/; }
    }
    server {
        listen 127.0.0.1:%(tls_port)d ssl;
        root %(www)s;
        ssl_certificate %(cert)s;
        ssl_certificate_key %(key)s;
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_ciphers ECDHE-RSA-AES128-GCM-SHA256;
        ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;
        location = /ping { default_type text/plain; return 200 "pong\\n"; }
    }
}
""" % {"workers": workers, "prefix": prefix, "port": port, "www": www, "tls_port": tls_port,
       "cert": self.tls_cert, "key": self.tls_key}
        conf_path = os.path.join(prefix, "nginx.conf")
        with open(conf_path, "w") as f:
            f.write(conf)
        argv = ["nginx", "-p", prefix, "-e", os.path.join(prefix, "logs", "error.log"), "-c", conf_path]
        proc = self.procs.start("nginx", self.server_cmd(argv), log_path=os.path.join(self.logs, "nginx.log"))
        wait_listening(port, proc, what="nginx")
        wait_listening(tls_port, proc, what="nginx (TLS)")
        self.nginx, self.nginx_port, self.nginx_tls_port = proc, port, tls_port

    # -- running one measurement --------------------------------------------------

    def run_json(self, argv, timeout):
        """Runs a client command that prints one JSON line; returns the object."""
        try:
            done = subprocess.run(self.client_cmd(argv), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=timeout)
        except subprocess.TimeoutExpired:
            return {"error": "timed out after %.0f s" % timeout}
        return client_result(done.stdout, done.stderr, done.returncode)

    def run_iperf(self, ports, seconds, reverse):
        """len(ports) iperf3 client/server pairs at once; summed receiver rate."""
        clients = []
        for port in ports:
            argv = ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(seconds), "-l", "1M", "-J"]
            if reverse:
                argv.append("-R")
            clients.append(subprocess.Popen(self.client_cmd(argv), stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        total = 0.0
        errors = []
        for proc in clients:
            try:
                out, err = proc.communicate(timeout=seconds + 30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()
                errors.append("iperf3 timed out")
                continue
            try:
                doc = json.loads(out.decode(errors="replace"))
                if "error" in doc:
                    errors.append(doc["error"])
                else:
                    total += doc["end"]["sum_received"]["bits_per_second"]
            except (ValueError, KeyError) as e:
                errors.append("iperf3 output: %s %s" % (e, err.decode(errors="replace")[-200:]))
        result = {"bits_per_second": total}
        if errors:
            result["error"] = "; ".join(errors)
        return result

    def iperf_rate(self, streams, seconds, reverse):
        """One measurement with the first `streams` iperf3 servers: (rate, record)."""
        r = self.run_iperf(self.iperf_ports[:streams], seconds, reverse)
        return measured(r)

    def run_wrk(self, port, path, seconds, connections=100, scheme="http"):
        # The server answers requests without a User-Agent with 500, so wrk
        # names itself (nginx does not care either way).
        argv = ["wrk", "-t4", "-c%d" % connections, "-d%ds" % seconds, "-H", "User-Agent: wrk",
                "%s://127.0.0.1:%d%s" % (scheme, port, path)]
        try:
            done = subprocess.run(self.client_cmd(argv), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=seconds + 30)
        except subprocess.TimeoutExpired:
            return {"error": "wrk timed out"}
        text = done.stdout.decode(errors="replace")
        result = {"output": text}
        match = re.search(r"Requests/sec:\s+([0-9.]+)", text)
        if not match:
            result["error"] = "no rate in wrk output: " + text[-300:]
            return result
        result["requests_per_second"] = float(match.group(1))
        bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
        errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
        if bad and int(bad.group(1)) > 0:
            result["error"] = "%s answers were not 2xx" % bad.group(1)
        elif errors and sum(int(x) for x in errors.groups()) > 0:
            result["error"] = "wrk socket errors: " + errors.group(0)
        return result


# -- cases ----------------------------------------------------------------------


def measured(record, key="bits_per_second"):
    """(value, record) of one run; the value is None when the run failed."""
    return (record.get(key) if not record.get("error") else None), record


def add_row(bench, rows, row):
    """Appends a table row and announces its case."""
    rows.append(row)
    bench.log("case %s: %s" % (row.case, row.name))
    return row


def gbit(v):
    return "%.2f Gbit/s" % (v / 1e9)


class Row:
    def __init__(self, case, name, unit_fmt, target_text, ratio_ok, has_reference=True, ratio_digits=2,
                 judge_ours=False):
        self.ratio_digits = ratio_digits
        # The target applies to our own value, not to the ratio.
        self.judge_ours = judge_ours
        self.case = case
        self.name = name
        self.fmt = unit_fmt
        self.target_text = target_text
        self.ratio_ok = ratio_ok
        self.has_reference = has_reference
        self.ours = []
        self.ref = []
        self.notes = []
        self.errors = []

    def median(self, values):
        values = [v for v in values if v is not None]
        return statistics.median(values) if values else None

    def cells(self):
        ours = self.median(self.ours)
        ref = self.median(self.ref) if self.has_reference else None
        ratio = None
        if self.has_reference and ours is not None and ref:
            ratio = ours / ref
        verdict = ""
        if self.ratio_ok is not None:
            value = ratio if self.has_reference and not self.judge_ours else ours
            if value is not None:
                verdict = "met" if self.ratio_ok(value) else "SHORT"
        return [
            self.case,
            self.name,
            self.fmt(ours) if ours is not None else "n/a",
            (self.fmt(ref) if ref is not None else "n/a") if self.has_reference else "-",
            ("%.*f" % (self.ratio_digits, ratio)) if ratio is not None else "-",
            self.target_text,
            verdict if not self.errors else (verdict + " (errors)").strip(),
        ]


def alternate(bench, row, reps, ours_fn, ref_fn):
    """A B A B ...: ours then the reference, reps times."""
    alternate_many(bench, reps, ours_fn, [(row, ref_fn)])


def run_side(bench, row, side, rep, fn):
    """One measurement of one side, filed in the raw results and announced."""
    value, record = fn()
    record.update({"case": row.case, "side": side, "rep": rep})
    bench.raw(record)
    if record.get("error"):
        row.errors.append("%s: %s" % (side, record["error"]))
    log_run(bench, side, rep, row.fmt(value) if value is not None else "n/a", record)
    return value


def log_run(bench, side, rep, shown, record):
    """Logs one measurement's figure, and its error when it failed."""
    bench.log("  %-9s rep %d: %s%s" % (side, rep + 1, shown,
                                        "  [" + record["error"] + "]" if record.get("error") else ""))


def alternate_many(bench, reps, ours_fn, references):
    """A B C ...: ours once, then each (row, reference) in turn, reps times;
    our value is shared by all the rows."""
    for rep in range(reps):
        value = run_side(bench, references[0][0], "ours", rep, ours_fn) if ours_fn else None
        for row, ref_fn in references:
            if ours_fn:
                row.ours.append(value)
            row.ref.append(run_side(bench, row, "reference", rep, ref_fn))


def throughput_case(bench, rows, case, name, streams, download):
    s = bench.args.seconds
    verb = "DOWNLOAD" if download else "UPLOAD"
    row = add_row(bench, rows, Row(case, name, gbit, ">= 0.9", lambda r: r >= 0.9))
    same_client = add_row(bench, rows, Row(case + "r", "line %s, %d stream%s (vs minimal C peer, same client)"
                                           % (verb, streams, "s" if streams > 1 else ""), gbit, "-", None))
    bench.ensure_iperf(streams)
    bench.ensure_ref_sender()

    def load(port):
        r = bench.run_json([bench.load, "line-download" if download else "line-upload", "--port",
                            str(port), "--streams", str(streams), "--seconds", str(s)], timeout=s + 60)
        return measured(r)

    def ours():
        bench.ensure_ours()
        return load(bench.ours_tcp)

    alternate_many(bench, bench.args.reps, ours,
                   [(row, lambda: bench.iperf_rate(streams, s, reverse=download)),
                    (same_client, lambda: load(bench.ref_port))])


def case_1(bench, rows):
    throughput_case(bench, rows, "1", "line DOWNLOAD, 1 stream (vs iperf3 -R -l 1M)", 1, True)


def case_2(bench, rows):
    throughput_case(bench, rows, "2", "line UPLOAD, 1 stream (vs iperf3 -l 1M)", 1, False)


def case_3(bench, rows):
    throughput_case(bench, rows, "3d", "line DOWNLOAD, 8 streams (vs 8 iperf3 -R pairs)", 8, True)
    throughput_case(bench, rows, "3u", "line UPLOAD, 8 streams (vs 8 iperf3 pairs)", 8, False)


# Case 4 asks for bodies of the size of the server's download block, so that
# both sides send data that is warm in memory: nginx a file of that size from
# the page cache (keep-alive requests, with and without sendfile), the C peer
# its block.
CASE_4_BODY = 2 << 20


def case_4(bench, rows):
    s = bench.args.seconds
    nginx_on = add_row(bench, rows, Row("4", "HTTP /download 2 MiB bodies, 1 keep-alive connection (vs nginx, "
                                        "2 MiB file, sendfile on)", gbit, ">= 2.0", lambda r: r >= 2.0))
    nginx_off = add_row(bench, rows, Row("4o", "HTTP /download 2 MiB bodies, 1 connection (vs nginx, sendfile off)",
                                         gbit, "-", None))
    same_client = add_row(bench, rows, Row("4r", "HTTP /download 2 MiB bodies, 1 connection (vs minimal C peer)",
                                           gbit, "-", None))
    bench.ensure_nginx()
    bench.ensure_ref_sender()

    def run(port, path):
        r = bench.run_json([bench.load, "http-download", "--port", str(port), "--path", path,
                            "--seconds", str(s)], timeout=s + 60)
        return measured(r)

    download = "/download?size=%d" % CASE_4_BODY

    def ours():
        bench.ensure_ours()
        return run(bench.ours_tcp, download)

    alternate_many(bench, bench.args.reps, ours,
                   [(nginx_on, lambda: run(bench.nginx_port, "/file2m")),
                    (nginx_off, lambda: run(bench.nginx_port, "/nosendfile/file2m")),
                    (same_client, lambda: run(bench.ref_port, download))])


def server_pids(proc):
    """The process and its children (nginx's workers)."""
    pids = [proc.pid]
    try:
        with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
            pids += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return pids


def server_usage(proc):
    """(CPU seconds, context switches by thread) of a server process, its
    threads and its children so far. Threads that ended are missing from the
    switch counts, so the callers warm up first: the connection threads then
    live through the measurement."""
    cpu = 0.0
    switches = {}
    for pid in server_pids(proc):
        try:
            cpu += tls_cases.cpu_seconds(pid)
            for task in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                    for line in f:
                        if "ctxt_switches:" in line:  # voluntary and involuntary
                            switches[(pid, task)] = switches.get((pid, task), 0) + int(line.split()[-1])
        except (OSError, ValueError):
            continue
    return cpu, switches


def switches_between(before, after):
    """Context switches from one server_usage() to a later one: those of the
    threads alive at the later one (a thread that ended in between would
    otherwise take its whole count off the sum)."""
    return sum(count - before.get(task, 0) for task, count in after.items())


def ping_case(bench, rows, case, scheme, nginx_port, targets):
    """/ping with keep-alive from wrk, with the server's CPU time and context
    switches per request; `targets` maps connection counts to the least
    ratio against nginx."""
    s = bench.args.seconds
    what = "HTTPS" if scheme == "https" else "HTTP"
    for connections in bench.connection_counts(sorted(targets)):
        target = targets.get(connections, min(targets.values()))
        rate = add_row(bench, rows, Row(case, "%s /ping, wrk -t4 -c%d (vs nginx%s return 200)"
                                        % (what, connections, " TLS" if scheme == "https" else ""),
                                        lambda v: "%.0f req/s" % v, ">= %.1f" % target,
                                        lambda r, target=target: r >= target))
        cpu = Row(case, "server CPU per %s /ping request, %d connections" % (what, connections),
                  lambda v: "%.1f us" % v, "-", None, ratio_digits=2)
        switches = Row(case, "server context switches per %s /ping request, %d connections" % (what, connections),
                       lambda v: "%.2f" % v, "-", None)
        rows.extend([cpu, switches])

        def run(proc, port, store, connections=connections):
            # Warm-up: the server's threads exist before the measurement. Over
            # TLS the measured run still includes one handshake per connection.
            bench.run_wrk(port, "/ping", 2, connections, scheme)
            cpu0, switches0 = server_usage(proc)
            r = bench.run_wrk(port, "/ping", s, connections, scheme)
            cpu1, switches1 = server_usage(proc)
            output = r.pop("output", "")
            with open(os.path.join(bench.logs, "wrk.log"), "a") as f:
                f.write("%s port %d connections %d\n%s\n" % (scheme, port, connections, output))
            requests = r.get("requests_per_second", 0) * s
            if requests > 0 and not r.get("error"):
                r["server_cpu_us_per_request"] = (cpu1 - cpu0) * 1e6 / requests
                r["server_switches_per_request"] = switches_between(switches0, switches1) / requests
                store[0].append(r["server_cpu_us_per_request"])
                store[1].append(r["server_switches_per_request"])
            return measured(r, "requests_per_second")

        def ours(run=run):
            bench.ensure_ours(tls=scheme == "https")
            return run(bench.ours, bench.ours_tcp, (cpu.ours, switches.ours))

        alternate(bench, rate, bench.args.reps, ours,
                  lambda run=run: run(bench.nginx, nginx_port(), (cpu.ref, switches.ref)))


def case_5(bench, rows):
    bench.ensure_nginx()
    ping_case(bench, rows, "5", "http", lambda: bench.nginx_port, {100: 0.8, 1000: 0.8})
    # The same over TLS, against nginx with the same certificate (case 9's).
    ping_case(bench, rows, "5s", "https", lambda: bench.nginx_tls_port, {100: 0.8, 1000: 0.8})


def case_12(bench, rows):
    """Many keep-alive download clients at once: aggregate rate, how evenly
    the connections were served, and the server's CPU per GB. With other
    builds, each build's server is kept for the whole case (KeptServers)."""
    s = bench.args.seconds
    bench.ensure_nginx()
    body = 16 << 20
    with build_cases.KeptServers(bench, "kavro-many", len(build_cases.builds(bench))) as servers:
        for connections in (8, 1000, 2000):
            many = connections >= 1000

            def make(suffix, connections=connections, many=many):
                return {
                    "rate": Row("12", "HTTP /download 16 MiB bodies, %d keep-alive clients (vs nginx)%s"
                                % (connections, suffix), gbit, ">= 1.0" if many else "-",
                                (lambda r: r >= 1.0) if many else None),
                    "spread": Row("12", "busiest / slowest connection's bytes, %d clients (vs nginx's)%s"
                                  % (connections, suffix), lambda v: "%.2f" % v, "ours <= 2.5" if many else "-",
                                  (lambda v: v <= 2.5) if many else None, judge_ours=True),
                    "cpu": Row("12", "server CPU seconds per GB, %d clients (vs nginx)%s" % (connections, suffix),
                               lambda v: "%.3f s/GB" % v, "-", None),
                }

            made = build_cases.add_tables(bench, rows, "12", make)

            def run(proc, port, path, connections=connections):
                before = server_usage(proc)[0]
                r = bench.run_json([bench.load, "http-download", "--port", str(port), "--path", path,
                                    "--connections", str(connections), "--seconds", str(s)], timeout=s + 180)
                used = server_usage(proc)[0] - before
                if not r.get("error") and r.get("bytes"):
                    r["server_cpu_s_per_gb"] = used / (r["bytes"] / 1e9)
                return r

            def ours(rep, index, binary, run=run):
                proc, tcp = servers.get(index, binary)
                return run(proc, tcp, "/download?size=%d" % body)

            def file(t, side, record):
                if build_cases.file_value(t["rate"], side, record):
                    build_cases.store(t["spread"], side, record.get("max_min_ratio") or None)
                    build_cases.store(t["cpu"], side, record.get("server_cpu_s_per_gb"))

            build_cases.alternate_builds(bench, "12", made, ours,
                                         lambda rep, run=run: run(bench.nginx, bench.nginx_port, "/file16m"),
                                         file, build_cases.show_value(bench, gbit))


# Case 12m's crowd beside the fast clients: clients that never read and
# clients that read about 5 Mbit/s each through a 64 KiB receive buffer,
# every one asking for a 1 GiB body.
CASE_12M_STALLED = 200
CASE_12M_SLOW = 200
CASE_12M_SLOW_RATE = 5_000_000


def case_12m(bench, rows):
    """Eight fast keep-alive download clients alone, then beside clients
    that read slowly or not at all: the fast clients' aggregate in both
    windows and what the slow ones received together."""
    s = bench.args.seconds
    bench.ensure_nginx()

    def make(suffix):
        return {
            "alone": Row("12m", "HTTP /download 16 MiB bodies, 8 fast clients alone (vs nginx)%s" % suffix, gbit,
                         "-", None),
            "beside": Row("12m", "the same 8 beside %d stalled and %d slow (5 Mbit/s) 1 GiB downloads (vs nginx)%s"
                          % (CASE_12M_STALLED, CASE_12M_SLOW, suffix), gbit, "-", None),
            "kept": Row("12m", "fast clients beside the others / alone (vs nginx's)%s" % suffix, lambda v: "%.2f" % v,
                        "ours >= 0.5", lambda v: v >= 0.5, judge_ours=True),
            "slow": Row("12m", "the %d slow clients' total, beside the fast ones (vs nginx)%s"
                        % (CASE_12M_SLOW, suffix), gbit, "-", None),
        }

    made = build_cases.add_tables(bench, rows, "12m", make)

    def run(port, fast_path, crowd_path):
        def fast():
            return bench.run_json([bench.load, "http-download", "--port", str(port), "--path", fast_path,
                                   "--connections", "8", "--seconds", str(s)], timeout=s + 60)

        first = fast()
        # The crowd stays a little longer than the second window, which opens
        # once every connection of it has asked for its body.
        crowd_seconds = s + 4
        crowd = [subprocess.Popen(bench.client_cmd([bench.load, "http-paced", "--port", str(port), "--path",
                                                    crowd_path, "--connections", str(count), "--rate", str(rate),
                                                    "--receive-buffer", "65536", "--seconds", str(crowd_seconds)]),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for count, rate in ((CASE_12M_STALLED, 0), (CASE_12M_SLOW, CASE_12M_SLOW_RATE))]
        time.sleep(2.0)
        second = fast()
        results = []
        for proc in crowd:
            try:
                out, err = proc.communicate(timeout=crowd_seconds + 60)
            except subprocess.TimeoutExpired:
                proc.kill()
                out, err = proc.communicate()
            results.append(client_result(out, err, proc.returncode))
        # The fast clients' rate alone is the run's figure: its first row and its log line.
        record = {"bits_per_second": first.get("bits_per_second"), "alone": first, "beside": second,
                  "stalled": results[0], "slow": results[1]}
        errors = [r["error"] for r in (first, second, results[1]) if r.get("error")]
        if errors:
            record["error"] = "; ".join(errors)
        else:
            bench.log("    alone %s, beside %s, slow clients %s, closed by the server: %s stalled, %s slow"
                      % (gbit(first["bits_per_second"]), gbit(second["bits_per_second"]),
                         gbit(results[1].get("bits_per_second") or 0), results[0].get("closed_by_server"),
                         results[1].get("closed_by_server")))
        return record

    def file(t, side, record):
        if build_cases.file_value(t["alone"], side, record):
            alone, beside = record["alone"]["bits_per_second"], record["beside"]["bits_per_second"]
            build_cases.store(t["beside"], side, beside)
            build_cases.store(t["kept"], side, beside / alone if alone else None)
            build_cases.store(t["slow"], side, record["slow"].get("bits_per_second"))

    # A fresh server for each run: the crowd's connections of the last run
    # must not be part of the next one.
    build_cases.alternate_builds(
        bench, "12m", made,
        lambda rep, index, binary: build_cases.on_fresh_server(
            bench, "kavro-mixed-%d-%d" % (rep, index), binary, 8 + CASE_12M_STALLED + CASE_12M_SLOW,
            lambda tcp: run(tcp, "/download?size=%d" % (16 << 20), "/download?size=%d" % GIB)),
        lambda rep: run(bench.nginx_port, "/file16m", "/file1g"), file, build_cases.show_value(bench, gbit))


# Case 12s: slow readers (5 Mbit/s each through a 64 KiB receive buffer) on
# one download path at a time, in crowds past the count from which bulk
# senders share their send memory.
CASE_12S_COUNTS = (130, 300)
CASE_12S_RATE = 5_000_000
CASE_12S_SETTLE = 8
# The download paths, each plain and inside TLS (1.3, as clients mostly speak).
CASE_12S_PATHS = tuple((protocol, tls) for tls in (False, True) for protocol in ("http", "line", "ws"))


def tcp_memory_pages():
    """The kernel's TCP memory in pages (/proc/net/sockstat), all sockets."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                words = line.split()
                return int(words[words.index("mem") + 1])
    raise RuntimeError("no TCP line in /proc/net/sockstat")


def port_sockets(port):
    """skmem of every established socket of the port, both ends (ss -tm):
    (is the server's end, {field: bytes})."""
    out = subprocess.run(["ss", "-tmnH", "state", "established", "( sport = :%d or dport = :%d )" % (port, port)],
                         capture_output=True, text=True, timeout=30).stdout
    sockets = []
    for local, memory in re.findall(r"(\S+:\d+)\s+\S+:\d+\s+skmem:\(([^)]*)\)", out):
        fields = dict((m.group(1), int(m.group(2))) for m in re.finditer(r"([a-z]+)(\d+)", memory))
        sockets.append((local.rsplit(":", 1)[1] == str(port), fields))
    return sockets


def path_name(protocol, tls):
    """A download path's name in the rows: "http", "line TLS" and so on."""
    return protocol + (" TLS" if tls else "")


def case_12s(bench, rows):
    """Slow readers on HTTP, line and WebSocket downloads, plain and inside
    TLS, one path at a time on a fresh server: the send buffer of each server
    socket (the median of ss -tm's tb) and the kernel's TCP memory per reader,
    once the crowd has settled. Every path keeps to the same share among many senders, never
    more than the kernel's automatic sizing allows. The memory is what the
    kernel charges the reader's two sockets, server's and client's (ss -tm:
    queued, received and reserved bytes); the host's own count
    (/proc/net/sockstat) is logged beside it, but it counts every other
    socket on the host too."""
    tb = {}
    memory = {}
    for count in CASE_12S_COUNTS:
        for protocol, tls in CASE_12S_PATHS:
            path = path_name(protocol, tls)
            tb[(count, path)] = add_row(bench, rows, Row(
                "12s", "%d slow readers, %s: send buffer per server socket (ss tb, median)" % (count, path),
                lambda v: "%.0f KiB" % (v / 1024), "-", None, has_reference=False))
            memory[(count, path)] = add_row(bench, rows, Row(
                "12s", "%d slow readers, %s: kernel TCP memory per reader" % (count, path),
                lambda v: "%.0f KiB" % (v / 1024), "-", None, has_reference=False))

    def run(count, protocol, tls, rep):
        path = path_name(protocol, tls)
        name = "kavro-slow-%s%s-%d-%d" % (protocol, "-tls" if tls else "", count, rep)
        proc, tcp, _ = bench.start_ours(name)
        try:
            if tls:
                bench.wait_tls(proc, name)
            time.sleep(1.0)
            before = tcp_memory_pages()
            crowd = subprocess.Popen(bench.client_cmd(
                [bench.load, "http-paced", "--port", str(tcp), "--protocol", protocol, "--size", str(GIB),
                 "--connections", str(count), "--rate", str(CASE_12S_RATE), "--receive-buffer", "65536",
                 "--seconds", str(CASE_12S_SETTLE + 4)] + (["--tls", "1.3"] if tls else [])),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            time.sleep(CASE_12S_SETTLE)
            sockets = port_sockets(tcp)
            during = tcp_memory_pages()
            buffers = [fields.get("tb", 0) for server, fields in sockets if server]
            charged = sum(fields.get("r", 0) + fields.get("w", 0) + fields.get("f", 0) for _, fields in sockets)
            try:
                out, err = crowd.communicate(timeout=CASE_12S_SETTLE + 60)
            except subprocess.TimeoutExpired:
                crowd.kill()
                out, err = crowd.communicate()
            result = client_result(out, err, crowd.returncode)
        finally:
            bench.procs.stop(proc)
        record = {"case": "12s", "protocol": protocol, "tls": tls, "readers": count, "rep": rep,
                  "sockets": len(buffers),
                  "tb_median": statistics.median(buffers) if buffers else None,
                  "tcp_memory_per_reader": charged / count,
                  "host_tcp_memory_per_reader": (during - before) * 4096 / count, "client": result}
        bench.raw(record)
        if result.get("error") or not buffers:
            tb[(count, path)].errors.append(result.get("error") or "no server sockets seen")
            return
        tb[(count, path)].ours.append(record["tb_median"])
        memory[(count, path)].ours.append(record["tcp_memory_per_reader"])
        bench.log("  %-8s %d readers rep %d: %d server sockets, tb median %.0f KiB (%.0f-%.0f), TCP memory "
                  "%.0f KiB per reader (host count %.0f KiB), %s bit/s per reader, closed by the server %s"
                  % (path, count, rep + 1, len(buffers), record["tb_median"] / 1024, min(buffers) / 1024,
                     max(buffers) / 1024, record["tcp_memory_per_reader"] / 1024,
                     record["host_tcp_memory_per_reader"] / 1024,
                     "%.2e" % (result.get("bits_per_second", 0) / count), result.get("closed_by_server")))

    for rep in range(bench.args.reps):
        for count in CASE_12S_COUNTS:
            for protocol, tls in CASE_12S_PATHS:
                run(count, protocol, tls, rep)


# The cold burst's window: the first seconds after the burst, when the
# connections that arrived together are being taken up.
COLD_WINDOW = 6


def case_12c(bench, rows):
    """Case 12's clients in a cold burst: no request before the window, which
    opens at the burst; every connection asks for its download right after
    its connect. Our server is started afresh for every run, so no thread or
    connection state from an earlier run helps it."""
    s = min(COLD_WINDOW, bench.args.seconds)
    bench.ensure_nginx()
    body = 16 << 20
    ms = lambda v: "%.0f ms" % v
    # Connections that got nothing inside the window count as infinitely
    # late or slow; the client reports those figures as null.
    late = float("inf")
    fields = (("spread", "max_min_ratio"), ("slowest", "min_stream_bytes"), ("within", "first_byte_within_1s"),
              ("first_max", "first_byte_ms_max"),
              ("first_p99", "first_byte_ms_p99"), ("first_median", "first_byte_ms_median"))
    for connections in bench.connection_counts((2000, 5000)):
        def make(suffix, connections=connections):
            return {
                "rate": Row("12c", "HTTP /download 16 MiB bodies, %d clients in a cold burst, first %g s (vs nginx)%s"
                            % (connections, s, suffix), gbit, ">= 1.0", lambda r: r >= 1.0),
                "spread": Row("12c", "busiest / slowest connection's bytes, cold burst of %d, first %g s "
                              "(vs nginx's)%s" % (connections, s, suffix), lambda v: "%.2f" % v, "ours <= 2.5",
                              lambda v: v <= 2.5, judge_ours=True),
                "slowest": Row("12c", "slowest connection's bytes, cold burst of %d, first %g s (vs nginx's)%s"
                               % (connections, s, suffix), lambda v: "%.1f MB" % (v / 1e6), "-", None),
                "within": Row("12c", "connections with their first byte within 1 s of connect, cold burst of %d "
                              "(vs nginx)%s" % (connections, suffix), lambda v: "%.0f" % v, "ours = %d" % connections,
                              lambda v, n=connections: v >= n, judge_ours=True),
                "first_max": Row("12c", "slowest first byte after connect, cold burst of %d (vs nginx)%s"
                                 % (connections, suffix), ms, "ours <= 1000 ms", lambda v: v <= 1000,
                                 judge_ours=True),
                "first_p99": Row("12c", "first byte after connect p99, cold burst of %d (vs nginx)%s"
                                 % (connections, suffix), ms, "-", None),
                "first_median": Row("12c", "first byte after connect median, cold burst of %d (vs nginx)%s"
                                    % (connections, suffix), ms, "-", None),
            }

        made = build_cases.add_tables(bench, rows, "12c", make)

        def run(port, path, connections=connections):
            r = bench.run_json([bench.load, "http-download", "--cold", "--port", str(port), "--path", path,
                                "--connections", str(connections), "--seconds", str(s)], timeout=s + 180)
            if not r.get("error"):
                bench.log("    burst %.0f ms, first byte median %s p99 %s max %s ms, %s within 1 s, %s without"
                          % (r.get("burst_ms") or 0, r.get("first_byte_ms_median"), r.get("first_byte_ms_p99"),
                             r.get("first_byte_ms_max"), r.get("first_byte_within_1s"),
                             r.get("first_byte_missing")))
            return r

        def file(t, side, record):
            if build_cases.file_value(t["rate"], side, record):
                for key, field in fields:
                    value = record.get(field)
                    build_cases.store(t[key], side, late if value is None else value)

        # The burst meets a server at rest, its limits raised for the crowd.
        build_cases.alternate_builds(
            bench, "12c", made,
            lambda rep, index, binary, run=run, connections=connections: build_cases.on_fresh_server(
                bench, "kavro-cold-%d-%d-%d" % (connections, rep, index), binary, connections,
                lambda tcp: run(tcp, "/download?size=%d" % body)),
            lambda rep, run=run: run(bench.nginx_port, "/file16m"), file, build_cases.show_value(bench, gbit))


def case_6(bench, rows):
    us = lambda v: "%.1f us" % v
    p50 = Row("6", "line PING p50, 10000 on 1 connection (vs TCP echo)", us, "<= 1.2", lambda r: r <= 1.2)
    p99 = Row("6", "line PING p99 (vs TCP echo)", us, "-", None)
    rows.extend([p50, p99])
    bench.log("case 6: line PING round trip")
    bench.ensure_echo()
    for rep in range(bench.args.reps):
        for side, echo in (("ours", False), ("reference", True)):
            if echo:
                argv = [bench.load, "ping", "--port", str(bench.echo_port), "--count", "10000", "--echo"]
            else:
                bench.ensure_ours()
                argv = [bench.load, "ping", "--port", str(bench.ours_tcp), "--count", "10000"]
            r = bench.run_json(argv, timeout=120)
            r.update({"case": "6", "side": side, "rep": rep})
            bench.raw(r)
            ok = not r.get("error")
            for row, key in ((p50, "p50_us"), (p99, "p99_us")):
                (row.ours if side == "ours" else row.ref).append(r.get(key) if ok else None)
                if not ok:
                    row.errors.append("%s: %s" % (side, r["error"]))
            bench.log("  %-9s rep %d: p50 %s p99 %s%s" % (side, rep + 1, r.get("p50_us"), r.get("p99_us"),
                                                           "" if ok else "  [" + r["error"] + "]"))


def case_7(bench, rows):
    fresh = Row("7", "fresh client PING with 5000 idle connections", lambda v: "%.2f ms" % v, "<= 100 ms",
                lambda v: v <= 100, has_reference=False)
    rss = Row("7", "server RSS per idle connection", lambda v: "%.1f KiB" % v, "<= 32 KiB", lambda v: v <= 32,
              has_reference=False)
    rows.extend([fresh, rss])
    bench.log("case 7: 5000 idle connections (a fresh server each time)")
    for rep in range(bench.args.reps):
        proc, tcp, _ = bench.start_ours("kavro-idle-%d" % rep)
        try:
            time.sleep(1.0)  # let start-up allocations settle before the first reading
            # The server drops a connection after 30 s without a line, so the
            # crowd must be complete well before that.
            r = bench.run_json([bench.load, "idle", "--port", str(tcp), "--count", "5000", "--per-source", "400",
                                "--pid", str(proc.pid), "--fresh", "5", "--max-seconds", "25"], timeout=150)
        finally:
            bench.procs.stop(proc)
        record_idle_run(bench, r, "7", rep, 5000, fresh, rss)


def case_7b(bench, rows):
    """2,000 line sessions and 2,000 TLS handshakes that stall after their
    first bytes, opened in one burst, while a fresh client connects and asks
    PING every 20 ms from before the burst to the end of the window."""
    ms = lambda v: "%.2f ms" % v
    worst = Row("7b", "fresh client PING every 20 ms during a burst of 2000 line sessions and 2000 stalled TLS "
                "handshakes: slowest", ms, "< 100 ms", lambda v: v < 100, has_reference=False)
    p99 = Row("7b", "fresh client PING during the burst: p99", ms, "-", None, has_reference=False)
    rows.extend([worst, p99])
    bench.log("case 7b: burst of line sessions and stalled TLS handshakes (a fresh server each time)")
    for rep in range(bench.args.reps):
        proc, tcp, _ = bench.start_ours("kavro-burst-%d" % rep)
        try:
            bench.wait_tls(proc, "kavro-burst-%d" % rep)
            time.sleep(1.0)
            r = bench.run_json([bench.load, "burst-ping", "--port", str(tcp), "--line", "2000", "--stalled-tls",
                                "2000", "--per-source", "400", "--probe-ms", "20", "--seconds", "8"], timeout=120)
        finally:
            bench.procs.stop(proc)
        r.update({"case": "7b", "side": "ours", "rep": rep})
        bench.raw(r)
        ok = not r.get("error") and r.get("established") == 4000
        for row, key in ((worst, "ping_ms_max"), (p99, "ping_ms_p99")):
            row.ours.append(r.get(key) if ok else None)
            if not ok:
                row.errors.append(r.get("error") or "only %s connections held" % r.get("established"))
        bench.log("  ours      rep %d: held %s in %.2f s, %s probes, PING median %s p99 %s max %s ms%s"
                  % (rep + 1, r.get("established"), r.get("burst_seconds") or 0, r.get("probes"),
                     r.get("ping_ms_median"), r.get("ping_ms_p99"), r.get("ping_ms_max"),
                     "" if ok else "  [" + str(r.get("error")) + "]"))


def record_idle_run(bench, r, case, rep, count, fresh, rss, threads=None):
    """Files one run of the idle-connections client under its rows (the
    server's thread count with the connections held when `threads` is given)."""
    r.update({"case": case, "side": "ours", "rep": rep})
    bench.raw(r)
    ok = not r.get("error") and r.get("established") == count
    rows = [row for row in (fresh, rss, threads) if row is not None]
    if not ok:
        for row in rows:
            row.errors.append(r.get("error") or "only %s connections held" % r.get("established"))
    fresh.ours.append(r.get("fresh_ping_ms_max") if ok else None)
    rss.ours.append(r.get("kib_per_connection") if ok else None)
    if threads is not None:
        threads.ours.append(r.get("threads_after") if ok and r.get("threads_after", -1) >= 0 else None)
    bench.log("  ours      rep %d: held %s in %.1f s, fresh PING max %s ms, %s KiB/connection, threads %s->%s%s"
              % (rep + 1, r.get("established"), r.get("open_seconds") or 0, r.get("fresh_ping_ms_max"),
                 r.get("kib_per_connection"), r.get("threads_before"), r.get("threads_after"),
                 "" if ok else "  [" + str(r.get("error")) + "]"))


def case_8(bench, rows):
    row = Row("8", "UDP probes at 50000/s for 5 s: counted (vs sent)", lambda v: "%.0f" % v, ">= 0.999",
              lambda r: r >= 0.999, ratio_digits=4)
    rows.append(row)
    bench.log("case 8: UDP probes")
    drops = []
    for rep in range(bench.args.reps):
        bench.ensure_ours()
        r = bench.run_json([bench.load, "udp-loss", "--port", str(bench.ours_tcp), "--udp-port", str(bench.ours_udp),
                            "--rate", "50000", "--seconds", "5"], timeout=60)
        r.update({"case": "8", "side": "ours", "rep": rep})
        bench.raw(r)
        ok = not r.get("error")
        if not ok:
            row.errors.append(r["error"])
        row.ours.append(r.get("counted") if ok else None)
        row.ref.append(r.get("sent") if ok else None)
        drops.append(r.get("socket_drops"))
        bench.log("  ours      rep %d: sent %s counted %s ratio %s socket drops %s (all UDP rcvbuf errors %s)%s"
                  % (rep + 1, r.get("sent"), r.get("counted"), r.get("ratio"), r.get("socket_drops"),
                     r.get("rcvbuf_errors"), "" if ok else "  [" + r["error"] + "]"))
    row.notes.append("kernel receive-buffer drops per run: %s" % ", ".join(str(d) for d in drops))


CASES = {"1": case_1, "2": case_2, "3": case_3, "4": case_4, "5": case_5, "6": case_6, "7": case_7, "7b": case_7b, "8": case_8,
         "12": case_12, "12c": case_12c, "12m": case_12m, "12s": case_12s}
tls_cases.install(sys.modules[__name__])
build_cases.install(sys.modules[__name__])


def machine_line(bench):
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    pin = ("pinned: servers on CPUs %s, clients on CPUs %s" % (
        ",".join(map(str, bench.server_cpus)), ",".join(map(str, bench.client_cpus)))
        if bench.server_cpus else "not pinned")
    end = os.getloadavg()
    return ("%s, %d cores (%s), Linux %s, %s; load average %.2f at the start, %.2f at the end (%.2f over the "
            "last 15 minutes); %d s per throughput run, median of %d, A B A B"
            % (datetime.date.today().isoformat(), os.cpu_count(), model or "unknown CPU", platform.release(), pin,
               bench.load_at_start, end[0], end[2], bench.args.seconds, bench.args.reps))


def table(bench, rows):
    head = ["case", "measure", "ours", "reference", "ratio", "target", "result"]
    body = [r.cells() for r in rows]
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    lines += ["| " + " | ".join(cells) + " |" for cells in body]
    notes = []
    for r in rows:
        for n in r.notes:
            notes.append("- case %s: %s" % (r.case, n))
        for e in sorted(set(r.errors))[:3]:
            notes.append("- case %s error: %s" % (r.case, e))
    return machine_line(bench), "\n".join(lines), "\n".join(notes)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin-dir", required=True, help="build directory with KavroServer and bench/kavro-load")
    parser.add_argument("--out", required=True)
    parser.add_argument("--cases", default="1,2,3,4,5,6,7,7b,7c,8,9,9h,10,11,12,12b,12c,12m,12s")
    parser.add_argument("--other-server", action="append",
                        help="another build's KavroServer binary, run in turn with this one in cases 7c, 12, "
                             "12b, 12c and 12m (may be given more than once)")
    parser.add_argument("--other-label", action="append", help="the name of each other build in the table, in order")
    parser.add_argument("--connections", default="",
                        help="connection counts for cases 5 and 12c instead of their own (a quick trial)")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=10, help="length of each throughput and request-rate run")
    parser.add_argument("--pin", action="store_true")
    args = parser.parse_args()
    if args.reps < 1 or args.seconds < 1:
        parser.error("--reps and --seconds must be at least 1")
    try:
        args.connections = [int(c) for c in args.connections.split(",") if c.strip()]
    except ValueError:
        parser.error("--connections takes numbers separated by commas")
    if any(c < 1 for c in args.connections):
        parser.error("--connections must be at least 1")

    def on_signal(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    bench = Bench(args)
    rows = []
    if bench.load_at_start > 1.0:
        bench.log("note: load average is %.2f; figures from a busy machine vary widely" % bench.load_at_start)
    try:
        for case in [c.strip() for c in args.cases.split(",") if c.strip()]:
            if case not in CASES:
                raise SystemExit("unknown case %s" % case)
            try:
                CASES[case](bench, rows)
            except (RuntimeError, OSError) as e:
                bench.log("  case %s could not run: %s" % (case, e))
                row = Row(case, "(could not run)", str, "-", None)
                row.errors.append(str(e))
                rows.append(row)
    finally:
        bench.procs.stop_all()
        shutil.rmtree(bench.work, ignore_errors=True)
    machine, text, notes = table(bench, rows)
    report = "%s\n\n%s\n%s\n" % (machine, text, ("\n" + notes) if notes else "")
    path = os.path.join(args.out, "table-%s.md" % bench.stamp)
    with open(path, "w") as f:
        f.write(report)
    print("\n" + report)
    print("raw results: %s\ntable: %s\nlogs: %s" % (bench.raw_path, path, bench.logs))


if __name__ == "__main__":
    main()
