"""A page written against the runtime's type stubs.

The tests run mypy (strict) and pyright on this file, so it shows what the
stubs promise: what `fill`, `parse`, `generate_events`, the locks, the values
and the tooltip's `generate` give, that `io` and `cache` are typed, and that a
stream takes any async iterable of events. `examples/typed_errors.py` holds
the mistakes that both checkers must report. This file also runs:

    python examples/typed_page.py
"""

import asyncio
from typing import Any, AsyncGenerator, AsyncIterator, Dict, List, Literal, Optional, Union

from fastapi.responses import StreamingResponse
from redis.asyncio import Redis
from redis.asyncio.lock import Lock
from typing_extensions import assert_type

from corvane.fields.card import Card
from corvane.fields.cards import ColumnCard, TextCard, TextInputCard
from corvane.fields.common.lazy import LazyCard
from corvane.fields.containers.tooltip import TooltipCard
from corvane.lanthorn import AsyncPage, Compilation
from corvane.tidings import AlertType, SocketIOEvent


class Ticks:
    """An event source that is an AsyncIterator but no generator."""

    def __init__(self, start: int) -> None:
        self.left = start

    def __aiter__(self) -> AsyncIterator[SocketIOEvent]:
        return self

    async def __anext__(self) -> SocketIOEvent:
        if self.left <= 0:
            raise StopAsyncIteration
        self.left -= 1
        return SocketIOEvent("tick", {"left": self.left + 1})


class GreetingPage(AsyncPage):
    fields = ColumnCard(
        TextCard("title", "Greetings"),
        TooltipCard(TextInputCard("who", label="Your name"), "Whom to greet"),
        LazyCard(TextCard("greeting", "...")),
    )

    def __init__(self) -> None:
        super().__init__(is_typed=True)
        self.register_ajax("countdown", self.countdown, method="GET")
        self.register_ajax("ticks", self.ticks, method="GET")

    async def get_content(self, **kwargs: Any) -> Any:
        who = str(kwargs.get("who", "world"))
        return self.fill(self.fields, {"greeting": {"text": f"Hello, {who}!"}})

    async def process(self, **data: Any) -> Dict[str, Any]:
        # A card's parse_all may give None: the stubs make the page say what then.
        parsed = self.parse(self.fields, data) or {}
        assert_type(parsed, Dict[str, Any])
        if not parsed.get("who"):
            await self.hint("who", "Please tell me your name")
            return {"ok": False}
        await self.alert(f"Welcome, {parsed['who']}", AlertType.SUCCESS)
        return {"ok": True, "next": self.redirect_url("/hello", who=parsed["who"])}

    def countdown(self, start: str = "3") -> StreamingResponse:
        async def events() -> AsyncGenerator[SocketIOEvent, None]:
            for n in range(int(start), 0, -1):
                yield SocketIOEvent("tick", {"left": n})

        return self.create_ajax_event_streaming(events())

    def ticks(self, start: int = 3) -> StreamingResponse:
        return self.create_ajax_event_streaming(Ticks(start))

    async def greet_everyone(self, names: List[str]) -> None:
        # Only one process sends the greetings at a time.
        lock = await self.page_lock("greetings", timeout=30)
        assert_type(lock, Lock)
        async with lock:
            for name in names:
                await self.emit(SocketIOEvent("greet", {"name": name}), to=name)
            saved = await self.save_value("greetings", "last", ",".join(names))
            assert_type(saved, Optional[bool])

    async def last_greeted(self) -> List[str]:
        text = await self.load_value("greetings", "last")
        assert_type(text, Union[str, bytes, None])
        if isinstance(text, bytes):  # a client without decode_responses
            text = text.decode()
        decoded = await self.load_value("greetings", "count", decode=True)
        assert_type(decoded, Any)
        return text.split(",") if text else []


def typed_results(page: GreetingPage) -> None:
    """Return types that the stubs give (checked statically; runs too)."""
    card = TextCard("title", "Hello")
    assert_type(page.fill(card, {"title": "Hi"}, generate=False), TextCard)
    assert_type(page.fill(card, {"title": "Hi"}, True, False), TextCard)
    # The page's own root card keeps its class under both checkers.
    assert_type(page.fill(page.fields, {}, generate=False), ColumnCard)
    assert_type(GreetingPage.fields, ColumnCard)
    assert isinstance(page.fields, Card)
    tooltip = TooltipCard(TextCard("t", "x"), "a tooltip", placement="right")
    content = tooltip.generate()
    assert_type(content["card"], Literal["TooltipCard"])
    placement: str = content["data"]["placement"]
    assert placement == "right"
    compilation = page.compile("data")
    assert_type(compilation, Compilation)
    events = compilation.generate_events_from_fill_data({"greeting": {"text": "Hi"}})
    assert_type(events, List[SocketIOEvent])
    assert_type(page.is_compiled, bool)
    # No client until the web host (or the page's owner) assigns one.
    assert_type(page.cache, Optional[Redis])
    assert page.io is None and page.cache is None


class Recorder:
    """A stand-in for the SocketIO server in `io`: it keeps what is sent."""

    def __init__(self) -> None:
        self.sent: List[str] = []

    async def emit(self, event: str, data: Any = None, to: Optional[str] = None) -> None:
        self.sent.append(f"{event} {data} to {to}")


async def send_updates(page: GreetingPage) -> List[str]:
    recorder = Recorder()
    page.io = recorder
    # Update events (or, for content the record passes through, that content).
    events = await page.get_compiled_events(who="types")
    await page.emit(events, to="reader")
    return recorder.sent


def main() -> None:
    page = GreetingPage()
    print(asyncio.run(page.get_content(who="reader")))
    typed_results(page)
    print(asyncio.run(send_updates(page)))


if __name__ == "__main__":
    main()
