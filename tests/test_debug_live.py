"""AsyncPage.debug: one page on the development web host.

The live test runs ``page.debug()`` in a subprocess and talks to it on
127.0.0.1:8008, in a network namespace of its own so that the fixed port is
free whatever else runs on the machine; the other tests replace
``corvane.merrow`` by a recording fake to pin the exact host construction and
``run`` call.
"""

import asyncio
import json
import os
import signal
import subprocess
import sys
import time
import types

import pytest

from corvane.lanthorn import AsyncPage

WAIT = 10  # seconds: upper bound for the server to answer or to stop

HOST, PORT = "127.0.0.1", 8008
ORIGINS = ["http://127.0.0.1:8008", "http://127.0.0.1:5173", "http://127.0.0.1:3000"]

PAGE_SOURCE = """
from corvane.fields.cards import ColumnCard, TextCard, TextInputCard
from corvane.fields.common.lazy import LazyCard
from corvane.lanthorn import AsyncPage


class DebugPage(AsyncPage):
    fields = ColumnCard(
        TextCard("title", "Debugging"),
        TextInputCard("who", label="Your name"),
        LazyCard(TextCard("greeting", "...")),
    )
"""


def wait_until_answering(httpx, proc):
    deadline = time.monotonic() + WAIT
    while True:
        if proc.poll() is not None:
            pytest.fail("debug server exited early:\n" + proc.stderr.read())
        try:
            return httpx.get("http://%s:%d/" % (HOST, PORT), timeout=WAIT)
        except httpx.TransportError:
            if time.monotonic() > deadline:
                pytest.fail("debug server did not answer on port %d" % PORT)
            time.sleep(0.1)


@pytest.fixture
def debug_server(tmp_path, private_network):
    httpx = pytest.importorskip("httpx")
    pytest.importorskip("uvicorn")
    private_network.port(PORT)  # fails where the port is taken and no namespace can be made
    script = tmp_path / "debug_page.py"
    script.write_text(PAGE_SOURCE + "\nDebugPage().debug()\n")
    env = dict(os.environ)
    env.pop("CORVANE_REDIS_URL", None)
    proc = private_network.popen(
        [sys.executable, str(script)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=tmp_path,
        env=env,
    )
    try:
        first = private_network.call(proc, lambda: wait_until_answering(httpx, proc))
        yield proc, first, lambda fn: private_network.call(proc, fn), httpx
    finally:
        if proc.poll() is None:
            proc.kill()
        with proc:  # closes its pipes and waits for it
            pass


def expected_content():
    namespace = {}
    exec(PAGE_SOURCE, namespace)
    return asyncio.run(namespace["DebugPage"]().get_content())


def test_debug_serves_the_page_and_stops_on_sigint(debug_server):
    proc, response, near_server, httpx = debug_server
    assert response.status_code == 200
    assert response.json() == json.loads(json.dumps(expected_content()))

    base = "http://%s:%d" % (HOST, PORT)

    def requests():
        polling = httpx.get(base + "/ws/socket.io/?EIO=4&transport=polling", timeout=WAIT)
        preflights = {
            origin: httpx.options(
                base + "/",
                headers={"Origin": origin, "Access-Control-Request-Method": "GET"},
                timeout=WAIT,
            )
            for origin in (ORIGINS[1], ORIGINS[2], "http://example.com")
        }
        frontend = httpx.get(ORIGINS[1] + "/", timeout=WAIT)
        navigation = httpx.get(base + "/", headers={"Accept": "text/html"}, timeout=WAIT)
        return polling, preflights, frontend, navigation

    polling, preflights, frontend, navigation = near_server(requests)
    # the front end on the serving origin that the banner names, talking to the host
    assert frontend.headers["content-type"] == "text/html; charset=utf-8"
    assert '<meta name="corvane-api" content="%s">' % base in frontend.text
    assert navigation.status_code == 307
    assert navigation.headers["location"] == ORIGINS[1] + "/"
    # SocketIO is mounted
    assert polling.status_code == 200
    # CORS for the development origins only
    for origin, allowed in [(ORIGINS[1], True), (ORIGINS[2], True), ("http://example.com", False)]:
        preflight = preflights[origin]
        assert (preflight.headers.get("access-control-allow-origin") == origin) is allowed

    proc.send_signal(signal.SIGINT)
    assert proc.wait(WAIT) == 0
    err = proc.stderr.read()
    assert "Traceback" not in err
    assert "Pages served by the frontend at %s" % ORIGINS[1] in proc.stdout.read()


# -- recording fake host --------------------------------------------------------------


class Recorder:
    def __init__(self, run_result="ignored", run_error=None):
        self.calls = []
        self.run_result = run_result
        self.run_error = run_error
        recorder = self

        class Web:
            def __init__(self, *args, **kwargs):
                recorder.calls.append(("Web", args, kwargs))

            def run(self, *args, **kwargs):
                recorder.calls.append(("run", args, kwargs))
                if recorder.run_error is not None:
                    raise recorder.run_error
                return recorder.run_result

        self.module = types.ModuleType("corvane.merrow")
        self.module.Web = Web


@pytest.fixture
def fake_host(monkeypatch):
    def install(**kwargs):
        recorder = Recorder(**kwargs)
        monkeypatch.setitem(sys.modules, "corvane.merrow", recorder.module)
        return recorder

    return install


def make_page():
    namespace = {}
    exec(PAGE_SOURCE, namespace)
    return namespace["DebugPage"]()


def test_debug_builds_the_host_and_runs_it_once(fake_host):
    host = fake_host()
    page = make_page()
    assert page.debug() is None

    (web_name, web_args, web_kwargs), (run_name, run_args, run_kwargs) = host.calls
    assert (web_name, run_name) == ("Web", "run")
    assert len(web_args) == 1
    assert list(web_args[0]) == [""]
    assert web_args[0][""] is page
    assert list(web_kwargs.items()) == [
        ("use_socketio_support", True),
        ("enable_cors", True),
        ("disable_serving", True),
        ("serving_url", "http://127.0.0.1:5173"),
        ("cors_origins", ORIGINS),
    ]
    assert run_args == ()
    assert list(run_kwargs.items()) == [("host", HOST), ("port", PORT), ("debug", False)]


def test_each_debug_call_hands_over_new_dicts_and_lists(fake_host):
    host = fake_host()
    page = make_page()
    page.debug()
    page.debug()
    first, second = host.calls[0], host.calls[2]
    assert first[2]["cors_origins"] == second[2]["cors_origins"] == ORIGINS
    assert first[2]["cors_origins"] is not second[2]["cors_origins"]
    assert first[1][0] is not second[1][0]
    assert [c[0] for c in host.calls] == ["Web", "run", "Web", "run"]


@pytest.mark.parametrize("result", [None, 0, "done", {"not": "returned"}])
def test_debug_returns_none_whatever_run_returns(fake_host, result):
    fake_host(run_result=result)
    assert make_page().debug() is None


def test_run_errors_propagate(fake_host):
    fake_host(run_error=OSError("address already in use"))
    with pytest.raises(OSError, match="address already in use"):
        make_page().debug()


def test_missing_host_module_fails_only_debug(monkeypatch):
    monkeypatch.setitem(sys.modules, "corvane.merrow", None)
    page = make_page()
    assert asyncio.run(page.get_content())["card"] == "ColumnCard"
    with pytest.raises(ImportError):
        page.debug()


def test_host_module_without_web_fails_debug(monkeypatch):
    monkeypatch.setitem(sys.modules, "corvane.merrow", types.ModuleType("corvane.merrow"))
    with pytest.raises(ImportError):
        make_page().debug()


def test_debug_signature():
    import inspect

    assert not inspect.iscoroutinefunction(AsyncPage.debug)
    assert AsyncPage.debug.__doc__.strip() == "Run a development server for debugging the page."
