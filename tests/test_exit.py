"""Short programs run to the end in a child interpreter, so that what happens
after the last line runs too: the module's teardown (its free lists, its kept
StopIteration, its types) and the interpreter's exit. The child uses the debug
allocator unless the run has chosen an allocator already (the sanitizer run
uses malloc, which ASan checks), and the development mode."""

import asyncio
import os
import subprocess
import sys
import textwrap

import pytest

from corvane.fields.cards import TextCard
from corvane.lanthorn import AsyncPage

TESTS = os.path.dirname(os.path.abspath(__file__))
TIMEOUT = 120  # seconds: an upper bound for one short program, under ASan too

PAGE = """
import asyncio
from corvane.lanthorn import AsyncPage
from corvane.fields.cards import TextCard
class P(AsyncPage):
    fields = TextCard("title", "Hello")
page = P()
"""


def run_child(source):
    """Runs `source` in a fresh interpreter; returns its stdout, failing on a
    crash, a non-zero exit or anything on stderr."""
    env = dict(os.environ)
    env.setdefault("PYTHONMALLOC", "debug")
    env["PYTHONPATH"] = os.pathsep.join(p for p in (TESTS, env.get("PYTHONPATH")) if p)
    proc = subprocess.run(
        [sys.executable, "-X", "dev", "-c", textwrap.dedent(source)],
        env=env,
        capture_output=True,
        text=True,
        errors="replace",  # a crash report may hold any bytes
        timeout=TIMEOUT,
    )
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stdout
    return proc.stdout


def outcome(page, call):
    """What asyncio.run of `call` on `page` gives, as the child prints it."""
    try:
        return repr(asyncio.run(eval(call, {"page": page})))
    except Exception as e:
        return f"raised {type(e).__name__}: {e}"


class P(AsyncPage):
    fields = TextCard("title", "Hello")


# Each coroutine method: what prepares the page, and the call.
METHODS = {
    "get_content": ("", "page.get_content()"),
    "get_compiled_events": ("page.compile()", "page.get_compiled_events()"),
    "process": ("", "page.process(x=1)"),
    "emit": ("", "page.emit([])"),
    "reload": ("", "page.reload()"),
    "alert": ("", "page.alert('message')"),
    "hint": ("", "page.hint(page.fields, 'message')"),
    "page_lock": ("", "page.page_lock('name')"),
    "save_value": ("", "page.save_value('scope', 'key', 'value')"),
    "load_value": ("", "page.load_value('scope', 'key')"),
}


@pytest.mark.parametrize("method", list(METHODS))
def test_coroutine_method_run_to_the_end_of_the_program(method):
    """Finished coroutines wait in the module's free lists until the module
    goes; the program must end as cleanly as it ran."""
    prepare, call = METHODS[method]
    page = P()
    exec(prepare, {"page": page})
    source = (
        PAGE
        + f"""
{prepare}
try:
    print(repr(asyncio.run({call})))
except Exception as e:
    print(f"raised {{type(e).__name__}}: {{e}}")
"""
    )
    assert run_child(source) == outcome(page, call) + "\n"


STREAM = """
import asyncio, sys
from streams import native_body, reference_body
make = {make}

class Event:
    def __init__(self, text):
        self.text = text
    def to_json(self):
        return self.text

async def source():
    for text in "abc":
        yield Event(text)
"""

STREAM_ENDINGS = {
    "drained": """
async def main():
    return [chunk async for chunk in make(source())]
print(asyncio.run(main()))
""",
    # Closed by the loop's shutdown_asyncgens at the end of asyncio.run.
    "abandoned in the loop": """
kept = []
async def main():
    body = make(source())
    kept.append(body)
    return await body.__anext__()
print(asyncio.run(main()))
""",
    # Still suspended when the interpreter exits, outside any loop.
    "abandoned at exit": """
body = make(source())
try:
    body.__anext__().send(None)
except StopIteration as e:
    print(repr(e.value))
""",
}


@pytest.mark.parametrize("ending", list(STREAM_ENDINGS))
def test_stream_run_to_the_end_of_the_program(ending):
    outputs = {
        make: run_child(STREAM.format(make=make) + STREAM_ENDINGS[ending]) for make in ("native_body", "reference_body")
    }
    assert outputs["native_body"] == outputs["reference_body"]
    assert outputs["native_body"].strip()


def test_modules_imported_in_sub_interpreters():
    """Each interpreter has its own copy of each module, cleared when that
    interpreter ends. The page module imports a library that loads in one
    interpreter only, so it goes into one sub-interpreter; the tooltip module
    goes into two and the main one."""
    support = pytest.importorskip("test.support")
    if not hasattr(support, "run_in_subinterp"):
        pytest.skip("test.support.run_in_subinterp is not available")
    page_code = (
        PAGE
        + """
assert asyncio.run(page.get_content()) == {"card": "TextCard", "data": {"name": "title", "text": "Hello"}}
"""
    )
    tooltip_code = """
from corvane.fields.cards import TextCard
from corvane.fields.containers.tooltip import TooltipCard
card = TooltipCard(child=TextCard("t", "x"), comment="c")
assert card.generate()["data"]["comment"] == "c"
"""
    source = f"""
from test import support
print(support.run_in_subinterp({page_code!r}))
print(support.run_in_subinterp({tooltip_code!r}))
print(support.run_in_subinterp({tooltip_code!r}))
exec({tooltip_code!r})
print("main")
"""
    assert run_child(source) == "0\n0\n0\nmain\n"


# Daemon threads still inside the runtime when the program ends: each loops
# on a call whose Python part sleeps, so that the interpreter ends it while
# it waits for the GIL below a native frame. In `fill`, in a coroutine's
# step (of a body run at once, and of a C++ coroutine's frame) and in a
# stream's step, beside the same loops over `def` and `async def` forms.
DAEMONS = """
import sys, threading, time
from corvane.fields.card import Card
from corvane.fields.cards import TextCard
from corvane.lanthorn import AsyncPage
from streams import native_body, reference_body
native = {native}

class Sleepy(Card):
    def fill(self, *args, **kwargs):
        time.sleep(0.0005)
        return "filled"

class P(AsyncPage):
    fields = Sleepy()

page = P()

def fill(fields, data):
    return fields.fill(data)

async def get_content():
    return fill(page.fields, {{}})

class Compiled:
    def generate_events(self, content):
        return content

class Awaiting(AsyncPage):
    async def get_content(self, **kwargs):
        time.sleep(0.0005)
        return "content"

awaiting_page = Awaiting()
awaiting_page.compiled = Compiled()

async def get_compiled_events():
    compiled = awaiting_page.compiled
    content = await awaiting_page.get_content()
    return compiled.generate_events(content)

class Event:
    def to_json(self):
        time.sleep(0.0005)
        return "event"

async def source():
    while True:
        yield Event()

def step(awaitable):
    try:
        awaitable.send(None)
    except StopIteration:
        pass

def filling():
    call = AsyncPage.fill if native else fill
    while True:
        yield call(page.fields, {{}})

def awaiting():
    while True:
        yield step(page.get_content() if native else get_content())

def compiling():
    while True:
        yield step(awaiting_page.get_compiled_events() if native else get_compiled_events())

def streaming():
    body = (native_body if native else reference_body)(source())
    while True:
        yield step(body.__anext__())

ready = []
def run(loop):
    for n, _ in enumerate(loop()):
        if n == 2:
            ready.append(loop)

threads = [threading.Thread(target=run, args=(loop,), daemon=True) for loop in (filling, awaiting, compiling, streaming) * 2]
for t in threads:
    t.start()
# (a loop that failed ends its thread, and never gets ready)
while len(ready) < len(threads) and all(t.is_alive() for t in threads):
    time.sleep(0.001)
print(len(ready))
"""


@pytest.mark.parametrize("run", range(2))
def test_daemon_threads_inside_the_runtime_at_exit(run):
    """The interpreter ends such a thread inside the runtime's frames: the
    program still ends as the Python forms' does, silently."""
    outputs = {native: run_child(DAEMONS.format(native=native)) for native in (True, False)}
    assert outputs[True] == outputs[False] == "8\n"
