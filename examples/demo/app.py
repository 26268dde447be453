"""corvane demo: one page with live updates, an event stream, alerts and a cache.

    python examples/demo/app.py                          # development server
    python examples/demo/app.py serve --workers 2 [--port 8008]   # production mode
                    (further options go to ``python -m corvane.merrow``, e.g. --redis-timeout 1)

Serves the page on http://127.0.0.1:8008, through ``page.debug()`` or, with
``serve``, in production mode on several worker processes that share one
Redis (the web host's command line, ``python -m corvane.merrow``):

- ``GET /``              the page's update events (the page is compiled at "data"),
                         one per lazy card: a greeting and the visit counter
- ``POST /``              a submission of the name: the greeting's update event
                         (an empty name is refused with 422)
- ``GET /stream?count=N``  N progress events, streamed one JSON line at a time
- ``GET /broken?count=N&fail_after=K``  a stream whose source fails after K events
- ``POST /notify``       sends an alert and a hint over SocketIO
                         (JSON body: {"message": ..., "sid": <SocketIO sid or null>})
- SocketIO at ``/ws/socket.io``

A browser opening http://127.0.0.1:8008 gets the page drawn by the web
host's front end (in development from its own origin, http://127.0.0.1:5173).

Visits are counted in Redis under a page lock. Without CORVANE_REDIS_URL the
demo starts a private redis-server of its own; Ctrl-C, SIGTERM, SIGHUP or
the end of the parent shell stop the server and that redis-server, and
remove its folder.
"""

import signal
import sys


def _quiet_interrupt(signum, frame):
    raise SystemExit(128 + signum)


if __name__ == "__main__":
    # Ctrl-C while the imports below or the server are still starting ends
    # the demo quietly; the launcher and the server put their own handlers
    # in place once they run.
    signal.signal(signal.SIGINT, _quiet_interrupt)
    # the launcher starts the server with SIGINT blocked until this handler
    # is in place; one that came meanwhile arrives now
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})

import argparse
import asyncio
import os
import warnings
from typing import Annotated, Any, Optional

from pydantic import Field, StringConstraints

# faststream (probed by the runtime at import) announces a module move that
# concerns its own users, not this demo's
warnings.filterwarnings("ignore", message="The integration has been moved")

from corvane.fields.cards import ColumnCard, TextCard, TextInputCard
from corvane.fields.common.lazy import LazyCard
from corvane.fields.controls import ActionCard, StreamCard
from corvane.lanthorn import AsyncPage
from corvane.tidings import SocketIOEvent

HELP_TEXT = "Type your name and press Enter; open a second tab and send an alert to both."
#: Most events one /stream request may ask for, and the longest pause between two.
MAX_COUNT = 1000
MAX_INTERVAL = 60.0
HERE = os.path.dirname(os.path.abspath(__file__))

try:  # the tooltip card is new; fall back to plain text where it is missing
    from corvane.fields.containers.tooltip import TooltipCard
except ImportError:
    help_card = TextCard("help", HELP_TEXT)
else:
    help_card = TooltipCard(TextCard("help", "What can I do here?"), HELP_TEXT, placement="bottom")

name_input = TextInputCard("who", label="Your name")
#: A name as the page takes it: blanks around it dropped, not empty, not too long.
Name = Annotated[str, StringConstraints(strip_whitespace=True, min_length=1, max_length=60)]


class DemoPage(AsyncPage):
    fields = ColumnCard(
        TextCard("title", "corvane demo"),
        TextCard("intro", "A page of cards with live updates."),
        help_card,
        name_input,
        LazyCard(TextCard("greeting", "Loading...")),
        LazyCard(TextCard("visits", "")),
        TextInputCard("message", label="Alert text", value="Hello from another tab"),
        ActionCard("send", "Send the alert to every tab", action="/notify", inputs=["message"]),
        StreamCard("progress", "Start a stream", source="/stream?count=10&interval=0.3"),
        StreamCard("broken", "Start a stream that fails", source="/broken?count=10&fail_after=4&interval=0.3"),
    )

    def __init__(self):
        super().__init__()
        self.register_ajax("/stream", self.stream, method="GET")
        self.register_ajax("/broken", self.broken_stream, method="GET")
        self.register_ajax("/notify", self.notify)

    async def count_visit(self):
        """One more visit, counted in Redis by one atomic INCR of the key
        that ``load_value("demo", "visits")`` reads. A lock around a read
        and a write would be a lease: a holder slower than its timeout (or
        cut off from Redis) would overwrite a newer count."""
        if self.cache is None:
            return 0
        return int(await self.cache.incr("demo:visits"))

    async def get_content(self, who: str = "visitor", **kwargs):
        visits = await self.count_visit()
        return self.fill(
            self.fields,
            {
                "greeting": {"text": "Hello, %s!" % who},
                "visits": {"text": "Visit number %d" % visits, "count": visits},
            },
        )

    async def process(self, who: Name, **others: Any):
        """POST /: a submission; the name goes into the greeting."""
        return self.compiled.generate_events_from_fill_data({"greeting": {"text": "Hello, %s!" % who}})

    def stream(
        self,
        count: Annotated[int, Field(ge=0, le=MAX_COUNT)] = 5,
        interval: Annotated[float, Field(ge=0, le=MAX_INTERVAL, allow_inf_nan=False)] = 0.5,
    ):
        """GET /stream: progress events, one every ``interval`` seconds
        (values out of range are refused with 422)."""

        async def progress(total):
            for step in range(1, total + 1):
                if interval > 0:
                    await asyncio.sleep(interval)
                yield SocketIOEvent("progress", {"step": step, "of": total})
            yield SocketIOEvent("done", {"steps": total})

        return self.create_ajax_event_streaming(progress(count))

    def broken_stream(
        self,
        count: Annotated[int, Field(ge=0, le=MAX_COUNT)] = 10,
        fail_after: Annotated[int, Field(ge=0, le=MAX_COUNT)] = 3,
        interval: Annotated[float, Field(ge=0, le=MAX_INTERVAL, allow_inf_nan=False)] = 0.5,
    ):
        """GET /broken: like /stream, but the source fails after ``fail_after`` events."""

        async def progress(total):
            for step in range(1, total + 1):
                if step > fail_after:
                    raise RuntimeError("the progress source failed at step %d" % step)
                if interval > 0:
                    await asyncio.sleep(interval)
                yield SocketIOEvent("progress", {"step": step, "of": total})
            yield SocketIOEvent("done", {"steps": total})

        return self.create_ajax_event_streaming(progress(count))

    async def notify(self, message: str = "Hello from the server", sid: Optional[str] = None):
        """POST /notify: an alert and a hint for the name input, over SocketIO."""
        await self.alert(message, to=sid)
        await self.hint(name_input, "Your name goes here", to=sid)
        return {"sent": ["alert", "hint"], "to": sid, "worker": os.getpid()}


def pages():
    """The demo's pages, made in each worker process: the compiled demo page."""
    page = DemoPage()
    page.compile("data")
    return {"": page}


def serve_here(args):
    """The server itself (run by the launcher as its child)."""
    if args.mode == "serve":
        from corvane.merrow.__main__ import main as serve_main  # python -m corvane.merrow

        serve_main(
            ["app:pages", "--app-dir", HERE, "--host", args.host, "--port", args.port, "--workers", args.workers]
            + args.serve_options
        )
    else:
        pages()[""].debug()  # http://127.0.0.1:8008


def parse(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    modes = parser.add_subparsers(dest="mode")
    modes.add_parser("dev", help="the development server on 127.0.0.1:8008 (the default)")
    serve = modes.add_parser(
        "serve",
        help="production mode: several workers over Redis (other options go to python -m corvane.merrow)",
    )
    serve.add_argument("--workers", default="2")
    serve.add_argument("--host", default="127.0.0.1")
    serve.add_argument("--port", default="8008")
    parser.add_argument("--in-launcher", action="store_true", help=argparse.SUPPRESS)
    args, rest = parser.parse_known_args(argv)
    if rest and args.mode != "serve":
        parser.error("unrecognized arguments: %s" % " ".join(rest))
    args.serve_options = rest
    return args


def main(argv):
    args = parse(argv)
    if args.in_launcher:
        serve_here(args)
        return 0
    import launcher

    return launcher.run([sys.executable, os.path.abspath(__file__), "--in-launcher", *argv])


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:  # between the handlers of the parts above
        sys.exit(128 + signal.SIGINT)
