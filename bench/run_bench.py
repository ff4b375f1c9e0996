#!/usr/bin/python3
"""Runs every performance target of the project side by side and prints one line per
measurement:

    target N <name>: measured <ratio or count> (target <bound>) PASS|FAIL

Each figure is a ratio of two things measured in the same run, or a count, because
absolute times on shared machines are noisy. Exits 1 when a target is missed.

The protocol targets (3 and 5) run twice: on every core this process may use, and pinned
to the first two of them (the whole of each run, simulators and pair included), as on a
small machine.

Usage: bench/run_bench.py BUILD_DIR [--quick] [--protocol] [--pg-only]
  --quick     one round of each
  --protocol  only the protocol targets, in both passes
  --pg-only   only the PostgreSQL backend's round (the apply of 500 at 20 ms with the state
              in a throwaway PostgreSQL cluster, against the same bare replay)
"""

import base64
import contextlib
import glob
import http.client
import json
import os
import re
import resource
import secrets
import shutil
import signal
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PLUGIN_COOKIE = "a385c665dc5822baf5ba6c130ca3c4fd486c19b71338eb8c8c6add33f0b43406"
USER = "bench"


class Results:
    def __init__(self):
        self.failed = []

    def check(self, number, name, measured, bound, ok, detail=""):
        verdict = "PASS" if ok else "FAIL"
        print(f"target {number} {name}: measured {measured} (target {bound}) {verdict}", flush=True)
        if detail:
            print(f"    {detail}", flush=True)
        if not ok:
            self.failed.append(f"{number} {name}")

    @staticmethod
    def info(text):
        print(f"    {text}", flush=True)


class Simulator:
    """A ulex-sim child process with its own certificate and a throw-away password."""

    def __init__(self, build, work, threads=32):
        self.password = secrets.token_hex(12)
        self.dir = tempfile.mkdtemp(prefix="sim-", dir=work)
        self.proc = subprocess.Popen(
            [f"{build}/simulator/ulex-sim", "--listen", "127.0.0.1:0", "--user",
             f"{USER}:{self.password}", "--cert-out", self.dir, "--threads", str(threads)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if "listening on" not in line:
            raise RuntimeError(f"ulex-sim did not start: {line!r}")
        self.port = int(line.split("https://127.0.0.1:")[1].split()[0])
        self.cert = line.strip().split(" cert=")[1]
        self.ctx = ssl.create_default_context(cafile=self.cert)
        token = base64.b64encode(f"{USER}:{self.password}".encode()).decode()
        self.auth = f"Basic {token}"
        self.conn = None

    def call(self, method, path, body=None):
        """One request on a kept-alive connection of our own: the counters then see the
        clients under test only (this connection is opened before any reset)."""
        data = None if body is None else json.dumps(body)
        for attempt in (1, 2):
            if self.conn is None:
                self.conn = http.client.HTTPSConnection("127.0.0.1", self.port,
                                                        context=self.ctx, timeout=60)
            try:
                self.conn.request(method, path, body=data, headers={
                    "Authorization": self.auth, "Content-Type": "application/json"})
                r = self.conn.getresponse()
                text = r.read().decode()
                break
            except (OSError, http.client.HTTPException):
                self.conn.close()
                self.conn = None
                if attempt == 2:
                    raise
        if r.status >= 300:
            raise RuntimeError(f"{method} {path}: {r.status} {text}")
        return json.loads(text) if text else None

    def env(self):
        """Environment for the plugin and the bench clients (secrets not on command lines)."""
        e = dict(os.environ)
        for k in ("ULEX_VERSION", "SSLMODE", "CONNECT_TIMEOUT", "POOL_CONNECTIONS"):
            e.pop(k, None)
        e.update({"AMBRIX_SERVER": "127.0.0.1", "PORT": str(self.port), "AMBRIX_USERNAME": USER,
                  "AMBRIX_PASSWORD": self.password, "SSL_CERT_FILE": self.cert,
                  "BENCH_USER": USER, "BENCH_PASSWORD": self.password})
        return e

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def run_json(argv, env):
    """Runs a bench program that prints JSON lines; returns them parsed."""
    p = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=300)
    if p.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed ({p.returncode}): {p.stderr.strip()} {p.stdout}")
    return [json.loads(line) for line in p.stdout.splitlines() if line.startswith("{")]


# ---- targets 1 and 2: the connector ----

def run_connector(argv, env):
    """Runs bench-connector; returns its JSON line and its CPU time (user + system). The
    CPU time is the growth of the reaped children's usage, and nothing else is reaped
    meanwhile (the simulator runs until the end of the targets)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    line = run_json(argv, env)[0]
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return line, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def connector_targets(build, work, res, quick):
    sim = Simulator(build, work, threads=16)
    try:
        ref = sim.call("POST", "/ulex/v2.7/network",
                       {"network": "10.0.0.0/24", "network_view": "default"})
        env = sim.env()
        tool = f"{build}/bench/bench-connector"
        base = [tool, "--port", str(sim.port), "--cert", sim.cert, "--ref", ref]
        rounds = 3 if quick else 7
        for threads, requests, pool in ((1, 6000, 0), (8, 16000, 10)):
            rps = {"connector": [], "curl": []}
            cpu = {"connector": [], "curl": []}
            for i in range(rounds):
                # Alternate which mode goes first, so a drift in the machine's load
                # does not favour one of them.
                for mode in ("curl", "connector") if i % 2 == 0 else ("connector", "curl"):
                    out, seconds = run_connector(
                        base + ["--mode", mode, "--threads", str(threads), "--requests",
                                str(requests), "--pool", str(pool)], env)
                    rps[mode].append(out["rps"])
                    cpu[mode].append(seconds / out["requests"] * 1e6)
            c, b = statistics.median(rps["connector"]), statistics.median(rps["curl"])
            cc, bc = statistics.median(cpu["connector"]), statistics.median(cpu["curl"])
            ratio = c / b
            res.check(1, f"connector throughput, {threads} thread{'s' if threads > 1 else ''}",
                      f"{ratio:.3f}", ">= 0.90", ratio >= 0.90,
                      f"Connector {c:,.0f} req/s, {cc:.0f} us client CPU per request; bare "
                      f"libcurl keep-alive loop {b:,.0f} req/s, {bc:.0f} us CPU per request "
                      f"(medians of {rounds} alternating rounds; pool_connections {pool})")

        def counted(threads, requests, pool):
            sim.call("DELETE", "/_sim/counters")
            run_json(base + ["--mode", "connector", "--threads", str(threads), "--requests",
                             str(requests), "--pool", str(pool)], env)
            return sim.call("GET", "/_sim/counters")

        n = counted(1, 1000, 0)
        res.check(2, "connection reuse, 1,000 sequential operations, default pool",
                  f"{n['connections']} connection(s), {n['handshakes']} handshake(s)",
                  "exactly 1 and 1", n["connections"] == 1 and n["handshakes"] == 1,
                  f"{n['requests']} requests (with the connection check and the first read)")
        n = counted(8, 8000, 10)
        res.check(2, "connection reuse, 8 threads, pool_connections 10",
                  f"{n['connections']} connection(s)", "<= 8", n["connections"] <= 8,
                  f"{n['handshakes']} handshakes, {n['requests']} requests")
        n2 = counted(8, 8000, 0)
        res.info(f"for comparison, 8 threads with the bare default pool (2 idle kept): "
                 f"{n2['connections']} connections for {n2['requests']} requests")
        n = counted(1, 200, -1)
        res.check(2, "connection reuse, pool_connections -1",
                  f"{n['connections']} connection(s) for {n['requests']} requests",
                  "one per request",
                  n["connections"] == n["requests"] and n["handshakes"] == n["requests"],
                  f"{n['handshakes']} handshakes")
    finally:
        sim.stop()


# ---- targets 3, 4, 5, 7 and 8: whole runs ----

def config(n):
    """A network and n-1 resources: allocations (next available and given addresses),
    A records, PTR records on the A records' addresses and CNAMEs for the A records."""
    net = "${ambrix_network.net.cidr}"
    common = {"tenant_id": "bench", "network_view_name": "default"}
    res = {"ambrix_network": {"net": dict(common, cidr="10.64.0.0/16", network_name="bench")},
           "ambrix_ip_allocation": {}, "ambrix_a_record": {}, "ambrix_ptr_record": {},
           "ambrix_cname_record": {}}
    given = 0

    def next_given():
        nonlocal given
        given += 1
        return f"10.64.{128 + given // 250}.{1 + given % 250}"

    kinds = ["alloc", "alloc", "a", "ptr", "cname"]
    for i in range(n - 1):
        kind = kinds[i % len(kinds)]
        k = i // len(kinds)
        if kind == "alloc":
            alloc = dict(common, cidr=net, vm_name=f"vm{i}", vm_id=f"id-{i}")
            if i % 2 == 0:
                alloc["ip_addr"] = next_given()
            res["ambrix_ip_allocation"][f"v{i}"] = alloc
        elif kind == "a":
            rec = dict(common, cidr=net, vm_name=f"a{k}", zone="bench.test", vm_id=f"id-{i}",
                       ip_addr=next_given() if k % 2 == 0 else "")
            res["ambrix_a_record"][f"a{k}"] = rec
        elif kind == "ptr":
            if f"a{k}" in res["ambrix_a_record"]:
                res["ambrix_ptr_record"][f"p{k}"] = dict(
                    common, cidr=net, vm_name=f"a{k}", zone="bench.test",
                    ip_addr=f"${{ambrix_a_record.a{k}.ip_addr}}")
            else:
                res["ambrix_ptr_record"][f"p{k}"] = dict(
                    common, cidr=net, vm_name=f"p{k}", zone="bench.test", ip_addr=next_given())
        else:
            canonical = (f"${{ambrix_a_record.a{k}.vm_name}}.bench.test"
                         if f"a{k}" in res["ambrix_a_record"] else f"x{k}.bench.test")
            res["ambrix_cname_record"][f"c{k}"] = {"tenant_id": "bench", "alias": f"c{k}",
                                                   "zone": "bench.test", "canonical": canonical}
    return {"provider": {"ambrix": {}}, "resource": res}


class Watch:
    """Polls a running host for its peak memory and its write counters."""

    def __init__(self, pid):
        self.pid = pid
        self.hwm_kb = 0
        self.io = {}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while not self.stop.is_set():
            try:
                with open(f"/proc/{self.pid}/status") as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            self.hwm_kb = max(self.hwm_kb, int(line.split()[1]))
                with open(f"/proc/{self.pid}/io") as f:
                    self.io = {k: int(v) for k, v in (l.split(": ") for l in f)}
            except (OSError, ValueError):
                pass
            self.stop.wait(0.005)

    def finish(self):
        self.stop.set()
        self.thread.join()


def wait_exit(p):
    """Waits for p to end, reads its final write counters while it is a zombie (they then
    include its reaped children), reaps it; wall time from start, status, rusage, counters."""
    os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
    end = time.perf_counter()
    try:
        with open(f"/proc/{p.pid}/io") as f:
            io = {k: int(v) for k, v in (l.split(": ") for l in f)}
    except (OSError, ValueError):
        io = {}
    _, status, ru = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return end, ru, io


class PgCluster:
    """A throwaway PostgreSQL cluster on a Unix socket in its own folder, as the tests make
    one (initdb and pg_ctl as the postgres user when run as root)."""

    def __init__(self, work):
        bins = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
        if not bins:
            raise RuntimeError("no PostgreSQL server installed (postgresql-15)")
        self.bin = os.path.dirname(bins[-1])
        self.dir = tempfile.mkdtemp(prefix="pg-", dir=work)
        self.run_as = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        if os.geteuid() == 0:
            shutil.chown(self.dir, "postgres", "postgres")
            os.chmod(work, 0o755)
        subprocess.run(self.run_as + [f"{self.bin}/initdb", "-D", f"{self.dir}/data", "-A",
                                      "trust", "-U", "postgres"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(self.run_as + [f"{self.bin}/pg_ctl", "-D", f"{self.dir}/data", "-l",
                                      f"{self.dir}/log", "-o",
                                      f"-k {self.dir} -c listen_addresses=''", "-w", "start"],
                       check=True, stdout=subprocess.DEVNULL)
        self.conninfo = f"host={self.dir} user=postgres dbname=postgres"

    def stop(self):
        subprocess.run(self.run_as + [f"{self.bin}/pg_ctl", "-D", f"{self.dir}/data", "-m",
                                      "fast", "-w", "stop"], stdout=subprocess.DEVNULL)


def host_run(build, d, command, env, parallelism=10, backend=()):
    """plugin-host COMMAND through the memory wrapper; wall time from process start to exit,
    CPU (host and plugin), peaks, write counters. backend: --backend-config arguments."""
    rss_file = f"{d}/plugin-{command}.rss"
    log = f"{d}/plugin.log"
    env = dict(env, BENCH_RSS_OUT=rss_file, BENCH_RSS_PROGRAM=f"{build}/veldmark-provider-ambrix")
    argv = [f"{build}/host/plugin-host", command, "--plugin", f"{build}/bench/bench-rss-wrap",
            "--config", f"{d}/main.json", "--state", f"{d}/state.json", "--log",
            log, "--parallelism", str(parallelism)]
    for b in backend:
        argv += ["--backend-config", b]
    if command in ("apply", "destroy"):
        argv.append("--auto-approve")  # no terminal to ask on
    log_before = os.path.getsize(log) if os.path.exists(log) else 0
    with open(f"{d}/{command}.out", "w") as out, open(f"{d}/{command}.err", "w") as err:
        t0 = time.perf_counter()
        p = subprocess.Popen(argv, env=env, stdout=out, stderr=err)
        watch = Watch(p.pid)
        end, ru, io = wait_exit(p)
        wall = end - t0
        watch.finish()
    if p.returncode != 0:
        raise RuntimeError(f"plugin-host {command} failed; see {d}/{command}.err: "
                           + open(f"{d}/{command}.err").read()[-2000:])
    with open(rss_file) as f:
        plugin_kb, plugin_cpu, plugin_vcsw, plugin_ivcsw = f.read().split()
    # What the host writes besides the state: its output, and the plugin's log lines, which
    # the plugin writes to its pipe and the host copies into the log.
    other = (os.path.getsize(f"{d}/{command}.out") + os.path.getsize(f"{d}/{command}.err")
             + 2 * (os.path.getsize(log) - log_before))
    # The host's rusage holds its reaped children's: the wrapper's (a few) and the plugin's.
    return {"wall": wall, "start": t0, "cpu": ru.ru_utime + ru.ru_stime, "host_kb": watch.hwm_kb,
            "plugin_kb": int(plugin_kb), "plugin_cpu": float(plugin_cpu), "io": io or watch.io,
            "csw": ru.ru_nvcsw + ru.ru_nivcsw,
            "plugin_csw": int(plugin_vcsw) + int(plugin_ivcsw),
            "state_written": max(0, (io or watch.io).get("wchar", 0) - other)}


def replay_run(argv, env):
    """bench-replay as a process of its own: its JSON lines, and its wall time from start to
    exit (start-up, reading its input and connecting included) and CPU."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        t0 = time.perf_counter()
        p = subprocess.Popen(argv, env=env, stdout=out, stderr=err, text=True)
        end, ru, _ = wait_exit(p)
        out.seek(0)
        err.seek(0)
        lines = [json.loads(line) for line in out.read().splitlines() if line.startswith("{")]
        if p.returncode != 0 and not lines:
            raise RuntimeError(f"{argv[0]} failed ({p.returncode}): {err.read().strip()}")
    return {"lines": lines, "wall": end - t0, "cpu": ru.ru_utime + ru.ru_stime}


def add_delay(sim, delay_ms):
    """Every request the simulator serves from now on waits delay_ms first."""
    if delay_ms:
        sim.call("POST", "/_sim/faults", {"method": "*", "path": "", "count": -1,
                                          "action": "delay", "delay_ms": delay_ms})


def timeline(journal, start, wall):
    """Where a host run's wall time went, from the simulator's journal (arrival and answer
    times on the same monotonic clock as time.perf_counter): milliseconds from the start to
    the first request, with no request in flight between the first and the last answer, and
    from the last answer to the exit."""
    spans = sorted((e["start_us"] / 1e6 - start, e["end_us"] / 1e6 - start) for e in journal)
    if not spans:
        return {"first": wall * 1e3, "idle": 0.0, "tail": 0.0}
    idle, reach = 0.0, spans[0][1]
    for begin, end in spans[1:]:
        idle += max(0.0, begin - reach)
        reach = max(reach, end)
    return {"first": spans[0][0] * 1e3, "idle": idle * 1e3, "tail": (wall - reach) * 1e3}


def journal_take(sim):
    """The simulator's journal since the last call, which is then cleared."""
    j = sim.call("GET", "/_sim/journal")
    sim.call("DELETE", "/_sim/journal")
    return j


def median_request_bytes(state_path):
    """An estimate of the median size of the host's requests: a plan or apply request
    carries one resource's recorded attributes and id and its planned attributes, so about
    twice a state entry's attributes, in JSON (protobuf's form is no larger)."""
    with open(state_path) as f:
        entries = json.load(f).get("resources", [])
    if not entries:
        return 256
    sizes = [2 * len(json.dumps(e.get("attributes", {}))) + len(e.get("id", ""))
             for e in entries]
    return int(statistics.median(sizes))


# gRPC's API trace logs one of these lines for every call the host's channel starts.
CALL_LINE = re.compile(r"grpc_channel_create(?:_registered)?_call\(")
OPS = ("apply", "plan", "destroy")


def whole_round(build, work, n, delay_ms=0, replay=True, count_calls=False, pg=None):
    """apply, a plan with no changes and destroy of n resources against a fresh simulator
    (with pg, a PgCluster, the state in a schema of its own there);
    with replay, the three journals replayed bare against another fresh simulator. With
    delay_ms both simulators answer every request only after that service time. With
    count_calls the host runs with gRPC's API trace on and the calls it made are counted
    (the trace costs time: such a round is not timed)."""
    d = tempfile.mkdtemp(prefix=f"whole{n}-", dir=work)
    with open(f"{d}/main.json", "w") as f:
        json.dump(config(n), f)
    out, journals = {}, {}
    backend = () if pg is None else (f"conninfo={pg.conninfo}",
                                     f"schema=bench_{os.path.basename(d).replace('-', '_')}")
    sim = Simulator(build, work)
    try:
        add_delay(sim, delay_ms)
        env = sim.env()
        if count_calls:
            env.update(GRPC_TRACE="api", GRPC_VERBOSITY="DEBUG")
        for op in OPS:
            out[op] = host_run(build, d, op, env, backend=backend)
            if op == "apply" and pg is not None:
                # The references the replay and the request sizes read: the state as pulled.
                argv = [f"{build}/host/plugin-host", "state", "pull", "--config", f"{d}/main.json",
                        "--state", f"{d}/state.json"]
                for b in backend:
                    argv += ["--backend-config", b]
                with open(f"{d}/state.json", "w") as f:
                    subprocess.run(argv, check=True, stdout=f)
            if op == "apply":
                out["state_bytes"] = os.path.getsize(f"{d}/state.json")
                shutil.copy(f"{d}/state.json", f"{d}/state-applied.json")
                out["median_request"] = median_request_bytes(f"{d}/state.json")
            if count_calls:
                with open(f"{d}/{op}.err") as f:
                    out[op]["calls"] = len(CALL_LINE.findall(f.read()))
            journals[op] = journal_take(sim)
            out[op]["timeline"] = timeline(journals[op], out[op]["start"], out[op]["wall"])
        left = sim.call("GET", "/_sim/objects")
    finally:
        sim.stop()
    out["remaining"] = sum(len(v) for k, v in left.items()
                           if k in ("network", "fixedaddress", "record:a", "record:ptr",
                                    "record:cname", "record:host"))
    if not replay:
        shutil.rmtree(d, ignore_errors=True)
        return out
    if any(len(j) >= 10000 for j in journals.values()):
        raise RuntimeError("the journal overflowed; lower the resource count")
    for op, j in journals.items():
        with open(f"{d}/journal-{op}.json", "w") as f:
            json.dump(j, f)
        out[f"requests_{op}"] = len(j)
    # "bare": the requests in journal order, 10 at a time (the host's parallelism), each
    # waiting only for the requests of its own and of related resources (the state's
    # dependencies); each journal in a process of its own (the plan and the destroy start
    # from the references the apply learnt), timed from start to exit as the host is.
    replay_sim = Simulator(build, work)
    try:
        add_delay(replay_sim, delay_ms)
        base = [f"{build}/bench/bench-replay", "--port", str(replay_sim.port), "--cert",
                replay_sim.cert, "--bare", "10", "--state", f"{d}/state-applied.json"]
        for op in OPS:
            refs = ["--refs-out" if op == "apply" else "--refs-in", f"{d}/refs.json"]
            r = replay_run(base + refs + [f"{d}/journal-{op}.json"], replay_sim.env())
            if len(r["lines"]) != 1:
                raise RuntimeError(f"bench-replay printed {len(r['lines'])} results, expected 1")
            out[f"replay_{op}"] = dict(r["lines"][0], process_seconds=r["wall"], cpu=r["cpu"])
    finally:
        replay_sim.stop()
    return out


def grpc_round_trip(build, concurrency, calls):
    """CPU per unary round trip of bench-grpc-min's client and server in one process, in
    microseconds."""
    line = run_json([f"{build}/bench/bench-grpc-min", "--client", str(calls), "--concurrency",
                     str(concurrency)], dict(os.environ))[0]
    return line["cpu_us_per_call"]


def process_cpu(pid):
    """User and system CPU seconds of a running process, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def grpc_pair(build, work, concurrency, calls, payload):
    """The minimal two-process pair: bench-grpc-min's server in one process, its client in
    another (as a host and its plugin are). Client and server CPU per round trip in
    microseconds, and the calls per second through the one channel."""
    env = dict(os.environ, TMPDIR=work)
    server = subprocess.Popen([f"{build}/bench/bench-grpc-min"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = server.stdout.readline()
        if "|unix|" not in line:
            raise RuntimeError(f"bench-grpc-min printed {line!r}")
        socket = line.split("|")[2]
        before = process_cpu(server.pid)
        out = run_json([f"{build}/bench/bench-grpc-min", "--client", str(calls),
                        "--concurrency", str(concurrency), "--payload", str(payload),
                        "--connect", socket], env)[0]
        server_cpu = process_cpu(server.pid) - before
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(10)
    return {"client_us": out["cpu_us_per_call"],
            "server_us": server_cpu / (out["calls"] + out["warmup_calls"]) * 1e6,
            "rate": out["calls"] / out["seconds"]}


def grpc_pairs(build, work, reps, calls, payload, concurrency=10):
    runs = [grpc_pair(build, work, concurrency, calls, payload) for _ in range(reps)]
    return {k: statistics.median(r[k] for r in runs) for k in runs[0]}


def ratios(rounds, op):
    """Medians of the host's wall time, the bare replay's, and of their ratio."""
    host = statistics.median(r[op]["wall"] for r in rounds)
    replay = statistics.median(r[f"replay_{op}"]["process_seconds"] for r in rounds)
    ratio = statistics.median(r[op]["wall"] / r[f"replay_{op}"]["process_seconds"]
                              for r in rounds)
    mism = max(r[f"replay_{op}"]["status_mismatches"] for r in rounds)
    return host, replay, ratio, mism


def whole_runs(build, work, quick):
    """Every round the whole-run targets need, interleaved so that a drift in the machine's
    load spreads over all of them."""
    reps = 1 if quick else 3
    runs = {"paced": [], "slow": [], 100: [], 500: [], 10000: []}
    for _ in range(reps):
        runs["paced"].append(whole_round(build, work, 500, delay_ms=20))
        runs["slow"].append(whole_round(build, work, 500, delay_ms=2))
        runs[500].append(whole_round(build, work, 500))
        runs[100].append(whole_round(build, work, 100, replay=False))
        runs[10000].append(whole_round(build, work, 10000, replay=False))
    runs["pg"] = pg_rounds(build, work, reps)
    # One round at the largest size: each of its runs takes a minute or more.
    runs[50000] = [whole_round(build, work, 50000, replay=False)]
    runs["counted"] = whole_round(build, work, 500, replay=False, count_calls=True)
    runs["reps"] = reps
    return runs


def pg_rounds(build, work, reps):
    """The rounds of 500 at 20 ms with the state in PostgreSQL, on one throwaway cluster."""
    pg = PgCluster(work)
    try:
        return [whole_round(build, work, 500, delay_ms=20, pg=pg) for _ in range(reps)]
    finally:
        pg.stop()


def pg_target(runs, res):
    """Target 4 on the PostgreSQL backend: the apply's commits must not slow a paced run."""
    host, replay, ratio, mism = ratios(runs, "apply")
    res.check(4, "whole apply, 500 resources, parallelism 10, appliance answering after 20 ms, "
              "state in PostgreSQL", f"{ratio:.3f}", "<= 1.10", ratio <= 1.10 and mism == 0,
              f"plugin-host {host:.3f} s, bare replay of the same {runs[0]['requests_apply']} "
              f"requests, 10 at a time, {replay:.3f} s (medians of {len(runs)}); status "
              f"mismatches {mism}")


def protocol_runs(build, work, quick):
    """The rounds the protocol targets (3 and 5) need, interleaved as in whole_runs."""
    reps = 1 if quick else 3
    runs = {"slow": [], 500: [], "reps": reps}
    for _ in range(reps):
        runs["slow"].append(whole_round(build, work, 500, delay_ms=2, replay=False))
        runs[500].append(whole_round(build, work, 500))
    runs["counted"] = whole_round(build, work, 500, replay=False, count_calls=True)
    return runs


@contextlib.contextmanager
def pinned(cpus):
    """Everything started inside runs on `cpus` only: the children inherit the affinity of
    the thread that starts them, and so do the threads this one starts."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def protocol_pass(build, work, quick, runs=None):
    """Targets 3 and 5's measurements: the rounds (those given, or their own), the starts
    of the minimal server and the minimal pair."""
    runs = runs or protocol_runs(build, work, quick)
    return {"runs": runs, "starts": start_times(build, work, quick),
            "pair": measure_pair(build, work, runs, quick)}


def cores_label(cpus):
    listed = ",".join(str(c) for c in sorted(cpus))
    return f"on {len(cpus)} cores ({listed})" if len(cpus) <= 4 else f"on {len(cpus)} cores"


# The host's calls that reach the appliance, per run of n resources: the configure call
# (its connection check), a read per resource in the refresh (plan, destroy) and a change
# per resource (apply, destroy). Every other call (schema, validate, plan) computes in the
# plugin alone.
def appliance_calls(op, n):
    return {"apply": n + 1, "plan": n + 1, "destroy": 2 * n + 1}[op]


def idle_target(measured, label, res):
    """Target 3: the time the appliance waits for the host, against what a host and a plugin
    as two processes cannot avoid."""
    runs, starts, pair = measured["runs"], measured["starts"], measured["pair"]
    slow, counted = runs["slow"], runs["counted"]
    for op in OPS:
        t = {k: statistics.median(r[op]["timeline"][k] for r in slow)
             for k in ("first", "idle", "tail")}
        idle = statistics.median(sum(r[op]["timeline"][k] for k in ("first", "idle", "tail"))
                                 for r in slow)
        local = counted[op]["calls"] - appliance_calls(op, 500)
        starts_ms = 2 * starts["base_s"] * 1e3
        calls_ms = local / pair["rate"] * 1e3
        floor = starts_ms + calls_ms
        ratio = idle / floor
        what = "a plan with no changes" if op == "plan" else op
        res.check(3, f"appliance idle time, {what} of 500, parallelism 10, appliance at 2 ms, "
                  f"{label}",
                  f"{ratio:.3f}", "<= 1.25 x the architecture floor", ratio <= 1.25,
                  f"idle {idle:.0f} ms: start to first request {t['first']:.0f} ms, no request "
                  f"in flight {t['idle']:.0f} ms, last answer to exit {t['tail']:.0f} ms "
                  f"(medians of {len(slow)}); floor {floor:.0f} ms: two starts of the minimal "
                  f"gRPC server {starts_ms:.0f} ms, plus {local} calls that reach no appliance "
                  f"(of {counted[op]['calls']}) at the two-process pair's "
                  f"{pair['rate']:,.0f} calls/s at 10 concurrent {calls_ms:.0f} ms")


def whole_targets(runs, res):
    """Target 4: whole runs at an appliance's pace; the faster paces for information."""
    reps = runs["reps"]
    paced = runs["paced"]
    for op, bound in (("apply", 1.10), ("plan", 1.08), ("destroy", 1.05)):
        host, replay, ratio, mism = ratios(paced, op)
        what = "a plan with no changes" if op == "plan" else f"whole {op}"
        res.check(4, f"{what}, 500 resources, parallelism 10, appliance answering after 20 ms",
                  f"{ratio:.3f}", f"<= {bound:.2f}", ratio <= bound and mism == 0,
                  f"plugin-host {host:.3f} s, bare replay of the same "
                  f"{paced[0]['requests_' + op]} requests, 10 at a time, {replay:.3f} s, both "
                  f"from process start to exit (medians of {reps}); status mismatches {mism}")
    for key, pace in (("slow", "2 ms"), (500, "the simulator's own service time (about 100 us)")):
        for op in OPS:
            host, replay, ratio, mism = ratios(runs[key], op)
            res.info(f"{op} of 500 at {pace}: plugin-host {host:.3f} s, bare replay "
                     f"{replay:.3f} s, ratio {ratio:.3f} (for information; status mismatches "
                     f"{mism})")
    left = max(r["remaining"] for key in ("paced", "slow", 100, 500, 10000, 50000)
               for r in runs[key])
    res.info(f"objects left on the simulator after destroy: {left}")
    pg_target(runs["pg"], res)


def measure_pair(build, work, runs, quick):
    """The minimal two-process gRPC pair at 10 concurrent calls with a payload the size of
    the run's median request, and for information the one-process pair."""
    reps = 1 if quick else 3
    calls = 3000 if quick else 10000
    payload = int(statistics.median(r["median_request"] for r in runs[500]))
    pair = grpc_pairs(build, work, reps, calls, payload)
    pair.update(payload=payload, reps=reps, calls=calls,
                one=statistics.median(grpc_round_trip(build, 10, calls) for _ in range(reps)))
    return pair


def protocol_target(measured, label, res):
    """Target 5: CPU of host and plugin per gRPC call, outside HTTP, against the minimal
    two-process pair's client and server CPU per round trip, measured in the same run."""
    runs, pair = measured["runs"], measured["pair"]
    floor = pair["client_us"] + pair["server_us"]
    payload, reps, calls, one = pair["payload"], pair["reps"], pair["calls"], pair["one"]
    counted = runs["counted"]
    for op in ("apply", "destroy"):
        n = counted[op]["calls"]
        if n == 0:
            raise RuntimeError("no gRPC call counted in the host's trace")
        host = statistics.median(r[op]["cpu"] - r[op]["plugin_cpu"] for r in runs[500])
        plugin = statistics.median(r[op]["plugin_cpu"] for r in runs[500])
        replay = statistics.median(r[f"replay_{op}"]["cpu"] for r in runs[500])
        per = (host + plugin - replay) / n * 1e6
        ratio = per / floor
        plugin_csw = statistics.median(r[op]["plugin_csw"] for r in runs[500])
        host_csw = statistics.median(r[op]["csw"] - r[op]["plugin_csw"] for r in runs[500])
        res.check(5, f"protocol CPU per gRPC call, {op} of 500 at parallelism 10, {label}",
                  f"{ratio:.3f}", "<= 1.5 x the two-process pair's round trip", ratio <= 1.5,
                  f"{per:.0f} us per call over {n} calls: plugin-host {host / n * 1e6:.0f} us "
                  f"(its whole CPU), plugin {(plugin - replay) / n * 1e6:.0f} us (its CPU "
                  f"{plugin:.3f} s minus the bare replay's {replay:.3f} s of HTTP work); the "
                  f"pair: client {pair['client_us']:.0f} us + server {pair['server_us']:.0f} us "
                  f"per round trip of {payload} bytes at 10 concurrent (medians of {reps} runs "
                  f"of {calls}); for information, client and server in one process "
                  f"{one:.0f} us; context switches per call: plugin-host {host_csw / n:.1f}, "
                  f"plugin {plugin_csw / n:.1f}")


def memory_targets(runs, res):
    def peak(key, what):
        return max(r[op][what] for r in runs[key] for op in OPS) / 1024

    for what, name, bound in (("plugin_kb", "the plugin", 30), ("host_kb", "plugin-host", 40)):
        mb = max(peak("paced", what), peak("slow", what), peak(500, what))
        res.check(7, f"peak memory of {name}, 500 resources", f"{mb:.1f} MB",
                  f"<= {bound} MB", mb <= bound)
    mb = peak(10000, "host_kb")
    res.check(7, "peak memory of plugin-host, 10,000 resources", f"{mb:.1f} MB", "<= 64 MB",
              mb <= 64, f"plugin {peak(10000, 'plugin_kb'):.1f} MB")


def scaling_target(runs, res):
    sizes = (100, 500, 10000, 50000)
    top = sizes[-1]

    def med(n, f):
        return statistics.median(f(r) for r in runs[n])

    per = {n: med(n, lambda r: r["apply"]["wall"]) / n for n in sizes}
    growth = per[top] / per[100] - 1
    res.check(8, "apply time per resource, 100 -> 50,000 resources", f"{growth * 100:+.1f}%",
              "<= +20%", growth <= 0.20,
              "per resource: " + ", ".join(f"{n}: {per[n] * 1000:.3f} ms" for n in sizes))
    for op in ("plan", "destroy"):
        p = {n: med(n, lambda r: r[op]["wall"]) / n for n in sizes}
        res.info(f"{op} per resource: " + ", ".join(f"{n}: {p[n] * 1000:.3f} ms"
                                                     for n in sizes))
    # The state is a journal of changes folded into a new state file when it outgrows it:
    # the bytes per resource must not grow with the resource count.
    written = {n: med(n, lambda r: r["apply"]["state_written"]) for n in sizes}
    state = {n: med(n, lambda r: r["state_bytes"]) for n in sizes}
    per_w = {n: written[n] / n for n in sizes}
    # Folding keeps the writes within a few times the final state, whatever the size; a
    # writer that rewrote the whole state on every change would grow about x500 here.
    vol = per_w[top] / per_w[100] if per_w[100] else float("inf")
    res.check(8, "bytes written to the state files per resource, 100 -> 50,000 resources",
              f"x{vol:.2f}", "<= x2.0 (linear)", vol <= 2.0,
              "per resource: " + ", ".join(
                  f"{n}: {per_w[n]:,.0f} (final state {state[n] / n:,.0f}, "
                  f"{written[n] / state[n]:.1f} times it)" for n in sizes))
    mem = {n: max(r[op]["host_kb"] for r in runs[n] for op in OPS) / n for n in (10000, top)}
    res.check(8, "plugin-host peak memory per resource, 10,000 -> 50,000 resources",
              f"{mem[top]:.1f} kB", f"<= {mem[10000]:.1f} kB (the figure at 10,000)",
              mem[top] <= mem[10000],
              f"peak {mem[10000] * 10000 / 1024:.1f} MB at 10,000, "
              f"{mem[top] * top / 1024:.1f} MB at 50,000")


# ---- start-up: target 6, and the floor of target 3 ----

def first_line_time(argv, env):
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True)
    line = p.stdout.readline()
    elapsed = time.perf_counter() - t0
    hwm = 0
    try:
        with open(f"/proc/{p.pid}/status") as f:
            for l in f:
                if l.startswith("VmHWM:"):
                    hwm = int(l.split()[1])
    except OSError:
        pass
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    if "|unix|" not in line:
        raise RuntimeError(f"{argv[0]} printed {line!r}")
    return elapsed, hwm


def start_times(build, work, quick):
    """Alternating starts of the plugin and of the minimal gRPC server, each to its handshake
    line: (seconds, resident kB) of each start."""
    env = dict(os.environ, TMPDIR=work, VELDMARK_PLUGIN_MAGIC_COOKIE=PLUGIN_COOKIE,
               VELDMARK_PLUGIN_PROTOCOL_VERSIONS="4,5")
    runs = 11 if quick else 31
    plugin, base = [], []
    first_line_time([f"{build}/veldmark-provider-ambrix"], env)  # warm the page cache
    first_line_time([f"{build}/bench/bench-grpc-min"], env)
    for _ in range(runs):
        plugin.append(first_line_time([f"{build}/veldmark-provider-ambrix"], env))
        base.append(first_line_time([f"{build}/bench/bench-grpc-min"], env))
    return {"plugin": plugin, "base": base, "runs": runs,
            "plugin_s": statistics.median(t for t, _ in plugin),
            "base_s": statistics.median(t for t, _ in base)}


def startup_target(starts, res):
    p, b = starts["plugin_s"], starts["base_s"]
    res.check(6, "plugin start to handshake line", f"{p / b:.3f}", "<= 2.0 x minimal gRPC server",
              p / b <= 2.0,
              f"median plugin {p * 1000:.1f} ms, minimal gRPC server {b * 1000:.1f} ms "
              f"({starts['runs']} alternating starts); resident at the line: plugin "
              f"{max(h for _, h in starts['plugin']) / 1024:.1f} MB, minimal server "
              f"{max(h for _, h in starts['base']) / 1024:.1f} MB")


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    quick = "--quick" in sys.argv[2:]
    protocol_only = "--protocol" in sys.argv[2:]
    every = os.sched_getaffinity(0)
    two = set(sorted(every)[:2])
    res = Results()
    work = tempfile.mkdtemp(prefix="ambrix-bench-", dir=os.environ.get("TMPDIR", "/tmp"))
    keep = os.environ.get("BENCH_KEEP") == "1"
    t0 = time.time()
    if "--pg-only" in sys.argv[2:]:
        try:
            pg_target(pg_rounds(build, work, 1 if quick else 3), res)
        finally:
            if not keep:
                subprocess.run(["rm", "-rf", work])
        return 1 if res.failed else 0
    try:
        runs = None
        if not protocol_only:
            connector_targets(build, work, res, quick)
            runs = whole_runs(build, work, quick)
        wide = protocol_pass(build, work, quick, runs)
        passes = [(cores_label(every), wide)]
        if len(every) > len(two):
            with pinned(two):
                passes.append((cores_label(two), protocol_pass(build, work, quick)))
        for label, measured in passes:
            idle_target(measured, label, res)
        if not protocol_only:
            whole_targets(runs, res)
        for label, measured in passes:
            protocol_target(measured, label, res)
        if not protocol_only:
            startup_target(wide["starts"], res)
            memory_targets(runs, res)
            scaling_target(runs, res)
    finally:
        if keep:
            print(f"work files kept in {work}")
        else:
            subprocess.run(["rm", "-rf", work])
    print(f"bench finished in {time.time() - t0:.0f} s: "
          + ("all targets met" if not res.failed else "missed: " + "; ".join(res.failed)))
    return 1 if res.failed else 0


if __name__ == "__main__":
    sys.exit(main())
