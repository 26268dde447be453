"""End-to-end benchmark: the demo page under load, development against production mode.

    python bench/e2e.py [--rounds 5] [--duration 5] [--connections 32] [--json FILE]

Both servers (bench/e2e_server.py: the development host as ``page.debug()``
builds it, and production mode with one uvicorn worker) serve the demo page
on loopback, without Redis, for the whole run. Each round loads each server
once with wrk (the order alternates between rounds) and reads one 10,000-event
stream from it; the table shows the medians over the rounds:

- server CPU per request of the compiled-events GET (``GET /``): user + system
  time of the server's processes (from /proc/<pid>/stat) over the requests
  that wrk completed;
- requests per second and p50/p99 latency, as wrk reports them;
- events per second of ``GET /stream?count=10000&interval=0``, read line by line;
- the runtime's share of the server's CPU samples under the same load, from
  py-spy (``--native``), in a separate run after the rounds, since sampling
  slows the server down.

The target: production mode's CPU per request at most half the development
mode's, in the same run.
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
MODES = ("dev", "prod")
TITLES = {"dev": "development", "prod": "production"}
STREAM_EVENTS = 10_000
TARGET = 0.5  # production CPU per request over development's, at most
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
WAIT = 20  # seconds for a server to answer


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class Server:
    def __init__(self, mode, log_dir):
        self.mode = mode
        self.port = free_port()
        env = dict(os.environ)
        env.pop("CORVANE_REDIS_URL", None)  # the visit counter would time Redis, not the host
        self.log = open(os.path.join(log_dir, "server-%s.log" % mode), "w")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "e2e_server.py"), mode, str(self.port)],
            stdout=self.log,
            stderr=subprocess.STDOUT,
            env=env,
            start_new_session=True,
        )
        self.url = "http://127.0.0.1:%d" % self.port
        self._wait_until_answering()

    def _wait_until_answering(self):
        deadline = time.monotonic() + WAIT
        while True:
            if self.proc.poll() is not None:
                sys.exit("%s server exited early; see %s" % (self.mode, self.log.name))
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
                conn.request("GET", "/")
                if conn.getresponse().status == 200:
                    return
            except OSError:
                if time.monotonic() > deadline:
                    sys.exit("%s server did not answer" % self.mode)
                time.sleep(0.1)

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
        total = 0
        for pid in self.pids():
            try:
                with open("/proc/%d/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            total += int(fields[11]) + int(fields[12])  # utime, stime
        return total / CLOCK_TICKS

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


def wrk(url, duration, connections, strict=True):
    out = subprocess.run(
        ["wrk", "-t", "2", "-c", str(connections), "-d", "%ds" % duration, "--latency", url],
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
    result = wrk(server.url + "/", args.duration, args.connections)
    result["cpu_us"] = (server.cpu_seconds() - before) / result["requests"] * 1e6
    return result


def measure_stream(server):
    before = server.cpu_seconds()
    start = time.perf_counter()
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT * 3)
    conn.request("GET", "/stream?count=%d&interval=0" % STREAM_EVENTS)
    response = conn.getresponse()
    lines = sum(1 for line in response if line.strip())
    elapsed = time.perf_counter() - start
    if lines != STREAM_EVENTS + 1:  # the progress events and "done"
        sys.exit("stream gave %d lines" % lines)
    return {"events_per_s": lines / elapsed, "stream_cpu_us_per_event": (server.cpu_seconds() - before) / lines * 1e6}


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
    wrk(server.url + "/", args.duration, args.connections, strict=False)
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


def median(rows, key):
    return statistics.median(row[key] for row in rows)


def report(results, shares_by_mode, args):
    rows = [
        ("server CPU per request (us)", "cpu_us", "%.0f"),
        ("requests per second", "rps", "%.0f"),
        ("latency p50 (ms)", "p50_ms", "%.2f"),
        ("latency p99 (ms)", "p99_ms", "%.2f"),
        ("stream events per second", "events_per_s", "%.0f"),
        ("stream server CPU per event (us)", "stream_cpu_us_per_event", "%.1f"),
    ]
    medians = {mode: {key: median(results[mode], key) for _, key, _ in rows} for mode in MODES}
    ratio = medians["prod"]["cpu_us"] / medians["dev"]["cpu_us"]
    print(
        "\nend to end: demo page, GET / (compiled events), %d connections, one worker, "
        "%d rounds of %ds, medians" % (args.connections, args.rounds, args.duration)
    )
    print("%-36s %14s %14s %8s" % ("", TITLES["dev"], TITLES["prod"], "prod/dev"))
    for title, key, fmt in rows:
        dev, prod = medians["dev"][key], medians["prod"][key]
        print("%-36s %14s %14s %7.2fx" % (title, fmt % dev, fmt % prod, prod / dev))
    for label, key in (("runtime's own share of server CPU", "own"), ("share under the runtime's call", "inside")):
        cells = []
        for mode in MODES:
            share = shares_by_mode.get(mode)
            cells.append("%.1f%%" % (100 * share[key]) if share else "n/a")
        print("%-36s %14s %14s" % (label, *cells))
    met = ratio <= TARGET
    print(
        "target: production CPU per request <= %.2f x development: %.2fx, %s"
        % (TARGET, ratio, "met" if met else "NOT met")
    )
    return {
        "medians": medians,
        "rounds": results,
        "shares": shares_by_mode,
        "cpu_ratio": ratio,
        "target": TARGET,
        "target_met": met,
        "settings": vars(args),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--duration", type=int, default=5, help="seconds of load per round")
    parser.add_argument("--connections", type=int, default=32)
    parser.add_argument("--json", help="also write the results to this file")
    parser.add_argument("--no-profile", action="store_true", help="skip the py-spy run")
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        sys.exit("wrk is not installed (scripts/bench-e2e.sh installs it)")

    folder = os.path.join(ROOT, "build", "bench-e2e")
    os.makedirs(folder, exist_ok=True)
    servers = {}
    try:
        for mode in MODES:
            servers[mode] = Server(mode, folder)
        for server in servers.values():  # warm up
            wrk(server.url + "/", 1, args.connections)
        results = collections.defaultdict(list)
        for round_ in range(args.rounds):
            order = MODES if round_ % 2 == 0 else MODES[::-1]
            for mode in order:
                row = measure_load(servers[mode], args)
                row.update(measure_stream(servers[mode]))
                results[mode].append(row)
                print(
                    "round %d %-11s %6.0f us/request %7.0f req/s %8.0f events/s"
                    % (round_ + 1, TITLES[mode], row["cpu_us"], row["rps"], row["events_per_s"]),
                    flush=True,
                )
        shares_by_mode = {}
        if not args.no_profile:
            for mode in MODES:
                shares_by_mode[mode] = runtime_share(servers[mode], args, folder)
    finally:
        for server in servers.values():
            server.stop()
    summary = report(results, shares_by_mode, args)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(summary, f, indent=2)


if __name__ == "__main__":
    main()
