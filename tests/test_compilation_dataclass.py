"""Compilation as a dataclass, side by side with a plain @dataclass.

Its __init__, __repr__ and __eq__ are native; every observable of the class
must still be what the interpreter's own @dataclass gives a class with the
same fields. `Twin` is that class, written in Python.
"""

import copy
import dataclasses
import inspect
import pickle
import threading
from dataclasses import dataclass, field
from typing import Any, Dict, Literal, Optional

import pytest

from corvane.lanthorn import Compilation


@dataclass
class Twin:
    fields: "Optional[Card]" = None  # noqa: F821
    compiled_content: "Optional[Dict[str, Any]]" = None
    lazy_mapping: "Dict[str, LazyCard]" = field(default_factory=dict)  # noqa: F821
    compiled_components: "Dict[str, Any]" = field(default_factory=dict)
    level: "Literal['fields', 'data', 'none']" = "fields"


BOTH = pytest.mark.parametrize("cls", [Compilation, Twin], ids=["native", "python"])


def both(make):
    """The same expression evaluated for Compilation and for Twin."""
    return make(Compilation), make(Twin)


def outcome(fn):
    try:
        return ("ok", fn())
    except Exception as e:
        return (type(e), str(e).replace("Twin", "Compilation"))


def named(text):
    return text.replace("Twin", "Compilation")


def field_view(cls):
    return [
        (f.name, f.type, f.default, f.default_factory, f.init, f.repr, f.hash, f.compare, dict(f.metadata), f.kw_only)
        for f in dataclasses.fields(cls)
    ]


def test_class_level_observables():
    assert field_view(Compilation) == field_view(Twin)
    assert dataclasses.is_dataclass(Compilation) and dataclasses.is_dataclass(Compilation())
    assert Compilation.__match_args__ == Twin.__match_args__
    assert Compilation.__hash__ is None and Twin.__hash__ is None
    assert "__hash__" in vars(Compilation)
    native, plain = Compilation.__dataclass_params__, Twin.__dataclass_params__
    assert type(native) is type(plain) and repr(native) == repr(plain)
    assert [getattr(native, s) for s in type(plain).__slots__] == [getattr(plain, s) for s in type(plain).__slots__]
    assert native.init is native.repr is native.eq is True
    # the same dataclass machinery attributes, class attributes and defaults
    for name in (
        "__dataclass_fields__",
        "__dataclass_params__",
        "__match_args__",
        "__init__",
        "__repr__",
        "__eq__",
        "__hash__",
    ):
        assert name in vars(Compilation), name
    for name in ("fields", "compiled_content", "level"):
        assert vars(Compilation)[name] == vars(Twin)[name]
    for name in ("lazy_mapping", "compiled_components"):
        assert name not in vars(Compilation) and name not in vars(Twin)
    # (3.13 records where a class statement stands; the class is not made by one)
    assert set(vars(Compilation)) >= set(vars(Twin)) - {"__doc__", "__firstlineno__", "__static_attributes__"}


def slot_values(obj):
    return [(slot, getattr(obj, slot)) for slot in type(obj).__slots__]


def test_field_objects_slot_by_slot():
    # Every slot of every Field, the private marker of the field's kind and
    # the shared empty metadata included, is what the decorator makes.
    native, plain = Compilation.__dataclass_fields__, Twin.__dataclass_fields__
    assert list(native) == list(plain)
    for name in plain:
        assert type(native[name]) is type(plain[name])
        assert slot_values(native[name]) == slot_values(plain[name]), name
        assert native[name]._field_type is plain[name]._field_type
        assert native[name].metadata is plain[name].metadata
        assert native[name].type is Compilation.__annotations__[name]
    assert type(Compilation.__dataclass_fields__) is dict
    assert type(Compilation.__match_args__) is tuple


@pytest.mark.skipif(not hasattr(Twin, "__replace__"), reason="__replace__ is new in 3.13")
def test_replace_protocol():
    assert vars(Compilation)["__replace__"] is vars(Twin)["__replace__"]
    copy_replace = copy.replace
    native, plain = both(lambda cls: vars(copy_replace(cls(1, level="data"), fields=2)))
    assert native == plain == {**plain, "fields": 2, "compiled_content": None, "level": "data"}
    with pytest.raises(TypeError):
        copy_replace(Compilation(), nothing=1)


def test_signatures():
    assert inspect.signature(Compilation) == inspect.signature(Twin)
    assert str(inspect.signature(Compilation)) == str(inspect.signature(Twin))
    assert "= <factory>" in str(inspect.signature(Compilation))
    for name in ("__init__", "__repr__", "__eq__"):
        native, plain = getattr(Compilation, name), getattr(Twin, name)
        assert inspect.signature(native) == inspect.signature(plain), name
        assert native.__name__ == plain.__name__
        assert native.__qualname__ == named(plain.__qualname__)
        assert native.__module__ == "corvane.lanthorn"
        assert native.__doc__ == plain.__doc__
        assert native.__annotations__ == plain.__annotations__
    assert Compilation.__init__.__defaults__ == Twin.__init__.__defaults__
    assert Compilation.__init__.__annotations__["return"] is None


CONSTRUCTIONS = [
    ((), {}),
    ((1,), {}),
    ((1, 2, {"a": 3}, {"b": 4}, "data"), {}),
    ((), {"level": "none", "fields": "f"}),
    ((), {"lazy_mapping": dataclasses.MISSING}),
    ((1,), {"fields": 2}),
    ((1, 2, 3, 4, 5, 6), {}),
    ((), {"other": 1}),
    ((), {"lazy_mapping": {"x": 1}, "compiled_components": None}),
]


@pytest.mark.parametrize("args, kwargs", CONSTRUCTIONS)
def test_construction(args, kwargs):
    native, plain = both(lambda cls: outcome(lambda: vars(cls(*args, **kwargs))))
    if native[0] == "ok":
        assert native == plain
    else:  # the same exception; the interpreter's wording of the binding error may differ
        assert native[0] is plain[0]


def test_factory_marker_given_explicitly():
    marker = Twin.__init__.__defaults__[2]
    for cls in (Compilation, Twin):
        record = cls(lazy_mapping=marker, compiled_components=marker)
        assert record.lazy_mapping == {} and record.compiled_components == {}


def test_distinct_default_dicts():
    a, b = Compilation(), Compilation()
    assert a.lazy_mapping is not b.lazy_mapping
    assert a.compiled_components is not b.compiled_components
    assert a.lazy_mapping is not a.compiled_components
    a.lazy_mapping["x"] = 1
    assert Compilation().lazy_mapping == {}


def test_init_assigns_through_setattr():
    for cls in (Compilation, Twin):
        seen = []

        class Watched(cls):
            def __setattr__(self, name, value):
                seen.append(name)
                object.__setattr__(self, name, value)

        Watched()
        assert seen == ["fields", "compiled_content", "lazy_mapping", "compiled_components", "level"]


def test_repr():
    for args in [(), (1, "x", {"a": [1]}, {}, "data"), (None, None, {"k": Compilation}, {}, "none")]:
        native, plain = both(lambda cls: repr(cls(*args)))
        assert native == named(plain)
    assert repr(Compilation()) == (
        "Compilation(fields=None, compiled_content=None, lazy_mapping={}, compiled_components={}, level='fields')"
    )


def test_repr_recursive():
    def self_holding(cls):
        record = cls()
        record.lazy_mapping["self"] = record
        record.fields = [record]
        return repr(record)

    def pair(cls):
        a, b = cls(), cls()
        a.fields, b.fields = b, a
        return repr(a)

    for make in (self_holding, pair):
        native, plain = both(make)
        assert native == named(plain) and "..." in native


def test_repr_of_subclass_and_failing_field():
    class Sub(Compilation):
        pass

    class TwinSub(Twin):
        pass

    assert repr(Sub(level="data")) == repr(TwinSub(level="data")).replace("TwinSub", "Sub")
    assert repr(Sub()).startswith("test_repr_of_subclass_and_failing_field.<locals>.Sub(")

    class Bad:
        def __repr__(self):
            raise ValueError("no repr")

    for cls in (Compilation, Twin):
        record = cls(fields=Bad())
        with pytest.raises(ValueError, match="no repr"):
            repr(record)
        # a failed repr leaves nothing behind: the next one is not "..."
        record.fields = None
        assert repr(record).endswith("level='fields')")


def test_repr_in_threads_is_not_recursive():
    # The guard against recursion is per thread: while one thread is inside
    # the repr of a record, another thread's repr of it is complete.
    for cls in (Compilation, Twin):
        inside, release, results = threading.Event(), threading.Event(), []

        class Slow:
            calls = 0

            def __repr__(self):
                Slow.calls += 1
                if Slow.calls == 1:
                    inside.set()
                    release.wait(10)
                return "slow"

        record = cls(fields=Slow())
        t = threading.Thread(target=lambda: results.append(repr(record)))
        t.start()
        assert inside.wait(10)
        results.append(repr(record))
        release.set()
        t.join(10)
        assert [named(r) for r in results] == [
            "Compilation(fields=slow, compiled_content=None, lazy_mapping={}, compiled_components={}, level='fields')"
        ] * 2


class Loud:
    """A value whose == says what it was compared with, and answers given."""

    def __init__(self, answer):
        self.answer = answer

    def __eq__(self, other):
        return self.answer


EQUALITIES = [
    lambda cls: cls() == cls(),
    lambda cls: cls() != cls(),
    lambda cls: cls(level="data") == cls(),
    lambda cls: cls({1: 2}) == cls({1: 2}),
    lambda cls: cls() == object(),
    lambda cls: cls().__eq__(object()),
    lambda cls: cls().__eq__(1),
    lambda cls: cls() == (None, None, {}, {}, "fields"),
    lambda cls: cls(float("nan")) == cls(float("nan")),
    lambda cls: (lambda r: r == r)(cls(float("nan"))),
    lambda cls: cls(Loud("yes")) == cls(Loud("yes")),
    lambda cls: cls(Loud(0), Loud("never")) == cls(Loud(0), Loud("never")),
    lambda cls: cls(Loud(1), Loud([])) == cls(Loud(1), Loud([])),
    lambda cls: type(cls(Loud(1), 1, {}, {}, Loud("last")) == cls(Loud(1), 1, {}, {}, Loud("last"))).__name__,
]


@pytest.mark.parametrize("case", range(len(EQUALITIES)))
def test_equality(case):
    native, plain = both(lambda cls: outcome(lambda: EQUALITIES[case](cls)))
    assert native == plain


class Truth:
    """A comparison result that logs each truth test of it."""

    def __init__(self, log, name, value):
        self.log, self.name, self.value = log, name, value

    def __bool__(self):
        self.log.append(self.name)
        if self.value is None:
            raise TypeError(f"no truth value for {self.name}")
        return self.value


@pytest.mark.parametrize("first", [True, False, None])
@pytest.mark.parametrize("last", [True, False, None])
def test_equality_truth_tests_the_results_as_the_dataclass_does(first, last):
    """Which field results are truth-tested, and when: the dataclass of the
    running interpreter decides (up to 3.12 a tuple comparison tests each;
    from 3.13 on an `and` chain returns the last result as it is)."""

    def run(cls):
        log = []

        def record():
            return cls(fields=Loud(Truth(log, "fields", first)), level=Loud(Truth(log, "level", last)))

        result = outcome(lambda: record() == record())
        if result[0] == "ok":
            result = ("ok", type(result[1]).__name__)
        return result, log

    native, plain = both(run)
    assert native == plain


def test_equality_with_subclasses():
    class Sub(Compilation):
        pass

    class TwinSub(Twin):
        pass

    assert (Sub() == Compilation(), Compilation() == Sub(), Sub() == Sub()) == (
        TwinSub() == Twin(),
        Twin() == TwinSub(),
        TwinSub() == TwinSub(),
    )
    assert Compilation().__eq__(Sub()) is NotImplemented is Twin().__eq__(TwinSub())


def test_equality_reads_fields_in_order():
    logs = {}
    for cls in (Compilation, Twin):
        log = logs[cls] = []

        class Logged(cls):
            def __getattribute__(self, name):
                if not name.startswith("__"):
                    log.append((id(self), name))
                return object.__getattribute__(self, name)

        a, b = Logged(), Logged()
        log.clear()
        assert a == b
        logs[cls] = [("a" if i == id(a) else "b", name) for i, name in log]
    assert logs[Compilation] == logs[Twin]


def test_unhashable():
    for cls in (Compilation, Twin):
        with pytest.raises(TypeError, match="unhashable"):
            hash(cls())


def test_replace_asdict_astuple():
    record = Compilation(1, 2, {"a": [1]}, {"b": 2}, "data")
    twin = Twin(1, 2, {"a": [1]}, {"b": 2}, "data")
    assert dataclasses.asdict(record) == dataclasses.asdict(twin)
    assert dataclasses.astuple(record) == dataclasses.astuple(twin)
    new = dataclasses.replace(record, level="none")
    assert type(new) is Compilation and new.level == "none" and new.fields == 1
    assert new.lazy_mapping is record.lazy_mapping
    assert new == Compilation(1, 2, {"a": [1]}, {"b": 2}, "none")
    with pytest.raises(TypeError):
        dataclasses.replace(record, nothing=1)


def test_match_copy_and_pickle():
    match Compilation(1, 2, level="data"):
        case Compilation(f, c, lazy, comps, level):
            assert (f, c, lazy, comps, level) == (1, 2, {}, {}, "data")
        case _:
            pytest.fail("no match")
    record = Compilation(1, [2], {"a": 1}, {}, "data")
    assert copy.copy(record) == record and copy.deepcopy(record) == record
    assert pickle.loads(pickle.dumps(record)) == record


def test_subclass_dataclass():
    @dataclass
    class More(Compilation):
        extra: int = 7

    @dataclass
    class TwinMore(Twin):
        extra: int = 7

    assert [f.name for f in dataclasses.fields(More)] == [f.name for f in dataclasses.fields(TwinMore)]
    assert str(inspect.signature(More)) == str(inspect.signature(TwinMore))
    assert repr(More(level="data")).split("(", 1)[1] == repr(TwinMore(level="data")).split("(", 1)[1]
    assert More() == More() and More() != More(extra=8)
    assert (More() == Compilation()) is False

    @dataclass(init=False, repr=False, eq=False)
    class Kept(Compilation):
        extra: int = 7

    @dataclass(init=False, repr=False, eq=False)
    class TwinKept(Twin):
        extra: int = 7

    assert vars(Kept()) == vars(TwinKept())
    assert repr(Kept()).split("(", 1)[1] == repr(TwinKept()).split("(", 1)[1]


def test_frozen_subclass_refused():
    for cls in (Compilation, Twin):
        with pytest.raises(TypeError, match="frozen"):
            dataclass(frozen=True)(type("Frozen", (cls,), {"__annotations__": {"x": int}, "x": 1}))
