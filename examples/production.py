"""The guide's production module, as an application would hold it.

Each worker process imports this module and calls ``make_web``, so each
builds and compiles its own pages once. Serve it with

    python -m corvane.merrow production:make_web --workers 4 --app-dir examples \\
        --redis-url redis://localhost:6379/0

The test command's typing step checks this file with mypy and pyright in
strict mode: the web host's API (``Web``, ``serve``, ``RedisTimeouts``, the
command line's ``main``) is typed.
"""

import os
import sys
from typing import Any

from corvane.fields.cards import ColumnCard, TextCard, TextInputCard
from corvane.fields.common.lazy import LazyCard
from corvane.lanthorn import AsyncPage
from corvane.merrow import RedisTimeouts, Web, serve
from corvane.merrow.__main__ import main


class HelloPage(AsyncPage):
    fields = ColumnCard(
        TextCard("title", "Hello from corvane"),
        TextInputCard("who", label="Your name"),
        LazyCard(TextCard("greeting", "Waiting for a name...")),
    )

    async def get_content(self, **kwargs: Any) -> Any:
        return self.fill(self.fields, {"greeting": {"text": "Hello, %s!" % kwargs.get("who", "visitor")}})


class ClockPage(AsyncPage):
    fields = ColumnCard(TextCard("title", "Clock"), LazyCard(TextCard("time", "--:--")))

    async def get_content(self, **kwargs: Any) -> Any:
        return self.fill(self.fields, {"time": {"text": str(kwargs.get("time", "00:00"))}})


def make_web() -> Web:
    clock = ClockPage()
    clock.compile("data")  # once per process, at start-up
    return Web(
        {"": HelloPage(), "clock": clock},
        use_socketio_support=True,
        production=True,
        redis_url=os.environ.get("CORVANE_REDIS_URL"),
        redis_timeouts=RedisTimeouts(connect_timeout=2, timeout=2),
    )


def run() -> None:
    serve("production:make_web", workers=4, port=8000, redis_url="redis://localhost:6379/0")


if __name__ == "__main__":
    sys.exit(main(["production:make_web", *sys.argv[1:]]))
