"""The coroutine objects returned by the runtime's coroutine methods: they
must behave like the coroutines of `async def` functions, on their own and
under asyncio."""

import asyncio
import builtins
import collections.abc
import gc
import inspect
import re
import sys
import traceback
import types
import warnings
import weakref

import pytest
from helpers import Handoff, run

from corvane.fields.cards import ColumnCard, TextCard
from corvane.lanthorn import AsyncPage


def finish(coro, value=None):
    """Drive a coroutine that does not suspend; return its result."""
    with pytest.raises(StopIteration) as stop:
        coro.send(value)
    return stop.value.value


@pytest.fixture
def recorded():
    """A page class whose fill records its calls, and that list."""
    calls = []

    class Page(AsyncPage):
        fields = ColumnCard(TextCard("title", "Hello"))

        @staticmethod
        def fill(*args, **kwargs):
            calls.append((args, kwargs))
            return {"filled": True}

    return Page, calls


class Compiled:
    """Stands in for the page's Compilation: records what it is handed."""

    def __init__(self):
        self.contents = []

    def generate_events(self, content):
        self.contents.append(content)
        return ["events", content]


@pytest.fixture
def delegating():
    """A page whose get_content awaits `page.gate` and logs what it sees;
    get_compiled_events on it awaits that coroutine."""
    log = []

    class Page(AsyncPage):
        async def get_content(self, **kwargs):
            try:
                return await self.gate
            except ValueError as e:
                log.append(("caught", e))
                return "recovered"
            except BaseException as e:
                log.append(("raised", type(e)))
                raise
            finally:
                log.append("finally")

    page = Page()
    page.compiled = Compiled()
    page.gate = Handoff()
    return page, log


# ---------------------------------------------------------------------------
# what the objects are


@pytest.mark.parametrize("name", ["get_content", "get_compiled_events", "process"])
def test_coroutine_objects(name):
    coro = getattr(AsyncPage(), name)()
    try:
        assert asyncio.iscoroutine(coro)
        assert isinstance(coro, collections.abc.Coroutine)
        assert isinstance(coro, collections.abc.Awaitable)
        assert inspect.isawaitable(coro)
        assert coro.__name__ == name
        assert coro.__qualname__ == "AsyncPage." + name
        assert re.fullmatch(r"<coroutine object AsyncPage\.%s at 0x[0-9a-fA-F]+>" % name, repr(coro))
        assert coro.cr_running is False
        assert coro.cr_await is None
        assert weakref.ref(coro)() is coro
    finally:
        coro.close()


def test_await_iterator():
    page = AsyncPage()
    coro = page.process()
    it = coro.__await__()
    assert iter(it) is it
    with pytest.raises(NotImplementedError):
        next(it)


# ---------------------------------------------------------------------------
# running them


def test_awaited_in_async_def(recorded):
    Page, calls = recorded

    async def main():
        return await Page().get_content()

    assert run(main()) == {"filled": True}
    assert len(calls) == 1


def test_asyncio_run_task_and_gather():
    class Page(AsyncPage):
        fields = ColumnCard(TextCard("title", "Hello"))

    expected = AsyncPage.fill(Page.fields, {})
    assert run(Page().get_content()) == expected

    async def main():
        task = asyncio.get_running_loop().create_task(Page().get_content())
        assert "AsyncPage.get_content" in repr(task)
        first = await task
        together = await asyncio.gather(Page().get_content(), Page().get_content(user="x"))
        return first, together

    first, together = run(main())
    assert first == expected and together == [expected, expected]


def test_errors_raised_by_the_body_reach_the_awaiter():
    async def main():
        with pytest.raises(NotImplementedError):
            await AsyncPage().process(a=1)
        results = await asyncio.gather(AsyncPage().get_content(), return_exceptions=True)
        return results

    (error,) = run(main())
    assert type(error) is NotImplementedError and error.args == ()


class Unique:
    pass


@pytest.mark.parametrize(
    "value",
    [{"a": 1}, None, (1, 2), (), StopIteration(5), ValueError("v"), Unique()],
    ids=["dict", "none", "tuple", "empty-tuple", "stop-iteration", "exception", "object"],
)
def test_send_none_finishes_with_the_value(value):
    class Page(AsyncPage):
        fields = None

        @staticmethod
        def fill(fields, data):
            return value

    assert finish(Page().get_content()) is value
    assert run(Page().get_content()) is value


def test_send_non_none_to_fresh_coroutine(recorded):
    Page, calls = recorded
    coro = Page().get_content()
    with pytest.raises(TypeError, match=r"^can't send non-None value to a just-started coroutine$"):
        coro.send(1)
    assert calls == []
    # Still fresh: it can run afterwards.
    assert finish(coro) == {"filled": True}


@pytest.mark.parametrize("how", ["send", "await"])
def test_reuse_after_finish(how):
    page = AsyncPage()
    coro = page.process()
    with pytest.raises(NotImplementedError):
        coro.send(None)
    with pytest.raises(RuntimeError, match=r"^cannot reuse already awaited coroutine$"):
        if how == "send":
            coro.send(None)
        else:

            async def main():
                await coro

            run(main())


@pytest.mark.parametrize("end", ["finished", "closed"])
def test_throw_after_the_end_refuses_reuse(end):
    class Page(AsyncPage):
        fields = None
        fill = staticmethod(lambda f, d: 1)

    coro = Page().get_content()
    if end == "finished":
        finish(coro)
    else:
        coro.close()
    with pytest.raises(RuntimeError, match=r"^cannot reuse already awaited coroutine$"):
        coro.throw(KeyError("k"))
    coro.close()


def test_body_runs_only_when_awaited(recorded):
    Page, calls = recorded
    page = Page()
    coros = [page.get_content(), page.get_content(user="x"), page.process(a=1), page.get_compiled_events()]
    assert calls == []
    for coro in coros:
        coro.close()
    assert calls == []


def test_running_flag_inside_the_body():
    seen = {}

    class Page(AsyncPage):
        fields = None

        def fill(self, fields, data):
            seen["running"] = self.coro.cr_running
            with pytest.raises(ValueError) as err:
                self.coro.send(None)
            seen["reentry"] = str(err.value)
            return "done"

    page = Page()
    page.coro = page.get_content()
    assert finish(page.coro) == "done"
    assert seen == {"running": True, "reentry": "coroutine already executing"}
    assert page.coro.cr_running is False


# ---------------------------------------------------------------------------
# throw and close


async def _reference():
    return None


def _throw_outcome(coro, args):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            coro.throw(*args)
    except BaseException as e:
        return type(e), str(e), e.args
    return None


def _traceback():
    try:
        raise KeyError("tb")
    except KeyError as e:
        return e.__traceback__


@pytest.mark.parametrize(
    "args",
    [
        (ValueError,),
        (ValueError("one"),),
        (ValueError, "text"),
        (ValueError, ("a", "b")),
        (ValueError, ValueError("instance")),
        (ValueError, None, None),
        (ValueError, ValueError("three"), None),
        (KeyboardInterrupt,),
        (GeneratorExit,),
    ],
)
def test_throw_before_start(recorded, args):
    Page, calls = recorded
    coro = Page().get_content()
    expected = _throw_outcome(_reference(), args)
    assert _throw_outcome(coro, args) == expected
    assert calls == []
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_throw_with_traceback():
    tb = _traceback()
    coro = AsyncPage().get_content()
    with pytest.raises(ValueError) as err:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            coro.throw(ValueError, ValueError("x"), tb)
    entry = err.value.__traceback__
    frames = []
    while entry is not None:
        frames.append(entry)
        entry = entry.tb_next
    assert tb in frames


@pytest.mark.parametrize(
    "args",
    [
        (),
        (1,),
        ("text",),
        (ValueError("x"), 1),
        (ValueError, None, 1),
        (ValueError, 1, 2, 3),
        (int,),
    ],
)
def test_bad_throw_arguments_match_async_def(recorded, args):
    Page, calls = recorded
    coro = Page().get_content()
    ref = _reference()
    assert _throw_outcome(coro, args) == _throw_outcome(ref, args)
    # The coroutine is still fresh afterwards, as a Python one is.
    assert finish(coro) == {"filled": True}
    with pytest.raises(StopIteration):
        ref.send(None)


def test_close_before_start(recorded):
    Page, calls = recorded
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        coro = Page().get_content()
        coro.close()
        coro.close()
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coro.send(None)
        del coro
        gc.collect()
    assert calls == []


def test_close_after_finish():
    coro = AsyncPage().process()
    with pytest.raises(NotImplementedError):
        coro.send(None)
    assert coro.close() is None


@pytest.mark.parametrize("name", ["get_content", "get_compiled_events", "process"])
def test_dropped_unawaited_warns(name):
    page = AsyncPage()
    with pytest.warns(RuntimeWarning) as record:
        getattr(page, name)()
        gc.collect()
    messages = [str(w.message) for w in record if issubclass(w.category, RuntimeWarning)]
    assert messages == ["coroutine 'AsyncPage.%s' was never awaited" % name]


def test_dropped_after_start_does_not_warn(delegating):
    page, log = delegating
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        coro = page.get_compiled_events()
        assert coro.send(None) == "ping"
        del coro
        gc.collect()
    # Dropping a suspended coroutine closes it.
    assert log == [("raised", GeneratorExit), "finally"]


# ---------------------------------------------------------------------------
# delegation to what the body awaits


def test_values_pass_through_the_delegation(delegating):
    page, log = delegating
    coro = page.get_compiled_events()
    assert coro.cr_await is None
    assert coro.send(None) == "ping"
    inner = coro.cr_await
    assert inspect.iscoroutine(inner) and inner.cr_await is not None
    assert coro.cr_running is False
    assert finish(coro, "pong") == ["events", "pong"]
    assert page.compiled.contents == ["pong"]
    assert coro.cr_await is None
    assert log == ["finally"]


def test_awaited_under_asyncio(delegating):
    page, log = delegating

    async def main():
        loop = asyncio.get_running_loop()
        page.gate = loop.create_future()
        loop.call_soon(page.gate.set_result, {"content": 1})
        return await page.get_compiled_events()

    assert run(main()) == ["events", {"content": 1}]


def test_throw_reaches_the_inner_coroutine(delegating):
    page, log = delegating
    coro = page.get_compiled_events()
    coro.send(None)
    error = ValueError("into the inner one")
    assert _finish_throw(coro, error) == ["events", "recovered"]
    assert log == [("caught", error), "finally"]


def _finish_throw(coro, error):
    with pytest.raises(StopIteration) as stop:
        coro.throw(error)
    return stop.value.value


def test_uncaught_throw_propagates_through_both(delegating):
    page, log = delegating
    coro = page.get_compiled_events()
    coro.send(None)
    with pytest.raises(KeyError):
        coro.throw(KeyError("k"))
    assert log == [("raised", KeyError), "finally"]
    assert page.compiled.contents == []
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


def test_three_argument_throw_reaches_the_inner_coroutine(delegating):
    page, log = delegating
    coro = page.get_compiled_events()
    coro.send(None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(StopIteration) as stop:
            coro.throw(ValueError, "three", None)
    assert stop.value.value == ["events", "recovered"]
    assert str(log[0][1]) == "three"


def test_close_closes_the_inner_coroutine(delegating):
    page, log = delegating
    coro = page.get_compiled_events()
    coro.send(None)
    assert coro.close() is None
    assert log == [("raised", GeneratorExit), "finally"]
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


def test_inner_returning_on_close_is_accepted():
    class Page(AsyncPage):
        async def get_content(self, **kwargs):
            try:
                await Handoff()
            except GeneratorExit:
                return "ignored"

    page = Page()
    page.compiled = Compiled()
    coro = page.get_compiled_events()
    coro.send(None)
    assert coro.close() is None
    assert page.compiled.contents == []


def test_cancelled_task_cancels_the_inner_coroutine(delegating):
    page, log = delegating

    async def main():
        page.gate = asyncio.get_running_loop().create_future()
        task = asyncio.ensure_future(page.get_compiled_events())
        await asyncio.sleep(0)
        assert "AsyncPage.get_compiled_events" in repr(task)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task

    task = run(main())
    assert task.cancelled()
    assert log == [("raised", asyncio.CancelledError), "finally"]
    assert page.compiled.contents == []


def test_task_cancelled_before_it_runs(recorded):
    Page, calls = recorded
    refs = []

    async def main():
        coro = Page().get_content()
        refs.append(weakref.ref(coro))
        task = asyncio.get_running_loop().create_task(coro)
        del coro
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task.cancelled()

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert run(main()) is True
        gc.collect()
    assert calls == []
    assert refs[0]() is None


@pytest.mark.parametrize(
    "make",
    [
        lambda: {},
        lambda: _AwaitReturns(5),
        lambda: _AwaitReturns(iter([])),
        lambda: _AwaitReturns([1]),
    ],
    ids=["not-awaitable", "await-returns-int", "await-returns-iterator", "await-returns-list"],
)
def test_awaiting_odd_objects_matches_async_def(make):
    class Page(AsyncPage):
        def get_content(self, **kwargs):
            return make()

    page = Page()
    page.compiled = Compiled()

    async def reference():
        return page.compiled.generate_events(await make())

    assert _step(page.get_compiled_events()) == _step(reference())


def test_await_returning_a_coroutine_is_refused_like_async_def():
    async def inner():
        return 1

    class Page(AsyncPage):
        def get_content(self, **kwargs):
            return _AwaitReturns(inner())

    page = Page()
    page.compiled = Compiled()

    async def reference():
        return await _AwaitReturns(inner())

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert _step(page.get_compiled_events()) == _step(reference())
        gc.collect()


class _AwaitReturns:
    def __init__(self, result):
        self.result = result

    def __await__(self):
        return self.result


def _step(coro):
    try:
        coro.send(None)
    except StopIteration as e:
        return "returned", e.value
    except Exception as e:
        return type(e), str(e)
    coro.close()
    return "suspended", None


def test_coroutine_awaited_elsewhere_is_refused():
    async def inner():
        return await Handoff()

    shared = inner()
    assert shared.send(None) == "ping"

    class Page(AsyncPage):
        def get_content(self, **kwargs):
            return shared

    page = Page()
    page.compiled = Compiled()
    coro = page.get_compiled_events()
    with pytest.raises(RuntimeError, match="^coroutine is being awaited already$"):
        coro.send(None)
    # The first awaiter still owns it.
    with pytest.raises(StopIteration) as stop:
        shared.send("pong")
    assert stop.value.value == "pong"


def test_runs_under_asyncio_debug_mode(recorded):
    Page, calls = recorded

    async def main():
        return await asyncio.wait_for(Page().get_content(), None)

    assert asyncio.run(Page().get_content(), debug=True) == {"filled": True}
    assert asyncio.run(main(), debug=True) == {"filled": True}


def test_state_of_a_finished_coroutine():
    coro = AsyncPage().process()
    with pytest.raises(NotImplementedError):
        coro.send(None)
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED


def test_state_of_a_fresh_coroutine():
    coro = AsyncPage().get_content()
    try:
        assert inspect.getcoroutinestate(coro) == inspect.CORO_CREATED
    finally:
        coro.close()


class Spy:
    """Records every attribute read: stands in for the page's clients."""

    def __init__(self):
        self.reads = []

    def __getattr__(self, name):
        self.reads.append(name)
        raise AssertionError("client used before the coroutine was awaited")


@pytest.mark.parametrize(
    "name, args",
    [
        ("get_content", ()),
        ("get_compiled_events", ()),
        ("process", ()),
        ("emit", ("event",)),
        ("reload", ()),
        ("alert", ("message",)),
        ("hint", ("field", "message")),
        ("page_lock", ("name",)),
        ("save_value", ("scope", "key", "value")),
        ("load_value", ("scope", "key")),
    ],
)
def test_calling_without_awaiting_runs_nothing(name, args):
    page = AsyncPage()
    page.io, page.cache, page.compiled = Spy(), Spy(), Spy()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        coro = getattr(page, name)(*args)
        assert asyncio.iscoroutine(coro)
        coro.close()
    assert page.io.reads == page.cache.reads == page.compiled.reads == []


def test_coroutine_kept_by_the_unraisable_hook_stays_usable(monkeypatch):
    kept = []
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: kept.append(unraisable.object))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        AsyncPage().get_content(payload=[1])
        gc.collect()
    (coro,) = kept
    assert coro.__qualname__ == "AsyncPage.get_content"
    assert coro.cr_await is None and coro.cr_running is False
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)
    assert coro.close() is None
    kept.clear()
    del coro
    gc.collect()


class _PlainIterAwaitable:
    """An awaitable whose iterator has neither send, throw nor close."""

    def __await__(self):
        return iter(["a", "b"])


class _GeneratorAwaitable:
    def __await__(self):
        try:
            first = yield "a"
            second = yield ("b", first)
            return ("done", second)
        except KeyError:
            return "caught"


def _run_steps(coro, steps):
    seen = []
    for step in steps:
        try:
            if step == "close":
                seen.append(("closed", coro.close()))
            elif isinstance(step, type) and issubclass(step, BaseException):
                seen.append(("yielded", coro.throw(step("thrown"))))
            else:
                seen.append(("yielded", coro.send(step)))
        except StopIteration as stop:
            seen.append(("returned", stop.value))
        except BaseException as e:
            seen.append(("raised", type(e), str(e)))
    return seen


@types.coroutine
def _generator_based_coroutine():
    try:
        first = yield "a"
        second = yield ("b", first)
        return ("done", second)
    except KeyError:
        return "caught"


@pytest.mark.parametrize("awaitable", [_PlainIterAwaitable, _GeneratorAwaitable, _generator_based_coroutine])
@pytest.mark.parametrize(
    "steps",
    [
        [None, None, None, None],
        [None, "value", None],
        [None, KeyError],
        [None, None, KeyError, None],
        [None, "close", None],
        [None, GeneratorExit, None],
        [None, None, "close"],
    ],
    ids=["next", "send-value", "throw", "throw-later", "close", "throw-generator-exit", "close-later"],
)
def test_delegation_protocol_matches_async_def(awaitable, steps):
    class Page(AsyncPage):
        def get_content(self, **kwargs):
            return awaitable()

    page = Page()
    page.compiled = Compiled()

    async def reference():
        return page.compiled.generate_events(await awaitable())

    assert _run_steps(page.get_compiled_events(), steps) == _run_steps(reference(), steps)


def test_finaliser_of_the_finished_await_cannot_reenter_the_coroutine():
    """The awaited iterator is dropped while the coroutine still runs: a
    close() from its finaliser is refused, as Python refuses it."""

    def outcome(make):
        seen, holder = [], []

        class Once:
            def __init__(self):
                self.steps = 0

            def __iter__(self):
                return self

            def __next__(self):
                self.steps += 1
                if self.steps == 1:
                    return "tick"
                raise StopIteration("stored")

            def __del__(self):
                try:
                    holder[0].close()
                    seen.append("closed")
                except BaseException as e:
                    seen.append((type(e), str(e)))

        class Awaitable:
            def __await__(self):
                return Once()

        class Cache:
            def set(self, key, value):
                return Awaitable()

        page = AsyncPage()
        page.cache = Cache()
        holder.append(make(page))
        seen.append(holder[0].send(None))
        seen.append(_step(holder[0]))
        return seen

    async def reference(page):
        return await page.cache.set("s:k", "v")

    assert outcome(lambda page: page.save_value("s", "k", "v")) == outcome(reference)


# ---------------------------------------------------------------------------
# errors from the runtime's own code


def _stopping_fill(fields, data):
    return next(iter(()))


@pytest.mark.parametrize("name", ["get_content", "get_compiled_events"])
def test_stop_iteration_in_the_body_fails_the_task(name):
    class Page(AsyncPage):
        fields = None
        fill = staticmethod(_stopping_fill)

    page = Page()
    page.compiled = Compiled()

    async def main():
        return await asyncio.wait_for(getattr(page, name)(), 10)

    with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$") as err:
        run(main())
    assert type(err.value.__cause__) is StopIteration


@pytest.mark.parametrize(
    "name, args, error",
    [
        ("get_content", (), NotImplementedError),
        ("process", (), NotImplementedError),
        ("emit", ("event",), RuntimeError),
        ("save_value", ("lock", "key", "value"), RuntimeError),
    ],
)
def test_errors_of_the_body_carry_its_traceback_entry(name, args, error):
    with pytest.raises(error) as err:  # no fields, no io, a scope that is refused
        run(getattr(AsyncPage(), name)(*args))
    names = [entry.name for entry in traceback.extract_tb(err.value.__traceback__)]
    assert names.count(name) == 1


@pytest.mark.usefixtures("young_heap")
@pytest.mark.parametrize("first", ["finished", "closed", "never-awaited", "collected-in-a-cycle"])
def test_reused_coroutine_objects_still_warn(first):
    """Memory of dead coroutines is reused: whatever the last one went
    through, a new coroutine dropped unawaited still warns."""
    page = AsyncPage()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for _ in range(40):  # more than any free list keeps
            coro = page.process()
            if first == "finished":
                with pytest.raises(NotImplementedError):
                    coro.send(None)
            elif first == "closed":
                coro.close()
            elif first == "collected-in-a-cycle":
                page.cycle = coro
                coro = page = None
                gc.collect()
                page = AsyncPage()
            del coro
            gc.collect()
    for _ in range(40):
        with pytest.warns(RuntimeWarning, match="was never awaited"):
            page.process()
            gc.collect()


def test_pending_coroutine_is_no_larger_than_async_def():
    import tracemalloc

    async def get_content(self, **kwargs):
        return self.fill(self.fields, {})

    page = AsyncPage()

    def allocated(make, n=200):
        gc.collect()
        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            kept = [make() for _ in range(n)]
            size = (tracemalloc.get_traced_memory()[0] - before) / n
        finally:
            tracemalloc.stop()
        for coro in kept:
            coro.close()
        return size

    assert allocated(page.get_content) <= allocated(lambda: get_content(page))


# ---------------------------------------------------------------------------
# names the module does not define


class Manager:
    """The page's SocketIO manager: records what is sent."""

    def __init__(self):
        self.sent = []

    async def emit(self, event, data, to=None):
        self.sent.append(event)


DRIVE_WITH_OWN_BUILTINS = """
coro = start()
try:
    while True:
        coro.send(None)
except StopIteration:
    pass
"""


@pytest.mark.parametrize(
    "start",
    [
        lambda p: p.reload(),
        lambda p: p.alert("message"),
        lambda p: p.hint(types.SimpleNamespace(name="field"), "message"),
    ],
    ids=["reload", "alert", "hint"],
)
def test_names_not_in_the_module_come_from_its_builtins(start, capsys):
    """Code run with builtins of its own drives the coroutine: `print` is
    still the module's, as in a Python method of the module."""
    page = AsyncPage()
    page.io = Manager()
    foreign = []
    namespace = {
        "__builtins__": dict(vars(builtins), print=lambda *args, **kwargs: foreign.append(args)),
        "start": lambda: start(page),
    }
    exec(DRIVE_WITH_OWN_BUILTINS, namespace)
    assert foreign == []
    assert capsys.readouterr().out.strip()
    assert len(page.io.sent) == 1


class Suspending(AsyncPage):
    """get_compiled_events awaits this get_content, an `async def` suspended
    at its await when the exception is thrown in."""

    def __init__(self):
        self.compiled = Compiled()

    async def get_content(self, **kwargs):
        return await Handoff()


async def python_compiled_events(page):
    compiled = page.compiled
    content = await page.get_content()
    return compiled.generate_events(content)


def deprecations_of_throw(coro):
    assert coro.send(None) == "ping"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ValueError):
            coro.throw(ValueError, ValueError("x"), None)
    return [str(w.message) for w in caught if issubclass(w.category, DeprecationWarning)]


def test_throw_arguments_reach_an_awaited_coroutine_as_the_interpreter_hands_them_on():
    """The (type, value, traceback) form of throw() warns once from 3.12 on,
    for the coroutine it is called on: the awaited coroutine gets the
    exception itself, as `await` hands it on, and warns nothing more."""
    native = deprecations_of_throw(Suspending().get_compiled_events())
    python = deprecations_of_throw(python_compiled_events(Suspending()))
    assert native == python
    assert len(python) == (sys.version_info >= (3, 12))
