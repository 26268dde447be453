"""AsyncPage.parse: submitted values through a card or a legacy container."""

import asyncio
import sys
from collections import OrderedDict

import pytest
from helpers import RecordingCard
from plain_lanthorn import legacy_parse

from corvane.fields.base import Field
from corvane.fields.card import InputCard
from corvane.fields.cards import ColumnCard, TextCard, TextInputCard
from corvane.fields.inputs.base import InputField
from corvane.fields.legacy import Form, TextInput, TextOutput
from corvane.lanthorn import AsyncPage

parse = AsyncPage.parse


class Page(AsyncPage):
    pass


class Invalid(Exception):
    pass


class Upper(InputField):
    """Legacy input converting to upper case; fails on the text "bad"."""

    def __init__(self, name, log=None):
        super().__init__(name)
        self.log = log if log is not None else []

    def parse(self, value):
        self.log.append((self.name, value))
        if value == "bad":
            raise Invalid(self.name)
        return value.upper()


class Raising(InputField):
    def __init__(self, name, exc):
        super().__init__(name)
        self.exc = exc

    def parse(self, value):
        raise self.exc


class CountingForm(Form):
    def __init__(self, children=()):
        super().__init__(children)
        self.children_calls = 0

    def children(self):
        self.children_calls += 1
        return super().children()


# ---- the card path ----------------------------------------------------------


@pytest.mark.parametrize("strict", [True, False, None, "omitted"])
def test_card_gets_only_the_data(strict):
    result = {"parsed": 1}
    card = RecordingCard(result)
    data = {"a": "1"}
    if strict == "omitted":
        out = parse(card, data)
    else:
        out = parse(card, data, strict)
    assert out is result
    assert len(card.calls) == 1
    args, kwargs = card.calls[0]
    assert kwargs == {}
    assert len(args) == 1 and args[0] is data
    assert data == {"a": "1"}


def test_card_tree_parses_its_inputs():
    card = ColumnCard(TextInputCard("user"), TextCard("note", "n"), ColumnCard(TextInputCard("city")))
    data = {"user": "  bob ", "note": "x", "city": " Oslo", "other": 1}
    assert parse(card, data) == {"user": "bob", "city": "Oslo"}
    # The card path leaves the caller's dict alone.
    assert data == {"user": "  bob ", "note": "x", "city": " Oslo", "other": 1}


def test_card_errors_propagate_even_when_lenient():
    card = ColumnCard(TextInputCard("user"))
    with pytest.raises(ValueError, match="user: a value is required"):
        parse(card, {"user": None}, strict=False)


@pytest.mark.parametrize("result", [None, {}])
def test_card_result_dict_or_none_is_returned(result):
    assert parse(RecordingCard(result), {}) is result


@pytest.mark.parametrize(
    "result",
    [OrderedDict(), type("Parsed", (dict,), {})(), [], "text", 0, False],
    ids=["OrderedDict", "dict-subclass", "list", "str", "zero", "false"],
)
def test_card_result_of_another_type_is_refused(result):
    with pytest.raises(TypeError):
        parse(RecordingCard(result), {}, strict=False)


# ---- the legacy path --------------------------------------------------------


def test_legacy_converts_claimed_keys_and_drops_the_rest():
    form = Form(
        [
            TextInput("name"),
            TextOutput("greeting"),
            TextInputCard("city"),
            Field("plain"),
            TextCard("note"),
            TextInput("unsent"),
        ]
    )
    data = {"greeting": "hi", "name": " Ann ", "plain": 1, "city": " Oslo ", "note": "n", "extra": 2}
    out = parse(form, data)
    assert out is data
    assert list(data.items()) == [("name", "Ann"), ("city", "Oslo")]


def test_legacy_on_instance_does_not_receive_the_page():
    data = {"name": " x "}
    assert Page().parse(Form([TextInput("name")]), data) is data
    assert data == {"name": "x"}


def test_legacy_later_child_of_equal_name_wins():
    first, second = Upper("x"), InputField("x")
    assert parse(Form([first, second]), {"x": "v"}) == {"x": "v"}
    assert first.log == []
    assert parse(Form([second, first]), {"x": "v"}) == {"x": "V"}


def test_legacy_input_card_is_parsed_through_its_own_parse():
    class Doubling(InputCard):
        def parse(self, value):
            return value * 2

    assert parse(Form([Doubling("n")]), {"n": 21, "m": 1}) == {"n": 42}


def test_legacy_empty_data_still_builds_the_key_map():
    form = CountingForm([TextInput("name")])
    data = {}
    assert parse(form, data) is data
    assert data == {}
    assert form.children_calls == 1


def test_legacy_keys_added_during_the_walk_are_not_visited():
    class Adding(InputField):
        def parse(self, value):
            data["late"] = "added"
            return value

    data = {"a": 1, "b": 2}
    assert parse(Form([Adding("a")]), data) == {"a": 1, "late": "added"}


@pytest.mark.parametrize("first_claimed", [True, False], ids=["first-converted", "first-dropped"])
def test_strict_failure_leaves_earlier_keys_done_and_later_untouched(first_claimed):
    log = []
    children = [Upper("b", log), Upper("c", log)]
    if first_claimed:
        children.append(Upper("a", log))
    data = {"a": "one", "b": "bad", "c": "three"}
    with pytest.raises(Invalid, match="b"):
        parse(Form(children), data)
    if first_claimed:
        assert data == {"a": "ONE", "b": "bad", "c": "three"}
    else:
        assert data == {"b": "bad", "c": "three"}
    assert ("c", "three") not in log


@pytest.mark.parametrize("strict", [False, 0, "", None, []])
def test_lenient_failures_become_none(strict):
    log = []
    form = Form([Upper("a", log), Upper("b", log), Upper("c", log), Raising("d", KeyError("d"))])
    data = {"a": "bad", "b": "two", "c": "bad", "d": 4, "e": "dropped"}
    out = parse(form, data, strict)
    assert out is data
    assert list(data.items()) == [("a", None), ("b", "TWO"), ("c", None), ("d", None)]
    assert [name for name, _ in log] == ["a", "b", "c"]
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize("strict", [True, 1, "yes", [0]])
def test_strict_by_truth_value(strict):
    with pytest.raises(Invalid):
        parse(Form([Upper("a")]), {"a": "bad"}, strict)


@pytest.mark.parametrize(
    "exc",
    [KeyboardInterrupt(), SystemExit(3), asyncio.CancelledError(), GeneratorExit()],
    ids=["KeyboardInterrupt", "SystemExit", "CancelledError", "GeneratorExit"],
)
@pytest.mark.parametrize("strict", [False, True])
def test_interrupts_are_never_swallowed(exc, strict):
    form = Form([Upper("a"), Raising("b", exc), Upper("c")])
    data = {"a": "one", "b": "two", "c": "three"}
    with pytest.raises(type(exc)) as info:
        parse(form, data, strict=strict)
    assert info.value is exc
    assert data == {"a": "ONE", "b": "two", "c": "three"}


def test_key_map_errors_propagate_before_data_is_touched():
    class Nameless(InputField):
        @property
        def name(self):
            raise Invalid("no name")

        @name.setter
        def name(self, value):
            pass

    data = {"unclaimed": 1}
    with pytest.raises(Invalid, match="no name"):
        parse(Form([Nameless("x")]), data, strict=False)
    assert data == {"unclaimed": 1}

    class Broken(Form):
        def children(self):
            raise Invalid("no children")

    with pytest.raises(Invalid, match="no children"):
        parse(Broken(), data, strict=False)
    assert data == {"unclaimed": 1}


@pytest.mark.parametrize(
    "data",
    [None, [("a", 1)], OrderedDict(a=1), type("Submitted", (dict,), {})(a=1)],
    ids=["None", "list", "OrderedDict", "dict-subclass"],
)
@pytest.mark.parametrize("path", ["card", "legacy"])
def test_data_must_be_exactly_a_dict(data, path):
    card = RecordingCard({})
    form = CountingForm([TextInput("a")])
    with pytest.raises(TypeError, match="data"):
        parse(card if path == "card" else form, data)
    assert card.calls == [] and form.children_calls == 0
    if isinstance(data, dict):
        assert dict(data) == {"a": 1}


def test_parameters_by_keyword():
    data = {"a": "bad"}
    assert parse(fields=Form([Upper("a")]), data=data, strict=False) == {"a": None}


# ---- the key map against the plain Python walk ------------------------------------


class Tagged(InputField):
    """Parses to (its id, the value), so the answering child shows."""

    def __init__(self, name, tag):
        super().__init__(name)
        self.tag = tag

    def parse(self, value):
        return (self.tag, value)


class Key(str):
    """A str subclass whose equality and hash are its own."""

    def __eq__(self, other):
        return str.__eq__(self.lower(), other.lower() if isinstance(other, str) else other)

    def __hash__(self):
        return hash(self.lower())


def form_of(*names):
    return Form([Tagged(name, i) for i, name in enumerate(names)])


KEY_MAPS = [
    pytest.param(("a", "b", "a"), {"a": 1, "b": 2, "c": 3}, id="later-equal-name-wins"),
    pytest.param(tuple("n%d" % i for i in range(40)), {"n%d" % i: i for i in range(0, 45, 3)}, id="over-32-names"),
    pytest.param(
        ("\u00e9t\u00e9", "\U0001f600", "x" * 100),
        {"\u00e9t\u00e9": 1, "\U0001f600": 2, "x" * 100: 3, "y": 4},
        id="wide-texts",
    ),
    pytest.param((1, "1", 2.0, None), {1: "a", "1": "b", 2: "c", None: "d", True: "e"}, id="other-name-types"),
    pytest.param(("a", (1, 2), "b"), {(1, 2): 1, "b": 2}, id="tuple-name"),
    pytest.param(("Abc", "x"), {Key("ABC"): 1, "x": 2, Key("y"): 3}, id="str-subclass-keys"),
    pytest.param((Key("Abc"), "x"), {"abc": 1, "x": 2}, id="str-subclass-name"),
    pytest.param(("", "a"), {"": 0, "a": 1}, id="empty-name"),
]


@pytest.mark.parametrize("names, data", KEY_MAPS)
def test_key_map_answers_as_a_dict(names, data):
    expected = legacy_parse(form_of(*names), dict(data))
    got = parse(form_of(*names), dict(data))
    assert list(got.items()) == list(expected.items())


def test_unhashable_name_fails_as_the_dict_does():
    with pytest.raises(TypeError) as expected:
        legacy_parse(form_of("a", ["list"]), {"a": 1})
    with pytest.raises(TypeError) as got:
        parse(form_of("a", ["list"]), {"a": 1})
    assert str(got.value) == str(expected.value)


class Deleting(InputField):
    """Its parse removes another entry, which the walk still has to visit."""

    def __init__(self, name, victim):
        super().__init__(name)
        self.victim = victim

    def parse(self, value):
        self.data.pop(self.victim, None)
        return value


def test_entry_removed_during_the_walk_fails_as_the_dict_does():
    def outcome(walk):
        data = {"a": 1, (1, 2): 2}
        first = Deleting("a", (1, 2))
        first.data = data
        try:
            return walk(Form([first, Tagged((1, 2), 0)]), data)
        except KeyError as e:
            return e.args

    assert outcome(parse) == outcome(legacy_parse) == ((1, 2),)
