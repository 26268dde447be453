"""corvane demo: one page with live updates, an event stream, alerts and a cache.

    python examples/demo/app.py

Serves the page on http://127.0.0.1:8008 through ``page.debug()``:

- ``GET /``              the page's update events (the page is compiled at "data"),
                         one per lazy card: a greeting and the visit counter
- ``GET /stream?count=N``  N progress events, streamed one JSON line at a time
- ``POST /notify``       sends an alert and a hint over SocketIO
                         (JSON body: {"message": ..., "sid": <SocketIO sid or null>})
- SocketIO at ``/ws/socket.io``

Visits are counted in Redis under a page lock. Without CORVANE_REDIS_URL the
demo starts a private redis-server of its own and stops it on exit (Ctrl-C).
"""

import asyncio
import os
import shutil
import subprocess
import sys
import tempfile
import time

from corvane.fields.cards import ColumnCard, TextCard, TextInputCard
from corvane.fields.common.lazy import LazyCard
from corvane.lanthorn import AsyncPage
from corvane.tidings import SocketIOEvent

HELP_TEXT = "Type your name, then run client.py to watch the events."

try:  # the tooltip card is new; fall back to plain text where it is missing
    from corvane.fields.containers.tooltip import TooltipCard
except ImportError:
    help_card = TextCard("help", HELP_TEXT)
else:
    help_card = TooltipCard(TextCard("help", "What can I do here?"), HELP_TEXT,
                            placement="bottom")

name_input = TextInputCard("who", label="Your name")


class DemoPage(AsyncPage):
    fields = ColumnCard(
        TextCard("title", "corvane demo"),
        TextCard("intro", "A page of cards with live updates."),
        help_card,
        name_input,
        LazyCard(TextCard("greeting", "Loading...")),
        LazyCard(TextCard("visits", "")),
    )

    def __init__(self):
        super().__init__()
        self.register_ajax("/stream", self.stream, method="GET")
        self.register_ajax("/notify", self.notify)

    async def count_visit(self):
        """One more visit, counted in Redis; the page lock keeps the count exact."""
        if self.cache is None:
            return 0
        async with await self.page_lock("visits", timeout=10):
            visits = int(await self.load_value("demo", "visits") or 0) + 1
            await self.save_value("demo", "visits", str(visits))
        return visits

    async def get_content(self, who="visitor", **kwargs):
        visits = await self.count_visit()
        return self.fill(self.fields, {
            "greeting": {"text": "Hello, %s!" % who},
            "visits": {"text": "Visit number %d" % visits, "count": visits},
        })

    def stream(self, count="5"):
        """GET /stream: progress events, one every half second."""
        async def progress(total):
            for step in range(1, total + 1):
                await asyncio.sleep(0.5)
                yield SocketIOEvent("progress", {"step": step, "of": total})
            yield SocketIOEvent("done", {"steps": total})

        return self.create_ajax_event_streaming(progress(int(count)))

    async def notify(self, message="Hello from the server", sid=None):
        """POST /notify: an alert and a hint for the name input, over SocketIO."""
        await self.alert(message, to=sid)
        await self.hint(name_input, "Your name goes here", to=sid)
        return {"sent": ["alert", "hint"], "to": sid}


def start_private_redis():
    """Start a throw-away redis-server on a unix socket; returns a stop function."""
    binary = shutil.which("redis-server")
    if binary is None:
        print("redis-server not found: running without a cache", file=sys.stderr)
        return lambda: None
    folder = tempfile.mkdtemp(prefix="corvane-demo-")
    path = os.path.join(folder, "redis.sock")
    proc = subprocess.Popen(
        [binary, "--port", "0", "--unixsocket", path, "--save", "", "--appendonly", "no",
         "--dir", folder],
        stdout=subprocess.DEVNULL,
        start_new_session=True,  # Ctrl-C goes to the web host; we stop redis ourselves
    )
    deadline = time.monotonic() + 10
    while not os.path.exists(path):
        if proc.poll() is not None or time.monotonic() > deadline:
            sys.exit("redis-server did not start")
        time.sleep(0.05)
    os.environ["CORVANE_REDIS_URL"] = "unix://" + path
    print("private redis-server at", os.environ["CORVANE_REDIS_URL"])

    def stop():
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(folder, ignore_errors=True)
        print("private redis-server stopped")

    return stop


def main():
    stop_redis = (lambda: None) if os.environ.get("CORVANE_REDIS_URL") else start_private_redis()
    try:
        page = DemoPage()
        page.compile("data")
        page.debug()  # http://127.0.0.1:8008 until Ctrl-C
    finally:
        stop_redis()


if __name__ == "__main__":
    main()
