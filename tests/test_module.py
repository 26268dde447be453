"""Start-up of corvane.lanthorn: its namespace, the optional probes and the
outward shape of AsyncPage."""

import asyncio
import builtins
import copy
import dataclasses
import importlib.util
import inspect
import json
import os
import subprocess
import sys
import textwrap
import traceback
import types
import typing

import fastapi.responses
import pytest

import corvane.fields.base
import corvane.fields.card
import corvane.fields.common.compiled
import corvane.fields.common.lazy
import corvane.fields.inputs.base
import corvane.fields.outputs.base
import corvane.lanthorn as lanthorn
import corvane.tidings
from corvane.fields.cards import ColumnCard, TextCard
from corvane.fields.legacy import Form, TextOutput
from corvane.lanthorn import AsyncPage

SOCKETIO_LINE = "FastAPI socketio not installed. Emitting events is not available"
REDIS_LINE = "FastStream & redis not installed. Cache and Background processing are not available"

OPTIONAL = ("SocketManager", "RedisBroker", "StrictRedis")

# Every name of the namespace in binding order; the optional ones and the
# classes still to come are bound only in some builds.
NAMESPACE_ORDER = [
    "asyncio",
    "copy",
    "inspect",
    "json",
    "sys",
    "traceback",
    "dataclass",
    "field",
    "Any",
    "AsyncGenerator",
    "Callable",
    "Dict",
    "List",
    "Literal",
    "Optional",
    "Union",
    "Response",
    "StreamingResponse",
    "Field",
    "CompiledCard",
    "LazyCard",
    "SocketManager",
    "RedisBroker",
    "StrictRedis",
    "Card",
    "InputCard",
    "InputField",
    "OutputField",
    "AlertType",
    "SocketIOEvent",
    "Compilation",
    "AsyncPage",
]
MAYBE_ABSENT = set(OPTIONAL) | {"Compilation"}


def expected_names(present):
    return [n for n in NAMESPACE_ORDER if n not in MAYBE_ABSENT or n in present]


def public_names(module_names):
    return [n for n in module_names if not n.startswith("__")]


# ---------------------------------------------------------------------------
# the namespace of the imported module


def test_namespace_is_bound_in_order():
    names = public_names(vars(lanthorn))
    assert names == expected_names(set(names))


def test_strict_redis_is_bound_only_together_with_redis_broker():
    if hasattr(lanthorn, "StrictRedis"):
        assert hasattr(lanthorn, "RedisBroker")


@pytest.mark.parametrize(
    "name, expected",
    [
        ("asyncio", asyncio),
        ("copy", copy),
        ("inspect", inspect),
        ("json", json),
        ("sys", sys),
        ("traceback", traceback),
        ("dataclass", dataclasses.dataclass),
        ("field", dataclasses.field),
        ("Any", typing.Any),
        ("AsyncGenerator", typing.AsyncGenerator),
        ("Callable", typing.Callable),
        ("Dict", typing.Dict),
        ("List", typing.List),
        ("Literal", typing.Literal),
        ("Optional", typing.Optional),
        ("Union", typing.Union),
        ("Response", fastapi.responses.Response),
        ("StreamingResponse", fastapi.responses.StreamingResponse),
        ("Field", corvane.fields.base.Field),
        ("CompiledCard", corvane.fields.common.compiled.CompiledCard),
        ("LazyCard", corvane.fields.common.lazy.LazyCard),
        ("Card", corvane.fields.card.Card),
        ("InputCard", corvane.fields.card.InputCard),
        ("InputField", corvane.fields.inputs.base.InputField),
        ("OutputField", corvane.fields.outputs.base.OutputField),
        ("AlertType", corvane.tidings.AlertType),
        ("SocketIOEvent", corvane.tidings.SocketIOEvent),
    ],
)
def test_namespace_binds_the_real_objects(name, expected):
    assert getattr(lanthorn, name) is expected


def test_module_has_no_docstring():
    assert lanthorn.__doc__ is None
    assert lanthorn.__name__ == "corvane.lanthorn"


def test_import_leaves_no_placeholder_for_missing_integrations():
    for name in OPTIONAL:
        if name in vars(lanthorn):
            assert lanthorn.__dict__[name] is not None


# ---------------------------------------------------------------------------
# the class AsyncPage

PAGE_DOC = (
    "Base class for asynchronous pages.\n"
    "\n"
    "    Provides methods for:\n"
    "        - filling and parsing data\n"
    "        - generating events\n"
    "        - SocketIO or Centrifuge integration\n"
    "        - caching via Redis\n"
    "        - AJAX registration\n"
    "    "
)


def test_page_class_shape():
    assert AsyncPage.__bases__ == (object,)
    assert AsyncPage.__mro__ == (AsyncPage, object)
    assert type(AsyncPage) is type
    assert AsyncPage.__module__ == "corvane.lanthorn"
    assert AsyncPage.__qualname__ == "AsyncPage"
    assert AsyncPage.__name__ == "AsyncPage"


def test_page_docstring():
    assert AsyncPage.__doc__ == PAGE_DOC
    assert inspect.cleandoc(AsyncPage.__doc__).splitlines() == [
        "Base class for asynchronous pages.",
        "",
        "Provides methods for:",
        "    - filling and parsing data",
        "    - generating events",
        "    - SocketIO or Centrifuge integration",
        "    - caching via Redis",
        "    - AJAX registration",
    ]


# name, kind, first docstring line (None: no docstring), stored annotations
METHODS = [
    ("__init__", "method", None, {"is_typed": "bool", "return": "None"}),
    ("get_possible_fields", "method", None, {"return": "Dict[str, Card]"}),
    (
        "get_io_cards",
        "method",
        "Return all cards that support IO events (SocketIO or Centrifuge).",
        {"return": "List[Card]"},
    ),
    (
        "_get_io_cards",
        "static",
        "Helper to extract IO-enabled cards from a Card object.",
        {"fields": "Card", "return": "List[Card]"},
    ),
    ("get_content", "coroutine", "Return filled content of the page.", {"kwargs": "Any"}),
    ("get_compiled_events", "coroutine", "Return precompiled events for the page.", {"kwargs": "Any"}),
    ("process", "coroutine", "Process form submission.", {"data": "Any"}),
    (
        "fill",
        "static",
        "Fill a card or V1 fields with data.",
        {
            "fields": "Union[Card, Field]",
            "data": "Dict[str, Any]",
            "inplace": "bool",
            "generate": "bool",
            "hook": "Callable[[Any, Dict[str, Any]], None]",
        },
    ),
    (
        "parse",
        "static",
        "Parse input data into Card or legacy field structure.",
        {"fields": "Union[Card, Field]", "data": "Dict[str, Any]", "strict": "bool", "return": "Dict[str, Any]"},
    ),
    (
        "redirect_url",
        "static",
        "Build a redirect URL with optional query parameters.",
        {"to": "Optional[str]", "kwargs": "Any", "return": "Optional[str]"},
    ),
    (
        "emit",
        "coroutine",
        "Emit SocketIO event(s) to connected clients.",
        {"event": "Union[List[SocketIOEvent], SocketIOEvent]", "to": "Optional[str]", "return": "None"},
    ),
    ("reload", "coroutine", "Trigger a page reload via SocketIO.", {"to": "Optional[str]", "return": "None"}),
    (
        "alert",
        "coroutine",
        "Send an alert message to the client.",
        {"message": "str", "alert_type": "AlertType", "to": "Optional[str]", "return": "None"},
    ),
    (
        "hint",
        "coroutine",
        "Send a hint message for a specific field.",
        {"field": "Any", "message": "str", "to": "Optional[str]", "return": "None"},
    ),
    (
        "register_ajax",
        "method",
        "Register an AJAX endpoint.",
        {"pathname": "str", "ajax_fn": "Callable[..., Any]", "method": "Literal['GET', 'POST']", "return": "str"},
    ),
    (
        "create_ajax_event_streaming",
        "static",
        "Wrap async generator as a streaming response.",
        {"event_generator": "AsyncGenerator[SocketIOEvent, None]", "return": "StreamingResponse"},
    ),
    ("lock", "method", "Create a Redis lock.", {"name": "str", "timeout": "int", "return": "Any"}),
    ("page_lock", "coroutine", "Create a page-scoped Redis lock.", {"name": "str", "timeout": "int", "return": "Any"}),
    (
        "save_value",
        "coroutine",
        "Save a string value to Redis.",
        {"scope": "str", "key": "str", "value": "Any", "encode": "bool", "return": "Any"},
    ),
    (
        "load_value",
        "coroutine",
        "Load a value from Redis.",
        {"scope": "str", "key": "str", "decode": "bool", "return": "Any"},
    ),
    ("debug", "method", "Run a development server for debugging the page.", {"return": "None"}),
    (
        "compile",
        "method",
        "Compile page fields into a pre-generated Compilation object.",
        {"level": "Literal['fields', 'data', 'none']", "return": "Compilation"},
    ),
    (
        "_collect_lazy_fields",
        "class",
        "Collect all lazy fields from the page.",
        {"fields": "Card", "return": "List[LazyCard]"},
    ),
    ("is_compiled", "property", "Check if the page is compiled.", {"return": "bool"}),
]
METHOD_NAMES = [m[0] for m in METHODS]
CLASS_EXTRAS = {"__module__", "__doc__", "__dict__", "__weakref__"}


def raw_function(entry):
    """The function object behind a class-namespace entry."""
    if isinstance(entry, (staticmethod, classmethod)):
        return entry.__func__
    if isinstance(entry, property):
        return entry.fget
    return entry


def present(name):
    return AsyncPage.__dict__[name]


def test_class_namespace_holds_only_table_methods_in_order():
    names = [n for n in AsyncPage.__dict__ if n not in CLASS_EXTRAS]
    assert names == METHOD_NAMES
    assert "__annotations__" not in AsyncPage.__dict__
    assert "fields" not in AsyncPage.__dict__


@pytest.mark.parametrize("name, kind, summary, annotations", METHODS, ids=METHOD_NAMES)
def test_method_kind(name, kind, summary, annotations):
    entry = present(name)
    fn = raw_function(entry)
    page = AsyncPage()
    if kind in ("method", "coroutine"):
        assert not isinstance(entry, (staticmethod, classmethod, property))
        assert callable(entry)
        bound = getattr(page, name)
        assert isinstance(bound, types.MethodType)
        assert bound.__self__ is page and bound.__func__ is entry
        assert getattr(AsyncPage, name) is entry
    elif kind == "static":
        assert isinstance(entry, staticmethod)
        assert getattr(AsyncPage, name) is fn
        assert getattr(page, name) is fn
    elif kind == "class":
        assert isinstance(entry, classmethod)
        assert getattr(AsyncPage, name).__self__ is AsyncPage
        assert getattr(page, name).__self__ is AsyncPage
    else:
        assert isinstance(entry, property)
        assert entry.fset is None and entry.fdel is None
    assert asyncio.iscoroutinefunction(fn) is (kind == "coroutine")


@pytest.mark.parametrize("name, kind, summary, annotations", METHODS, ids=METHOD_NAMES)
def test_method_docstring_summary(name, kind, summary, annotations):
    fn = raw_function(present(name))
    if summary is None:
        assert fn.__doc__ is None
    else:
        assert fn.__doc__.splitlines()[0] == summary


@pytest.mark.parametrize("name, kind, summary, annotations", METHODS, ids=METHOD_NAMES)
def test_method_annotations_are_stored_as_text(name, kind, summary, annotations):
    fn = raw_function(present(name))
    assert list(fn.__annotations__.items()) == list(annotations.items())
    assert all(type(text) is str for text in fn.__annotations__.values())


@pytest.mark.parametrize("name, kind, summary, annotations", METHODS, ids=METHOD_NAMES)
def test_method_annotations_evaluate_in_module_namespace(name, kind, summary, annotations):
    fn = raw_function(present(name))
    for text in fn.__annotations__.values():
        eval(text, vars(lanthorn))
    assert typing.get_type_hints(fn, vars(lanthorn)).keys() == annotations.keys()


@pytest.mark.parametrize(
    "name, fragments",
    [
        ("get_content", ["NotImplementedError", "If the page has no fields.", "dict: Page content."]),
        ("process", ["Raises:", "NotImplementedError"]),
        ("fill", ["fields", "data", "inplace", "generate", "hook", "Returns"]),
    ],
)
def test_method_docstring_details(name, fragments):
    doc = raw_function(present(name)).__doc__
    for fragment in fragments:
        assert fragment in doc


def test_process_docstring_lists_the_error_under_raises():
    doc = inspect.cleandoc(AsyncPage.process.__doc__)
    raises = doc.split("Raises:", 1)[1]
    assert "NotImplementedError" in raises


# ---------------------------------------------------------------------------
# method bodies read the module namespace when they run


class _Mixin1:
    def __init__(self):
        self.calls = getattr(self, "calls", []) + ["mixin1"]
        super().__init__()


class _Mixin2:
    def __init__(self):
        self.calls = getattr(self, "calls", []) + ["mixin2"]
        super().__init__()


def test_parent_init_is_found_through_module_global(monkeypatch):
    class Page(AsyncPage, _Mixin1, _Mixin2):
        pass

    assert Page().calls == ["mixin1", "mixin2"]
    # With the global pointing at the first mixin, the parent call starts after it.
    monkeypatch.setattr(lanthorn, "AsyncPage", _Mixin1)
    assert Page().calls == ["mixin2"]


def test_card_class_is_read_at_call_time(monkeypatch):
    class Page(AsyncPage):
        text = TextCard("t")
        column = ColumnCard()

    assert list(Page().get_possible_fields()) == ["column", "text"]
    monkeypatch.setattr(lanthorn, "Card", TextCard)
    assert list(Page().get_possible_fields()) == ["text"]


def test_copy_module_is_read_at_call_time(monkeypatch):
    copies = []

    def deepcopy(obj):
        copies.append(obj)
        return copy.deepcopy(obj)

    form = Form([TextOutput("a")])
    monkeypatch.setattr(lanthorn, "copy", types.SimpleNamespace(deepcopy=deepcopy))
    AsyncPage.fill(form, {"a": "x"}, generate=False)
    assert copies == [form]


def test_inspect_module_is_read_at_call_time(monkeypatch):
    card = TextCard("x")
    monkeypatch.setattr(lanthorn, "inspect", types.SimpleNamespace(getmembers=lambda obj: [("only", card)]))
    assert AsyncPage().get_possible_fields() == {"only": card}


# ---------------------------------------------------------------------------
# start-up in a fresh interpreter, with some imports blocked

PRELUDE = r'''
import io, json, sys, warnings
warnings.simplefilter("ignore")

class Blocker:
    """Refuses the import of some modules (and their submodules)."""
    def __init__(self, names, error):
        self.names = names
        self.error = error
    def find_spec(self, name, path=None, target=None):
        for blocked in self.names:
            if name == blocked or name.startswith(blocked + "."):
                if self.error is ModuleNotFoundError:
                    raise ModuleNotFoundError("No module named %r" % name, name=name)
                raise self.error("refused: " + name)
        return None
'''

IMPORT = r"""
captured = io.StringIO()
if REDIRECT:
    sys.stderr = captured
outcome = {}
try:
    import corvane.lanthorn as m
    import corvane.lanthorn
except BaseException as e:
    outcome["error"] = type(e).__name__
    outcome["missing"] = getattr(e, "name", None)
else:
    outcome["names"] = [k for k in vars(m) if not k.startswith("__")]
sys.stderr = sys.__stderr__
sys.stderr.write("--imported--\n")
sys.stderr.flush()
outcome["captured"] = captured.getvalue()
print(json.dumps(outcome))
"""


def run_python(code):
    proc = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        env=dict(os.environ),
        cwd=os.path.dirname(os.path.abspath(__file__)),
    )
    return proc


def run_import(blocked=(), error="ModuleNotFoundError", redirect=True, before=""):
    code = (
        PRELUDE
        + "sys.meta_path.insert(0, Blocker(%r, %s))\n" % (tuple(blocked), error)
        + "REDIRECT = %r\n" % redirect
        + textwrap.dedent(before)
        + IMPORT
    )
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    outcome = json.loads(proc.stdout.strip().splitlines()[-1])
    # What reached the real standard error before the import had finished.
    outcome["stderr"] = proc.stderr.split("--imported--\n", 1)[0]
    return outcome


@pytest.fixture(scope="module")
def available():
    """Which optional integrations import in this environment."""
    code = PRELUDE + textwrap.dedent(
        r"""
        found = {}
        for key, stmt in [
            ("socketio", "from fastapi_socketio import SocketManager"),
            ("faststream", "from faststream.redis.fastapi import RedisBroker"),
            ("redis", "from redis.asyncio import StrictRedis"),
        ]:
            try:
                exec(stmt, {})
            except Exception:
                found[key] = False
            else:
                found[key] = True
        print(json.dumps(found))
        """
    )
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def lines(text):
    return text.splitlines()


def test_import_prints_what_is_missing_to_stderr(available):
    outcome = run_import(redirect=False)
    socketio_ok = available["socketio"]
    redis_ok = available["faststream"] and available["redis"]
    expected = ([] if socketio_ok else [SOCKETIO_LINE]) + ([] if redis_ok else [REDIS_LINE])
    assert lines(outcome["stderr"]) == expected
    assert outcome["stderr"] == "".join(line + "\n" for line in expected)
    names = outcome["names"]
    assert ("SocketManager" in names) is socketio_ok
    assert ("StrictRedis" in names) is redis_ok
    assert names == expected_names(set(names))


def test_all_integrations_present_print_nothing(available):
    if not all(available.values()):
        pytest.skip("fastapi_socketio, faststream[redis] and redis are not all installed")
    outcome = run_import()
    assert outcome["captured"] == "" and outcome["stderr"] == ""
    assert {"SocketManager", "RedisBroker", "StrictRedis"} <= set(outcome["names"])
    assert outcome["names"] == expected_names(set(outcome["names"]))


def test_socketio_missing(available):
    outcome = run_import(blocked=["fastapi_socketio"])
    redis_ok = available["faststream"] and available["redis"]
    assert lines(outcome["captured"]) == [SOCKETIO_LINE] + ([] if redis_ok else [REDIS_LINE])
    assert outcome["stderr"] == ""
    names = outcome["names"]
    assert "SocketManager" not in names
    assert ("RedisBroker" in names) is available["faststream"]
    assert ("StrictRedis" in names) is redis_ok
    assert names == expected_names(set(names))


def test_redis_missing(available):
    outcome = run_import(blocked=["redis"])
    expected = ([] if available["socketio"] else [SOCKETIO_LINE]) + [REDIS_LINE]
    assert lines(outcome["captured"]) == expected
    names = outcome["names"]
    assert "StrictRedis" not in names
    assert ("SocketManager" in names) is available["socketio"]
    assert names == expected_names(set(names))


def test_redis_broker_stays_bound_when_strict_redis_fails(available):
    if not (available["faststream"] and available["redis"]):
        pytest.skip("faststream[redis] and redis are not installed")
    # faststream.redis.fastapi imports redis.asyncio itself, so the client
    # module cannot be blocked alone; take the name out of it instead.
    before = """
        import faststream.redis.fastapi
        import redis.asyncio
        del redis.asyncio.StrictRedis
    """
    outcome = run_import(before=before)
    expected = ([] if available["socketio"] else [SOCKETIO_LINE]) + [REDIS_LINE]
    assert lines(outcome["captured"]) == expected
    names = outcome["names"]
    assert "RedisBroker" in names and "StrictRedis" not in names
    assert names == expected_names(set(names))


def test_both_integrations_missing():
    outcome = run_import(blocked=["fastapi_socketio", "faststream", "redis"])
    assert lines(outcome["captured"]) == [SOCKETIO_LINE, REDIS_LINE]
    assert outcome["stderr"] == ""
    names = outcome["names"]
    assert not set(OPTIONAL) & set(names)
    assert names == expected_names(set(names))


@pytest.mark.parametrize("error", ["RuntimeError", "ImportError", "ValueError"])
def test_any_failure_inside_an_optional_package_counts_as_missing(error):
    outcome = run_import(blocked=["fastapi_socketio", "faststream"], error=error)
    assert lines(outcome["captured"]) == [SOCKETIO_LINE, REDIS_LINE]
    assert "AsyncPage" in outcome["names"]


@pytest.mark.parametrize("error", ["KeyboardInterrupt", "SystemExit"])
def test_probe_does_not_swallow_base_exceptions(error):
    outcome = run_import(blocked=["fastapi_socketio"], error=error)
    assert outcome["error"] == error
    assert outcome["captured"] == ""


def test_closed_stderr_ends_the_import():
    before = """
        closed = io.StringIO()
        closed.close()
    """
    code = (
        PRELUDE
        + "sys.meta_path.insert(0, Blocker(('fastapi_socketio',), ModuleNotFoundError))\n"
        + textwrap.dedent(before)
        + textwrap.dedent(
            r"""
            sys.stderr = closed
            try:
                import corvane.lanthorn
            except BaseException as e:
                result = type(e).__name__
            else:
                result = "imported"
            sys.stderr = sys.__stderr__
            print(result)
            """
        )
    )
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip().splitlines()[-1] == "ValueError"


@pytest.mark.parametrize(
    "blocked, missing, probes_ran",
    [
        ("fastapi", "fastapi", False),
        ("corvane.fields.base", "corvane.fields.base", False),
        ("corvane.fields.common.lazy", "corvane.fields.common.lazy", False),
        # The framework's lazy and compiled cards import these themselves,
        # so they already fail with the field modules, before the probes.
        ("corvane.fields.card", "corvane.fields.card", False),
        ("corvane.tidings", "corvane.tidings", False),
        ("corvane.fields.inputs.base", "corvane.fields.inputs.base", True),
        ("corvane.fields.outputs.base", "corvane.fields.outputs.base", True),
    ],
)
def test_required_import_missing_fails_the_import(available, blocked, missing, probes_ran):
    outcome = run_import(blocked=[blocked])
    assert outcome["error"] == "ModuleNotFoundError"
    assert outcome["missing"] == missing
    # Nothing of the module's own beyond the probe lines printed before the failure.
    expected = []
    if probes_ran:
        if not available["socketio"]:
            expected.append(SOCKETIO_LINE)
        if not (available["faststream"] and available["redis"]):
            expected.append(REDIS_LINE)
    assert lines(outcome["captured"]) == expected
    assert outcome["stderr"] == ""


def test_alert_type_without_default_fails_the_import():
    before = """
        import enum
        import corvane.tidings
        corvane.tidings.AlertType = enum.Enum("AlertType", {"SUCCESS": "corvalert_success"})
    """
    outcome = run_import(before=before)
    assert outcome["error"] == "AttributeError"


def test_second_module_instance_is_independent():
    code = textwrap.dedent(
        r"""
        import asyncio, gc, importlib.util, io, sys, warnings
        warnings.simplefilter("ignore")
        sys.stderr = io.StringIO()
        import corvane.lanthorn as first
        printed_first = sys.stderr.getvalue()
        sys.stderr = io.StringIO()
        found = importlib.util.find_spec("corvane.lanthorn")
        second = importlib.util.module_from_spec(found)
        found.loader.exec_module(second)
        printed_second = sys.stderr.getvalue()
        sys.stderr = sys.__stderr__
        assert printed_first == printed_second, (printed_first, printed_second)
        public = lambda m: [k for k in vars(m) if not k.startswith("__")]
        assert public(first) == public(second)
        assert second is not first and second.AsyncPage is not first.AsyncPage
        from corvane.fields.cards import TextCard
        class Page(second.AsyncPage):
            fields = TextCard("t", "x")
        page = Page()
        assert asyncio.run(page.get_content()) == first.AsyncPage.fill(Page.fields, {})
        assert list(page.get_possible_fields()) == ["fields"]
        del page, Page, second, found
        gc.collect()
        assert first.AsyncPage.fill(TextCard("t"), {}, generate=False).name == "t"
        print("done")
        """
    )
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split()[-1] == "done"


# ---- the body's imports, as a Python module's --------------------------------------

# The calls of __import__ a Python body of the same statements makes: name,
# fromlist, level.
BODY_IMPORTS = [
    *[(name, None, 0) for name in ("asyncio", "copy", "inspect", "json", "sys", "traceback")],
    ("dataclasses", ("dataclass", "field"), 0),
    ("typing", ("Any", "AsyncGenerator", "Callable", "Dict", "List", "Literal", "Optional", "Union"), 0),
    ("fastapi.responses", ("Response", "StreamingResponse"), 0),
    ("fields.base", ("Field",), 1),
    ("fields.common.compiled", ("CompiledCard",), 1),
    ("fields.common.lazy", ("LazyCard",), 1),
    ("fastapi_socketio", ("SocketManager",), 0),
    ("faststream.redis.fastapi", ("RedisBroker",), 0),
    ("redis.asyncio", ("StrictRedis",), 0),
    ("fields.card", ("Card", "InputCard"), 1),
    ("fields.inputs.base", ("InputField",), 1),
    ("fields.outputs.base", ("OutputField",), 1),
    ("tidings", ("AlertType", "SocketIOEvent"), 1),
]


def run_body(monkeypatch=None, hook=None):
    """Runs the module body again, into a new module object (as a second
    import of the module would), with `hook` as builtins.__import__ while it
    runs; returns the module."""
    found = importlib.util.find_spec("corvane.lanthorn")
    module = importlib.util.module_from_spec(found)
    if hook:
        monkeypatch.setattr(builtins, "__import__", hook)
    try:
        found.loader.exec_module(module)
    finally:
        if hook:
            monkeypatch.undo()
    return module


def test_a_replaced_import_is_called_for_each_statement(monkeypatch):
    calls, original = [], builtins.__import__

    def hook(name, globals=None, locals=None, fromlist=(), level=0):
        calls.append((name, globals, locals, fromlist, level))
        return original(name, globals, locals, fromlist, level)

    module = run_body(monkeypatch, hook)
    # A probe whose import fails stops before its second statement.
    expected = [c for c in BODY_IMPORTS if c[0] != "redis.asyncio" or "RedisBroker" in vars(module)]
    assert [(name, fromlist, level) for name, _, _, fromlist, level in calls] == expected
    # The namespace as globals and locals both, as a module body passes them.
    assert all(g is vars(module) and local is g for _, g, local, _, _ in calls)
    assert [k for k in vars(module) if k in NAMESPACE_ORDER] == [k for k in vars(lanthorn) if k in NAMESPACE_ORDER]


def import_error(run):
    try:
        run()
    except ImportError as e:
        return type(e), str(e), e.name, e.path, getattr(e, "name_from", None)
    return None


@pytest.mark.parametrize("where", ["file", "unknown location"])
def test_a_name_missing_from_a_loaded_module_is_the_interpreters_import_error(monkeypatch, where):
    if where == "file":
        monkeypatch.delattr(fastapi.responses, "StreamingResponse")
    else:
        stand_in = types.ModuleType("fastapi.responses")
        stand_in.Response = fastapi.responses.Response
        monkeypatch.setitem(sys.modules, "fastapi.responses", stand_in)
    native = import_error(run_body)
    python = import_error(lambda: exec("from fastapi.responses import Response, StreamingResponse", {}))
    assert native == python
    assert python[1].startswith("cannot import name 'StreamingResponse' from 'fastapi.responses' (")
