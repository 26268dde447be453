"""Behaviour of the framework's cards, fields and events that the page runtime relies on."""

import copy
import json
from dataclasses import dataclass, field
from typing import Dict, Optional

import pytest

from corvane.fields.card import Card, InputCard
from corvane.fields.cards import ColumnCard, TextCard, TextInputCard
from corvane.fields.common.compiled import CompiledCard
from corvane.fields.common.lazy import LazyCard
from corvane.fields.legacy import Form, TextInput, TextOutput
from corvane.tidings import AlertType, SocketIOEvent


def make_tree():
    return ColumnCard(
        TextCard("title", "Hi"),
        TextInputCard("who"),
        ColumnCard(TextCard("inner"), CompiledCard("hdr", {"x": 1}), name="box"),
        LazyCard(TextCard("late", "...")),
    )


def test_children_child_loc_and_fill():
    root = make_tree()
    names = [getattr(c, "name", None) for c in root.children()]
    assert names == ["title", "who", "box", "inner", "hdr", None, "late"]
    assert all(isinstance(c, Card) and c.compiled is None for c in root.children())
    assert list(root.child_loc) == ["title", "who", "box", "inner", "hdr", "late"]
    assert root.child_loc["late"].generate()["data"] == {"name": "late", "text": "..."}

    data = {"title": "Hello", "inner": {"text": "deep"}, "who": "bob", "nobody": 1}
    out = root.fill(data)
    assert out["content"][0] == {"card": "TextCard", "data": {"name": "title", "text": "Hello"}}
    assert out["content"][2]["content"][0]["data"]["text"] == "deep"
    assert root.cards[0].text == "Hi"  # copied, not filled in place

    filled = root.fill({"title": "X"}, inplace=False, generate=False)
    assert filled is not root and filled.cards[0].text == "X"
    assert root.fill({"title": "Y"}, inplace=True, generate=False) is root
    assert root.cards[0].text == "Y"
    assert root.fill({"box": {"inner": "via box"}}, inplace=True, generate=False).cards[2].cards[0].text == "via box"


@pytest.mark.parametrize(
    "data, expected",
    [
        ({"who": "  ann "}, {"who": "ann"}),
        ({"who": 5, "title": "ignored"}, {"who": "5"}),
        ({}, {}),
    ],
)
def test_parse_all(data, expected):
    result = make_tree().parse_all(data)
    assert type(result) is dict and result == expected


def test_parse_errors_propagate():
    with pytest.raises(ValueError):
        make_tree().parse_all({"who": None})
    with pytest.raises(ValueError):
        TextInput("n").parse(None)


def test_copy_and_shadowed_methods():
    root = make_tree()
    dup = root.copy()
    dup.extra = 1
    dup.cards.append(TextCard("more"))
    assert not hasattr(root, "extra") and len(root.cards) == 4
    root.generate = (lambda self: self).__get__(root, type(root))
    root.fill = (lambda self, data, inplace=False, generate=True: data).__get__(root, type(root))
    d = {"a": {}}
    assert root.generate() is root and root.fill(d, inplace=False, generate=True) is d
    assert ColumnCard.generate(root)["card"] == "ColumnCard"


def test_dataclass_subclass_and_clear():
    @dataclass
    class Boxed(Card):
        child: Card
        comment: str
        placement: str = "bottom"
        name: Optional[str] = None
        sxMap: Optional[Dict[str, Dict[str, str]]] = field(default_factory=dict)

        def children(self):
            return ([self] if self.name is not None else []) + self.child.children()

    a, b = Boxed(TextCard("a", "t"), "c"), Boxed(TextCard("a"), "c", name="b")
    assert a.sxMap is not b.sxMap and a.compiled is None and a.name is None
    b.fill({"a": "v"}, inplace=True, generate=False)
    assert b.child.text == "v" and b.child_loc == {"b": b, "a": b.child}
    col = ColumnCard(children=[TextCard("t", "x"), TextInputCard("i", value="y")])
    assert col.clear() is None
    assert [c.generate()["data"] for c in col.cards] == [
        {"name": "t", "text": ""},
        {"name": "i", "label": "", "value": ""},
    ]


def test_legacy_container_and_events():
    form = Form([TextInput("n"), TextOutput("out"), TextCard("card")])
    dup = copy.deepcopy(form)
    dup.children()[1].set_output(5)
    assert form.children()[1].text == "" and dup.children()[1].text == "5"
    assert isinstance(form.children(), list)
    assert form.generate()["content"][1] == {"field": "TextOutput", "name": "out", "text": ""}

    event = LazyCard(TextCard("late")).create_update_event({"text": "a\nb"})
    assert isinstance(event, SocketIOEvent)
    line = event.to_json()
    assert "\n" not in line
    assert json.loads(line) == {"name": "corvupdate", "data": {"target": "late", "data": {"text": "a\nb"}}}
    values = [kind.value for kind in AlertType]
    assert AlertType.DEFAULT.value == "corvalert" and len(set(values)) == len(values) >= 4
    assert isinstance(TextInputCard("x"), InputCard) and repr(TextCard("a")) == "TextCard('a')"
