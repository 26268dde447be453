"""The Compilation record: its fields and the update events it makes."""

import dataclasses
from collections import OrderedDict
from types import MappingProxyType

import pytest
from fastapi.responses import JSONResponse, Response
from hypothesis import given, settings
from hypothesis import strategies as st

from corvane.fields.card import Card
from corvane.fields.cards import ColumnCard, TextCard, TextInputCard
from corvane.fields.common.lazy import LazyCard
from corvane.lanthorn import Compilation
from corvane.tidings import SocketIOEvent

LEVELS = ["fields", "data", "none", "other"]


class FakeLazy:
    """Stands in for a lazy card: records the payloads it is given."""

    def __init__(self, name, log=None):
        self.name = name
        self.log = log if log is not None else []

    def create_update_event(self, *args, **kwargs):
        assert kwargs == {} and len(args) == 1
        self.log.append((self.name, args[0]))
        return ("event", self.name)


class FakeChild:
    def __init__(self, generated):
        self.generated = generated
        self.calls = 0

    def generate(self, *args, **kwargs):
        assert args == () and kwargs == {}
        self.calls += 1
        return self.generated


class FakeTree:
    def __init__(self, **children):
        self.child_loc = children


# ---- the record -------------------------------------------------------------


def test_fields_annotations_and_defaults():
    fields = dataclasses.fields(Compilation)
    assert [(f.name, f.type) for f in fields] == [
        ("fields", "Optional[Card]"),
        ("compiled_content", "Optional[Dict[str, Any]]"),
        ("lazy_mapping", "Dict[str, LazyCard]"),
        ("compiled_components", "Dict[str, Any]"),
        ("level", "Literal['fields', 'data', 'none']"),
    ]
    missing = dataclasses.MISSING
    assert [(f.default, f.default_factory) for f in fields] == [
        (None, missing),
        (None, missing),
        (missing, dict),
        (missing, dict),
        ("fields", missing),
    ]
    params = Compilation.__dataclass_params__
    assert (params.init, params.repr, params.eq, params.order, params.frozen) == (True, True, True, False, False)
    assert Compilation.__bases__ == (object,)


def test_default_records_are_equal_with_own_dicts():
    a, b = Compilation(), Compilation()
    assert a == b
    assert (a.fields, a.compiled_content, a.level) == (None, None, "fields")
    assert a.lazy_mapping == {} and a.compiled_components == {}
    assert a.lazy_mapping is not b.lazy_mapping
    assert a.compiled_components is not b.compiled_components
    assert a.lazy_mapping is not a.compiled_components
    a.lazy_mapping["x"] = 1
    assert b.lazy_mapping == {} and a != b


def test_construction_positional_and_keyword():
    card, content, lazy, comps = TextCard("t"), {"c": 1}, {"t": 1}, {"h": 2}
    a = Compilation(card, content, lazy, comps, "data")
    b = Compilation(fields=card, compiled_content=content, lazy_mapping=lazy, compiled_components=comps, level="data")
    assert a == b
    assert a.fields is card and a.lazy_mapping is lazy and a.compiled_components is comps
    assert a != Compilation(card, content, lazy, comps, "none")
    with pytest.raises(TypeError):
        Compilation() < Compilation()
    a.level = "none"  # not frozen
    assert a.level == "none"


def test_repr():
    assert repr(Compilation()) == (
        "Compilation(fields=None, compiled_content=None, lazy_mapping={}, compiled_components={}, level='fields')"
    )
    assert repr(Compilation(level="data", compiled_components={"h": [1]})) == (
        "Compilation(fields=None, compiled_content=None, lazy_mapping={}, compiled_components={'h': [1]}, level='data')"
    )


# ---- generate_events ------------------------------------------------------


class Dispatching(Compilation):
    """Records which converter generate_events picks."""

    def generate_events_from_fields(self, fields):
        return ("from_fields", fields)

    def generate_events_from_fill_data(self, data):
        return ("from_fill_data", data)

    def generate_events_from_content(self, content):
        raise AssertionError("never used by generate_events")


class CardDict(Card, dict):
    pass


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize(
    "make",
    [Response, lambda: JSONResponse({"a": 1}), lambda: type("Mine", (JSONResponse,), {})([1])],
    ids=["Response", "JSONResponse", "subclass"],
)
def test_response_comes_back_at_every_level(make, level):
    response = make()
    assert Dispatching(level=level).generate_events(response) is response


OUTPUTS = {
    "card": ColumnCard(TextCard("t")),
    "dict": {"t": {"a": 1}},
    "dict-subclass": OrderedDict(t={}),
    "list": [1, 2],
    "none": None,
    "text": "content",
    "card-and-dict": CardDict(),
}
CONVERTED = {
    ("card", "fields"): "from_fields",
    ("card-and-dict", "fields"): "from_fields",
    ("dict", "data"): "from_fill_data",
    ("dict-subclass", "data"): "from_fill_data",
    ("card-and-dict", "data"): "from_fill_data",
}


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("kind", list(OUTPUTS))
def test_generate_events_dispatch(kind, level):
    output = OUTPUTS[kind]
    result = Dispatching(level=level).generate_events(output)
    converter = CONVERTED.get((kind, level))
    if converter is None:
        assert result is output
    else:
        assert result[0] == converter and result[1] is output


def test_generate_events_real_converters():
    lazy = LazyCard(TextCard("title", "Hi"))
    card = ColumnCard(lazy)
    expected = [SocketIOEvent("corvupdate", {"target": "title", "data": {"name": "title", "text": "Hi"}})]
    assert Compilation(lazy_mapping={"title": lazy}).generate_events(card) == expected
    payload = [SocketIOEvent("corvupdate", {"target": "title", "data": {"textValue": "x"}})]
    assert (
        Compilation(lazy_mapping={"title": lazy}, level="data").generate_events({"title": {"text_value": "x"}})
        == payload
    )


# ---- generate_events_from_fields ------------------------------------------


def test_from_fields_with_stand_in_cards_follows_lazy_mapping_order():
    status = LazyCard(TextCard("status", "idle"))
    query = LazyCard(TextInputCard("query", label="Search", value="q"))
    tree = ColumnCard(TextCard("heading"), status, query)
    record = Compilation(lazy_mapping={"query": query, "status": status})
    assert record.generate_events_from_fields(tree) == [
        SocketIOEvent("corvupdate", {"target": "query", "data": {"name": "query", "label": "Search", "value": "q"}}),
        SocketIOEvent("corvupdate", {"target": "status", "data": {"name": "status", "text": "idle"}}),
    ]


def test_from_fields_passes_generated_data_to_the_lazy_card():
    log = []
    payload_b, payload_a = {"b": 1}, ["a"]
    tree = FakeTree(b=FakeChild({"data": payload_b, "x": 0}), a=FakeChild({"data": payload_a}), c=FakeChild({}))
    mapping = {"b": FakeLazy("b", log), "a": FakeLazy("a", log)}
    events = Compilation(lazy_mapping=mapping).generate_events_from_fields(tree)
    assert events == [("event", "b"), ("event", "a")]
    assert log[0][1] is payload_b and log[1][1] is payload_a
    assert tree.child_loc["c"].calls == 0


def test_from_fields_with_a_mapping_that_is_not_a_dict():
    mapping = MappingProxyType({"b": FakeLazy("b"), "a": FakeLazy("a")})
    tree = FakeTree(a=FakeChild({"data": 1}), b=FakeChild({"data": 2}))
    assert Compilation(lazy_mapping=mapping).generate_events_from_fields(tree) == [("event", "b"), ("event", "a")]


def test_from_fields_with_no_lazy_cards_does_not_touch_the_card():
    assert Compilation().generate_events_from_fields(object()) == []


@pytest.mark.parametrize(
    "tree, error, args",
    [
        (FakeTree(), KeyError, ("a",)),
        (FakeTree(a=FakeChild({"text": 1})), KeyError, ("data",)),
        (FakeTree(a=FakeChild(None)), TypeError, None),
        (object(), AttributeError, None),
    ],
    ids=["no-child", "no-data", "not-indexable", "no-child_loc"],
)
def test_from_fields_failures(tree, error, args):
    lazy = FakeLazy("a")
    record = Compilation(lazy_mapping={"a": lazy})
    with pytest.raises(error) as info:
        record.generate_events_from_fields(tree)
    if args is not None:
        assert info.value.args == args
    assert lazy.log == []


def test_from_fields_refuses_a_mapping_that_grows():
    record = Compilation()

    class Growing(FakeLazy):
        def create_update_event(self, payload):
            record.lazy_mapping["late"] = FakeLazy("late")
            return None

    record.lazy_mapping["a"] = Growing("a")
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        record.generate_events_from_fields(FakeTree(a=FakeChild({"data": 1})))


# ---- generate_events_from_fill_data ---------------------------------------


def test_fill_data_converts_keys_to_camel_case():
    lazy = FakeLazy("title")
    record = Compilation(lazy_mapping={"title": lazy}, level="data")
    events = record.generate_events_from_fill_data({"title": {"text_value": "x", "is_bold": True}})
    assert events == [("event", "title")]
    assert len(lazy.log) == 1
    assert list(lazy.log[0][1].items()) == [("textValue", "x"), ("isBold", True)]


def test_fill_data_with_stand_in_lazy_card():
    lazy = LazyCard(TextCard("title"))
    record = Compilation(lazy_mapping={"title": lazy}, level="data")
    assert record.generate_events_from_fill_data({"title": {"font_size": 3}}) == [
        SocketIOEvent("corvupdate", {"target": "title", "data": {"fontSize": 3}})
    ]


@pytest.mark.parametrize(
    "values, expected",
    [
        ({"user_name": 1, "userName": 2}, [("userName", 2)]),
        ({"a_b": 1, "c": 2, "aB": 3}, [("aB", 3), ("c", 2)]),
        ({}, []),
    ],
)
def test_fill_data_equal_converted_keys(values, expected):
    lazy = FakeLazy("a")
    Compilation(lazy_mapping={"a": lazy}).generate_events_from_fill_data({"a": values})
    assert list(lazy.log[0][1].items()) == expected


def test_fill_data_events_follow_the_data_order():
    log = []
    mapping = {name: FakeLazy(name, log) for name in ["a", "b", "c"]}
    events = Compilation(lazy_mapping=mapping).generate_events_from_fill_data({"c": {}, "a": {}, "b": {}})
    assert events == [("event", "c"), ("event", "a"), ("event", "b")]
    assert Compilation(lazy_mapping=mapping).generate_events_from_fill_data({}) == []


class ItemsOnly:
    def __init__(self, pairs):
        self.pairs = pairs

    def items(self):
        return iter(self.pairs)


class OddDict(dict):
    def items(self):
        return [("from_items", 1)]


@pytest.mark.parametrize(
    "values, expected",
    [
        (ItemsOnly([("a_b", 1), ("c_d", 2)]), [("aB", 1), ("cD", 2)]),
        (MappingProxyType({"x_y": 3}), [("xY", 3)]),
        (OddDict(ignored=0), [("fromItems", 1)]),
        (OrderedDict([("b_c", 1), ("a", 2)]), [("bC", 1), ("a", 2)]),
    ],
    ids=["items-only", "mappingproxy", "dict-subclass", "OrderedDict"],
)
def test_fill_data_values_other_than_dict_go_through_items(values, expected):
    lazy = FakeLazy("a")
    Compilation(lazy_mapping={"a": lazy}).generate_events_from_fill_data({"a": values})
    assert list(lazy.log[0][1].items()) == expected


@pytest.mark.parametrize(
    "data",
    [[("a", {})], None, OrderedDict(a={}), type("Fill", (dict,), {})(a={})],
    ids=["list", "None", "OrderedDict", "dict-subclass"],
)
def test_fill_data_must_be_exactly_a_dict(data):
    lazy = FakeLazy("a")
    with pytest.raises(TypeError) as info:
        Compilation(lazy_mapping={"a": lazy}).generate_events_from_fill_data(data)
    message = str(info.value)
    assert "'data'" in message and "dict" in message and type(data).__name__ in message
    assert lazy.log == []


def test_fill_data_missing_lazy_card_fails_before_conversion():
    converted = []

    class Recording(Compilation):
        def to_camel_case(self, s):
            converted.append(s)
            return s

    class Untouchable:
        def items(self):
            raise AssertionError("converted")

    log = []
    record = Recording(lazy_mapping={"a": FakeLazy("a", log)})
    with pytest.raises(KeyError) as info:
        record.generate_events_from_fill_data({"a": {"k_1": 1}, "missing": Untouchable()})
    assert info.value.args == ("missing",)
    assert converted == ["k_1"] and len(log) == 1


def test_fill_data_none_values():
    lazy = FakeLazy("a")
    with pytest.raises(AttributeError):
        Compilation(lazy_mapping={"a": lazy}).generate_events_from_fill_data({"a": None})
    assert lazy.log == []


@pytest.mark.parametrize("key", [1, None, b"a_b", ("a",), type("Key", (str,), {})("a_b")])
def test_fill_data_key_must_be_exactly_str(key):
    lazy = FakeLazy("a")
    with pytest.raises(TypeError) as info:
        Compilation(lazy_mapping={"a": lazy}).generate_events_from_fill_data({"a": {"ok": 1, key: "x"}})
    message = str(info.value)
    assert "'s'" in message and "str" in message and type(key).__name__ in message
    assert lazy.log == []


def test_fill_data_refuses_data_that_grows():
    data = {"a": {}}

    class Growing(FakeLazy):
        def create_update_event(self, payload):
            data["late"] = {}
            return None

    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        Compilation(lazy_mapping={"a": Growing("a"), "late": FakeLazy("late")}).generate_events_from_fill_data(data)


def test_fill_data_refuses_values_that_grow():
    values = {"a_b": 1, "c": 2}

    class Growing(Compilation):
        def to_camel_case(self, s):
            values["d_e"] = 3
            return s

    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        Growing(lazy_mapping={"a": FakeLazy("a")}).generate_events_from_fill_data({"a": values})


def test_fill_data_uses_an_overridden_to_camel_case():
    class Shouting(Compilation):
        @classmethod
        def to_camel_case(cls, s):
            return s.upper()

    lazy = FakeLazy("a")
    Shouting(lazy_mapping={"a": lazy}).generate_events_from_fill_data({"a": {"x_y": 1}})
    assert lazy.log == [("a", {"X_Y": 1})]


@pytest.mark.parametrize("content", [None, {"a": 1}, "text"])
def test_generate_events_from_content_is_a_hook(content):
    with pytest.raises(NotImplementedError) as info:
        Compilation().generate_events_from_content(content)
    assert info.value.args == ()


# ---- to_camel_case ----------------------------------------------------------


@pytest.mark.parametrize(
    "s, expected",
    [
        ("user_name", "userName"),
        ("User_name", "UserName"),
        ("read_XML_file", "readXmlFile"),
        ("a_b_c", "aBC"),
        ("x_1st", "x1st"),
        ("trailing_", "trailing"),
        ("__init__", "Init"),
        ("_", ""),
        ("", ""),
        ("name", "name"),
        ("NAME", "NAME"),
        ("a__b", "aB"),
        ("_private_name", "PrivateName"),
        ("mixed_ÀB_ñ", "mixedÀbÑ"),
        ("straße_groß", "straßeGroß"),
        ("a_ßx", "aSsx"),
        ("a_ǆemal", "aǅemal"),
        ("ünï_côdé", "ünïCôdé"),
    ],
)
def test_to_camel_case(s, expected):
    assert Compilation.to_camel_case(s) == expected
    assert Compilation().to_camel_case(s) == expected
    assert type(Compilation.to_camel_case(s)) is str


def reference_camel_case(s):
    pieces = s.split("_")
    return pieces[0] + "".join(piece.capitalize() for piece in pieces[1:])


@settings(max_examples=200, deadline=None)
@given(st.one_of(st.text(), st.text(alphabet=st.one_of(st.just("_"), st.characters())), st.text(alphabet="aB_1 ")))
def test_to_camel_case_matches_capitalize(s):
    assert Compilation.to_camel_case(s) == reference_camel_case(s)


@pytest.mark.parametrize("s", [None, 1, b"a_b", type("Name", (str,), {})("a_b")])
def test_to_camel_case_requires_exactly_str(s):
    with pytest.raises(TypeError, match="'s'"):
        Compilation.to_camel_case(s)
