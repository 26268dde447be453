"""Filling a card tree or a legacy field container with data."""

import copy

import pytest
from helpers import RecordingCard

from corvane.fields.base import Field
from corvane.fields.card import Card
from corvane.fields.cards import ColumnCard, TextCard, TextInputCard
from corvane.fields.legacy import Form, TextInput, TextOutput
from corvane.fields.outputs.base import OutputField
from corvane.lanthorn import AsyncPage

fill = AsyncPage.fill


class Output(OutputField):
    """An output field that logs its set_output calls to a shared list."""

    def __init__(self, name, log):
        super().__init__(name)
        self.log = log

    def set_output(self, value):
        self.log.append((self.name, value))
        super().set_output(value)


class Container(Field):
    """A legacy container with fixed children; records copies and generate()."""

    def __init__(self, *children):
        super().__init__()
        self.held = list(children)
        self.generated = 0

    def children(self):
        return list(self.held)

    def generate(self):
        self.generated += 1
        return ("generated", [getattr(c, "value", None) for c in self.held])


class Hook:
    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return "ignored"


# ---------------------------------------------------------------------------
# cards fill themselves


def test_card_fills_itself_and_hook_is_not_used():
    card = RecordingCard()
    hook = Hook()
    data = {"a": 1}
    assert fill(card, data, hook=hook) == "filled"
    ((args, kwargs),) = card.calls
    assert args == (data,) and args[0] is data
    assert kwargs == {"inplace": False, "generate": True}
    assert hook.calls == []


@pytest.mark.parametrize(
    "inplace, generate, expected",
    [(1, 0, (True, False)), (None, "yes", (False, True)), ([], [1], (False, True)), (True, False, (True, False))],
)
def test_card_gets_plain_booleans(inplace, generate, expected):
    card = RecordingCard()
    fill(card, {}, inplace, generate)
    ((_, kwargs),) = card.calls
    assert (kwargs["inplace"], kwargs["generate"]) == expected
    assert all(type(v) is bool for v in kwargs.values())


def test_card_result_is_returned_unchanged():
    marker = object()
    assert fill(RecordingCard(marker), {}) is marker


def test_card_fill_replaced_on_the_object_is_used():
    card = TextCard("t")
    calls = []
    card.fill = lambda data, inplace, generate: calls.append((data, inplace, generate)) or "replaced"
    assert fill(card, {"t": "x"}) == "replaced"
    assert calls == [({"t": "x"}, False, True)]


def test_real_card_tree_is_filled():
    tree = ColumnCard(TextCard("title", "old"), TextInputCard("who"))
    content = fill(tree, {"title": "new", "who": "me"})
    assert content["content"][0]["data"]["text"] == "new"
    assert content["content"][1]["data"]["value"] == "me"
    assert tree.cards[0].text == "old"
    filled = fill(tree, {"title": "kept"}, inplace=True, generate=False)
    assert filled is tree and tree.cards[0].text == "kept"


def test_card_errors_propagate():
    class Failing(Card):
        def fill(self, data, inplace, generate):
            raise LookupError("card")

    with pytest.raises(LookupError, match="card"):
        fill(Failing(), {})


# ---------------------------------------------------------------------------
# legacy containers


def test_legacy_copy_is_filled_and_original_untouched():
    form = Form([TextOutput("a", "old"), TextOutput("b", "old")])
    result = fill(form, {"a": "new"}, generate=False)
    assert result is not form and isinstance(result, Form)
    assert [c.text for c in result.children()] == ["new", "old"]
    assert [c.text for c in form.children()] == ["old", "old"]


def test_legacy_inplace_fills_the_container_itself():
    form = Form([TextOutput("a", "old")])
    assert fill(form, {"a": "new"}, inplace=True, generate=False) is form
    assert form.children()[0].text == "new"


def test_legacy_generate_result():
    form = Form([TextOutput("a", "old")])
    assert fill(form, {"a": "new"}) == {
        "field": "Form",
        "name": None,
        "content": [{"field": "TextOutput", "name": "a", "text": "new"}],
    }


def test_empty_data_still_calls_hook_and_generate():
    log = []
    container = Container(Output("a", log))
    hook = Hook()
    data = {}
    result = fill(container, data, inplace=True, hook=hook)
    assert log == []
    assert hook.calls == [((container, data), {})]
    assert hook.calls[0][0][1] is data
    assert result == ("generated", [None]) and container.generated == 1


def test_hook_gets_the_copy_and_the_very_data_dict():
    log = []
    container = Container(Output("a", log))
    hook = Hook()
    data = {"a": 1, "zz": 2}
    result = fill(container, data, generate=False, hook=hook)
    ((args, kwargs),) = hook.calls
    assert kwargs == {}
    assert args[0] is result and result is not container
    assert args[1] is data
    assert container.generated == 0 and result.generated == 0


def test_hook_runs_after_outputs_and_before_generate():
    order = []

    class Ordered(Container):
        def generate(self):
            order.append("generate")
            return "content"

    container = Ordered(Output("a", order))
    fill(container, {"a": 1}, inplace=True, hook=lambda c, d: order.append("hook"))
    assert order == [("a", 1), "hook", "generate"]


def test_outputs_are_set_in_the_order_of_data():
    log = []
    container = Container(Output("a", log), Output("b", log), Output("c", log))
    fill(container, {"c": 3, "x": 0, "a": 1}, inplace=True, generate=False)
    assert log == [("c", 3), ("a", 1)]


def test_later_child_of_the_same_name_wins():
    log = []
    first, second = Output("same", log), Output("same", log)
    container = Container(first, second)
    fill(container, {"same": 1}, inplace=True, generate=False)
    assert first.value is None and second.value == 1
    assert log == [("same", 1)]


def test_named_card_child_receives_its_value():
    card = TextCard("card", "old")
    form = Form([card, TextInput("input"), TextOutput("out")])
    result = fill(form, {"card": "new", "input": "ignored", "out": "shown"}, generate=False)
    card_copy, input_copy, out_copy = result.children()
    assert card_copy.text == "new" and card.text == "old"
    assert out_copy.text == "shown"
    assert not hasattr(input_copy, "value")


def test_only_direct_children_are_candidates():
    log = []
    inner = Output("inner", log)
    container = Container(Container(inner))
    fill(container, {"inner": 1}, inplace=True, generate=False)
    assert log == []


def test_children_that_are_neither_outputs_nor_cards_are_skipped():
    class Plain:
        name = "plain"

        def set_output(self, value):
            raise AssertionError("not an output field")

    log = []
    container = Container(Plain(), object(), Output("out", log))
    fill(container, {"plain": 1, "out": 2}, inplace=True, generate=False)
    assert log == [("out", 2)]


def test_card_named_none_is_entered_under_none():
    received = []

    class Named(Card):
        name = None

        def set_output(self, value):
            received.append(value)

    fill(Container(Named()), {None: "for the card"}, inplace=True, generate=False)
    assert received == ["for the card"]


class Recorder:
    """A child that logs how fill examines it: its class and its name."""

    def __init__(self, log, kind, has_name=True):
        self._log, self._kind, self._has_name = log, kind, has_name

    @property
    def __class__(self):
        self._log.append("class")
        return self._kind

    def __getattr__(self, attr):
        if attr == "name":
            self._log.append("name")
            if self._has_name:
                return "r"
        raise AttributeError(attr)

    def set_output(self, value):
        self._log.append(("set", value))


@pytest.mark.parametrize(
    "kind, has_name, expected",
    [
        # output field: entered on the first test, its name read once
        (OutputField, True, ["class", "name", ("set", 1)]),
        # other child with a name: the name test, then the card test
        (TextCard, True, ["class", "name", "class", "name", ("set", 1)]),
        (Field, True, ["class", "name", "class"]),
        # no name: the card test is not made
        (TextCard, False, ["class", "name"]),
    ],
)
def test_name_map_tests_run_in_order(kind, has_name, expected):
    log = []
    fill(Container(Recorder(log, kind, has_name)), {"r": 1}, inplace=True, generate=False)
    assert log == expected


def test_output_field_without_name_fails():
    child = TextOutput("x")
    del child.name
    with pytest.raises(AttributeError):
        fill(Form([child]), {})


def test_name_test_errors_other_than_attribute_error_propagate():
    class Odd:
        @property
        def name(self):
            raise KeyError("name")

    with pytest.raises(KeyError):
        fill(Container(Odd()), {}, inplace=True)


class CopyRecorder(Field):
    """A container that notes when it is deep-copied; it may lack children()."""

    copies = []

    def __init__(self, with_children=True):
        super().__init__()
        self.with_children = with_children

    def __deepcopy__(self, memo):
        CopyRecorder.copies.append(self)
        return copy.copy(self)

    def __getattribute__(self, attr):
        if attr == "children" and not object.__getattribute__(self, "with_children"):
            raise AttributeError(attr)
        return object.__getattribute__(self, attr)


@pytest.fixture
def copies():
    CopyRecorder.copies = []
    return CopyRecorder.copies


def test_object_without_children_fails_after_the_copy(copies):
    container = CopyRecorder(with_children=False)
    with pytest.raises(AttributeError):
        fill(container, {})
    assert copies == [container]
    with pytest.raises(AttributeError):
        fill(object(), {}, inplace=True)


def test_inplace_makes_no_copy(copies):
    container = CopyRecorder()
    fill(container, {}, inplace=True)
    assert copies == []
    fill(container, {})
    assert copies == [container]


@pytest.mark.parametrize("data", [[], None, ("a", 1), type("D", (dict,), {})(a=1)])
def test_wrong_data_type_is_refused_before_anything(copies, data):
    container = CopyRecorder()
    hook = Hook()
    card = RecordingCard()
    with pytest.raises(TypeError, match=r"^Argument 'data' has incorrect type \(expected dict, got \w+\)$"):
        fill(container, data, hook=hook)
    with pytest.raises(TypeError):
        fill(card, data)
    assert copies == [] and hook.calls == [] and card.calls == []


@pytest.mark.parametrize("stage", ["set_output", "hook", "generate", "children"])
def test_errors_propagate_and_inplace_fills_are_kept(stage):
    log = []

    class Failing(Container):
        def children(self):
            if stage == "children":
                raise LookupError(stage)
            return super().children()

        def generate(self):
            if stage == "generate":
                raise LookupError(stage)
            return super().generate()

    class Broken(Output):
        def set_output(self, value):
            raise LookupError("set_output")

    def hook(container, data):
        if stage == "hook":
            raise LookupError("hook")

    first = Output("a", log)
    last = Broken("b", log) if stage == "set_output" else Output("b", log)
    container = Failing(first, last)
    with pytest.raises(LookupError, match=stage):
        fill(container, {"a": 1, "b": 2}, inplace=True, hook=hook)
    if stage != "children":
        assert first.value == 1


def test_failed_copy_leaves_the_original_as_it_was():
    class Broken(TextOutput):
        def set_output(self, value):
            raise LookupError("no")

    form = Form([TextOutput("a", "old"), Broken("b", "old")])
    with pytest.raises(LookupError):
        fill(form, {"a": "new", "b": "new"})
    assert [c.text for c in form.children()] == ["old", "old"]


def test_deep_copy_errors_propagate():
    class Uncopyable(Field):
        def __deepcopy__(self, memo):
            raise RuntimeError("cannot copy")

    with pytest.raises(RuntimeError, match="cannot copy"):
        fill(Uncopyable(), {})


@pytest.mark.parametrize(
    "mutate",
    [
        lambda d: d.update(added=1),
        lambda d: d.pop("b"),
        lambda d: d.clear(),
        lambda d: (d.pop("b"), d.update(other=1)),
        lambda d: (d.clear(), d.update(a=0, b=0, c=0)),
        lambda d: (d.clear(), d.update({str(i): i for i in range(50)})),
    ],
    ids=["add", "remove", "clear", "replace-same-size", "refill-same-size", "grow"],
)
def test_data_changed_by_set_output_does_not_crash(mutate):
    class Mutating(TextOutput):
        def set_output(self, value):
            super().set_output(value)
            mutate(self.data)

    data = {"a": 1, "b": 2, "c": 3}
    first = Mutating("a")
    first.data = data
    container = Container(first, TextOutput("b"), TextOutput("c"))
    try:
        fill(container, data, inplace=True, generate=False)
    except RuntimeError as e:
        assert "changed size during iteration" in str(e)
    assert first.text == "1"
