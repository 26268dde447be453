"""The documentation's examples run as written.

Each document's ```python blocks run in order in one namespace, as a reader
pasting them into one file would run them. A ```text block that follows a
Python block directly (nothing but blank lines between) is what that block
prints to standard output.
"""

import contextlib
import io
import os
import re
import shutil
import subprocess
import tempfile
import time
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


@pytest.fixture(scope="module")
def redis_url():
    """URL of a private, throw-away redis-server on a unix socket."""
    binary = shutil.which("redis-server")
    if binary is None:
        pytest.skip("redis-server is not installed")
    folder = tempfile.mkdtemp(prefix="corv-guide-")
    sock = os.path.join(folder, "redis.sock")
    proc = subprocess.Popen(
        [
            binary,
            "--port",
            "0",
            "--unixsocket",
            sock,
            "--save",
            "",
            "--appendonly",
            "no",
            "--dir",
            folder,
        ],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.STDOUT,
    )
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(sock):
            if proc.poll() is not None or time.monotonic() > deadline:
                pytest.fail("redis-server did not start")
            time.sleep(0.02)
        yield "unix://" + sock
    finally:
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(folder, ignore_errors=True)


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
