"""Mistakes that the runtime's type stubs let both mypy and pyright catch.

Each line ending in an ``# error:`` comment must be reported by both
checkers (in strict mode), and no other line may be: tests/test_typing.py
checks that. The file is never run; every mistake here fails at run time too.
"""

from typing import Any, AsyncGenerator, List

from corvane.fields.cards import ColumnCard, TextCard
from corvane.fields.containers.tooltip import TooltipCard
from corvane.lanthorn import AsyncPage
from corvane.tidings import SocketIOEvent


class ReportPage(AsyncPage):
    fields = ColumnCard(TextCard("title", "Report"))


class BytesEvent:
    def to_json(self) -> bytes:
        return b"{}"


async def bytes_events() -> AsyncGenerator[BytesEvent, None]:
    yield BytesEvent()


def handler() -> None:
    pass


async def mistakes(page: ReportPage, events: List[SocketIOEvent]) -> Any:
    await page.save_value("reports", "total", 5)  # error: save_value stores only str
    await page.save_value("reports", "total", "5", encode="yes")  # error: encode is a bool
    page.create_ajax_event_streaming(events)  # error: a list is not an async iterable
    page.create_ajax_event_streaming(bytes_events())  # error: to_json must give str
    async with page.page_lock("nightly"):  # error: page_lock must be awaited first
        pass
    page.lock("nightly", timeout=None)  # error: timeout is an int
    lock = await page.page_lock("nightly")
    lock.no_such_method()  # error: the result is redis' Lock
    page.parse(page.fields, {"title": "x"})["title"]  # error: a card's parse may give None
    text = await page.load_value("reports", "last")
    text.upper()  # error: None (a missing key) has no upper()
    print(page.fill(page.fields, {}, generate=False).no_such_card)  # error: the result is the ColumnCard
    page.cache = "redis://localhost:6379/0"  # error: cache is a Redis client
    page.io = object()  # error: io needs an emit coroutine
    page.compile("everything")  # error: not a compilation level
    page.register_ajax("/report", handler, method="PUT")  # error: GET or POST only
    await page.emit("report-ready")  # error: emit sends SocketIOEvent records
    TooltipCard(TextCard("t", "x"), "a tooltip", placement="middle")  # error: not a placement
    return await page.get_compiled_events().no_such_attribute  # error: the coroutine, not its events
