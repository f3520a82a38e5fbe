"""Cases 7c and 12b of the benchmark, run by driver.py: fresh clients beside a
crowd of fast readers, and the request rate after a cold burst. Both can run
other builds of the server in turn with this one (--other-server), so that a
change's cost or gain shows against the build before it in the same run."""

import os
import subprocess
import time

# The driver module, set by install().
D = None


def builds(bench):
    """(label, server binary) of this build and, with --other-server, of the
    other builds that cases 7c and 12b alternate with it."""
    labels = bench.args.other_label or []
    others = [(labels[i] if i < len(labels) else "other build %d" % (i + 1), path)
              for i, path in enumerate(bench.args.other_server or [])]
    return [("this build", bench.server_bin)] + others


def fresh_server(bench, name, binary, connections):
    """Our server started afresh, its limits raised for `connections` clients
    from one address."""
    limit = max(3000, connections + 1000)
    proc, tcp, _ = bench.start_ours(name, {"KavroServer.ipTracking.maxConnPerIp": limit,
                                           "KavroServer.workerThreadPool.capacity": max(30000, limit * 10)},
                                    binary=binary)
    time.sleep(1.0)  # start-up settled
    return proc, tcp


# Case 7c's crowd of fast readers and the pace of its fresh clients.
CASE_7C_READERS = 2000
CASE_7C_PROBE_MS = 250


def case_7c(bench, rows):
    """Fresh clients beside a crowd of fast readers: while 2,000 keep-alive
    clients download 16 MiB bodies as fast as they can, a new connection asks
    GET /ping every 0.25 s (and, on our server, another one the line PING).
    Each is timed from its connect to its whole answer. The readers'
    aggregate shows that the newcomers are not served at the crowd's cost."""
    s = max(bench.args.seconds, 6)
    bench.ensure_nginx()
    ms = lambda v: "%.2f ms" % v
    tables = []
    for label, binary in builds(bench):
        suffix = "" if len(builds(bench)) == 1 else " [%s]" % label
        t = {
            "rate": D.Row("7c", "HTTP /download 16 MiB bodies, %d keep-alive readers beside fresh clients "
                          "(vs nginx)%s" % (CASE_7C_READERS, suffix), D.gbit, "-", None),
            "http_ms_p50": D.Row("7c", "fresh client GET /ping every %d ms beside the readers: p50 (vs nginx)%s"
                                 % (CASE_7C_PROBE_MS, suffix), ms, "ours <= 10 ms", lambda v: v <= 10,
                                 judge_ours=True),
            "http_ms_p99": D.Row("7c", "fresh client GET /ping: p99 (vs nginx)%s" % suffix, ms, "-", None),
            "http_ms_max": D.Row("7c", "fresh client GET /ping: slowest (vs nginx)%s" % suffix, ms,
                                 "ours <= 100 ms", lambda v: v <= 100, judge_ours=True),
            "line_ms_p50": D.Row("7c", "fresh client line PING beside the readers: p50%s" % suffix, ms,
                                 "<= 10 ms", lambda v: v <= 10, has_reference=False),
            "line_ms_p99": D.Row("7c", "fresh client line PING: p99%s" % suffix, ms, "-", None,
                                 has_reference=False),
            "line_ms_max": D.Row("7c", "fresh client line PING: slowest%s" % suffix, ms, "<= 100 ms",
                                 lambda v: v <= 100, has_reference=False),
        }
        rows.extend(t.values())
        tables.append((label, binary, t))
    bench.log("case 7c: fresh clients beside %d fast readers (a fresh server each time)" % CASE_7C_READERS)

    def run(port, path, line):
        # The readers' window opens once each has had its first answer; the
        # probes start well after that and end before the window closes.
        crowd = subprocess.Popen(bench.client_cmd([bench.load, "http-download", "--port", str(port), "--path", path,
                                                   "--connections", str(CASE_7C_READERS), "--seconds", str(s + 2)]),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            time.sleep(3.0)
            argv = [bench.load, "fresh-probe", "--port", str(port), "--interval-ms", str(CASE_7C_PROBE_MS),
                    "--seconds", str(s - 2)]
            probe = bench.run_json(argv + (["--line"] if line else []), timeout=s + 60)
        finally:
            try:
                out, err = crowd.communicate(timeout=s + 180)
            except subprocess.TimeoutExpired:
                crowd.kill()
                out, err = crowd.communicate()
        readers = D.client_result(out, err, crowd.returncode)
        record = {"readers": readers, "probe": probe}
        errors = [r["error"] for r in (readers, probe) if r.get("error")]
        if probe.get("http_failed") or probe.get("line_failed"):
            errors.append("failed probes: %s http, %s line (%s)" % (probe.get("http_failed"),
                                                                      probe.get("line_failed"),
                                                                      probe.get("last_error")))
        if errors:
            record["error"] = "; ".join(errors)
        return record

    def file(t, side, record):
        store = lambda row, v: (row.ours if side == "ours" else row.ref).append(v)
        ok = not record.get("error")
        probe = record["probe"]
        for key, row in t.items():
            if key == "rate":
                continue
            if side == "ours" or row.has_reference:
                store(row, probe.get(key) if ok else None)
            if not ok:
                row.errors.append("%s: %s" % (side, record["error"]))
        store(t["rate"], record["readers"].get("bits_per_second") if ok else None)

    for rep in range(bench.args.reps):
        for index, (label, binary, t) in enumerate(tables):
            proc, tcp = fresh_server(bench, "kavro-fresh-%d-%d" % (rep, index), binary, CASE_7C_READERS)
            try:
                record = run(tcp, "/download?size=%d" % (16 << 20), True)
            finally:
                bench.procs.stop(proc)
            record.update({"case": "7c", "side": "ours", "build": label, "rep": rep})
            bench.raw(record)
            file(t, "ours", record)
            p = record["probe"]
            bench.log("  %-9s rep %d: readers %s, GET /ping p50 %s p99 %s max %s ms, PING p50 %s p99 %s max %s ms%s"
                      % (label, rep + 1, D.gbit(record["readers"].get("bits_per_second") or 0), p.get("http_ms_p50"),
                         p.get("http_ms_p99"), p.get("http_ms_max"), p.get("line_ms_p50"), p.get("line_ms_p99"),
                         p.get("line_ms_max"), "  [" + record["error"] + "]" if record.get("error") else ""))
        record = run(bench.nginx_port, "/file16m", False)
        record.update({"case": "7c", "side": "reference", "rep": rep})
        bench.raw(record)
        for _, _, t in tables:
            file(t, "reference", record)
        p = record["probe"]
        bench.log("  %-9s rep %d: readers %s, GET /ping p50 %s p99 %s max %s ms%s"
                  % ("nginx", rep + 1, D.gbit(record["readers"].get("bits_per_second") or 0), p.get("http_ms_p50"),
                     p.get("http_ms_p99"), p.get("http_ms_max"),
                     "  [" + record["error"] + "]" if record.get("error") else ""))


# Case 12b's cold burst and the keep-alive /ping counts measured after it.
CASE_12B_BURST = 2000
CASE_12B_PINGS = (100, 1000)


def case_12b(bench, rows):
    """Case 12c's cold burst of 2,000 downloads, then keep-alive /ping at 100
    and 1,000 connections on the same server: how evenly the burst was
    served, and whether the server answers as fast after it as a fresh one.
    With --other-server, the other build runs in turn with this one, each
    against the same nginx runs."""
    s = bench.args.seconds
    burst = D.COLD_WINDOW
    bench.ensure_nginx()
    tables = []
    for label, binary in builds(bench):
        suffix = "" if len(builds(bench)) == 1 else " [%s]" % label
        t = {"spread": D.Row("12b", "busiest / slowest connection's bytes, cold burst of %d, first %g s "
                             "(vs nginx's)%s" % (CASE_12B_BURST, burst, suffix), lambda v: "%.2f" % v, "ours <= 2.0",
                             lambda v: v <= 2.0, judge_ours=True),
             "burst_rate": D.Row("12b", "the cold burst's aggregate (vs nginx)%s" % suffix, D.gbit, "-", None)}
        for c in CASE_12B_PINGS:
            t[c] = D.Row("12b", "HTTP /ping after the burst, wrk -t4 -c%d (vs nginx)%s" % (c, suffix),
                         lambda v: "%.0f req/s" % v, ">= 0.85", lambda r: r >= 0.85)
        rows.extend(t.values())
        tables.append((label, binary, t))
    bench.log("case 12b: cold burst of %d downloads, then /ping on the same server" % CASE_12B_BURST)

    def run(port, path):
        record = {"burst": bench.run_json([bench.load, "http-download", "--cold", "--port", str(port), "--path", path,
                                           "--connections", str(CASE_12B_BURST), "--seconds", str(burst)],
                                          timeout=burst + 180)}
        for c in CASE_12B_PINGS:
            bench.run_wrk(port, "/ping", 2, c)  # warm-up: the connections are made
            r = bench.run_wrk(port, "/ping", s, c)
            output = r.pop("output", "")
            with open(os.path.join(bench.logs, "wrk.log"), "a") as f:
                f.write("12b port %d connections %d\n%s\n" % (port, c, output))
            record["ping_%d" % c] = r
        errors = [r["error"] for r in record.values() if r.get("error")]
        if errors:
            record["error"] = "; ".join(errors)
        return record

    def file(t, side, record):
        store = lambda row, v: (row.ours if side == "ours" else row.ref).append(v)
        b = record["burst"]
        store(t["spread"], None if b.get("error") else b.get("max_min_ratio") or float("inf"))
        store(t["burst_rate"], None if b.get("error") else b.get("bits_per_second"))
        for c in CASE_12B_PINGS:
            r = record["ping_%d" % c]
            store(t[c], None if r.get("error") else r.get("requests_per_second"))
        if record.get("error"):
            t["spread"].errors.append("%s: %s" % (side, record["error"]))

    def show(name, rep, record):
        b = record["burst"]
        bench.log("  %-10s rep %d: burst %s, busiest/slowest %s, /ping c100 %s c1000 %s req/s%s"
                  % (name, rep + 1, D.gbit(b.get("bits_per_second") or 0), b.get("max_min_ratio"),
                     record["ping_100"].get("requests_per_second"), record["ping_1000"].get("requests_per_second"),
                     "  [" + record["error"] + "]" if record.get("error") else ""))

    for rep in range(bench.args.reps):
        for index, (label, binary, t) in enumerate(tables):
            proc, tcp = fresh_server(bench, "kavro-after-burst-%d-%d" % (rep, index), binary, CASE_12B_BURST)
            try:
                record = run(tcp, "/download?size=%d" % (16 << 20))
            finally:
                bench.procs.stop(proc)
            record.update({"case": "12b", "side": "ours", "build": label, "rep": rep})
            bench.raw(record)
            file(t, "ours", record)
            show(label, rep, record)
        record = run(bench.nginx_port, "/file16m")
        record.update({"case": "12b", "side": "reference", "rep": rep})
        bench.raw(record)
        for _, _, t in tables:
            file(t, "reference", record)
        show("nginx", rep, record)


def install(driver):
    """Adds cases 7c and 12b to the driver's case table."""
    global D
    D = driver
    driver.CASES.update({"7c": case_7c, "12b": case_12b})
