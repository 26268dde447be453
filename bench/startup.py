"""The untimed-by-pyperf benchmarks: import cost and memory.

    python bench/startup.py --out RESULTS.json [--runs N]

import: the module body of corvane.lanthorn alone, beside that of its
plain-Python counterpart (bench/plain_lanthorn.py, imported from its cached
byte code). Each run is a fresh interpreter (python -I, so the working
directory is not on sys.path) that first imports everything the module
itself imports, then times ``import corvane.lanthorn`` and the plain module
with time.perf_counter, one after the other, in turns first. Best and median
of N runs; the ratio is the median of the runs' ratios.

memory: sys.getsizeof and the tracemalloc cost of a page object (with its
__dict__) and of one pending get_content() coroutine, against a plain Python
object with the same attributes and an ``async def`` with the same signature.
"""

import argparse
import gc
import json
import os
import py_compile
import statistics
import subprocess
import sys
import tempfile
import tracemalloc
import types
import warnings

warnings.simplefilter("ignore", DeprecationWarning)  # faststream's notice at import

# What the module imports, in its own order; all loaded before the timing.
DEPENDENCIES = [
    "asyncio",
    "copy",
    "dataclasses",
    "inspect",
    "json",
    "sys",
    "traceback",
    "typing",
    "fastapi.responses",
    "corvane.fields.base",
    "corvane.fields.card",
    "corvane.fields.common.compiled",
    "corvane.fields.common.lazy",
    "corvane.fields.inputs.base",
    "corvane.fields.outputs.base",
    "fastapi_socketio",
    "faststream.redis.fastapi",
    "redis.asyncio",
    "corvane.tidings",
]

BENCH = os.path.dirname(os.path.abspath(__file__))
PLAIN = os.path.join(BENCH, "plain_lanthorn.py")

IMPORT_RUN = """
import importlib, json, os, sys, time
for name in %r:
    importlib.import_module(name)
sys.path.insert(0, %r)
before = set(sys.modules)


def timed(name):
    t0 = time.perf_counter()
    module = importlib.import_module(name)
    return time.perf_counter() - t0, module


if sys.argv[1] == "runtime-first":
    t, m = timed("corvane.lanthorn")
    plain_t, plain = timed("plain_lanthorn")
else:
    plain_t, plain = timed("plain_lanthorn")
    t, m = timed("corvane.lanthorn")
ok = (hasattr(m, "AsyncPage") and hasattr(m, "Compilation")
      and os.path.realpath(m.__file__).startswith(os.path.realpath(sys.prefix) + os.sep)
      and plain.__cached__ and os.path.exists(plain.__cached__))
# For scale: what one 5-field @dataclass costs to create, in the same process.
from dataclasses import dataclass, field
t2 = time.perf_counter()
@dataclass
class Record:
    fields: "Optional[Card]" = None
    compiled_content: "Optional[Dict[str, Any]]" = None
    lazy_mapping: "Dict[str, LazyCard]" = field(default_factory=dict)
    compiled_components: "Dict[str, Any]" = field(default_factory=dict)
    level: "Literal['fields', 'data', 'none']" = "fields"
t3 = time.perf_counter()
print(json.dumps({"seconds": t, "plain": plain_t, "ok": ok, "dataclass": t3 - t2,
                  "new_modules": sorted(set(sys.modules) - before - {"corvane.lanthorn", "plain_lanthorn"})}))
""" % (DEPENDENCIES, BENCH)


def bench_import(runs):
    py_compile.compile(PLAIN, doraise=True)  # the plain module comes from byte code
    times, plain, dataclass, extra, ok = [], [], [], set(), True
    for i in range(runs):
        out = subprocess.run(
            [sys.executable, "-I", "-W", "ignore", "-c", IMPORT_RUN, "runtime-first" if i % 2 == 0 else "plain-first"],
            capture_output=True,
            text=True,
            cwd=tempfile.gettempdir(),
            check=True,
        )
        run = json.loads(out.stdout.strip().splitlines()[-1])
        ok = ok and run["ok"] and not out.stderr.strip()
        extra.update(run["new_modules"])
        times.append(run["seconds"])
        plain.append(run["plain"])
        dataclass.append(run["dataclass"])
    return {
        "check": "ok" if ok else "import failed, printed something or came from elsewhere",
        "runs": runs,
        "best": min(times),
        "median": statistics.median(times),
        "plain_median": statistics.median(plain),
        "plain_best": min(plain),
        "ratio": statistics.median([t / p for t, p in zip(times, plain)]),
        "dataclass_median": statistics.median(dataclass),
        "new_modules": sorted(extra),  # imported by the module body beyond DEPENDENCIES
    }


# -- memory -------------------------------------------------------------------


def memory_fixtures():
    from cases import EchoCard, Page

    class PyPage:
        """A plain Python page with the attributes that AsyncPage() sets."""

        fields = EchoCard()

        def __init__(self, is_typed=False):
            self.is_typed = bool(is_typed)
            self.global_data = {}
            self.ajax_post = {}
            self.ajax_get = {}
            self.io = None
            self.broker = None
            self.cache = None
            self.compiled = None

        async def get_content(self, **kwargs):
            return self.fill(self.fields, {})

    return Page, PyPage


def traced_per_object(make, n=2000):
    """tracemalloc bytes held per live object made by ``make()``."""
    keep = [None] * n
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    for i in range(n):
        keep[i] = make()
    after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    for obj in keep:
        if hasattr(obj, "close"):
            obj.close()
    return (after - before) / n


def sizeof_page(page):
    return sys.getsizeof(page) + sys.getsizeof(page.__dict__)


def sizeof_coroutine(coro):
    size = sys.getsizeof(coro)
    # A 3.10 Python coroutine keeps its frame as a separate object: count it.
    if sys.version_info < (3, 11) and isinstance(coro, types.CoroutineType):
        size += sys.getsizeof(coro.cr_frame)
    return size


def bench_memory():
    Page, PyPage = memory_fixtures()
    page, py_page = Page(), PyPage()
    assert list(vars(page)) == list(vars(py_page)) and vars(page) == vars(py_page)
    coro, py_coro = page.get_content(), py_page.get_content()
    try:
        sizes = {
            "page": (sizeof_page(Page()), sizeof_page(PyPage())),
            "coroutine": (sizeof_coroutine(coro), sizeof_coroutine(py_coro)),
        }
    finally:
        coro.close()
        py_coro.close()
    traced = {
        "page": (traced_per_object(Page), traced_per_object(PyPage)),
        "coroutine": (traced_per_object(page.get_content), traced_per_object(py_page.get_content)),
    }
    return {what: {"sizeof": list(sizes[what]), "traced": list(traced[what])} for what in ("page", "coroutine")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--runs", type=int, default=20, help="import runs (default 20)")
    args = parser.parse_args()
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    result = {"import": bench_import(args.runs), "memory": bench_memory()}
    with open(args.out, "w") as f:
        json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
