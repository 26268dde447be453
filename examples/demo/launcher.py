"""Runs the demo's server with a private redis-server, and stops both.

The server runs as a child process in a session of its own, so the signals
of the terminal reach this launcher only; it passes each stop on to the
server once, waits for it, then stops redis-server and removes its folder.
Ctrl-C (SIGINT), SIGTERM, SIGHUP (the terminal closed) and the death of the
parent shell all end the same way.
"""

import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

#: Seconds the server gets to stop after the first stop signal before it and
#: its workers are killed.
STOP_TIMEOUT = 10
_PR_SET_PDEATHSIG = 1


def _die_with_parent(sig):
    """Ask Linux to send ``sig`` to this process when its parent dies."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, int(sig), 0, 0, 0)
    except (OSError, AttributeError):  # not Linux: the parent's death goes unnoticed
        pass


def _child_setup():
    _die_with_parent(signal.SIGTERM)
    # A Ctrl-C passed on while the new interpreter is still starting (before
    # the server's module has put its handler in place) would end it with a
    # traceback: it waits, blocked, until that module unblocks it.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})


def start_private_redis():
    """A throw-away redis-server on a unix socket in a new temporary folder:
    returns (process, folder, url), or None when redis-server is missing."""
    binary = shutil.which("redis-server")
    if binary is None:
        print("redis-server not found: running without a cache", file=sys.stderr)
        return None
    folder = tempfile.mkdtemp(prefix="corvane-demo-")
    path = os.path.join(folder, "redis.sock")
    proc = subprocess.Popen(
        [binary, "--port", "0", "--unixsocket", path, "--save", "", "--appendonly", "no", "--dir", folder],
        stdout=subprocess.DEVNULL,
        start_new_session=True,  # stopped by us, after the server
        preexec_fn=_child_setup,
    )
    deadline = time.monotonic() + 10
    while not os.path.exists(path):
        if proc.poll() is not None or time.monotonic() > deadline:
            _stop_redis(proc, folder)
            raise SystemExit("redis-server did not start")
        time.sleep(0.05)
    return proc, folder, "unix://" + path


def _stop_redis(proc, folder):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    shutil.rmtree(folder, ignore_errors=True)


class _Stops:
    """The stop signals received; the first one is passed on to the server."""

    FORWARD = {
        signal.SIGINT: signal.SIGINT,
        signal.SIGTERM: signal.SIGTERM,
        signal.SIGHUP: signal.SIGTERM,
    }  # a closed terminal stops the server too

    def __init__(self):
        self.first = None
        self.server = None
        for sig in self.FORWARD:
            signal.signal(sig, self._received)

    def _received(self, signum, frame):
        self.stop(self.FORWARD[signum])

    def stop(self, sig):
        if self.first is None:
            self.first = (time.monotonic(), sig)
            self._forward()

    def started(self, server):
        self.server = server
        self._forward()  # a stop that came while it was starting

    def _forward(self):
        server = self.server
        if self.first is not None and server is not None and server.poll() is None:
            os.kill(server.pid, self.first[1])

    def wait(self):
        """Wait for the server to end; kill it and its workers when it is
        late to stop. Returns its exit status."""
        while True:
            try:
                return self.server.wait(0.2)
            except subprocess.TimeoutExpired:
                if self.first is not None and time.monotonic() - self.first[0] > STOP_TIMEOUT:
                    os.killpg(self.server.pid, signal.SIGKILL)
                    return self.server.wait()


def _kill_leftovers(server):
    # a worker whose supervisor died before it would keep the port
    try:
        os.killpg(server.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run(command):
    """Run ``command`` (the server) until it ends or is told to stop; returns
    the exit status for the launcher."""
    stops = _Stops()
    _die_with_parent(signal.SIGHUP)
    redis = None
    env = dict(os.environ)
    try:
        if not env.get("CORVANE_REDIS_URL"):
            redis = start_private_redis()
            if redis is not None:
                env["CORVANE_REDIS_URL"] = redis[2]
                print("private redis-server at", redis[2], flush=True)
        if stops.first is not None:
            return 0
        stops.started(subprocess.Popen(command, env=env, start_new_session=True, preexec_fn=_child_setup))
        status = stops.wait()
        _kill_leftovers(stops.server)
        return 0 if stops.first is not None else status
    finally:
        if stops.server is not None and stops.server.poll() is None:
            stops.stop(signal.SIGTERM)
            stops.wait()
        if redis is not None:
            _stop_redis(redis[0], redis[1])
            print("private redis-server stopped", flush=True)
