"""The web host's front end in a real browser: Debian's chromium, headless,
driven by Selenium, against real servers (uvicorn and redis-server) in
processes of their own.

- the development configuration (the host on one origin, the front end on
  the serving origin, as ``page.debug()`` sets it up) with the demo page;
- production mode with two workers and the demo page;
- production mode with a page whose every text is hostile markup.

Every wait is on a condition of the page. Any error in the browser console
fails the test, except the failed responses that a test asks for itself.

The browser does not run under the sanitizer build or the debug
interpreter: their servers would be those builds too, and what is tested
here is the front end, which release interpreters cover. There the module
is skipped; on a release interpreter a missing chromium fails it.
"""

import asyncio
import json
import os
import shutil
import subprocess
import sys
import time

import pytest

pytest.importorskip("selenium")
httpx = pytest.importorskip("httpx")
pytest.importorskip("uvicorn")

from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import TimeoutException  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

if "libasan" in os.environ.get("LD_PRELOAD", "") or hasattr(sys, "gettotalrefcount"):
    pytest.skip("browser tests run on the release interpreters only", allow_module_level=True)

from conftest import ServerProcess, free_port, spawn_server  # noqa: E402
from frontend_pages import HOSTILE, OFFSITE, SPLIT_MESSAGE  # noqa: E402

WAIT = 15  # seconds: upper bound for a server to start, or a page to reach a state
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
#: Where the demo page's screenshot goes besides the test's own folder
#: (scripts/screenshot.sh sets it to docs/demo.png).
SCREENSHOT_ENV = "CORVANE_SCREENSHOT"


# -- servers -------------------------------------------------------------------------


@pytest.fixture(scope="module")
def servers(redis_server):
    started = []

    def start(code, port, **env):
        server = spawn_server(code, port, redis_server.url, env, stdout=subprocess.DEVNULL)
        started.append(server)
        return server

    try:
        yield start
    finally:
        for server in started:
            server.stop()


DEV_CODE = """
import os
from corvane.merrow import Web
import frontend_pages

api, front = int(os.environ["API_PORT"]), int(os.environ["FRONT_PORT"])
origin = "http://127.0.0.1:%d"
Web(
    frontend_pages.demo_pages(),
    use_socketio_support=True,
    enable_cors=True,
    disable_serving=True,
    serving_url=origin % front,
    cors_origins=[origin % api, origin % front],
).run(host="127.0.0.1", port=api)
"""

PRODUCTION_CODE = """
import os
from corvane.merrow import serve

serve(os.environ["PAGES"], port=int(os.environ["PORT"]), workers=int(os.environ["WORKERS"]), log_level="warning")
"""


@pytest.fixture(scope="module")
def dev_server(servers):
    """The demo as the development server serves it: returns (host, front end) URLs."""
    api, front = free_port(), free_port()
    server = servers(DEV_CODE, api, API_PORT=str(api), FRONT_PORT=str(front))
    server.wait_until_answering("/")
    frontend = ServerProcess(server.proc, front)  # the same process, its other origin
    frontend.wait_until_answering("/_corvane/static/app.js")
    return server.url, frontend.url


def production(servers, pages, workers):
    port = free_port()
    server = servers(PRODUCTION_CODE, port, PORT=str(port), PAGES=pages, WORKERS=str(workers))
    server.wait_until_answering("/_corvane/static/app.js")
    return server.url


@pytest.fixture(scope="module")
def two_workers(servers, redis_server):
    url = production(servers, "frontend_pages:demo_pages", 2)
    # a worker hears the others' sends once its listener has subscribed
    # (python-socketio's channel); what is published before is lost
    with redis_server.client() as client:
        deadline = time.monotonic() + WAIT
        while client.pubsub_numsub("socketio") != [("socketio", 2)]:
            if time.monotonic() > deadline:
                pytest.fail("the workers' SocketIO listeners: %s" % client.pubsub_numsub("socketio"))
            time.sleep(0.05)
    return url


@pytest.fixture(scope="module")
def hostile_server(servers):
    return production(servers, "frontend_pages:hostile_pages", 1)


# -- browsers ------------------------------------------------------------------------


class Browser:
    """A headless chromium; ``allow`` declares console errors a test expects
    (failed responses it provokes), ``check_console`` fails on any other."""

    def __init__(self):
        if not os.path.exists(CHROMIUM) or not os.path.exists(CHROMEDRIVER):
            pytest.fail("chromium and chromium-driver are not installed (scripts/setup.sh installs them)")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
            options.add_argument(argument)
        options.add_argument("--window-size=1000,1100")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.allowed = []

    def allow(self, *fragments):
        self.allowed.extend(fragments)

    def console_errors(self):
        return [
            entry["message"]
            for entry in self.driver.get_log("browser")
            if entry["level"] == "SEVERE" and not any(fragment in entry["message"] for fragment in self.allowed)
        ]

    def reset(self):
        self.driver.get_log("browser")  # what earlier tests left
        self.allowed = []

    def until(self, condition, message):
        try:
            return WebDriverWait(self.driver, WAIT).until(lambda driver: condition())
        except TimeoutException:
            pytest.fail(
                "%s (page at %s; live: %s; notices: %s)"
                % (message, self.driver.current_url, self.live_state(), self.notices())
            )

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def open(self, url):
        self.driver.get(url)
        self.until(lambda: self.js("return document.getElementById('cv-page').dataset.state") == "ready", "page ready")

    def open_live(self, url):
        self.open(url)
        self.until(lambda: self.js("return document.getElementById('cv-live').dataset.state") == "on", "live")

    def live_state(self):
        return self.js("const e = document.getElementById('cv-live'); return e && e.dataset.state")

    def text(self, name):
        return self.js(
            "const e = document.querySelector('[data-name=\"' + arguments[0] + '\"]'); return e && e.textContent", name
        )

    def state(self, selector):
        return self.js("const e = document.querySelector(arguments[0]); return e && e.dataset.state", selector)

    def card(self, name):
        return self.driver.find_element(By.CSS_SELECTOR, '[data-name="%s"]' % name)

    def input(self, name):
        return self.card(name).find_element(By.TAG_NAME, "input")

    def notices(self):
        return self.js(
            "return [...document.querySelectorAll('.cv-notice')].map("
            "n => [n.dataset.kind, n.querySelector('.cv-notice-text').textContent])"
        )

    def sid(self):
        return self.js("return document.body.dataset.sid")


@pytest.fixture(scope="module")
def browsers():
    made = []

    def make():
        browser = Browser()
        made.append(browser)
        return browser

    try:
        yield make
    finally:
        for browser in made:
            browser.driver.quit()


@pytest.fixture(scope="module")
def first(browsers):
    return browsers()


@pytest.fixture(scope="module")
def second(browsers):
    return browsers()


@pytest.fixture
def browser(first):
    first.reset()
    yield first
    assert first.console_errors() == []


@pytest.fixture
def other(second):
    second.reset()
    yield second
    assert second.console_errors() == []


# -- the development configuration ---------------------------------------------------


def test_the_host_sends_a_browser_to_the_front_end_which_renders_and_fills_the_lazy_cards(
    browser, dev_server, tmp_path
):
    host, front = dev_server
    browser.open_live(host + "/?who=Ada")
    assert browser.driver.current_url == front + "/?who=Ada"
    assert browser.text("title") == "corvane demo"
    assert browser.text("greeting") == "Hello, Ada!"
    assert browser.text("visits").startswith("Visit number ")
    assert browser.js("return [...document.querySelectorAll('.cv-lazy')].map(e => e.dataset.state)") == [
        "filled",
        "filled",
    ]
    tooltip = browser.js("return document.querySelector('.cv-tooltip').textContent")
    assert tooltip.startswith("Type your name")
    assert browser.input("who").get_attribute("value") == ""
    browser.driver.save_screenshot(str(tmp_path / "demo.png"))
    if os.environ.get(SCREENSHOT_ENV):
        browser.driver.save_screenshot(os.environ[SCREENSHOT_ENV])


def test_a_submission_updates_the_page_and_a_refused_field_shows_its_message(browser, dev_server):
    host, front = dev_server
    browser.allow("status of 422")
    browser.open(front + "/")
    field = browser.input("who")
    field.send_keys("Grace", Keys.ENTER)
    browser.until(lambda: browser.text("greeting") == "Hello, Grace!", "greeting after the submission")

    field.clear()
    field.send_keys("   ", Keys.ENTER)
    refusal = "String should have at least 1 character"
    browser.until(
        lambda: browser.js("return document.querySelector('[data-name=\"who\"] .cv-refusal').textContent") == refusal,
        "the refusal beside the name",
    )
    assert browser.text("greeting") == "Hello, Grace!"
    assert browser.notices() == []  # beside the field, not as a notice
    field.send_keys("x")  # typing again clears it
    assert browser.js("return document.querySelector('[data-name=\"who\"] .cv-refusal').textContent") == ""


@pytest.mark.parametrize(
    "name, state, status",
    [
        ("progress", "done", "Done: 10 of 10"),
        ("broken", "failed", "Failed: the stream ended early, after step 4 of 10"),
    ],
)
def test_a_stream_fills_the_bar_or_shows_that_it_failed(browser, dev_server, name, state, status):
    host, front = dev_server
    browser.open(front + "/")
    box = '[data-name="%s"]' % name
    browser.card(name).find_element(By.TAG_NAME, "button").click()
    browser.until(lambda: browser.state(box) == "running", "the stream started")
    browser.until(lambda: browser.state(box) != "running", "the stream ended")
    assert browser.state(box) == state
    assert browser.js("return document.querySelector(arguments[0] + ' .cv-status').textContent", box) == status
    value, maximum = browser.js(
        "const p = document.querySelector(arguments[0] + ' progress'); return [p.value, p.max]", box
    )
    assert maximum == 10
    assert value == (10 if state == "done" else 4)


def test_an_alert_from_a_second_browser_or_a_post_reaches_the_first(browser, other, dev_server):
    host, front = dev_server
    browser.open_live(front + "/")
    other.open_live(front + "/")
    message = other.input("message")
    message.clear()
    message.send_keys("Hello from the other tab")
    other.card("send").find_element(By.TAG_NAME, "button").click()
    for each in (browser, other):  # a broadcast: both tabs
        each.until(lambda: ["info", "Hello from the other tab"] in each.notices(), "the alert")
        each.until(
            lambda: (
                each.js("return document.querySelector('[data-name=\"who\"] .cv-hint').textContent")
                == "Your name goes here"
            ),
            "the hint beside its field",
        )

    # dismissable
    browser.driver.find_element(By.CSS_SELECTOR, ".cv-notice .cv-close").click()
    browser.until(lambda: browser.notices() == [], "the alert dismissed")

    # a POST for the first browser's sid alone
    answer = httpx.post(host + "/notify", json={"message": "only for you", "sid": browser.sid()}, timeout=WAIT)
    assert answer.status_code == 200
    browser.until(lambda: ["info", "only for you"] in browser.notices(), "the alert sent to this sid")
    assert ["info", "only for you"] not in other.notices()


# -- production mode ---------------------------------------------------------------


def test_production_serves_the_document_itself_and_an_alert_through_either_worker_arrives(browser, two_workers):
    browser.open_live(two_workers + "/")
    assert browser.driver.current_url == two_workers + "/"  # its own origin: no redirect
    assert browser.text("greeting") == "Hello, visitor!"

    # the browser's socket is held by one worker; send through both
    sent = asyncio.run(alerts_through_two_workers(two_workers))
    for message in sent.values():
        browser.until(lambda: ["info", message] in browser.notices(), "alert %r of %s" % (message, sent))


async def alerts_through_two_workers(url):
    """An alert sent through each of two workers: returns {worker pid: message}.

    A connection stays with the worker that accepted it, so connections are
    opened until two workers hold one, each found by a notice sent to no
    client; then each connection sends the browser its alert. (Sending real
    alerts until two workers had answered could take more of them than the
    page keeps notices, when the accepts went to one worker for a while.)"""
    limits = httpx.Limits(max_connections=1)  # each client one connection, kept alive
    held, sent = {}, {}
    try:
        for batch in range(10):
            clients = [httpx.AsyncClient(base_url=url, timeout=WAIT, limits=limits) for _ in range(8)]
            answers = await asyncio.gather(
                *(client.post("/notify", json={"message": "for nobody", "sid": "nobody"}) for client in clients)
            )
            for client, answer in zip(clients, answers):
                answer.raise_for_status()
                if held.setdefault(answer.json()["worker"], client) is not client:
                    await client.aclose()
            for worker, client in held.items():
                if worker not in sent:
                    # (a connection the server closed meanwhile may come back on the other worker)
                    message = "alert %d through %d" % (batch, worker)
                    answer = await client.post("/notify", json={"message": message})
                    answer.raise_for_status()
                    sent.setdefault(answer.json()["worker"], message)
            if len(sent) >= 2:
                return sent
    finally:
        for client in held.values():
            await client.aclose()
    pytest.fail("every connection reached the same worker: %s" % sorted(held))


HOSTILE_TEXTS = {
    "text": '[data-name="title"]',
    "comment": ".cv-tooltip",
    "label": ".cv-label",
    "stream label": '[data-name="feed"] button',
    "update": '[data-name="late"]',
}


def test_hostile_markup_from_the_page_and_its_clients_stays_text(browser, hostile_server):
    page = hostile_server + "/hostile"
    browser.open_live(page)
    for where, selector in HOSTILE_TEXTS.items():
        shown = browser.js("return document.querySelector(arguments[0]).textContent", selector)
        assert shown == "%s %s" % (where, HOSTILE), where
    assert browser.input("who").get_attribute("value") == "value " + HOSTILE

    # an alert and a hint from a client, and events inside a stream
    answer = httpx.post(page + "/say", json={"message": "alert " + HOSTILE, "hint": "hint " + HOSTILE}, timeout=WAIT)
    assert answer.status_code == 200
    browser.until(lambda: ["info", "alert " + HOSTILE] in browser.notices(), "the alert")
    browser.until(
        lambda: browser.js("return document.querySelector('.cv-hint').textContent") == "hint " + HOSTILE, "the hint"
    )
    browser.card("feed").find_element(By.TAG_NAME, "button").click()
    browser.until(lambda: browser.state('[data-name="feed"]') == "done", "the stream")
    assert ["warning", "streamed alert " + HOSTILE] in browser.notices()
    assert browser.text("late") == "streamed update " + HOSTILE

    assert browser.js("return document.querySelectorAll('body img, body script').length") == 0
    assert browser.js("return window.pwned") is None


@pytest.mark.parametrize(
    "press, status, shown",
    [
        ("submit", 500, "The server failed (500)"),
        ("boom", 500, "The server failed (500)"),
        ("missing", 404, "Refused (404): "),
    ],
)
def test_a_failing_request_shows_an_error_notice_and_keeps_the_page(browser, hostile_server, press, status, shown):
    browser.allow("status of %d" % status)
    browser.open(hostile_server + "/hostile")
    if press == "submit":
        browser.driver.find_element(By.CSS_SELECTOR, ".cv-submit").click()
    else:
        browser.card(press).find_element(By.TAG_NAME, "button").click()
    browser.until(lambda: any(kind == "error" and text.startswith(shown) for kind, text in browser.notices()), shown)
    assert browser.text("title") == "text " + HOSTILE  # the page is still there


def test_a_stream_that_is_refused_shows_as_failed_with_the_reason(browser, hostile_server):
    browser.allow("status of 422")
    browser.open(hostile_server + "/hostile")
    browser.card("badfeed").find_element(By.TAG_NAME, "button").click()
    browser.until(lambda: browser.state('[data-name="badfeed"]') == "failed", "the stream failed")
    status = browser.js("return document.querySelector('[data-name=\"badfeed\"] .cv-status').textContent")
    assert status == "Failed: the server answered 422 invalid arguments: unknown: Extra inputs are not permitted"


@pytest.mark.parametrize(
    "mount, texts, label",
    [
        ("plain", {"title": "Plain", "late": "drawn with the page"}, None),
        ("legacy", {"title": "Legacy"}, "Name " + HOSTILE),
    ],
)
def test_an_uncompiled_page_is_drawn_from_its_content(browser, hostile_server, mount, texts, label):
    browser.open(hostile_server + "/" + mount)
    for name, text in texts.items():
        assert browser.text(name) == text
    if label is not None:
        assert browser.js("return document.querySelector('.cv-label').textContent") == label
        assert browser.js("return window.pwned") is None


def test_a_reload_event_reloads_the_page(browser, hostile_server):
    page = hostile_server + "/hostile"
    browser.open_live(page)
    browser.js("window.beforeReload = true")
    assert httpx.post(page + "/reload", json={}, timeout=WAIT).status_code == 200
    browser.until(lambda: browser.js("return window.beforeReload === undefined"), "a new document")
    browser.until(lambda: browser.state("#cv-page") == "ready", "the page drawn again")


def test_a_route_that_names_another_host_is_refused_by_the_front_end(browser, hostile_server):
    # at the root mount, "//host/x" would be a request to that host (the
    # policy would stop it, with an error in the console, which fails this test)
    browser.open(hostile_server + "/")
    for name, route in OFFSITE.items():
        browser.card(name).find_element(By.TAG_NAME, "button").click()
        shown = "Refused: not a path of this page: " + route
        browser.until(lambda: ["error", shown] in browser.notices(), "the refusal of %r" % route)
    browser.card("offsite-feed").find_element(By.TAG_NAME, "button").click()
    browser.until(lambda: browser.state('[data-name="offsite-feed"]') == "failed", "the refused stream")
    status = browser.js("return document.querySelector('[data-name=\"offsite-feed\"] .cv-status').textContent")
    assert status == "Failed: not a path of this page: //example.invalid/feed"
    requested = browser.js("return performance.getEntriesByType('resource').map(e => e.name)")
    assert not [url for url in requested if "example.invalid" in url], requested


def test_a_stream_event_cut_across_chunks_is_read_whole(browser, hostile_server):
    browser.open(hostile_server + "/")
    browser.card("split").find_element(By.TAG_NAME, "button").click()
    browser.until(lambda: browser.state('[data-name="split"]') != "running", "the stream ended")
    assert browser.state('[data-name="split"]') == "done"
    assert browser.js("return document.querySelector('[data-name=\"split\"] .cv-status').textContent") == "Done: 2 of 2"
    assert ["warning", SPLIT_MESSAGE] in browser.notices()  # its characters whole, though cut apart in bytes


OPEN_SOCKET = """
const done = arguments[arguments.length - 1];
const socket = new WebSocket(arguments[0].replace("http", "ws") + "/ws/socket.io/?EIO=4&transport=websocket");
socket.onopen = () => { socket.close(); done("open"); };
socket.onerror = () => done("refused");
"""


def test_a_page_of_another_origin_cannot_open_the_hosts_socketio(browser, dev_server, two_workers):
    """From a page of each origin, a WebSocket to each host: only the host's
    own origin, and in development its front end's, get through."""
    host, front = dev_server
    browser.allow("WebSocket connection to", "favicon.ico")  # the refusals, and the css file shown as a document
    for page, target, opens in [
        (front, host, True),  # the development front end, which its host admits
        (two_workers, host, False),
        (front, two_workers, False),
        (two_workers, two_workers, True),  # its own origin
    ]:
        browser.driver.get(page + "/_corvane/static/app.css")  # any document of that origin
        assert browser.driver.execute_async_script(OPEN_SOCKET, target) == ("open" if opens else "refused"), (
            page,
            target,
        )


# -- what the host sends, without a browser --------------------------------------


def test_the_document_carries_a_policy_that_allows_only_the_hosts_own_scripts(hostile_server, dev_server):
    page = httpx.get(hostile_server + "/hostile", headers={"Accept": "text/html"}, timeout=WAIT)
    assert page.headers["content-type"] == "text/html; charset=utf-8"
    policy = dict(part.strip().split(" ", 1) for part in page.headers["content-security-policy"].split(";"))
    assert policy["default-src"] == "'none'"
    assert policy["script-src"] == "'self'"
    assert policy["style-src"] == "'self'"
    assert policy["frame-ancestors"] == "'none'"
    assert "'unsafe-inline'" not in page.headers["content-security-policy"]
    # a fetch (no HTML asked for) still gets the JSON content
    content = httpx.get(hostile_server + "/hostile", timeout=WAIT)
    assert content.headers["content-type"] == "application/json"
    assert [event["name"] for event in content.json()] == ["corvupdate"]

    host, front = dev_server
    document = httpx.get(front + "/", timeout=WAIT)
    policy = dict(part.strip().split(" ", 1) for part in document.headers["content-security-policy"].split(";"))
    assert policy["script-src"] == "'self'"
    assert host in policy["connect-src"].split()  # the host is another origin there


@pytest.mark.parametrize(
    "path", ["/docs", "/redoc", "/openapi.json", "/_corvane/static/../frontend.py", "/_corvane/static/index.html"]
)
def test_no_blank_documentation_pages_and_no_files_beyond_the_front_ends(hostile_server, path):
    answer = httpx.get(hostile_server + path, headers={"Accept": "text/html"}, timeout=WAIT)
    assert answer.status_code == 404
    assert answer.content  # a message, not a blank page


def test_the_layout_route(dev_server):
    host, front = dev_server
    layout = httpx.get(host + "/_corvane/layout", params={"mount": ""}, timeout=WAIT).json()
    assert layout["compiled"] is True
    assert layout["socketio"] == "/ws/socket.io"
    assert layout["layout"]["card"] == "ColumnCard"
    names = [card["data"].get("name") for card in layout["layout"]["content"]]
    assert names[:2] == ["title", "intro"]
    missing = httpx.get(host + "/_corvane/layout", params={"mount": "nowhere"}, timeout=WAIT)
    assert missing.status_code == 404
    assert json.loads(missing.text)["detail"] == "no page at this mount"  # repeats nothing it was sent
