"""Cases 7c and 12b of the benchmark, run by driver.py: fresh clients beside a
crowd of fast readers, and the request rate after a cold burst; and what every
case that can run other builds of the server in turn with this one
(--other-server) shares, so that a change's cost or gain shows against the
build before it in the same run: 7c and 12b here, 12, 12c and 12m in
driver.py."""

import os
import subprocess
import time

# The driver module, set by install().
D = None


def builds(bench):
    """(label, server binary) of this build and, with --other-server, of the
    other builds that the cases alternate with it."""
    labels = bench.args.other_label or []
    others = [(labels[i] if i < len(labels) else "other build %d" % (i + 1), path)
              for i, path in enumerate(bench.args.other_server or [])]
    return [("this build", bench.server_bin)] + others


def tables(bench, make):
    """(label, binary, make(suffix)) of every build: make returns the build's
    rows by key, and the suffix names the build in them when more than one
    runs (with this build alone the rows keep their plain names)."""
    every = builds(bench)
    return [(label, binary, make("" if len(every) == 1 else " [%s]" % label)) for label, binary in every]


def add_tables(bench, rows, case, make, what=None):
    """tables(), their rows appended build after build and the case announced
    with `what` (by default its first row's name)."""
    made = tables(bench, make)
    for _, _, t in made:
        rows.extend(t.values())
    bench.log("case %s: %s" % (case, what or next(iter(made[0][2].values())).name))
    return made


def alternate_builds(bench, case, made, ours, reference, file, show):
    """Every build in turn, then the reference, reps times, the order turned
    by one place each rep (A B ref, B ref A, ref A B, ...) so that no build
    always runs right after the same one (a crowd leaves the kernel's TCP
    memory and the CPUs' caches to whoever follows). ours(rep, index, binary)
    and reference(rep) run one measurement and return its record; file(t,
    side, record) stores it under a build's rows (the reference's under every
    build's, so that each build is set against the same reference runs);
    show(name, rep, record) logs it."""
    names = [label for label, _, _ in made] if len(made) > 1 else ["ours"]
    width = max(len(name) for name in names + ["reference"])
    # (name, run(rep), the record's own fields, the tables it is filed under)
    sides = [(names[index], lambda rep, index=index, binary=binary: ours(rep, index, binary),
              {"side": "ours", "build": label}, [t]) for index, (label, binary, t) in enumerate(made)]
    sides.append(("reference", reference, {"side": "reference"}, [t for _, _, t in made]))
    for rep in range(bench.args.reps):
        turn = rep % len(sides) if len(made) > 1 else 0
        for name, run, fields, targets in sides[turn:] + sides[:turn]:
            record = run(rep)
            record.update(dict(fields, case=case, rep=rep))
            bench.raw(record)
            for t in targets:
                file(t, fields["side"], record)
            show(name.ljust(width), rep, record)


def fresh_server(bench, name, binary, connections):
    """Our server started afresh, its limits raised for `connections` clients
    from one address (the per-address limit is at most a tenth of the
    capacity, so both are raised)."""
    limit = max(3000, connections + 1000)
    proc, tcp, _ = bench.start_ours(name, {"KavroServer.ipTracking.maxConnPerIp": limit,
                                           "KavroServer.workerThreadPool.capacity": max(30000, limit * 10)},
                                    binary=binary)
    time.sleep(1.0)  # start-up settled
    return proc, tcp


def on_fresh_server(bench, name, binary, connections, run):
    """run(tcp port) on a fresh_server() that is stopped after it."""
    proc, tcp = fresh_server(bench, name, binary, connections)
    try:
        return run(tcp)
    finally:
        bench.procs.stop(proc)


def store(row, side, value):
    """Appends one run's value to a row's side ("ours" or the reference)."""
    (row.ours if side == "ours" else row.ref).append(value)


def file_value(row, side, record, key="bits_per_second"):
    """Stores a run's figure under `key` in a row's side (None, and the run's
    error, when it failed); whether the run went well."""
    ok = not record.get("error")
    store(row, side, record.get(key) if ok else None)
    if not ok:
        row.errors.append("%s: %s" % (side, record["error"]))
    return ok


def show_value(bench, fmt, key="bits_per_second"):
    """A show() for alternate_builds that logs a run's figure under `key`."""
    def show(name, rep, record):
        value = None if record.get("error") else record.get(key)
        D.log_run(bench, name, rep, fmt(value) if value is not None else "n/a", record)
    return show


class KeptServers:
    """One server per build for a case that measures a server in its steady
    state, kept from run to run (a with block stops them at the case's end).
    With this build alone it is the driver's long-running server, as for the
    cases that never run other builds. With other builds each build, this one
    included, has a server of its own started for the case: the long-running
    one has served the earlier cases and the others' servers have not, and
    every build should meet the case's runs in the same state."""

    def __init__(self, bench, name, count):
        self.bench = bench
        self.name = name
        self.several = count > 1
        self.running = {}  # build index -> (Popen, TCP port)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        for proc, _ in self.running.values():
            self.bench.procs.stop(proc)
        self.running.clear()

    def get(self, index, binary):
        """(process, TCP port) of the build's server, started again if it exited."""
        if not self.several:
            self.bench.ensure_ours()
            return self.bench.ours, self.bench.ours_tcp
        proc, tcp = self.running.get(index, (None, None))
        if proc is None or proc.poll() is not None:
            if proc is not None:
                self.bench.log("  (the server of build %d had exited with %s; starting it again)"
                               % (index + 1, proc.returncode))
                self.bench.procs.stop(proc)
            proc, tcp, _ = self.bench.start_ours("%s-%d" % (self.name, index), binary=binary)
            time.sleep(1.0)  # start-up settled
            self.running[index] = (proc, tcp)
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

    def make(suffix):
        return {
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

    made = add_tables(bench, rows, "7c", make, "fresh clients beside %d fast readers (a fresh server each time)"
                      % CASE_7C_READERS)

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
        ok = not record.get("error")
        probe = record["probe"]
        for key, row in t.items():
            if key == "rate":
                continue
            if side == "ours" or row.has_reference:
                store(row, side, probe.get(key) if ok else None)
            if not ok:
                row.errors.append("%s: %s" % (side, record["error"]))
        store(t["rate"], side, record["readers"].get("bits_per_second") if ok else None)

    def show(name, rep, record):
        p = record["probe"]
        line = (", PING p50 %s p99 %s max %s ms" % (p.get("line_ms_p50"), p.get("line_ms_p99"), p.get("line_ms_max"))
                if name.strip() != "reference" else "")
        bench.log("  %-9s rep %d: readers %s, GET /ping p50 %s p99 %s max %s ms%s%s"
                  % (name, rep + 1, D.gbit(record["readers"].get("bits_per_second") or 0), p.get("http_ms_p50"),
                     p.get("http_ms_p99"), p.get("http_ms_max"), line,
                     "  [" + record["error"] + "]" if record.get("error") else ""))

    alternate_builds(bench, "7c", made,
                     lambda rep, index, binary: on_fresh_server(
                         bench, "kavro-fresh-%d-%d" % (rep, index), binary, CASE_7C_READERS,
                         lambda tcp: run(tcp, "/download?size=%d" % (16 << 20), True)),
                     lambda rep: run(bench.nginx_port, "/file16m", False), file, show)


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

    def make(suffix):
        t = {"spread": D.Row("12b", "busiest / slowest connection's bytes, cold burst of %d, first %g s "
                             "(vs nginx's)%s" % (CASE_12B_BURST, burst, suffix), lambda v: "%.2f" % v, "ours <= 2.0",
                             lambda v: v <= 2.0, judge_ours=True),
             "burst_rate": D.Row("12b", "the cold burst's aggregate (vs nginx)%s" % suffix, D.gbit, "-", None)}
        for c in CASE_12B_PINGS:
            t[c] = D.Row("12b", "HTTP /ping after the burst, wrk -t4 -c%d (vs nginx)%s" % (c, suffix),
                         lambda v: "%.0f req/s" % v, ">= 0.85", lambda r: r >= 0.85)
        return t

    made = add_tables(bench, rows, "12b", make, "cold burst of %d downloads, then /ping on the same server"
                      % CASE_12B_BURST)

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
        b = record["burst"]
        store(t["spread"], side, None if b.get("error") else b.get("max_min_ratio") or float("inf"))
        store(t["burst_rate"], side, None if b.get("error") else b.get("bits_per_second"))
        for c in CASE_12B_PINGS:
            r = record["ping_%d" % c]
            store(t[c], side, None if r.get("error") else r.get("requests_per_second"))
        if record.get("error"):
            t["spread"].errors.append("%s: %s" % (side, record["error"]))

    def show(name, rep, record):
        b = record["burst"]
        bench.log("  %-10s rep %d: burst %s, busiest/slowest %s, /ping c100 %s c1000 %s req/s%s"
                  % (name, rep + 1, D.gbit(b.get("bits_per_second") or 0), b.get("max_min_ratio"),
                     record["ping_100"].get("requests_per_second"), record["ping_1000"].get("requests_per_second"),
                     "  [" + record["error"] + "]" if record.get("error") else ""))

    alternate_builds(bench, "12b", made,
                     lambda rep, index, binary: on_fresh_server(
                         bench, "kavro-after-burst-%d-%d" % (rep, index), binary, CASE_12B_BURST,
                         lambda tcp: run(tcp, "/download?size=%d" % (16 << 20))),
                     lambda rep: run(bench.nginx_port, "/file16m"), file, show)


def install(driver):
    """Adds cases 7c and 12b to the driver's case table; the helpers above
    reach the driver's rows and logging through it."""
    global D
    D = driver
    driver.CASES.update({"7c": case_7c, "12b": case_12b})
