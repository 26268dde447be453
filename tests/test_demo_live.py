"""The demo as a person runs it: started, used, stopped every way there is.

Each run starts ``examples/demo/app.py`` (with its private redis-server),
opens an event stream and stops the demo while the stream is open: one
Ctrl-C, SIGTERM, SIGHUP (the terminal closed) or the death of the parent
shell. Afterwards nothing it started may be left: no process that refers to
its temporary folder, and no folder. The development server's fixed port is
used in a network namespace of its own.
"""

import contextlib
import os
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

httpx = pytest.importorskip("httpx")
pytest.importorskip("uvicorn")
pytest.importorskip("fastapi_socketio")
pytest.importorskip("redis")

WAIT = 10  # seconds: upper bound to start, to answer and to stop

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEMO = os.path.join(ROOT, "examples", "demo")
REDIS_LINE = "private redis-server at unix://"


class Demo:
    """A running demo and the lines it prints (read in the background)."""

    def __init__(self, proc, url, network):
        self.proc = proc
        self.url = url
        self.network = network
        self.lines = queue.Queue()
        self.output = []
        self.pump = threading.Thread(target=self._pump, daemon=True)
        self.pump.start()

    def _pump(self):
        with self.proc.stdout:  # closed at its end, by the one thread that reads it
            for line in self.proc.stdout:
                self.lines.put(line)
        self.lines.put(None)

    def close(self):
        """Waits for the demo and for the end of its output (the pipe is
        closed then, once every process holding it is gone)."""
        if self.proc.poll() is None:  # a check failed before it was stopped
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(WAIT)
        self.pump.join(WAIT)

    def read_until(self, prefix):
        deadline = time.monotonic() + WAIT
        while True:
            line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            if line is None:
                pytest.fail("the demo ended early:\n" + "".join(self.output))
            self.output.append(line)
            if line.startswith(prefix):
                return line

    def read_to_end(self):
        """Everything else it prints, until every process holding its output is gone."""
        deadline = time.monotonic() + WAIT
        while True:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                pytest.fail("the demo did not stop:\n" + "".join(self.output))
            if line is None:
                return "".join(self.output)
            self.output.append(line)

    def near(self, fn):
        return self.network.call(self.proc, fn)


def start(network, args, port, via_shell=False):
    command = [sys.executable, os.path.join(DEMO, "app.py"), *args]
    if via_shell:  # the demo as the child of a shell that then dies
        command = ["bash", "-c", '"$@" & wait', "bash", *command]
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    env.pop("CORVANE_REDIS_URL", None)
    proc = network.popen(
        command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env, cwd=ROOT, start_new_session=True
    )
    return Demo(proc, "http://127.0.0.1:%d" % port, network)


def answer(demo):
    def first_answer():
        deadline = time.monotonic() + WAIT
        while True:
            try:
                return httpx.get(demo.url + "/", params={"who": "test"}, timeout=WAIT)
            except httpx.TransportError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    return demo.near(first_answer)


def open_stream(demo):
    """A stream of 100 events, read in the background: returns a queue that
    gets "first" after its first line and then "ended" or the error."""
    events = queue.Queue()
    ready = threading.Event()

    def read():
        try:
            with httpx.Client(timeout=WAIT) as client:
                with client.stream("GET", demo.url + "/stream", params={"count": 100}) as response:
                    lines = response.iter_lines()
                    next(lines)
                    ready.set()
                    events.put("first")
                    for _ in lines:
                        pass
            events.put("ended")
        except Exception as exc:  # reported to the test
            events.put(exc)
        ready.set()

    # the connection is made where the server is; reading goes on from here
    demo.near(lambda: threading.Thread(target=read, daemon=True).start() or ready.wait(WAIT))
    return events


def leftovers(folder):
    """Processes whose command line or environment mention ``folder``."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        for part in ("cmdline", "environ"):
            try:
                with open("/proc/%s/%s" % (pid, part), "rb") as f:
                    if folder.encode() in f.read():
                        found.append(int(pid))
                        break
            except OSError:
                pass
    return found


STOPS = {
    "ctrl-c": lambda demo: os.kill(demo.proc.pid, signal.SIGINT),
    "sigterm": lambda demo: os.kill(demo.proc.pid, signal.SIGTERM),
    "sighup": lambda demo: os.kill(demo.proc.pid, signal.SIGHUP),
    "parent-shell-dies": lambda demo: os.kill(demo.proc.pid, signal.SIGKILL),
}


def check_stops(demo, stop):
    try:
        folder = os.path.dirname(demo.read_until(REDIS_LINE)[len(REDIS_LINE) :].strip())
        check_stopped(demo, stop, folder)
    finally:
        demo.close()


def check_stopped(demo, stop, folder):
    try:
        first = answer(demo)
        assert first.status_code == 200
        assert [e["data"]["target"] for e in first.json()] == ["greeting", "visits"]
        stream = open_stream(demo)
        assert stream.get(timeout=WAIT) == "first"

        STOPS[stop](demo)
        output = demo.read_to_end()
        assert demo.proc.wait(WAIT) == (-signal.SIGKILL if stop == "parent-shell-dies" else 0)
        assert stream.get(timeout=WAIT) == "ended"  # a clean end, no hanging client
        assert "Traceback" not in output, output
        assert "private redis-server stopped" in output, output
        assert not os.path.exists(folder)
        assert leftovers(folder) == []
    finally:
        if demo.proc.poll() is None:
            os.killpg(demo.proc.pid, signal.SIGKILL)
        for pid in leftovers(folder):
            os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("stop", list(STOPS))
def test_production_mode_stops_everything_it_started(stop, private_network):
    port = private_network.port()
    demo = start(
        private_network, ["serve", "--workers", "2", "--port", str(port)], port, via_shell=stop == "parent-shell-dies"
    )
    check_stops(demo, stop)


def test_development_server_stops_at_one_ctrl_c_with_a_stream_open(private_network):
    port = private_network.port(8008)
    check_stops(start(private_network, [], port), "ctrl-c")


def test_client_without_a_server_says_how_to_start_it(private_network):
    port = private_network.port()
    proc = private_network.popen(
        [sys.executable, os.path.join(DEMO, "client.py"), "--url", "http://127.0.0.1:%d" % port],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    out, err = proc.communicate(timeout=WAIT)
    assert proc.returncode == 1
    assert "The demo server is not running at http://127.0.0.1:%d" % port in err
    assert "scripts/main.sh" in err
    assert "Traceback" not in err
