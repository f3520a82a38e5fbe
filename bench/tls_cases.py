"""The TLS cases of the benchmark (9 to 11), run by driver.py: HTTPS /download
on one connection against nginx over TLS, new TLS connections per second (9h), the line DOWNLOAD inside TLS
against the plain one (with the server's CPU time per GB), and idle TLS
connections. Both servers use the same RSA 2048 certificate and the client
pins AES-128-GCM (TLS 1.3: TLS_AES_128_GCM_SHA256, TLS 1.2:
ECDHE-RSA-AES128-GCM-SHA256)."""

import os
import subprocess
import time

GIB = 1 << 30


def make_certificate(directory):
    """A self-signed RSA 2048 certificate for localhost; (key, certificate) paths."""
    key = os.path.join(directory, "tls.key")
    cert = os.path.join(directory, "tls.pem")
    if not os.path.exists(cert):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    return key, cert


def cpu_seconds(pid):
    """User plus system CPU time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def install(driver):
    """Adds cases 9, 9h, 10 and 11 to the driver's case table."""
    measured, add_row, alternate, Row, gbit = (driver.measured, driver.add_row, driver.alternate, driver.Row,
                                               driver.gbit)

    def case_9(bench, rows):
        s = bench.args.seconds
        bench.ensure_nginx()
        for version in ("1.3", "1.2"):
            row = add_row(bench, rows, Row("9", "HTTPS /download TLS %s, 1 connection (vs nginx TLS, 1 GiB file)"
                                           % version, gbit, ">= 1.3", lambda r: r >= 1.3))

            def run(port, path, version=version):
                r = bench.run_json([bench.load, "http-download", "--tls", version, "--port", str(port),
                                    "--path", path, "--seconds", str(s)], timeout=s + 60)
                return measured(r)

            def ours(run=run):
                bench.ensure_ours()
                return run(bench.ours_tcp, "/download?size=%d" % GIB)

            alternate(bench, row, bench.args.reps, ours,
                      lambda run=run: run(bench.nginx_tls_port, "/file1g"))

    def case_9h(bench, rows):
        """New TLS connections per second: 32 clients each connecting, making a
        full handshake and closing, over and over; with the server's CPU time
        per handshake."""
        s = bench.args.seconds
        bench.ensure_nginx()
        for version in ("1.3", "1.2"):
            row = add_row(bench, rows, Row("9h", "new TLS %s connections per second, 32 clients (vs nginx TLS)"
                                           % version, lambda v: "%.0f /s" % v, ">= 0.9", lambda r: r >= 0.9))
            cpu = Row("9h", "server CPU per TLS %s handshake (vs nginx)" % version, lambda v: "%.0f us" % v, "-",
                      None)
            rows.append(cpu)

            def run(proc, port, store, version=version):
                cpu0, _ = driver.server_usage(proc)
                r = bench.run_json([bench.load, "handshakes", "--tls", version, "--port", str(port), "--parallel",
                                    "32", "--seconds", str(s)], timeout=s + 60)
                cpu1, _ = driver.server_usage(proc)
                if not r.get("error") and r.get("handshakes"):
                    r["server_cpu_us_per_handshake"] = (cpu1 - cpu0) * 1e6 / r["handshakes"]
                    store.append(r["server_cpu_us_per_handshake"])
                return measured(r, "handshakes_per_second")

            def ours(run=run, cpu=cpu):
                bench.ensure_ours(tls=True)
                return run(bench.ours, bench.ours_tcp, cpu.ours)

            alternate(bench, row, bench.args.reps, ours,
                      lambda run=run, cpu=cpu: run(bench.nginx, bench.nginx_tls_port, cpu.ref))

    def case_10(bench, rows):
        s = bench.args.seconds
        row = add_row(bench, rows, Row("10", "line DOWNLOAD inside TLS 1.3, 1 stream (vs plain)", gbit, "-", None))
        cpu_tls, cpu_plain = [], []

        def run(tls, store):
            bench.ensure_ours()
            argv = [bench.load, "line-download", "--port", str(bench.ours_tcp), "--streams", "1",
                    "--seconds", str(s)]
            if tls:
                argv += ["--tls", "1.3"]
            before = cpu_seconds(bench.ours.pid)
            r = bench.run_json(argv, timeout=s + 60)
            used = cpu_seconds(bench.ours.pid) - before
            if not r.get("error") and r.get("bytes"):
                store.append(used / (r["bytes"] / 1e9))
                r["server_cpu_seconds_per_gb"] = store[-1]
            return measured(r)

        alternate(bench, row, bench.args.reps, lambda: run(True, cpu_tls), lambda: run(False, cpu_plain))
        cpu = Row("10", "server CPU seconds per GB, line DOWNLOAD inside TLS (vs plain)",
                  lambda v: "%.3f s/GB" % v, "-", None)
        cpu.ours, cpu.ref = cpu_tls, cpu_plain
        rows.append(cpu)

    def case_11(bench, rows):
        # Kept-alive HTTPS connections that have had one answer (GET /hi):
        # what a browser leaves open between tests.
        count = 2000
        fresh = Row("11", "fresh TLS client PING with %d idle kept-alive HTTPS connections" % count,
                    lambda v: "%.2f ms" % v, "< 100 ms", lambda v: v < 100, has_reference=False)
        rss = Row("11", "server RSS per idle kept-alive HTTPS connection", lambda v: "%.1f KiB" % v, "<= 32 KiB",
                  lambda v: v <= 32, has_reference=False)
        threads = Row("11", "server threads with %d idle kept-alive HTTPS connections" % count, lambda v: "%.0f" % v,
                      "-", None, has_reference=False)
        rows.extend([fresh, rss, threads])
        bench.log("case 11: %d idle kept-alive HTTPS connections (a fresh server each time)" % count)
        for rep in range(bench.args.reps):
            proc, tcp, _ = bench.start_ours("kavro-idle-tls-%d" % rep)
            try:
                bench.wait_tls(proc, "kavro-idle-tls-%d" % rep)
                time.sleep(1.0)
                r = bench.run_json([bench.load, "idle", "--as", "http", "--tls", "1.3", "--port", str(tcp),
                                    "--count", str(count), "--per-source", "400", "--pid", str(proc.pid),
                                    "--fresh", "5", "--max-seconds", "25"], timeout=150)
            finally:
                bench.procs.stop(proc)
            driver.record_idle_run(bench, r, "11", rep, count, fresh, rss, threads)

    driver.CASES.update({"9": case_9, "9h": case_9h, "10": case_10, "11": case_11})
