import dataclasses
import subprocess
import sys

import pytest

from corvane.fields.card import Card
from corvane.fields.cards import TextCard
from corvane.fields.containers.tooltip import TooltipCard


class Child(Card):
    """A child card that records the calls it receives."""

    def __init__(self, listed=None):
        self.calls = []
        self.listed = [] if listed is None else listed

    def generate(self):
        self.calls.append("generate")
        return {"card": "Child"}

    def children(self):
        self.calls.append("children")
        return self.listed

    def clear(self):
        self.calls.append("clear")
        return "ignored"

    def __repr__(self):
        return "Text(a)"


def test_fields_defaults_and_dataclass_shape():
    fields = dataclasses.fields(TooltipCard)
    assert [f.name for f in fields] == ["child", "comment", "placement", "name", "sxMap"]
    assert fields[0].type == "Card" and fields[1].type == "str" and fields[3].type == "Optional[str]"
    assert fields[4].type == "Optional[Dict[Literal['content', 'tooltip'], Dict[str, str]]]"
    assert fields[2].type.startswith("Literal['top-start', 'top', 'top-end', 'bottom-start'")
    a, b = TooltipCard(Child(), "Hi"), TooltipCard(Child(), "Hi")
    assert (a.placement, a.name, a.sxMap) == ("bottom", None, {})
    assert a.sxMap is not b.sxMap
    assert TooltipCard.__hash__ is None and issubclass(TooltipCard, Card)
    with pytest.raises(TypeError):
        hash(a)
    assert "Example" in TooltipCard.__doc__ and "sxMap" in TooltipCard.__doc__


def test_generate_describes_child_and_fields_in_order():
    child = Child()
    sx = {"content": {"padding": "8px"}}
    card = TooltipCard(child, "Hello", name="help", sxMap=sx, placement="middle")
    out = card.generate()
    assert list(out) == ["card", "content", "data"]
    assert out["card"] == "TooltipCard" and out["content"] == {"card": "Child"}
    assert list(out["data"].items()) == [("name", "help"), ("comment", "Hello"), ("placement", "middle"), ("sxMap", sx)]
    assert out["data"]["sxMap"] is sx


@pytest.mark.parametrize("name, first", [(None, []), ("", ["self"]), ("tip", ["self"])])
def test_children_lists_self_when_named(name, first):
    inner = TextCard("a")
    card = TooltipCard(Child([inner]), "c", name=name)
    got = card.children()
    expected = ([card] if first else []) + [inner]
    assert got == expected and all(x is y for x, y in zip(got, expected))


def test_children_needs_a_list_and_clear_keeps_fields():
    with pytest.raises(TypeError):
        TooltipCard(Child(("x",)), "c").children()
    child = Child()
    card = TooltipCard(child, "keep")
    assert card.clear() is None and child.calls == ["clear"] and card.comment == "keep"
    assert repr(card) == "Tooltip(Text(a))"
    with pytest.raises(AttributeError):
        TooltipCard(None, "c").generate()


def test_methods_are_native_functions_of_the_module():
    assert TooltipCard.generate.__qualname__ == "TooltipCard.generate"
    assert TooltipCard.generate.__module__ == "corvane.fields.containers.tooltip"


def test_module_does_not_load_lanthorn():
    code = "import sys, corvane.fields.containers.tooltip as t; print('corvane.lanthorn' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


class Shown(Card):
    def __str__(self):
        return "str-form"

    def __repr__(self):
        return "repr-form"


def test_repr_uses_the_repr_of_the_child():
    assert repr(TooltipCard(Shown(), "c")) == "Tooltip(repr-form)"
    assert repr(TooltipCard("text", "c")) == "Tooltip('text')"
