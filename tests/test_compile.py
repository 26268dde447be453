"""Page compilation: AsyncPage.compile, is_compiled, get_compiled_events."""

import asyncio
import gc
from types import SimpleNamespace

import pytest
from fastapi.responses import Response
from helpers import run

from corvane.fields.card import Card
from corvane.fields.cards import ColumnCard, TextCard, TextInputCard
from corvane.fields.common.compiled import CompiledCard, CompiledContent
from corvane.fields.common.lazy import LazyCard
from corvane.fields.legacy import TextOutput
from corvane.lanthorn import AsyncPage, Compilation
from corvane.tidings import SocketIOEvent


def make_root():
    """A column with a plain card and two lazy cards."""
    return ColumnCard(
        TextCard("heading", "Welcome"),
        LazyCard(TextCard("status", "idle")),
        LazyCard(TextInputCard("query", label="Search")),
    )


def make_page(root=None, base=AsyncPage, **attrs):
    """A page of a fresh class whose card attributes are `attrs` (and `fields`)."""
    if root is not None:
        attrs["fields"] = root
    return type("ReportPage", (base,), attrs)()


class RecordingColumn(ColumnCard):
    """A column that logs the card operations compile performs on it."""

    def __init__(self, *cards, log=None, **kwargs):
        super().__init__(*cards, **kwargs)
        self.log = log if log is not None else []

    def children(self):
        self.log.append("children")
        return super().children()

    def generate(self):
        self.log.append("generate")
        return super().generate()

    def copy(self):
        self.log.append("copy")
        return super().copy()


class FixedChildren(Card):
    """A card whose children() is exactly the given list."""

    def __init__(self, *items):
        self.items = list(items)

    def children(self):
        return list(self.items)


def replaced(card):
    return {name for name in ("generate", "fill") if name in vars(card)}


# ---- the three levels -------------------------------------------------------


@pytest.mark.parametrize("level, replaced_method", [("fields", "generate"), ("data", "fill")])
def test_compile_records_root_card(level, replaced_method):
    root = make_root()
    before = root.generate()
    lazies = [card for card in root.cards if isinstance(card, LazyCard)]
    page = make_page(root)

    record = page.compile(level)

    assert type(record) is Compilation
    assert page.compiled is record
    assert record.level == level
    assert record.compiled_content == before
    assert record.fields is not root and type(record.fields) is ColumnCard
    assert replaced(record.fields) == set()
    assert record.fields.generate() == before
    assert list(record.lazy_mapping) == ["status", "query"]
    # The page's own lazy cards, not those of the copy.
    assert all(a is b for a, b in zip(record.lazy_mapping.values(), lazies, strict=True))
    assert record.compiled_components == {}
    assert replaced(root) == {replaced_method}


def test_compile_at_fields_makes_generate_return_the_card():
    root = make_root()
    page = make_page(root)
    page.compile()
    assert page.compiled.level == "fields"
    assert root.generate() is root
    assert page.fields.generate() is root
    # fill is still the card's own: it fills a copy and generates it.
    filled = root.fill({"status": "busy"}, inplace=False, generate=True)
    assert isinstance(filled, ColumnCard) and filled is not root
    assert filled.child_loc["status"].text == "busy"


@pytest.mark.parametrize("args", [(), (True, False), (0, 1)])
def test_compile_at_data_makes_fill_return_the_data(args):
    root = make_root()
    page = make_page(root)
    page.compile(level="data")
    data = {"status": {"text": "busy"}}
    assert root.fill(data, *args) is data
    assert root.fill(data, inplace=True, generate=False) is data
    assert data == {"status": {"text": "busy"}}
    assert page.fill(root, data) is data
    assert root.generate() == page.compiled.compiled_content


def test_compile_at_none_records_nothing_from_the_root():
    root = make_root()
    page = make_page(root)
    record = page.compile("none")
    assert record == Compilation(level="none")
    assert replaced(root) == set()
    assert page.is_compiled is False


@pytest.mark.parametrize("level", ["fields", "data", "none"])
def test_compile_without_cards_stores_an_empty_record(level):
    page = make_page()
    assert page.compile(level) == Compilation(level=level)


def test_compile_walks_the_cards_the_page_reports():
    card = make_root()

    class Page(AsyncPage):
        def get_possible_fields(self):
            return {"fields": card}

    record = Page().compile()
    assert list(record.lazy_mapping) == ["status", "query"]
    assert card.generate() is card

    class Broken(AsyncPage):
        def get_possible_fields(self):
            return None

    page = Broken()
    with pytest.raises(AttributeError):
        page.compile()
    assert page.compiled is None


# ---- end to end -------------------------------------------------------------


def test_data_level_events_from_lazy_card_data():
    class StatusPage(AsyncPage):
        fields = make_root()

        async def get_content(self, **kwargs):
            self.seen = kwargs
            return self.fill(self.fields, {"status": {"text_value": kwargs["status"], "is_busy": True}, "query": {}})

    page = StatusPage()
    page.compile("data")
    events = run(page.get_compiled_events(status="busy"))
    assert page.seen == {"status": "busy"}
    assert events == [
        SocketIOEvent("corvupdate", {"target": "status", "data": {"textValue": "busy", "isBusy": True}}),
        SocketIOEvent("corvupdate", {"target": "query", "data": {}}),
    ]
    assert (
        events[0].to_json()
        == '{"name": "corvupdate", "data": {"target": "status", "data": {"textValue": "busy", "isBusy": true}}}'
    )


def test_data_level_default_content_gives_no_events():
    page = make_page(make_root())
    page.compile("data")
    assert run(page.get_compiled_events(user="ann")) == []


@pytest.mark.parametrize(
    "data, status_text",
    [(None, "idle"), ({"status": {"text": "busy"}, "heading": "Hi"}, "busy")],
    ids=["default-content", "filled"],
)
def test_fields_level_events_from_child_cards(data, status_text):
    attrs = {}
    if data is not None:

        async def get_content(self, **kwargs):
            return self.fill(self.fields, dict(data))

        attrs["get_content"] = get_content
    page = make_page(make_root(), **attrs)
    page.compile("fields")
    assert run(page.get_compiled_events()) == [
        SocketIOEvent("corvupdate", {"target": "status", "data": {"name": "status", "text": status_text}}),
        SocketIOEvent("corvupdate", {"target": "query", "data": {"name": "query", "label": "Search", "value": ""}}),
    ]


def test_none_level_content_comes_back_unchanged():
    root = make_root()
    page = make_page(root)
    page.compile("none")
    assert run(page.get_compiled_events()) == root.fill({})


def test_compiled_events_pass_a_response_through():
    response = Response("done")

    async def get_content(self, **kwargs):
        return response

    for level in ("fields", "data", "none"):
        page = make_page(make_root(), get_content=get_content)
        page.compile(level)
        assert run(page.get_compiled_events()) is response


# ---- compiled components ------------------------------------------------------


def with_compiled(card, name, content):
    card.compiled = CompiledContent(name, content)
    return card


def test_none_level_collects_compiled_components():
    header_content, footer_content = {"header": 1}, ["footer"]
    root = ColumnCard(
        with_compiled(TextCard("head"), "header", header_content),
        CompiledCard("footer", footer_content),
        TextCard("plain"),
    )
    record = make_page(root).compile("none")
    assert record.compiled_components == {"header": header_content, "footer": footer_content}
    assert record.compiled_components["header"] is header_content
    assert record.compiled_components["footer"] is footer_content


def test_compiled_card_content_wins_over_its_compiled_attribute():
    both = with_compiled(CompiledCard("x", "from card"), "x", "from compiled")
    record = make_page(ColumnCard(both)).compile("none")
    assert record.compiled_components == {"x": "from card"}


@pytest.mark.parametrize("level", ["fields", "data"])
def test_compiled_card_children_are_recorded_at_every_level(level):
    root = ColumnCard(TextCard("t"), CompiledCard("footer", "F"))
    assert make_page(root).compile(level).compiled_components == {"footer": "F"}


def test_none_level_merges_components_of_all_card_attributes():
    page = make_page(
        ColumnCard(CompiledCard("main", "M")),
        sidebar=ColumnCard(with_compiled(TextCard("s"), "side", "S")),
        aside=ColumnCard(CompiledCard("main", "A")),
    )
    # Attributes in sorted order: aside, fields, sidebar; the later store wins.
    assert page.compile("none").compiled_components == {"main": "M", "side": "S"}


# ---- refusals -----------------------------------------------------------------


class Shown(AsyncPage):
    def __str__(self):
        return "STR"

    def __format__(self, fmt):
        return "FMT" + fmt


@pytest.mark.parametrize("base", [AsyncPage, Shown], ids=["default-repr", "own-format"])
@pytest.mark.parametrize("level", ["fields", "data", "bogus"])
def test_only_a_fields_attribute_compiles(level, base):
    form = RecordingColumn(TextCard("t"))
    page = make_page(base=base, form=form)
    if base is AsyncPage:
        assert format(page, "") == object.__repr__(page)
    with pytest.raises(RuntimeError) as info:
        page.compile(level)
    assert str(info.value) == (
        "Compilation with level %s not supported for pages without fields: %s" % (level, format(page, ""))
    )
    assert page.compiled is None
    assert form.log == [] and replaced(form) == set()


@pytest.mark.parametrize("base", [AsyncPage, Shown], ids=["default-repr", "own-format"])
@pytest.mark.parametrize("level", ["fields", "data", "none"])
def test_children_must_be_cards(level, base):
    legacy = TextOutput("old")
    root = FixedChildren(TextCard("t"), legacy)
    page = make_page(root, base=base)
    with pytest.raises(RuntimeError) as info:
        page.compile(level)
    assert str(info.value) == (
        "Compilation only supported for pages for v2-only fields: %s: %s" % (format(page, ""), "TextOutput('old')")
    )
    assert page.compiled is None and replaced(root) == set()


@pytest.mark.parametrize("level", ["fields", "data"])
def test_compiled_children_refused_outside_none(level):
    root = ColumnCard(with_compiled(TextCard("t"), "t", "T"))
    page = make_page(root)
    with pytest.raises(RuntimeError) as info:
        page.compile(level)
    assert str(info.value) == "Already compiled components are not supported for level != 'none' !"
    assert page.compiled is None and replaced(root) == set()


def test_second_compile_returns_the_same_record_without_work():
    log = []
    root = RecordingColumn(LazyCard(TextCard("s")), log=log)
    page = make_page(root)
    record = page.compile()
    assert log == ["children", "generate", "copy", "children"]
    method = root.generate
    assert page.compile("fields") is record
    assert page.compile() is record
    assert log == ["children", "generate", "copy", "children"]
    assert root.generate is method


@pytest.mark.parametrize("first, second", [("fields", "data"), ("data", "none"), ("none", "fields")])
def test_compile_again_at_another_level_is_refused(first, second):
    root = make_root()
    page = make_page(root)
    record = page.compile(first)
    before = replaced(root)
    with pytest.raises(RuntimeError) as info:
        page.compile(second)
    assert str(info.value) == "Can't compile again with different level: %s != %s" % (first, second)
    assert page.compiled is record and replaced(root) == before


def test_unknown_level_after_the_card_was_examined():
    log = []
    collected = []

    class Page(AsyncPage):
        fields = RecordingColumn(LazyCard(TextCard("s")), log=log)

        def _collect_lazy_fields(self, fields):
            collected.append(fields)
            return AsyncPage._collect_lazy_fields(fields)

    page = Page()
    with pytest.raises(ValueError) as info:
        page.compile("bogus")
    assert str(info.value) == "Unknown level: bogus"
    assert log == ["children", "generate", "copy", "children"]
    assert collected == [Page.fields]
    assert page.compiled is None and replaced(Page.fields) == set()


@pytest.mark.parametrize("level", ["bogus", "", "Fields", "NONE"])
def test_unknown_level_without_cards(level):
    page = make_page()
    with pytest.raises(ValueError) as info:
        page.compile(level)
    assert str(info.value) == "Unknown level: " + level
    assert page.compiled is None


@pytest.mark.parametrize("level, method", [("fields", "generate"), ("data", "fill")])
def test_refused_second_attribute_leaves_fields_card_unchanged(level, method):
    log = []
    root = RecordingColumn(LazyCard(TextCard("s")), log=log)
    sidebar = ColumnCard(TextCard("side"))
    page = make_page(root, sidebar=sidebar)
    with pytest.raises(RuntimeError) as info:
        page.compile(level)
    assert str(info.value) == (
        "Compilation with level %s not supported for pages without fields: %s" % (level, format(page, ""))
    )
    # The fields card was examined and generated before sidebar was refused ...
    assert log == ["children", "generate", "copy", "children"]
    # ... but compilation binds nothing unless it completes.
    assert page.compiled is None
    assert replaced(root) == set() and replaced(sidebar) == set()
    assert isinstance(root.generate(), dict)
    # The same page compiles at "none".
    assert page.compile("none").level == "none"


def test_attribute_sorting_before_fields_fails_first():
    log = []
    root = RecordingColumn(TextCard("t"), log=log)
    page = make_page(root, aside=ColumnCard())
    with pytest.raises(RuntimeError, match="not supported for pages without fields"):
        page.compile("fields")
    assert log == [] and replaced(root) == set()


# ---- is_compiled --------------------------------------------------------------


@pytest.mark.parametrize("level, expected", [(None, False), ("fields", True), ("data", True), ("none", False)])
def test_is_compiled(level, expected):
    page = make_page(make_root())
    if level is not None:
        page.compile(level)
    assert page.is_compiled is expected


@pytest.mark.parametrize("level, expected", [("other", True), ("none", False)])
def test_is_compiled_compares_the_record_level(level, expected):
    page = make_page()
    page.compiled = Compilation(level=level)
    assert page.is_compiled is expected


def test_is_compiled_is_read_only():
    page = make_page()
    with pytest.raises(AttributeError):
        page.is_compiled = True


# ---- lazy cards -----------------------------------------------------------------


def test_collect_lazy_fields_on_the_class_with_any_object():
    class Special(LazyCard):
        pass

    a, b = LazyCard(TextCard("a")), Special(TextCard("b"))
    nested = ColumnCard(LazyCard(TextCard("deep")))
    holder = SimpleNamespace(children=lambda: iter([TextCard("x"), a, nested, "text", b, None]))
    result = AsyncPage._collect_lazy_fields(holder)
    assert type(result) is list
    assert result == [a, b] and result[0] is a and result[1] is b
    assert AsyncPage._collect_lazy_fields(SimpleNamespace(children=lambda: [])) == []
    assert make_page()._collect_lazy_fields(holder) == [a, b]


def test_lazy_mapping_from_directly_yielded_lazy_cards():
    first_a = LazyCard(TextCard("a"))
    nameless = LazyCard(SimpleNamespace(generate=lambda: {"data": {}}))
    unnamed = LazyCard(ColumnCard())
    b = LazyCard(TextCard("b"))
    second_a = LazyCard(TextCard("a"))
    root = FixedChildren(first_a, TextCard("t"), nameless, b, unnamed, second_a, ColumnCard(LazyCard(TextCard("deep"))))
    record = make_page(root).compile()
    assert list(record.lazy_mapping) == ["a", "b", None]
    assert record.lazy_mapping["a"] is second_a
    assert record.lazy_mapping["b"] is b
    assert record.lazy_mapping[None] is unnamed


def test_compile_collects_lazy_cards_through_the_page():
    extra = LazyCard(TextCard("extra"))

    class Page(AsyncPage):
        fields = make_root()

        def _collect_lazy_fields(self, fields):
            assert fields is Page.fields
            return (card for card in [extra])

    assert Page().compile().lazy_mapping == {"extra": extra}


# ---- the replacement methods --------------------------------------------------


def test_replacement_functions():
    gen_root, fill_root = make_root(), make_root()
    make_page(gen_root).compile("fields")
    make_page(fill_root).compile("data")

    generate, fill = gen_root.generate, fill_root.fill
    assert generate.__self__ is gen_root and fill.__self__ is fill_root
    assert generate.__func__.__qualname__ == "AsyncPage.compile.<locals>.compiled_generate"
    assert generate.__func__.__name__ == "compiled_generate"
    assert fill.__func__.__qualname__ == "AsyncPage.compile.<locals>.compiled_fill"
    assert fill.__func__.__name__ == "compiled_fill"
    assert fill.__func__.__defaults__ == (False, True)
    assert generate.__func__.__defaults__ is None
    with pytest.raises(TypeError):
        gen_root.generate(1)
    with pytest.raises(TypeError):
        fill_root.fill()

    other = make_root()
    make_page(other).compile("fields")
    assert other.generate.__func__ is not generate.__func__


def test_replacement_is_shared_by_every_page_of_the_class():
    class Page(AsyncPage):
        fields = make_root()

    compiled, other = Page(), Page()
    compiled.compile("fields")
    assert other.fields.generate() is Page.fields
    assert other.compiled is None and other.is_compiled is False
    assert compiled.compiled.fields.generate() == compiled.compiled.compiled_content


# ---- get_compiled_events ------------------------------------------------------


def test_get_compiled_events_on_a_page_never_compiled():
    calls = []

    async def get_content(self, **kwargs):
        calls.append(kwargs)
        return {}

    page = make_page(make_root(), get_content=get_content)
    with pytest.raises(AttributeError):
        run(page.get_compiled_events(user="ann"))
    assert calls == [{"user": "ann"}]


def test_get_compiled_events_reads_the_record_before_awaiting():
    async def get_content(self, **kwargs):
        self.compile("data")
        return {"status": {}}

    page = make_page(make_root(), get_content=get_content)
    with pytest.raises(AttributeError):
        run(page.get_compiled_events())
    assert page.compiled.level == "data"


def test_get_compiled_events_uses_the_record_read_first():
    async def get_content(self, **kwargs):
        await asyncio.sleep(0)
        # The record read before the await now has no other holder.
        self.compiled = Compilation(level="data", lazy_mapping={})
        gc.collect()
        return {"status": {}}

    page = make_page(get_content=get_content)
    page.compiled = Compilation(level="none")
    assert run(page.get_compiled_events()) == {"status": {}}
    assert page.compiled.level == "data"


def test_get_compiled_events_propagates_content_errors():
    class Down(Exception):
        pass

    async def get_content(self, **kwargs):
        raise Down("content")

    page = make_page(make_root(), get_content=get_content)
    page.compile("data")
    with pytest.raises(Down):
        run(page.get_compiled_events())
