"""The web host's front end without a browser: which requests get the page
document, the redirect of the development host, the static files, the
layout route and the policy (the browser tests are test_frontend_browser)."""

import os
import signal
import socket
import subprocess
import sys
import time

import pytest

httpx = pytest.importorskip("httpx")

from conftest import free_port  # noqa: E402
from helpers import call  # noqa: E402

from corvane.fields.cards import ColumnCard, TextCard, TextInputCard  # noqa: E402
from corvane.lanthorn import AsyncPage  # noqa: E402
from corvane.merrow import Web, frontend  # noqa: E402

WAIT = 10  # seconds: upper bound for a server to answer or to stop
BROWSER = "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"


@pytest.mark.parametrize(
    "accept, document",
    [
        (BROWSER, True),
        ("text/html", True),
        ("application/xhtml+xml", True),
        ("", False),  # curl, httpx, fetch without headers
        ("*/*", False),
        ("application/json", False),
        ("application/json, text/html;q=0.5", False),
        ("text/html;q=0.4, application/json;q=0.9", False),
        ("text/html;q=0", False),
        ("text/html;q=bogus", False),
        ("application/json;q=0.1, text/html", True),
        ("TEXT/HTML", True),
    ],
)
def test_only_a_request_that_prefers_html_is_a_navigation(accept, document):
    assert frontend.wants_document(accept) is document


class Clock(AsyncPage):
    fields = ColumnCard(TextCard("time", "noon"), TextInputCard("zone", label="Zone"))


HTML = {"Accept": BROWSER}


@pytest.mark.parametrize("mount, paths", [("", ["/"]), ("clock", ["/clock", "/clock/"]), ("/a/b/", ["/a/b"])])
def test_a_navigation_to_a_mount_gets_the_document_and_a_program_the_json(mount, paths):
    web = Web({mount: Clock()})
    for path in paths:
        page = call(web, "GET", path, headers=HTML)
        assert page.status_code == 200
        assert page.headers["content-type"] == "text/html; charset=utf-8"
        expected = frontend.mount_path(mount)
        assert '<meta name="corvane-mount" content="%s">' % expected in page.text
        assert '<meta name="corvane-api" content="">' in page.text  # its own origin
        assert "socket.io.min.js" not in page.text  # no SocketIO on this host
    content = call(web, "GET", paths[0])
    assert content.headers["content-type"] == "application/json"
    assert content.json()["card"] == "ColumnCard"


def test_the_development_host_sends_navigations_to_the_serving_origin():
    web = Web({"": Clock()}, disable_serving=True, serving_url="http://127.0.0.1:5173/")
    answer = call(web, "GET", "/?zone=UTC&x=%3Cb%3E", headers=HTML)
    assert answer.status_code == 307
    assert answer.headers["location"] == "http://127.0.0.1:5173/?zone=UTC&x=%3Cb%3E"
    assert call(web, "GET", "/").json()["card"] == "ColumnCard"  # programs are not redirected
    # serving off and nobody named to serve: the JSON content
    assert call(Web({"": Clock()}, disable_serving=True), "GET", "/", headers=HTML).json()["card"] == "ColumnCard"


@pytest.mark.parametrize(
    "name, status, media",
    [
        ("app.js", 200, "text/javascript; charset=utf-8"),
        ("app.css", 200, "text/css; charset=utf-8"),
        ("favicon.svg", 200, "image/svg+xml"),
        ("index.html", 404, None),  # only through the document route, with its policy
        ("frontend.py", 404, None),
        ("..%2Ffrontend.py", 404, None),
        ("nothing.js", 404, None),
    ],
)
def test_only_the_front_ends_own_files_are_served(name, status, media):
    answer = call(Web({"": Clock()}), "GET", "/_corvane/static/" + name)
    assert answer.status_code == status
    if media:
        assert answer.headers["content-type"] == media
        assert answer.headers["x-content-type-options"] == "nosniff"


def test_the_socketio_client_comes_from_the_named_file_or_is_left_out(tmp_path, monkeypatch):
    client = tmp_path / "client.js"
    client.write_text("// the client")
    monkeypatch.setenv(frontend.SOCKETIO_CLIENT_ENV, str(client))
    web = Web({"": Clock()}, use_socketio_support=True)
    assert call(web, "GET", "/_corvane/static/socket.io.min.js").text == "// the client"
    assert "socket.io.min.js" in call(web, "GET", "/", headers=HTML).text
    monkeypatch.setenv(frontend.SOCKETIO_CLIENT_ENV, str(tmp_path / "missing.js"))
    document = call(web, "GET", "/", headers=HTML).text
    assert "socket.io.min.js" not in document
    assert '<meta name="corvane-client" content="">' in document  # the page says live updates are off


def test_the_layout_of_an_uncompiled_page_is_its_cards():
    web = Web({"clock": Clock()})
    layout = call(web, "GET", "/_corvane/layout", params={"mount": "clock"}).json()
    assert layout == {"mount": "/clock", "layout": Clock.fields.generate(), "compiled": False, "socketio": None}


@pytest.mark.parametrize("host", ["evil;script-src *", "a b", "x'y"])
def test_a_strange_host_header_stays_out_of_the_policy(host):
    answer = call(Web({"": Clock()}), "GET", "/", headers={**HTML, "Host": host})
    policy = answer.headers["content-security-policy"]
    assert [part.split()[0] for part in policy.split("; ")].count("script-src") == 1
    assert "connect-src 'self';" in policy


@pytest.mark.parametrize(
    "url, host, address",
    [
        ("http://127.0.0.1:5173", "127.0.0.1", ("127.0.0.1", 5173)),
        ("http://localhost:5173/", "127.0.0.1", ("localhost", 5173)),
        ("http://10.0.0.5:5173", "10.0.0.5", ("10.0.0.5", 5173)),
        ("http://10.0.0.5:5173", "127.0.0.1", None),  # another machine serves it
        ("https://127.0.0.1:5173", "127.0.0.1", None),
        ("http://127.0.0.1", "127.0.0.1", None),
        ("http://127.0.0.1:99999", "127.0.0.1", None),
        (None, "127.0.0.1", None),
    ],
)
def test_the_development_server_serves_only_a_plain_local_serving_origin(url, host, address):
    assert frontend.serving_address(url, host) == address


# -- the development server's two origins in one process ----------------------------

DEV_SERVER = """
import os, sys
from corvane.fields.cards import TextCard
from corvane.lanthorn import AsyncPage
from corvane.merrow import Web

class Page(AsyncPage):
    fields = TextCard("t", "hi")

Web({"": Page()}, disable_serving=True, serving_url=os.environ["SERVING_URL"]).run(port=int(os.environ["PORT"]))
"""


def start_dev_server(serving_port):
    port = free_port()
    env = dict(os.environ, PORT=str(port), SERVING_URL="http://127.0.0.1:%d" % serving_port)
    env.pop("CORVANE_REDIS_URL", None)
    proc = subprocess.Popen(
        [sys.executable, "-c", DEV_SERVER], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
    )
    deadline = time.monotonic() + WAIT
    while True:
        if proc.poll() is not None:
            with proc:  # closes its pipe
                pytest.fail("the server exited early:\n" + proc.stdout.read())
        try:
            httpx.get("http://127.0.0.1:%d/" % port, timeout=WAIT)
            return proc, port
        except httpx.TransportError:
            if time.monotonic() > deadline:
                with proc:
                    proc.kill()
                pytest.fail("the server did not answer")
            time.sleep(0.05)


def stop(proc):
    with proc:  # closes its pipe and waits for it
        proc.send_signal(signal.SIGINT)
        try:
            return proc.wait(WAIT), proc.stdout.read()
        finally:
            if proc.poll() is None:
                proc.kill()


def test_one_ctrl_c_stops_both_origins_of_the_development_server():
    serving = free_port()
    proc, port = start_dev_server(serving)
    document = httpx.get("http://127.0.0.1:%d/" % serving, timeout=WAIT)
    assert document.headers["content-type"] == "text/html; charset=utf-8"
    assert '<meta name="corvane-api" content="http://127.0.0.1:%d">' % port in document.text
    missing = httpx.get("http://127.0.0.1:%d/nothing<b>" % serving, timeout=WAIT)
    assert (missing.status_code, missing.text) == (404, "no page here")  # the path not repeated
    assert missing.headers["x-content-type-options"] == "nosniff"
    status, output = stop(proc)
    assert status == 0
    assert "Pages served by the frontend at http://127.0.0.1:%d" % serving in output
    assert "Traceback" not in output
    for each in (port, serving):
        with socket.socket() as sock:
            sock.bind(("127.0.0.1", each))  # free again


def test_a_taken_serving_origin_leaves_the_host_serving_alone():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        proc, port = start_dev_server(taken.getsockname()[1])
        assert httpx.get("http://127.0.0.1:%d/" % port, timeout=WAIT).json()["card"] == "TextCard"
        status, output = stop(proc)
    assert status == 0
    assert "is taken" in output and "not serving the frontend" in output


@pytest.mark.parametrize("production", [False, True], ids=["development", "production"])
def test_the_host_paths_answer_beside_every_mount_in_both_modes(production):
    """The host's own routes stay reachable whatever the mounts, the root's
    catch-all among them, and the mounts' routes answer too."""
    pytest.importorskip("fastapi_socketio")
    web = Web({"": Clock(), "clock": Clock()}, use_socketio_support=True, production=production)
    expected = [
        ("/healthz", 200, "application/json"),
        ("/readyz", 200, "application/json"),
        ("/_corvane/static/app.js", 200, "text/javascript; charset=utf-8"),
        ("/_corvane/layout?mount=clock", 200, "application/json"),
        ("/ws/socket.io/?EIO=4&transport=polling", 200, "text/plain; charset=UTF-8"),
        ("/", 200, "application/json"),
        ("/clock", 200, "application/json"),
        ("/clock/nothing", 404, "application/json"),
        ("/nothing", 404, "application/json"),
    ]
    for path, status, media_type in expected:
        answer = call(web, "GET", path)
        assert (answer.status_code, answer.headers["content-type"]) == (status, media_type), path
        assert answer.headers["x-content-type-options"] == "nosniff", path  # whoever answered
    assert call(web, "GET", "/_corvane/layout?mount=clock").json()["mount"] == "/clock"
    assert call(web, "GET", "/nothing").json() == {"detail": "no GET handler at this path"}


@pytest.mark.parametrize("production", [False, True], ids=["development", "production"])
@pytest.mark.parametrize(
    "method, path",
    [
        ("POST", "/readyz"),
        ("PUT", "/healthz"),
        ("DELETE", "/readyz"),
        ("POST", "/_corvane/layout"),
        ("POST", "/_corvane/static/app.js"),
    ],
)
def test_the_host_paths_answer_405_to_other_methods_beside_a_root_page(production, method, path):
    # the root page's routes take any path below it, for any method its handlers have
    web = Web({"": Clock()}, production=production)
    answer = call(web, method, path)
    assert answer.status_code == 405, answer.text
    assert answer.json() == {"detail": "Method Not Allowed"}
    assert set(answer.headers["allow"].split(", ")) == {"GET", "HEAD"}
    assert answer.headers["x-content-type-options"] == "nosniff"


@pytest.mark.parametrize("production", [False, True], ids=["development", "production"])
@pytest.mark.parametrize(
    "method, path, status, detail",
    [
        ("GET", "/other", 404, "Not Found"),  # no route at all
        ("PUT", "/clock", 405, "Method Not Allowed"),
        ("POST", "/clock", 405, "this page takes no submissions"),
        ("GET", "/clock/nothing", 404, "no GET handler at this path"),
    ],
)
def test_refusals_are_fastapi_json_in_both_modes(production, method, path, status, detail):
    answer = call(Web({"clock": Clock()}, production=production), method, path)
    assert answer.status_code == status
    assert answer.headers["content-type"] == "application/json"
    assert answer.json() == {"detail": detail}
