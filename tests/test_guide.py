"""The documentation's examples run as written.

Each document's ```python blocks run in order in one namespace, as a reader
pasting them into one file would run them. A ```text block that follows a
Python block directly (nothing but blank lines between) is what that block
prints to standard output.
"""

import contextlib
import io
import re
from pathlib import Path

import pytest

DOCS = Path(__file__).resolve().parent.parent / "docs"
FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.S | re.M)


def examples(path):
    """[(line, code, expected stdout or None)] of the Python blocks of a document."""
    text = path.read_text()
    blocks = [(m.group(1), m.group(2), m.start(), m.end()) for m in FENCE.finditer(text)]
    result = []
    for i, (lang, body, start, end) in enumerate(blocks):
        if lang != "python":
            continue
        expected = None
        if i + 1 < len(blocks):
            next_lang, next_body, next_start, _ = blocks[i + 1]
            if next_lang == "text" and not text[end:next_start].strip():
                expected = next_body
        result.append((text.count("\n", 0, start) + 2, body, expected))
    return result


@pytest.fixture
def redis_url(redis_server):
    """The URL of the suite's private redis-server."""
    return redis_server.url


@pytest.mark.parametrize("name", ["guide.md", "pypi.md"])
def test_examples_run_and_print_what_the_text_says(name, redis_url, monkeypatch):
    blocks = examples(DOCS / name)
    assert blocks, "no python blocks in %s" % name
    monkeypatch.setenv("CORVANE_REDIS_URL", redis_url)
    namespace = {"__name__": "guide_example"}
    for line, code, expected in blocks:
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(code, "%s:%d" % (name, line), "exec"), namespace)
        if expected is not None:
            assert out.getvalue() == expected, "output of the block at %s:%d" % (name, line)


def test_blocks_are_found():
    # A block with a language other than python or text would be neither run
    # nor checked: keep the guide to python, text and shell.
    for name in ("guide.md", "pypi.md"):
        langs = {m.group(1) for m in FENCE.finditer((DOCS / name).read_text())}
        assert langs <= {"python", "text", "sh"}, (name, langs)
