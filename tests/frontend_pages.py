"""Pages for the browser tests: the demo page, and a page whose every text is
hostile markup (served by processes of their own, see test_frontend_browser).

``HOSTILE`` holds an image whose error handler and a script that would both
set ``window.pwned``: drawn as markup, either one runs.
"""

import asyncio
import json
import os
import sys

from corvane.fields.cards import ColumnCard, TextCard, TextInputCard
from corvane.fields.common.lazy import LazyCard
from corvane.fields.containers.tooltip import TooltipCard
from corvane.fields.controls import ActionCard, StreamCard
from corvane.fields.legacy import Form, TextInput, TextOutput
from corvane.lanthorn import AsyncPage
from corvane.tidings import AlertType, SocketIOEvent

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "demo"))

import app as demo  # noqa: E402  (the demo's own module, from its folder)

IMG = '<img src=x onerror="window.pwned=(window.pwned||0)+1">'
SCRIPT = "<script>window.pwned=(window.pwned||0)+1</script>"
HOSTILE = IMG + SCRIPT


def hostile(where):
    return "%s %s" % (where, HOSTILE)


who = TextInputCard("who", label=hostile("label"), value=hostile("value"))


class HostilePage(AsyncPage):
    fields = ColumnCard(
        TextCard("title", hostile("text")),
        TooltipCard(TextCard("tipped", "Hover me"), hostile("comment"), placement="right"),
        who,
        LazyCard(TextCard("late", "...")),
        StreamCard("feed", hostile("stream label"), source="/feed"),
        StreamCard("badfeed", "Read with an argument the stream does not take", source="/feed?unknown=1"),
        ActionCard("boom", "Fail on the server", action="/boom"),
        ActionCard("missing", "Call a handler that is not there", action="/nowhere"),
    )

    def __init__(self):
        super().__init__()
        self.register_ajax("/feed", self.feed, method="GET")
        self.register_ajax("/boom", self.boom)
        self.register_ajax("/say", self.say)
        self.register_ajax("/reload", self.reload_all)

    async def get_content(self, **kwargs):
        return self.fill(self.fields, {"late": {"text": hostile("update")}})

    async def process(self, who: str):
        raise RuntimeError("process fails on purpose")

    def feed(self):
        async def events():
            yield SocketIOEvent("progress", {"step": 1, "of": 2})
            yield SocketIOEvent(AlertType.WARNING.value, {"message": hostile("streamed alert")})
            yield SocketIOEvent("corvupdate", {"target": "late", "data": {"text": hostile("streamed update")}})
            yield SocketIOEvent("progress", {"step": 2, "of": 2})
            yield SocketIOEvent("done", {"steps": 2})

        return self.create_ajax_event_streaming(events())

    async def boom(self):
        raise RuntimeError("the action fails on purpose")

    async def say(self, message: str, kind: str = "DEFAULT", hint: str = ""):
        await self.alert(message, AlertType[kind])
        if hint:
            await self.hint(who, hint)
        return {"sent": message}

    async def reload_all(self):
        await self.reload()
        return {"reloaded": True}


def demo_pages():
    return demo.pages()


#: Routes that name another host, each in its own spelling.
OFFSITE = {"offsite": "//example.invalid/x", "backslash": "/\\example.invalid/x", "tabbed": "/\t/example.invalid/x"}
#: An alert whose text has characters of two and three bytes, which the stream cuts apart.
SPLIT_MESSAGE = "split \u00e9\u20ac across chunks"


class RoutesPage(AsyncPage):
    """At the root, where a route's leading slash is the mount's own: actions
    and a stream naming other hosts, and a stream whose events arrive in pieces."""

    fields = ColumnCard(
        TextCard("title", "Routes"),
        *[ActionCard(name, "Call " + route, action=route) for name, route in OFFSITE.items()],
        StreamCard("offsite-feed", "Read from another host", source="//example.invalid/feed"),
        StreamCard("split", "Read events cut into pieces", source="/split"),
    )

    def __init__(self):
        super().__init__()
        self.register_ajax("/split", self.split, method="GET")

    def split(self):
        from starlette.responses import StreamingResponse

        lines = [
            {"name": "progress", "data": {"step": 1, "of": 2}},
            {"name": AlertType.WARNING.value, "data": {"message": SPLIT_MESSAGE}},
            {"name": "progress", "data": {"step": 2, "of": 2}},
            {"name": "done", "data": {"steps": 2}},
        ]
        # the last event without its newline: the reader's end must take it too
        data = "\n".join(json.dumps(line, ensure_ascii=False) for line in lines).encode()
        cuts = sorted({5, data.index(b"\n") + 3, data.index("\u00e9".encode()) + 1, data.index("\u20ac".encode()) + 2})
        cuts.append(len(data) - 3)

        async def pieces():
            start = 0
            for cut in cuts + [len(data)]:
                yield data[start:cut]
                start = cut
                await asyncio.sleep(0.05)  # each piece a read of its own

        return StreamingResponse(pieces(), media_type="text/plain")


class PlainPage(AsyncPage):
    """Not compiled: its content is the whole card tree."""

    fields = ColumnCard(TextCard("title", "Plain"), LazyCard(TextCard("late", "drawn with the page")))


class LegacyPage(AsyncPage):
    fields = Form([TextOutput("title", "Legacy"), TextInput("who", label="Name " + HOSTILE)])


def hostile_pages():
    page = HostilePage()
    page.compile("data")
    return {"hostile": page, "plain": PlainPage(), "legacy": LegacyPage(), "": RoutesPage()}
