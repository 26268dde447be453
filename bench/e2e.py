"""End-to-end benchmark: production mode beside a hand-written Starlette app.

    python bench/e2e.py [--workers 1,2,4] [--rounds 5] [--duration 5] [--connections 32]
                        [--server-cpus LIST] [--client-cpus LIST] [--dev] [--profile] [--json FILE]

For each number of uvicorn workers, both servers (bench/e2e_server.py:
production mode, and the hand-written Starlette app serving the same page
with the same SocketIO mount and uvicorn settings) run side by side on
loopback, without Redis, for the whole run. Before anything is measured,
the same requests go to both and must come back with the same status,
headers (but the date) and body bytes. Each round then loads each server
once with wrk (the order alternates between rounds) and reads three
50,000-event streams from it (their median counts); the tables show the medians over the rounds:

- server CPU per request of the compiled-events GET (``GET /``): the CPU
  time of the server's threads (/proc/<pid>/task/<tid>/schedstat) over the
  requests that wrk completed;
- requests per second and p50/p99 latency, as wrk reports them;
- server CPU per event of ``GET /stream?count=10000&interval=0``.

The target: production's CPU per request and per streamed event at most
1.15x the hand-written app's, in the same run. Scaling: requests per second
at each worker count over one worker's. ``--dev`` adds the development host
(one worker) for the earlier comparison; ``--profile`` adds py-spy's share of
the runtime in production's samples under the same load (one worker).
"""

import argparse
import collections
import http.client
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
STREAM_EVENTS = 50_000  # enough events for a stable CPU count per event
STREAMS_PER_ROUND = 3  # per server and round; the round takes their median
TARGET = 1.15  # production CPU per request (and per event) over the Starlette app's, at most
WAIT = 20  # seconds for a server to answer


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class Server:
    def __init__(self, mode, log_dir, workers=1, cpus=None):
        self.mode = mode
        self.workers = workers
        self.port = free_port()
        env = dict(os.environ)
        env.pop("CORVANE_REDIS_URL", None)  # the visit counter would time Redis, not the host
        self.log = open(os.path.join(log_dir, "server-%s-%d.log" % (mode, workers)), "w")
        pin = ["taskset", "-c", cpus] if cpus else []
        self.proc = subprocess.Popen(
            pin + [sys.executable, os.path.join(HERE, "e2e_server.py"), mode, str(self.port), str(workers)],
            stdout=self.log,
            stderr=subprocess.STDOUT,
            env=env,
            start_new_session=True,
        )
        self.url = "http://127.0.0.1:%d" % self.port
        self._wait_until_answering()

    def _wait_until_answering(self):
        deadline = time.monotonic() + WAIT * self.workers
        while True:
            if self.proc.poll() is not None:
                sys.exit("%s server exited early; see %s" % (self.mode, self.log.name))
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
                conn.request("GET", "/")
                if conn.getresponse().status == 200 and self._all_workers_up():
                    return
            except OSError:
                pass
            if time.monotonic() > deadline:
                sys.exit("%s server did not answer" % self.mode)
            time.sleep(0.1)

    def _all_workers_up(self):
        # uvicorn's supervisor, its workers and whatever multiprocessing adds
        return self.workers == 1 or len(self.pids()) > self.workers

    def pids(self):
        """The server process and all its descendants (uvicorn workers)."""
        found, todo = [], [self.proc.pid]
        while todo:
            pid = todo.pop()
            found.append(pid)
            try:
                for task in os.listdir("/proc/%d/task" % pid):
                    with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                        todo.extend(int(child) for child in f.read().split())
            except OSError:
                pass
        return found

    def cpu_seconds(self):
        """CPU time of the server's processes: the scheduler's nanosecond
        count of every thread (/proc/<pid>/task/<tid>/schedstat), where the
        clock-tick counts of /proc/<pid>/stat are too coarse for one stream."""
        total = 0
        for pid in self.pids():
            try:
                tasks = os.listdir("/proc/%d/task" % pid)
            except OSError:
                continue
            for task in tasks:
                try:
                    with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                        total += int(f.read().split()[0])
                except OSError:
                    continue
        return total / 1e9

    def worker_pid(self):
        """The process that serves requests: the last one started."""
        return max(self.pids())

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()
        self.log.close()


_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def _ms(text):
    number, unit = re.fullmatch(r"([\d.]+)(us|ms|s)", text).groups()
    return float(number) * _UNITS[unit]


def wrk(url, duration, connections, strict=True, cpus=None):
    pin = ["taskset", "-c", cpus] if cpus else []
    out = subprocess.run(
        pin + ["wrk", "-t", "2", "-c", str(connections), "-d", "%ds" % duration, "--latency", url],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    result = {
        "requests": int(re.search(r"(\d+) requests in", out).group(1)),
        "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
        "p50_ms": _ms(re.search(r"\s50%\s+(\S+)", out).group(1)),
        "p99_ms": _ms(re.search(r"\s99%\s+(\S+)", out).group(1)),
    }
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if strict and (errors or "Socket errors" in out):
        sys.exit("wrk saw failed requests:\n" + out)
    return result


def measure_load(server, args):
    before = server.cpu_seconds()
    result = wrk(server.url + "/", args.duration, args.connections, cpus=args.client_cpus)
    result["cpu_us"] = (server.cpu_seconds() - before) / result["requests"] * 1e6
    return result


def measure_stream(server):
    """The median of STREAMS_PER_ROUND streams: one stream is short enough
    for a neighbour's burst on a shared machine to move it by a tenth."""
    rates, cpus = [], []
    for _ in range(STREAMS_PER_ROUND):
        before = server.cpu_seconds()
        start = time.perf_counter()
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT * 3)
        conn.request("GET", "/stream?count=%d&interval=0" % STREAM_EVENTS)
        response = conn.getresponse()
        lines = sum(1 for line in response if line.strip())
        elapsed = time.perf_counter() - start
        conn.close()
        if lines != STREAM_EVENTS + 1:  # the progress events and "done"
            sys.exit("stream gave %d lines" % lines)
        rates.append(lines / elapsed)
        cpus.append((server.cpu_seconds() - before) / lines * 1e6)
    return {"events_per_s": statistics.median(rates), "stream_cpu_us_per_event": statistics.median(cpus)}


def runtime_share(server, args, folder):
    """Share of the server's samples spent in the runtime, from py-spy under load."""
    spy = shutil.which("py-spy") or os.path.join(os.path.dirname(sys.executable), "py-spy")
    out = os.path.join(folder, "py-spy-%s.txt" % server.mode)
    record = subprocess.Popen(
        [
            spy,
            "record",
            "--pid",
            str(server.worker_pid()),
            "--native",
            "--rate",
            "100",
            "--duration",
            str(args.duration),
            "--format",
            "raw",
            "--output",
            out,
        ],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    time.sleep(0.5)  # py-spy attaches
    # native stacks stop the server for each sample: slow requests time out
    wrk(server.url + "/", args.duration, args.connections, strict=False, cpus=args.client_cpus)
    if record.wait(WAIT * 3) != 0 or not os.path.exists(out):
        return None
    return shares(out)


RUNTIME_MODULE = "lanthorn."  # the runtime's shared library: corvane/lanthorn.cpython-*.so
RUNTIME_CALL = "get_compiled_events"


def shares(raw_file):
    """From py-spy's raw stacks (frames root first, ';'-separated, a count at
    the end): the runtime's own samples (the innermost frame that is Python
    code or the runtime's native code is the runtime's) and everything under
    the host's call into it (the page's own Python code included)."""
    total = own = inside = 0
    for line in open(raw_file):
        stack, _, count = line.rstrip("\n").rpartition(" ")
        if not count.isdigit():
            continue
        count = int(count)
        frames = stack.split(";")
        total += count
        if any(RUNTIME_CALL in frame or RUNTIME_MODULE in frame for frame in frames):
            inside += count
        for frame in reversed(frames):
            if RUNTIME_MODULE in frame:
                own += count
                break
            if ".py:" in frame or ".py)" in frame:
                break
    if not total:
        return None
    return {"own": own / total, "inside": inside / total, "samples": total}


# Requests whose answers must be byte for byte the same from both servers.
SAME_BYTES = ["/", "/?who=e2e", "/stream?count=50&interval=0", "/stream?count=x"]


def answer(server, path):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
    conn.request("GET", path)
    response = conn.getresponse()
    body = response.read()
    headers = sorted((k.lower(), v) for k, v in response.getheaders() if k.lower() != "date")
    conn.close()
    return response.status, headers, body


def check_same_bytes(a, b):
    for path in SAME_BYTES:
        x, y = answer(a, path), answer(b, path)
        if path.endswith("count=x"):  # refused by both; the texts differ by design
            if not (x[0] == y[0] == 422):
                sys.exit("GET %s: %s answered %d, %s answered %d" % (path, a.mode, x[0], b.mode, y[0]))
            continue
        if x != y:
            sys.exit("GET %s: %s and %s answer differently:\n%r\n%r" % (path, a.mode, b.mode, x, y))


def median(rows, key):
    return statistics.median(row[key] for row in rows)


TITLES = {"dev": "development", "prod": "production", "starlette": "Starlette"}
ROWS = [
    ("server CPU per request (us)", "cpu_us", "%.1f"),
    ("requests per second", "rps", "%.0f"),
    ("latency p50 (ms)", "p50_ms", "%.2f"),
    ("latency p99 (ms)", "p99_ms", "%.2f"),
    ("stream server CPU per event (us)", "stream_cpu_us_per_event", "%.2f"),
    ("stream events per second", "events_per_s", "%.0f"),
]


def report(results, shares, args):
    summary = {"by_workers": {}, "target": TARGET, "settings": vars(args), "shares": shares}
    missed = []
    for workers, by_mode in results.items():
        medians = {mode: {key: median(rows, key) for _, key, _ in ROWS} for mode, rows in by_mode.items()}
        modes = list(medians)
        print(
            "\n%d worker%s, GET / (compiled events), %d connections, %d rounds of %ds, medians"
            % (workers, "" if workers == 1 else "s", args.connections, args.rounds, args.duration)
        )
        print("%-34s" % "" + "".join("%14s" % TITLES[m] for m in modes) + "%12s" % "prod/floor")
        for title, key, fmt in ROWS:
            ratio = medians["prod"][key] / medians["starlette"][key]
            print("%-34s" % title + "".join("%14s" % (fmt % medians[m][key]) for m in modes) + "%11.2fx" % ratio)
        ratios = {
            "request": medians["prod"]["cpu_us"] / medians["starlette"]["cpu_us"],
            "event": medians["prod"]["stream_cpu_us_per_event"] / medians["starlette"]["stream_cpu_us_per_event"],
        }
        for what, ratio in ratios.items():
            met = ratio <= TARGET
            if not met:
                missed.append("CPU per %s at %d workers (%.2fx)" % (what, workers, ratio))
            print(
                "target: production CPU per %s <= %.2fx the Starlette app's: %.2fx, %s"
                % (what, TARGET, ratio, "met" if met else "NOT met")
            )
        if "dev" in medians:
            print(
                "production CPU per request over development's: %.2fx"
                % (medians["prod"]["cpu_us"] / medians["dev"]["cpu_us"])
            )
        summary["by_workers"][workers] = {"medians": medians, "rounds": by_mode, "ratios": ratios}
    counts = sorted(results)
    if len(counts) > 1:
        print("\nscaling: requests per second over one worker's (CPU per request)")
        for mode in ("starlette", "prod"):
            base = summary["by_workers"][counts[0]]["medians"][mode]["rps"]
            cells = [
                "%d: %.2fx (%.0f us)"
                % (
                    n,
                    summary["by_workers"][n]["medians"][mode]["rps"] / base,
                    summary["by_workers"][n]["medians"][mode]["cpu_us"],
                )
                for n in counts
            ]
            print("%-12s %s" % (TITLES[mode], "   ".join(cells)))
    for mode, share in shares.items():
        if share:
            print(
                "%s: runtime's own share of the worker's samples %.1f%%, under its call %.1f%%"
                % (TITLES[mode], 100 * share["own"], 100 * share["inside"])
            )
    print("targets not met: " + (", ".join(missed) if missed else "none"))
    summary["not_met"] = missed
    return summary


def run_workers(workers, args, folder, results, shares):
    modes = ["starlette", "prod"] + (["dev"] if args.dev and workers == 1 else [])
    servers = {}
    try:
        for mode in modes:
            servers[mode] = Server(mode, folder, workers, args.server_cpus)
        check_same_bytes(servers["starlette"], servers["prod"])
        for server in servers.values():  # warm up
            wrk(server.url + "/", 1, args.connections, cpus=args.client_cpus)
        rows = collections.defaultdict(list)
        for round_ in range(args.rounds):
            order = modes if round_ % 2 == 0 else modes[::-1]
            for mode in order:
                row = measure_load(servers[mode], args)
                row.update(measure_stream(servers[mode]))
                rows[mode].append(row)
                print(
                    "%d workers round %d %-11s %6.1f us/request %7.0f req/s %6.2f us/event"
                    % (workers, round_ + 1, TITLES[mode], row["cpu_us"], row["rps"], row["stream_cpu_us_per_event"]),
                    flush=True,
                )
        results[workers] = dict(rows)
        if args.profile and workers == 1:
            shares["prod"] = runtime_share(servers["prod"], args, folder)
    finally:
        for server in servers.values():
            server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", default="1,2,4", help="worker counts, comma-separated")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--duration", type=int, default=5, help="seconds of load per round")
    parser.add_argument("--connections", type=int, default=32)
    parser.add_argument("--server-cpus", help="pin the servers to these CPUs (taskset -c)")
    parser.add_argument("--client-cpus", help="pin wrk to these CPUs")
    parser.add_argument("--dev", action="store_true", help="also measure the development host (one worker)")
    parser.add_argument("--profile", action="store_true", help="py-spy's runtime share in production")
    parser.add_argument("--json", help="also write the results to this file")
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        sys.exit("wrk is not installed (scripts/bench-e2e.sh installs it)")
    folder = os.path.join(ROOT, "build", "bench-e2e")
    os.makedirs(folder, exist_ok=True)
    results, shares = {}, {}
    for workers in [int(n) for n in args.workers.split(",")]:
        run_workers(workers, args, folder, results, shares)
    summary = report(results, shares, args)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(summary, f, indent=2)


if __name__ == "__main__":
    main()
