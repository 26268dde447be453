"""The runtime's function objects, as Python code and tools see them: they
are meant to be indistinguishable from the equivalent Python functions."""

import asyncio
import copy
import functools
import gc
import inspect
import pickle
import pydoc
import re
import types
import typing
import warnings
import weakref

import pytest
from helpers import RecordingCard
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import corvane.lanthorn as lanthorn
from corvane.fields.card import Card
from corvane.fields.cards import TextCard
from corvane.lanthorn import AsyncPage
from corvane.tidings import AlertType

# The same interface written in Python: what the native functions must match.
REFERENCE_SOURCE = """
class AsyncPage:
    def __init__(self, is_typed: "bool" = False) -> "None": pass
    def get_possible_fields(self) -> "Dict[str, Card]": pass
    def get_io_cards(self) -> "List[Card]": pass
    @staticmethod
    def _get_io_cards(fields: "Card") -> "List[Card]": pass
    async def get_content(self, **kwargs: "Any"): pass
    async def get_compiled_events(self, **kwargs: "Any"): pass
    async def process(self, **data: "Any"): pass
    @staticmethod
    def fill(fields: "Union[Card, Field]", data: "Dict[str, Any]", inplace: "bool" = False,
             generate: "bool" = True, hook: "Callable[[Any, Dict[str, Any]], None]" = None): pass
    @staticmethod
    def parse(fields: "Union[Card, Field]", data: "Dict[str, Any]", strict: "bool" = True) -> "Dict[str, Any]": pass
    @staticmethod
    def redirect_url(to: "Optional[str]", **kwargs: "Any") -> "Optional[str]": pass
    async def emit(self, event: "Union[List[SocketIOEvent], SocketIOEvent]", to: "Optional[str]" = None) -> "None": pass
    async def reload(self, to: "Optional[str]" = None) -> "None": pass
    async def alert(self, message: "str", alert_type: "AlertType" = AlertType.DEFAULT,
                    to: "Optional[str]" = None) -> "None": pass
    async def hint(self, field: "Any", message: "str", to: "Optional[str]" = None) -> "None": pass
    def register_ajax(self, pathname: "str", ajax_fn: "Callable[..., Any]",
                      method: "Literal['GET', 'POST']" = "POST") -> "str": pass
    @staticmethod
    def create_ajax_event_streaming(event_generator: "AsyncGenerator[SocketIOEvent, None]") -> "StreamingResponse": pass
    def lock(self, name: "str", timeout: "int" = 120) -> "Any": pass
    async def page_lock(self, name: "str", timeout: "int" = 120) -> "Any": pass
    async def save_value(self, scope: "str", key: "str", value: "Any", encode: "bool" = False) -> "Any": pass
    async def load_value(self, scope: "str", key: "str", decode: "bool" = False) -> "Any": pass
    def debug(self) -> "None": pass
    def compile(self, level: "Literal['fields', 'data', 'none']" = "fields") -> "Compilation": pass
    @classmethod
    def _collect_lazy_fields(cls, fields: "Card") -> "List[LazyCard]": pass
    @property
    def is_compiled(self) -> "bool": pass
"""


def _reference_class():
    ns = {"AlertType": AlertType, "__name__": "corvane.lanthorn"}
    exec(REFERENCE_SOURCE, ns)
    ref = ns["AsyncPage"]
    # The default hook is one shared object; the reference uses the same one.
    ref.fill.__defaults__ = AsyncPage.fill.__defaults__
    return ref


Reference = _reference_class()
NAMES = [n for n in Reference.__dict__ if not n.startswith("__") or n == "__init__"]


def raw(cls, name):
    entry = cls.__dict__[name]
    if isinstance(entry, (staticmethod, classmethod)):
        return entry.__func__
    if isinstance(entry, property):
        return entry.fget
    return entry


def native(name):
    return raw(AsyncPage, name)


HOOK = AsyncPage.fill.__defaults__[2]


# ---------------------------------------------------------------------------
# signatures and metadata


@pytest.mark.parametrize("name", NAMES)
def test_signature_matches_python_equivalent(name):
    fn = native(name)
    expected = inspect.signature(raw(Reference, name))
    got = inspect.signature(fn)
    assert str(got) == str(expected)
    assert list(got.parameters.values()) == list(expected.parameters.values())
    assert got.return_annotation == expected.return_annotation


@pytest.mark.parametrize("name", NAMES)
def test_defaults_and_annotations_match_python_equivalent(name):
    fn = native(name)
    ref = raw(Reference, name)
    assert fn.__defaults__ == ref.__defaults__
    assert fn.__kwdefaults__ is None
    assert fn.__annotations__ == ref.__annotations__


@pytest.mark.parametrize(
    "obj, text",
    [
        (lambda: AsyncPage, "(is_typed: 'bool' = False) -> 'None'"),
        (lambda: AsyncPage().get_io_cards, "() -> 'List[Card]'"),
        (lambda: AsyncPage().get_content, "(**kwargs: 'Any')"),
        (lambda: AsyncPage().process, "(**data: 'Any')"),
        (lambda: AsyncPage()._get_io_cards, "(fields: 'Card') -> 'List[Card]'"),
        (lambda: HOOK, "(a, b)"),
    ],
)
def test_signature_through_class_and_bound_method(obj, text):
    assert str(inspect.signature(obj())) == text


def test_fill_defaults():
    assert AsyncPage.fill.__defaults__ == (False, True, HOOK)
    assert AsyncPage.fill.__kwdefaults__ is None
    assert AsyncPage.__init__.__defaults__ == (False,)
    assert AsyncPage.get_content.__defaults__ is None


def test_signature_of_partial_matches_python_equivalent():
    card = TextCard("t")
    native_partial = functools.partial(AsyncPage.fill, card, inplace=True)
    ref_partial = functools.partial(Reference.fill, card, inplace=True)
    assert str(inspect.signature(native_partial)) == str(inspect.signature(ref_partial))


def test_wrapper_made_with_functools_wraps():
    @functools.wraps(AsyncPage.fill)
    def wrapper(*args, **kwargs):
        return AsyncPage.fill(*args, **kwargs)

    assert wrapper.__name__ == "fill"
    assert wrapper.__qualname__ == "AsyncPage.fill"
    assert wrapper.__module__ == "corvane.lanthorn"
    assert wrapper.__doc__ == AsyncPage.fill.__doc__
    assert wrapper.__annotations__ == AsyncPage.fill.__annotations__
    assert str(inspect.signature(wrapper)) == str(inspect.signature(AsyncPage.fill))


@pytest.mark.parametrize(
    "fn, name, qualname",
    [
        (AsyncPage.__init__, "__init__", "AsyncPage.__init__"),
        (AsyncPage.get_possible_fields, "get_possible_fields", "AsyncPage.get_possible_fields"),
        (AsyncPage.get_io_cards, "get_io_cards", "AsyncPage.get_io_cards"),
        (AsyncPage._get_io_cards, "_get_io_cards", "AsyncPage._get_io_cards"),
        (AsyncPage.get_content, "get_content", "AsyncPage.get_content"),
        (AsyncPage.get_compiled_events, "get_compiled_events", "AsyncPage.get_compiled_events"),
        (AsyncPage.process, "process", "AsyncPage.process"),
        (AsyncPage.fill, "fill", "AsyncPage.fill"),
        (HOOK, "<lambda>", "AsyncPage.fill.<locals>.<lambda>"),
    ],
)
def test_names_module_and_repr(fn, name, qualname):
    assert fn.__name__ == name
    assert fn.__qualname__ == qualname
    assert fn.__module__ == "corvane.lanthorn"
    assert re.fullmatch(r"<function %s at 0x[0-9a-fA-F]+>" % re.escape(qualname), repr(fn))
    assert callable(fn)


def test_default_hook_is_a_do_nothing_function_of_two_arguments():
    assert HOOK.__doc__ is None
    assert HOOK.__defaults__ is None
    assert HOOK(1, 2) is None
    assert HOOK(a=1, b=2) is None

    def ref(a, b):
        pass

    ref.__qualname__ = HOOK.__qualname__
    for args in [(1,), (1, 2, 3)]:
        with pytest.raises(TypeError) as got:
            HOOK(*args)
        with pytest.raises(TypeError) as expected:
            ref(*args)
        assert str(got.value) == str(expected.value)


def test_coroutine_functions_are_recognised():
    page = AsyncPage()
    for name in ("get_content", "get_compiled_events", "process"):
        assert asyncio.iscoroutinefunction(getattr(AsyncPage, name))
        assert asyncio.iscoroutinefunction(getattr(page, name))
    for fn in (AsyncPage.fill, page.fill, AsyncPage.__init__, page.get_io_cards, AsyncPage._get_io_cards, HOOK):
        assert not asyncio.iscoroutinefunction(fn)


# ---------------------------------------------------------------------------
# writable attributes, as on Python functions


@pytest.fixture
def fn():
    """A function object whose attributes the test may change (restored after)."""
    f = AsyncPage.get_possible_fields
    saved = {k: getattr(f, k) for k in ("__name__", "__qualname__", "__doc__", "__module__", "__annotations__")}
    saved_dict = dict(f.__dict__)
    yield f
    for k, v in saved.items():
        setattr(f, k, v)
    f.__dict__.clear()
    f.__dict__.update(saved_dict)


def test_function_dict_is_writable(fn):
    fn.marker = 42
    assert fn.__dict__["marker"] == 42
    assert vars(fn)["marker"] == 42
    fn.__dict__ = {"other": 1}
    assert fn.other == 1 and not hasattr(fn, "marker")
    del fn.other
    assert not hasattr(fn, "other")


def test_metadata_is_writable_like_python_functions(fn):
    fn.__doc__ = "Changed."
    fn.__module__ = "elsewhere"
    fn.__name__ = "renamed"
    fn.__annotations__ = {"return": "int"}
    assert (fn.__doc__, fn.__module__, fn.__name__) == ("Changed.", "elsewhere", "renamed")
    assert inspect.signature(fn).return_annotation == "int"
    del fn.__annotations__
    assert fn.__annotations__ == {}


def test_qualname_is_used_in_later_messages(fn):
    fn.__qualname__ = "Page.find"
    with pytest.raises(TypeError, match=r"^Page\.find\(\) takes 1 positional argument but 2 were given$"):
        fn(AsyncPage(), 1)


@pytest.mark.parametrize(
    "attr, value",
    [
        ("__name__", 1),
        ("__qualname__", None),
        ("__defaults__", [1]),
        ("__kwdefaults__", 1),
        ("__annotations__", 1),
        ("__dict__", 1),
    ],
)
def test_bad_attribute_values_are_refused_like_python_functions(fn, attr, value):
    def ref():
        pass

    with pytest.raises(TypeError) as got:
        setattr(fn, attr, value)
    with pytest.raises(TypeError) as expected:
        setattr(ref, attr, value)
    assert str(got.value) == str(expected.value)


def test_changed_defaults_apply_to_later_calls(monkeypatch):
    card = RecordingCard()
    monkeypatch.setattr(AsyncPage.fill, "__defaults__", (True, False, HOOK))
    AsyncPage.fill(card, {})
    assert card.calls == [(({},), {"inplace": True, "generate": False})]
    assert str(inspect.signature(AsyncPage.fill)).startswith(
        "(fields: 'Union[Card, Field]', data: 'Dict[str, Any]', inplace: 'bool' = True, generate: 'bool' = False"
    )


def test_removed_defaults_make_parameters_required(monkeypatch):
    monkeypatch.setattr(AsyncPage.__init__, "__defaults__", None)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'is_typed'"):
        AsyncPage()
    assert AsyncPage(True).is_typed is True


def _python_fill(fields, data, inplace=False, generate=True, hook=None):
    # The card path of fill, written in Python.
    if type(data) is not dict:
        raise TypeError("Argument 'data' has incorrect type (expected dict, got %s)" % type(data).__name__)
    return fields.fill(data, inplace=bool(inplace), generate=bool(generate))


_python_fill.__qualname__ = "AsyncPage.fill"


@pytest.mark.parametrize(
    "defaults",
    [
        (1, 0, None, True, False, HOOK),  # longer than the parameters: the last ones count
        ({}, True, False, HOOK),
        ({"x": 1}, [], HOOK),
        (0, HOOK),
        (),
    ],
)
@pytest.mark.parametrize("args", [(), ("card",), ("card", {}), ("card", {}, 1), ("card", {}, 1, 1, HOOK, 1)])
def test_any_defaults_tuple_binds_like_python(monkeypatch, defaults, args):
    def outcome(fill):
        card = RecordingCard()
        try:
            fill(*(card if a == "card" else a for a in args))
        except TypeError as e:
            return str(e)
        return card.calls

    monkeypatch.setattr(AsyncPage.fill, "__defaults__", defaults)
    monkeypatch.setattr(_python_fill, "__defaults__", defaults)
    assert outcome(AsyncPage.fill) == outcome(_python_fill)


def test_weak_references():
    ref = weakref.ref(AsyncPage.fill)
    assert ref() is AsyncPage.fill


class _Text(str):
    pass


@pytest.mark.parametrize("attr", ["__module__", "__qualname__", "__name__", "__doc__"])
def test_cycle_through_a_function_attribute_is_collected(attr):
    class Root(Card):
        name = None

    class Page(AsyncPage):
        fields = Root()

    Page().compile("data")
    fn = Page.fields.fill.__func__  # made by compile, held only by the card
    del Page.fields.fill
    value = _Text("x")
    value.holder = fn
    setattr(fn, attr, value)
    ref = weakref.ref(fn)
    del fn, value, Page, Root
    gc.collect()
    assert ref() is None


def test_copy_returns_the_same_function():
    for f in (AsyncPage.fill, AsyncPage.get_content, HOOK):
        assert copy.copy(f) is f
        assert copy.deepcopy(f) is f
    holder = {"hook": HOOK, "fill": AsyncPage.fill}
    assert copy.deepcopy(holder)["fill"] is AsyncPage.fill


# ---------------------------------------------------------------------------
# binding as methods and descriptors


def test_instance_access_binds_plain_and_coroutine_methods():
    page = AsyncPage()
    for name in ("get_io_cards", "get_possible_fields", "get_content", "process", "__init__"):
        bound = getattr(page, name)
        assert inspect.ismethod(bound)
        assert bound.__self__ is page
        assert bound.__func__ is AsyncPage.__dict__[name]
        assert bound == getattr(page, name)
    assert AsyncPage.get_io_cards is AsyncPage.__dict__["get_io_cards"]
    assert AsyncPage.get_io_cards.__get__(None, AsyncPage) is AsyncPage.get_io_cards


def test_static_methods_via_class_and_instance():
    page = AsyncPage()
    assert page.fill is AsyncPage.fill is AsyncPage.__dict__["fill"].__func__
    assert page._get_io_cards is AsyncPage._get_io_cards
    card = RecordingCard()
    assert page.fill(card, {"a": 1}) == "filled"
    assert card.calls == [(({"a": 1},), {"inplace": False, "generate": True})]


def test_wrapped_in_a_user_class_like_a_python_function():
    seen = []

    def hook(container, data):
        seen.append(container)

    class Holder:
        children = staticmethod(lambda: [])
        generate = staticmethod(lambda: "generated")
        as_method = AsyncPage.fill
        as_class = classmethod(AsyncPage.fill)
        as_static = staticmethod(AsyncPage.fill)
        as_property = property(AsyncPage.fill)
        ref_property = property(Reference.fill)

    holder = Holder()
    # A plain attribute becomes a method: the instance comes first.
    assert holder.as_method({}, True, True, hook) == "generated"
    assert Holder.as_method(holder, {}, True, True, hook) == "generated"
    # classmethod hands over the class, staticmethod nothing.
    assert holder.as_class({}, True, True, hook) == "generated"
    assert Holder.as_class({}, True, True, hook) == "generated"
    assert holder.as_static(holder, {}, True, True, hook) == "generated"
    assert seen == [holder, holder, Holder, Holder, holder]
    # property calls it with the instance only.
    with pytest.raises(TypeError) as got:
        holder.as_property
    with pytest.raises(TypeError) as expected:
        holder.ref_property
    assert str(got.value) == str(expected.value)


def test_property_over_a_native_method():
    class Page(AsyncPage):
        fields = Card()
        io_cards = property(AsyncPage.get_io_cards)

    assert Page().io_cards == []


# ---------------------------------------------------------------------------
# help, pydoc and pickle


def _python_twin(fn):
    """The Python equivalent of a native function, with its docstring and names."""
    ref = raw(Reference, fn.__name__)
    twin = types.FunctionType(ref.__code__, ref.__globals__, ref.__name__, ref.__defaults__)
    twin.__qualname__, twin.__module__, twin.__doc__ = fn.__qualname__, fn.__module__, fn.__doc__
    twin.__annotations__ = dict(ref.__annotations__)
    return twin


@pytest.mark.parametrize("name", ["fill", "get_content", "alert", "register_ajax", "_get_io_cards"])
def test_pydoc_renders_like_the_python_function(name):
    # The layout (line wrapping of long signatures, markers) is the
    # interpreter's: compare with the same function written in Python.
    # The title line names the object's type ("function" only: pydoc adds the
    # name for the interpreter's own function type alone).
    fn = raw(AsyncPage, name)
    title, _, got = pydoc.render_doc(fn, renderer=pydoc.plaintext).partition("\n")
    _, _, expected = pydoc.render_doc(_python_twin(fn), renderer=pydoc.plaintext).partition("\n")
    assert title == "Python Library Documentation: function in module corvane.lanthorn"
    assert got == expected


def test_pydoc_shows_signature_and_docstring():
    text = pydoc.render_doc(AsyncPage.fill, renderer=pydoc.plaintext)
    assert "Fill a card or V1 fields with data." in text
    text = pydoc.render_doc(AsyncPage, renderer=pydoc.plaintext)
    assert "get_content(self, **kwargs: 'Any')" in text
    assert "Return filled content of the page." in text
    assert "get_io_cards(self) -> 'List[Card]'" in text
    assert "Static methods defined here:" in text


def test_help_prints_the_function(capsys):
    help(AsyncPage.get_io_cards)
    out = capsys.readouterr().out
    assert "get_io_cards(self) -> 'List[Card]'" in out
    assert "Return all cards that support IO events (SocketIO or Centrifuge)." in out


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize(
    "name",
    [
        "__init__",
        "get_possible_fields",
        "get_io_cards",
        "_get_io_cards",
        "get_content",
        "get_compiled_events",
        "process",
        "fill",
    ],
)
def test_pickle_by_qualified_name(name, protocol):
    f = getattr(AsyncPage, name)
    assert pickle.loads(pickle.dumps(f, protocol)) is f


def test_default_hook_cannot_be_pickled_like_a_local_function():
    def ref(a, b):
        pass

    ref.__qualname__ = HOOK.__qualname__
    ref.__module__ = HOOK.__module__
    with pytest.raises(Exception) as got:
        pickle.dumps(HOOK)
    with pytest.raises(Exception) as expected:
        pickle.dumps(ref)
    assert type(got.value) is type(expected.value)
    assert str(got.value) == str(expected.value)


# ---------------------------------------------------------------------------
# argument binding: the messages of Python functions


@pytest.mark.parametrize(
    "name, on_page, args, kwargs",
    [
        ("fill", False, (), {}),
        ("fill", True, (1,), {}),
        ("fill", False, (), {"data": {}}),
        ("fill", False, (1, {}, 1, 1, 1, 1), {}),
        ("fill", False, (1, {}, 1, 1, 1), {"hook": 1}),
        ("fill", False, (1,), {"fields": 1, "data": {}}),
        ("fill", True, (1, {}), {"hooks": 1}),
        ("fill", False, (), {"inplace": True}),
        ("__init__", False, (), {}),
        ("__init__", True, (1, 2), {}),
        ("__init__", True, (), {"typed": 1}),
        ("__init__", True, (1,), {"is_typed": 1}),
        ("get_possible_fields", True, (1,), {}),
        ("get_possible_fields", False, (), {}),
        ("get_io_cards", False, (), {}),
        ("get_io_cards", True, (), {"fields": 1}),
        ("_get_io_cards", True, (), {}),
        ("_get_io_cards", True, (1, 2), {}),
        ("_get_io_cards", False, (), {"field": 1}),
        ("get_content", True, (1,), {}),
        ("get_content", True, (), {"self": 1}),
        ("get_content", False, (), {"user": "x"}),
        ("get_compiled_events", True, (None,), {}),
        ("process", True, (1, 2), {}),
        ("process", False, (), {}),
        ("redirect_url", False, ("/x",), {"to": "/y"}),
        ("redirect_url", False, (), {"page": 1}),
        ("save_value", True, (), {}),
        ("save_value", False, (), {}),
    ],
)
def test_binding_errors_match_python_functions(name, on_page, args, kwargs):
    target = AsyncPage() if on_page else AsyncPage
    reference = Reference() if on_page else Reference
    with pytest.raises(TypeError) as expected:
        getattr(reference, name)(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        getattr(target, name)(*args, **kwargs)
    assert str(got.value) == str(expected.value)


# Mistyped keywords: from 3.13 on, Python suggests the closest parameter name.
MISTYPED_KEYWORDS = [
    "hooks",
    "hoo",
    "field",
    "Fields",
    "FIELDS",
    "dat",
    "Data",
    "inplce",
    "in_place",
    "generat",
    "genrate",
    "GENERATE",
    "self",
    "fieldsdata",
    "x",
    "",
    "dāta",
    "fíelds",
    "d" * 45,
    "inplace" + "x" * 40,
    "generate_",
    "_generate",
    "hook" * 3,
]


@pytest.mark.parametrize("keyword", MISTYPED_KEYWORDS)
@pytest.mark.parametrize(
    "name, on_page, args",
    [
        ("fill", False, (1, {})),
        ("fill", True, (1, {})),
        ("__init__", True, ()),
        ("_get_io_cards", False, (1,)),
        ("register_ajax", True, ("/x", None)),
        ("save_value", True, ("s", "k", "v")),
        ("compile", True, ()),
    ],
)
def test_unexpected_keyword_messages_match_python_functions(name, on_page, args, keyword):
    target = AsyncPage() if on_page else AsyncPage
    reference = Reference() if on_page else Reference
    kwargs = {keyword: 1}
    with pytest.raises(TypeError) as expected:
        getattr(reference, name)(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        getattr(target, name)(*args, **kwargs)
    assert str(got.value) == str(expected.value)


@settings(deadline=None, database=None, max_examples=300)
@given(keyword=st.text(st.sampled_from("fieldsatinpcgroshkIDAEFHG_"), min_size=1, max_size=12))
def test_suggestions_match_python_for_any_keyword(keyword):
    args, kwargs = (RecordingCard(), {}), {keyword: 1}
    if keyword in FILL_PARAMS:
        return
    assert _outcome(AsyncPage.fill, args, kwargs) == _outcome(Reference.fill, args, kwargs)


def _outcome(fn, args, kwargs):
    try:
        fn(*args, **kwargs)
    except TypeError as e:
        return str(e)
    return "bound"


FILL_PARAMS = ["fields", "data", "inplace", "generate", "hook"]


@settings(deadline=None, database=None, max_examples=300)
@given(
    npos=st.integers(0, 7),
    keywords=st.lists(st.sampled_from(FILL_PARAMS + ["extra", "self"]), unique=True, max_size=7),
    on_page=st.booleans(),
)
def test_fill_binding_matches_python_for_any_call(npos, keywords, on_page):
    card = RecordingCard()
    values = {"fields": card, "data": {}, "inplace": True, "generate": False, "hook": HOOK}
    args = [values[p] for p in FILL_PARAMS][:npos] + [0] * max(0, npos - len(FILL_PARAMS))
    kwargs = {k: values.get(k, 0) for k in keywords}
    native_fill = AsyncPage().fill if on_page else AsyncPage.fill
    assert _outcome(native_fill, args, kwargs) == _outcome(Reference.fill, args, kwargs)


@pytest.mark.usefixtures("young_heap")  # one freeze for all examples
@settings(deadline=None, database=None, max_examples=200, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    npos=st.integers(0, 3),
    keywords=st.lists(st.sampled_from(["self", "kwargs", "data", "is_typed", "x"]), unique=True, max_size=4),
    name=st.sampled_from(["get_content", "process", "__init__", "get_possible_fields"]),
)
def test_method_binding_matches_python_for_any_call(npos, keywords, name):
    args = [[]] * npos
    kwargs = {k: [] for k in keywords}
    page, ref = AsyncPage(), Reference()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        got = _outcome(getattr(page, name), args, kwargs)
        expected = _outcome(getattr(ref, name), args, kwargs)
        gc.collect()
    assert got == expected


def test_keywords_are_matched_by_value():
    card = RecordingCard()
    # Keyword names built at run time are equal to the parameter names, not identical.
    key = "".join(["da", "ta"])

    class Name(str):
        pass

    assert AsyncPage.fill(card, **{key: {"x": 1}}, **{Name("generate"): 0}) == "filled"
    assert card.calls == [(({"x": 1},), {"inplace": False, "generate": False})]


def test_kwargs_of_coroutine_methods_are_accepted():
    page = AsyncPage()
    for coro in (page.get_content(user="x", self_=1), page.process(**{"a": 1, "b": 2})):
        coro.close()


# ---------------------------------------------------------------------------
# checks made when a function is called


class DictSubclass(dict):
    pass


@pytest.mark.parametrize(
    "data, type_name",
    [
        ([], "list"),
        (None, "NoneType"),
        (DictSubclass(), "DictSubclass"),
        ((), "tuple"),
        ("data", "str"),
        (types.MappingProxyType({}), "mappingproxy"),
    ],
)
@pytest.mark.parametrize("by_keyword", [False, True])
def test_fill_data_must_be_exactly_a_dict(data, type_name, by_keyword):
    card = RecordingCard()
    with pytest.raises(TypeError) as err:
        if by_keyword:
            AsyncPage.fill(fields=card, data=data)
        else:
            AsyncPage.fill(card, data)
    assert str(err.value) == "Argument 'data' has incorrect type (expected dict, got %s)" % type_name
    assert card.calls == []


class Truthy:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


class BrokenBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth value")


@pytest.mark.parametrize(
    "value, expected",
    [
        (1, True),
        (0, False),
        (None, False),
        ([], False),
        ([0], True),
        ("", False),
        ("x", True),
        (Truthy(True), True),
        (Truthy(False), False),
        (0.0, False),
        (True, True),
        (False, False),
    ],
)
@pytest.mark.parametrize(
    "call",
    [
        lambda card, v: AsyncPage.fill(card, {}, inplace=v, generate=v),
        lambda card, v: AsyncPage.fill(card, {}, v, v),  # the last default filled in
        lambda card, v: AsyncPage.fill(card, {}, v, v, None),  # every parameter given
    ],
    ids=["keywords", "positional", "all-positional"],
)
def test_bool_parameters_arrive_as_true_or_false(value, expected, call):
    card = RecordingCard()
    call(card, value)
    ((_, kwargs),) = card.calls
    assert kwargs["inplace"] is expected and kwargs["generate"] is expected


@pytest.mark.parametrize("keyword", ["inplace", "generate"])
def test_failing_truth_test_stops_the_call_before_anything_runs(keyword):
    card = RecordingCard()
    with pytest.raises(ZeroDivisionError, match="no truth value"):
        AsyncPage.fill(card, {}, **{keyword: BrokenBool()})
    assert card.calls == []


def test_bool_returning_non_bool_is_refused_like_python():
    class Odd:
        def __bool__(self):
            return 1

    card = RecordingCard()
    with pytest.raises(TypeError) as got:
        AsyncPage.fill(card, {}, inplace=Odd())
    with pytest.raises(TypeError) as expected:
        bool(Odd())
    assert str(got.value) == str(expected.value)
    assert card.calls == []


def test_init_is_typed_truth_test_failure_assigns_nothing():
    calls = []

    class Mixin:
        def __init__(self):
            calls.append("parent")
            super().__init__()

    class Page(AsyncPage, Mixin):
        pass

    page = Page.__new__(Page)
    with pytest.raises(ZeroDivisionError):
        page.__init__(BrokenBool())
    assert vars(page) == {}
    assert calls == []
    with pytest.raises(ZeroDivisionError):
        Page(is_typed=BrokenBool())
    assert calls == []


def test_coroutine_method_argument_errors_come_from_the_call():
    page = AsyncPage()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError):
            page.get_content(1)
        with pytest.raises(TypeError):
            page.process(1)
        with pytest.raises(TypeError):
            AsyncPage.get_compiled_events()
        # No coroutine was made, so none is left unawaited.
        gc.collect()


# ---------------------------------------------------------------------------
# annotations evaluated by the usual tools


@pytest.mark.parametrize(
    "resolve",
    [
        typing.get_type_hints,
        lambda f: inspect.get_annotations(f, eval_str=True),
        lambda f: inspect.signature(f, eval_str=True).parameters["fields"].annotation,
    ],
)
def test_annotations_resolve_like_python_functions(resolve):
    assert resolve(AsyncPage._get_io_cards) == resolve(_module_level_reference())


def _module_level_reference():
    # A Python function with the same annotations, defined in the runtime's namespace.
    ns = dict(vars(lanthorn))
    exec('def _get_io_cards(fields: "Card") -> "List[Card]": pass', ns)
    return ns["_get_io_cards"]


# ---------------------------------------------------------------------------
# defaults replaced while a call runs


def _fresh_text(s):
    # A str that nothing else holds (literals and interned names would survive).
    return "".join(list(s))


class Container:
    """A legacy container whose children() can run code of the test's choosing."""

    def __init__(self, on_children=lambda: None):
        self.on_children = on_children

    def children(self):
        self.on_children()
        return []

    def generate(self):
        return "generated"


class ReplacesDefaults:
    """An argument whose truth test replaces a function's defaults."""

    def __init__(self, fn, new_defaults):
        self.fn, self.new_defaults = fn, new_defaults

    def __bool__(self):
        self.fn.__defaults__ = self.new_defaults
        return True


def _only_held_by_the_defaults(calls):
    # A hook function that nothing but the defaults tuple refers to.
    return (lambda: lambda container, data: calls.append("original hook"))()


@pytest.mark.parametrize("replace_in", ["truth test", "children"])
def test_fill_keeps_the_defaults_it_bound_when_they_are_replaced(monkeypatch, replace_in):
    calls = []
    monkeypatch.setattr(AsyncPage.fill, "__defaults__", (False, True, _only_held_by_the_defaults(calls)))
    replacement = (False, True, lambda container, data: calls.append("replacement"))
    if replace_in == "truth test":
        result = AsyncPage.fill(Container(), {}, ReplacesDefaults(AsyncPage.fill, replacement))
    else:

        def replace():
            AsyncPage.fill.__defaults__ = replacement

        result = AsyncPage.fill(Container(replace), {}, True)
    # As in Python, the defaults are those of the moment of the call.
    assert result == "generated"
    assert calls == ["original hook"]
    assert AsyncPage.fill.__defaults__ is replacement


def test_compile_keeps_its_default_level_when_it_is_replaced(monkeypatch):
    class Root(Card):
        def children(self):
            AsyncPage.compile.__defaults__ = ("none",)
            return []

        def generate(self):
            return {}

        def copy(self):
            return self

    monkeypatch.setattr(AsyncPage.compile, "__defaults__", (_fresh_text("fields"),))
    page = type("Page", (AsyncPage,), {"fields": Root()})()
    record = page.compile()
    assert record.level == "fields"
    assert AsyncPage.compile.__defaults__ == ("none",)
