"""Property-based fuzzing of both modules' public methods and coroutines.

Random card trees (nested, shared, cyclic), random data and random argument
types go into every public entry point. The invariant: each call gives a
result or raises an exception, never crashes; on a debug interpreter,
repeating a scenario leaves no references behind.

CORVANE_FUZZ_EXAMPLES bounds the number of scenarios (default 400, 100 on a
debug interpreter, where each scenario is repeated for the reference count).
"""

import asyncio
import contextlib
import gc
import os
import sys
import types

from helpers import Manager, Redis, drain
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from corvane.fields.cards import ColumnCard, TextCard, TextInputCard
from corvane.fields.common.compiled import CompiledCard
from corvane.fields.common.lazy import LazyCard
from corvane.fields.containers.tooltip import TooltipCard
from corvane.fields.legacy import Form, TextInput, TextOutput
from corvane.lanthorn import AsyncPage, Compilation
from corvane.tidings import AlertType, SocketIOEvent

DEBUG_BUILD = hasattr(sys, "gettotalrefcount")
EXAMPLES = int(os.environ.get("CORVANE_FUZZ_EXAMPLES", "100" if DEBUG_BUILD else "400"))

# ---- building blocks -----------------------------------------------------------------


class Hostile:
    """Fails wherever Python asks an object something."""

    def __bool__(self):
        raise ZeroDivisionError("bool")

    def __eq__(self, other):
        raise ZeroDivisionError("eq")

    def __hash__(self):
        raise ZeroDivisionError("hash")

    def __str__(self):
        raise ZeroDivisionError("str")

    def __iter__(self):
        raise ZeroDivisionError("iter")

    def __getattr__(self, name):
        raise ZeroDivisionError(name)


class Pairs:
    """A mapping that is not a dict: items() gives whatever it was built with."""

    def __init__(self, items):
        self._items = items

    def items(self):
        return self._items


# Blueprints are plain data, so that a scenario can be rebuilt from scratch
# and repeated exactly (the reference count check repeats it).
names = st.sampled_from([None, "a", "b", "lazy", "fields", "", "x_y"])
scalars = st.one_of(
    st.none(), st.booleans(), st.integers(-3, 3), st.text(max_size=4), st.binary(max_size=2), st.just("hostile")
)
values = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=3),
        st.tuples(inner, inner),
        st.dictionaries(st.sampled_from(["a", "b", "lazy", "text", "a_b", "x"]), inner, max_size=3),
        st.builds(lambda v: ("pairs", v), st.lists(inner, max_size=3)),
    ),
    max_leaves=6,
)
leaf_cards = st.one_of(
    st.tuples(st.just("text"), names, scalars),
    st.tuples(st.just("input"), names),
    st.tuples(st.just("compiled"), names, scalars),
    st.tuples(st.just("output"), names),
    st.tuples(st.just("legacy_input"), names),
)
cards = st.recursive(
    leaf_cards,
    lambda inner: st.one_of(
        st.tuples(st.just("column"), st.lists(inner, max_size=3), names),
        st.tuples(st.just("lazy"), inner, names),
        st.tuples(st.just("tooltip"), inner, names, st.text(max_size=3)),
        st.tuples(st.just("form"), st.lists(inner, max_size=3)),
    ),
    max_leaves=8,
)
# (index of a container, index of any card): the container takes that card as
# one more child, which shares it or closes a cycle.
links = st.lists(st.tuples(st.integers(0, 20), st.integers(0, 20)), max_size=2)


def build_value(v):
    if v == "hostile":
        return Hostile()
    if isinstance(v, list):
        return [build_value(x) for x in v]
    if isinstance(v, tuple) and len(v) == 2 and v[0] == "pairs":
        return Pairs([build_value(x) for x in v[1]])
    if isinstance(v, tuple):
        return tuple(build_value(x) for x in v)
    if isinstance(v, dict):
        return {k: build_value(x) for k, x in v.items()}
    return v


def build_card(blueprint, made):
    kind = blueprint[0]
    if kind == "text":
        card = TextCard(blueprint[1], build_value(blueprint[2]))
    elif kind == "input":
        card = TextInputCard(blueprint[1])
    elif kind == "compiled":
        card = CompiledCard(blueprint[1], build_value(blueprint[2]))
    elif kind == "output":
        card = TextOutput(blueprint[1] or "o")
    elif kind == "legacy_input":
        card = TextInput(blueprint[1] or "i")
    elif kind == "column":
        card = ColumnCard(*[build_card(b, made) for b in blueprint[1]], name=blueprint[2])
    elif kind == "lazy":
        card = LazyCard(build_card(blueprint[1], made), name=blueprint[2])
    elif kind == "tooltip":
        card = TooltipCard(build_card(blueprint[1], made), blueprint[3], name=blueprint[2])
    else:
        card = Form([build_card(b, made) for b in blueprint[1]])
    made.append(card)
    return card


def build_tree(blueprint, link_list):
    made = []
    root = build_card(blueprint, made)
    for holder_at, held_at in link_list:
        holder, held = made[holder_at % len(made)], made[held_at % len(made)]
        if isinstance(holder, TooltipCard):
            holder.child = held
        elif isinstance(holder, ColumnCard):
            holder.cards.append(held)
        elif isinstance(holder, Form):
            holder.elements.append(held)
        elif isinstance(holder, LazyCard):
            holder.child = held
    return root, made


# ---- the calls -----------------------------------------------------------------------------

# Cards of the tree, random values, and the texts the methods look for.
ARGUMENT = st.one_of(
    st.tuples(st.just("card"), st.integers(0, 20)),
    st.tuples(st.just("value"), values),
    st.tuples(st.just("value"), st.sampled_from(["fields", "data", "none", "/p", "GET", "POST", "lock", "a:b", "k"])),
    st.tuples(st.just("value"), st.dictionaries(st.sampled_from(["a", "b", "lazy", "text"]), scalars, max_size=3)),
    st.just(("root",)),
)


def argument(kind, root, made):
    if kind[0] == "card":
        return made[kind[1] % len(made)]
    if kind[0] == "root":
        return root
    return build_value(kind[1])


def page_with(root, integrations):
    page = type("FuzzPage", (AsyncPage,), {"fields": root})(is_typed=integrations)
    page.io = Manager() if integrations else None
    page.cache = Redis() if integrations else None
    return page


async def events_of(items):
    for item in items:
        yield item


def stream(root, arg):
    items = [SocketIOEvent("e", 1), arg] if not isinstance(arg, list) else arg
    return drain(AsyncPage.create_ajax_event_streaming(events_of(items)).body_iterator)


def fake_web():
    module = types.ModuleType("corvane.merrow")
    module.Web = type("Web", (), {"__init__": lambda self, pages, **kw: None, "run": lambda self, **kw: None})
    return module


# Every public entry point, each as (name, call(page, root, arguments)).
CALLS = [
    ("init", lambda p, r, a: AsyncPage.__init__(p, a[0])),
    ("get_possible_fields", lambda p, r, a: p.get_possible_fields()),
    ("get_io_cards", lambda p, r, a: p.get_io_cards()),
    ("_get_io_cards", lambda p, r, a: AsyncPage._get_io_cards(a[0])),
    ("get_content", lambda p, r, a: p.get_content(x=a[0])),
    ("get_compiled_events", lambda p, r, a: p.get_compiled_events(x=a[0])),
    ("process", lambda p, r, a: p.process(x=a[0])),
    ("fill", lambda p, r, a: AsyncPage.fill(a[0], a[1], a[2], a[3])),
    ("fill-hook", lambda p, r, a: AsyncPage.fill(a[0], a[1], True, False, lambda c, d: a[2])),
    ("parse", lambda p, r, a: AsyncPage.parse(a[0], a[1], a[2])),
    ("redirect_url", lambda p, r, a: AsyncPage.redirect_url(a[0], q=a[1], r=a[2])),
    ("emit", lambda p, r, a: p.emit(a[0], a[1])),
    ("emit-event", lambda p, r, a: p.emit([SocketIOEvent("e", a[0])])),
    ("reload", lambda p, r, a: p.reload(a[0])),
    ("alert", lambda p, r, a: p.alert(a[0], AlertType.ERROR, a[1])),
    ("alert-default", lambda p, r, a: p.alert("m")),
    ("hint", lambda p, r, a: p.hint(a[0], a[1], a[2])),
    ("register_ajax", lambda p, r, a: p.register_ajax(a[0], a[1], a[2])),
    ("streaming", lambda p, r, a: stream(r, a[0])),
    ("streaming-any", lambda p, r, a: drain(AsyncPage.create_ajax_event_streaming(a[0]).body_iterator)),
    ("lock", lambda p, r, a: p.lock(a[0], a[1])),
    ("page_lock", lambda p, r, a: p.page_lock(a[0], a[1])),
    ("save_value", lambda p, r, a: p.save_value(a[0], a[1], a[2], a[3])),
    ("load_value", lambda p, r, a: p.load_value(a[0], a[1], a[2])),
    ("compile", lambda p, r, a: p.compile(a[0])),
    ("compile-level", lambda p, r, a: p.compile(["fields", "data", "none"][len(repr(type(a[0]))) % 3])),
    ("_collect_lazy_fields", lambda p, r, a: AsyncPage._collect_lazy_fields(a[0])),
    ("is_compiled", lambda p, r, a: p.is_compiled),
    ("debug", lambda p, r, a: p.debug()),
    ("generate_events", lambda p, r, a: Compilation(lazy_mapping=a[0], level=a[1]).generate_events(a[2])),
    ("generate_events-lazy", lambda p, r, a: lazy_record(r).generate_events(a[0])),
    ("from_fields", lambda p, r, a: lazy_record(r).generate_events_from_fields(a[0])),
    ("from_fill_data", lambda p, r, a: lazy_record(r).generate_events_from_fill_data(a[0])),
    ("from_content", lambda p, r, a: Compilation().generate_events_from_content(a[0])),
    ("to_camel_case", lambda p, r, a: Compilation.to_camel_case(a[0])),
    ("record-repr-eq", lambda p, r, a: (repr(Compilation(a[0])), Compilation(a[0]) == Compilation(a[1]))),
    ("tooltip-generate", lambda p, r, a: TooltipCard(a[0], a[1], name=a[2]).generate()),
    ("tooltip-children", lambda p, r, a: TooltipCard(a[0], a[1], name=a[2]).children()),
    ("tooltip-clear", lambda p, r, a: TooltipCard(a[0], a[1]).clear()),
    ("tooltip-repr", lambda p, r, a: repr(TooltipCard(a[0], a[1]))),
    ("tooltip-methods", lambda p, r, a: [TooltipCard.generate(a[0]), TooltipCard.children(a[0])]),
]


def lazy_record(root):
    mapping = {}
    try:
        for card in root.children():
            if isinstance(card, LazyCard):
                mapping[getattr(card.child, "name", None)] = card
    except Exception:
        pass
    return Compilation(fields=root, lazy_mapping=mapping, level="data")


def call_once(loop, page, root, arguments, call):
    try:
        result = call(page, root, arguments)
        if asyncio.iscoroutine(result):
            result = loop.run_until_complete(asyncio.wait_for(result, 5))
    except (Exception, RecursionError):
        return "raised"
    return "returned"


def run_scenario(loop, blueprint, link_list, integrations, steps):
    """Builds everything afresh and makes the calls; gives the outcomes."""
    root, made = build_tree(blueprint, link_list)
    page = page_with(root, integrations)
    outcomes = []
    for index, specs in steps:
        name, call = CALLS[index % len(CALLS)]
        arguments = [argument(kind, root, made) for kind in specs]
        outcomes.append((name, call_once(loop, page, root, arguments, call)))
    # Cycles among the cards are the collector's to break.
    del root, made, page
    return outcomes


STEPS = st.lists(st.tuples(st.sampled_from(range(len(CALLS))), st.lists(ARGUMENT, min_size=4, max_size=4)), max_size=6)


class Sink:
    """Drops what is printed (a StringIO would keep it, and count as growth)."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


@contextlib.contextmanager
def sandbox():
    saved = sys.modules.get("corvane.merrow")
    sys.modules["corvane.merrow"] = fake_web()
    loop = asyncio.new_event_loop()
    try:
        with contextlib.redirect_stdout(Sink()), contextlib.redirect_stderr(Sink()):
            yield loop
    finally:
        # As asyncio.run ends: the finalisations that collected sources
        # handed to the loop run before it closes.
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()
        if saved is None:
            del sys.modules["corvane.merrow"]
        else:
            sys.modules["corvane.merrow"] = saved


def total_refcount(loop):
    # Collected async generators hand their finalisation to the loop: let it
    # run, then collect what it dropped.
    gc.collect()
    loop.run_until_complete(asyncio.sleep(0))
    gc.collect()
    return sys.gettotalrefcount()


@settings(
    max_examples=EXAMPLES,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
@given(blueprint=cards, link_list=links, integrations=st.booleans(), steps=STEPS)
def test_every_entry_point_gives_a_result_or_an_exception(blueprint, link_list, integrations, steps):
    with sandbox() as loop:
        first = run_scenario(loop, blueprint, link_list, integrations, steps)
        if not DEBUG_BUILD:
            return
        # Repeating the scenario must leave no references behind: warm up
        # caches and free lists, then compare the totals.
        for _ in range(2):
            run_scenario(loop, blueprint, link_list, integrations, steps)
        before = total_refcount(loop)
        for _ in range(REPEATS):
            assert run_scenario(loop, blueprint, link_list, integrations, steps) == first
        growth = total_refcount(loop) - before
    assert growth < REPEATS, (growth, first)


REPEATS = 10
