"""A page written against the runtime's type stubs.

The tests run mypy (strict) and pyright on this file, so it shows what the
stubs promise: what `fill`, `generate_events` and the tooltip's `generate`
return, and that the event helpers and AJAX handlers are typed. It also runs:

    python examples/typed_page.py
"""

import asyncio
from typing import Any, AsyncGenerator, Dict, List, Literal

from fastapi.responses import StreamingResponse
from typing_extensions import assert_type

from corvane.fields.card import Card
from corvane.fields.cards import ColumnCard, TextCard, TextInputCard
from corvane.fields.common.lazy import LazyCard
from corvane.fields.containers.tooltip import TooltipCard
from corvane.lanthorn import AsyncPage, Compilation
from corvane.tidings import AlertType, SocketIOEvent


class GreetingPage(AsyncPage):
    fields = ColumnCard(
        TextCard("title", "Greetings"),
        TooltipCard(TextInputCard("who", label="Your name"), "Whom to greet"),
        LazyCard(TextCard("greeting", "...")),
    )

    def __init__(self) -> None:
        super().__init__(is_typed=True)
        self.register_ajax("countdown", self.countdown, method="GET")

    async def get_content(self, **kwargs: Any) -> Any:
        who = str(kwargs.get("who", "world"))
        return self.fill(self.fields, {"greeting": {"text": f"Hello, {who}!"}})

    async def process(self, **data: Any) -> Dict[str, Any]:
        parsed = self.parse(self.fields, data)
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

    async def greet_everyone(self, names: List[str]) -> None:
        # Only one process sends the greetings at a time.
        async with await self.page_lock("greetings"):
            for name in names:
                await self.emit(SocketIOEvent("greet", {"name": name}), to=name)
            await self.save_value("greetings", "last", ",".join(names))


def typed_results(page: GreetingPage) -> None:
    """Return types that the stubs give (checked statically; runs too)."""
    card = TextCard("title", "Hello")
    assert_type(page.fill(card, {"title": "Hi"}, generate=False), TextCard)
    assert_type(page.fill(card, {"title": "Hi"}, True, False), TextCard)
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


def main() -> None:
    page = GreetingPage()
    print(asyncio.run(page.get_content(who="reader")))
    typed_results(page)


if __name__ == "__main__":
    main()
