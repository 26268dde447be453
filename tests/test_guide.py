"""The documentation's examples run as written.

Each document's ```python blocks run in order in one namespace, as a reader
pasting them into one file would run them. A ```text block that follows a
Python block directly (nothing but blank lines between) is what that block
prints to standard output.

They run twice: here, in the suite's venv (so every configuration, the
sanitizer build included, runs them), and in a bare venv that holds only the
runtime's wheel, the stand-in and their declared extras (tests/bare_install.py),
as a reader who installed the guide's install line has them. That one also
serves the guide's production module with its own workers and checks the
answers the guide shows. The bare venv is made once per build; scripts/test.sh
runs those tests in one configuration only (CORVANE_BARE_GUIDE=0 elsewhere).
"""

import contextlib
import io
import json
import os
import re
import shlex
import subprocess
from pathlib import Path
from urllib.parse import parse_qsl

import pytest
from conftest import WAIT, ServerProcess, free_port
from guide_blocks import FENCE, blocks, examples, production_block, production_module

TESTS = Path(__file__).resolve().parent
DOCS = TESTS.parent / "docs"
DOC_NAMES = ["guide.md", "pypi.md"]


def read(name):
    return (DOCS / name).read_text()


@pytest.mark.parametrize("name", DOC_NAMES)
def test_examples_run_and_print_what_the_text_says(name, redis_server, monkeypatch):
    found = examples(read(name))
    assert found, "no python blocks in %s" % name
    monkeypatch.setenv("CORVANE_REDIS_URL", redis_server.url)
    namespace = {"__name__": "guide_example"}
    for line, code, expected in found:
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(code, "%s:%d" % (name, line), "exec"), namespace)
        if expected is not None:
            assert out.getvalue() == expected, "output of the block at %s:%d" % (name, line)


def test_blocks_are_found():
    # A block with a language other than python or text would be neither run
    # nor checked: keep the guide to python, text and shell.
    for name in DOC_NAMES:
        langs = {m.group(1) for m in FENCE.finditer(read(name))}
        assert langs <= {"python", "text", "sh"}, (name, langs)


def test_the_production_module_builds_nothing_at_import(redis_server, monkeypatch):
    # Each worker imports the module and then calls make_web: a host built at
    # import as well would build (and compile) every worker's pages twice.
    import corvane.merrow

    built = []

    class CountingWeb(corvane.merrow.Web):
        def __init__(self, *args, **kwargs):
            built.append(args)
            super().__init__(*args, **kwargs)

    text = read("guide.md")
    prod_line, _ = production_block(text)
    monkeypatch.setenv("CORVANE_REDIS_URL", redis_server.url)
    namespace = {"__name__": "myapp"}
    for line, code, _ in examples(text):
        if line == prod_line:
            monkeypatch.setattr(corvane.merrow, "Web", CountingWeb)
        with contextlib.redirect_stdout(io.StringIO()):
            exec(compile(code, "guide.md:%d" % line, "exec"), namespace)
        if line == prod_line:
            break
    assert built == [], "the production block builds a host at import"
    namespace["make_web"]()
    assert len(built) == 1


# -- in a venv of the declared dependencies only ---------------------------------------


@pytest.fixture(scope="session")
def bare_python():
    if os.environ.get("CORVANE_BARE_GUIDE") == "0":
        pytest.skip("the bare install runs in one configuration (CORVANE_BARE_GUIDE=0 here)")
    from bare_install import BareInstallError, bare_python

    try:
        return bare_python()
    except BareInstallError as error:
        pytest.fail(str(error))


def bare_env(redis_server):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "VIRTUAL_ENV", "CORVANE_"))}
    env["CORVANE_REDIS_URL"] = redis_server.url
    return env


@pytest.mark.parametrize("name", DOC_NAMES)
def test_examples_run_in_a_bare_install(name, bare_python, redis_server, tmp_path):
    # From an empty folder: nothing of the repository is importable there.
    result = subprocess.run(
        [bare_python, TESTS / "guide_runner.py", DOCS / name],
        cwd=tmp_path,
        env=bare_env(redis_server),
        capture_output=True,
        text=True,
        timeout=WAIT * 6,
    )
    assert result.returncode == 0, result.stderr
    # The install line's extras are all the runtime looks for at import.
    assert "not installed" not in result.stderr
    report = json.loads(result.stdout)
    expected = {line: out for line, _, out in examples(read(name))}
    assert [block["line"] for block in report] == list(expected), "every block ran:\n%s" % report[-1]["error"]
    for block in report:
        assert block["error"] is None, "%s:%d failed:\n%s" % (name, block["line"], block["error"])
        if expected[block["line"]] is not None:
            assert block["stdout"] == expected[block["line"]], "output of the block at %s:%d" % (name, block["line"])


def shown_requests(text):
    """[(method, path, body or None, content type or None, answer)] of the
    guide's curl lines that are followed by their answers: one line of
    answer per curl line."""
    found = []
    for lang, body, _, answer in blocks(text):
        if lang != "sh" or "curl" not in body or answer is None:
            continue
        curls = [shlex.split(line) for line in body.splitlines() if line.startswith("curl ")]
        answers = answer.splitlines()
        assert len(curls) == len(answers), body
        for words, shown in zip(curls, answers):
            url = words[-1]
            data = words[words.index("-d") + 1] if "-d" in words else None
            headers = dict(words[i + 1].split(": ", 1) for i, w in enumerate(words) if w == "-H")
            method = "POST" if data is not None else "GET"
            path = "/" + url.split("/", 3)[3]
            found.append((method, path, data, headers.get("content-type"), shown))
    return found


def served_answers(text):
    """The curl lines of the guide with their answers, and the production
    example's own GET lines (`curl http://.../clock`) with theirs."""
    requests = shown_requests(text)
    # "`curl http://127.0.0.1:8000/clock` with ...:" followed by its answer.
    for m in re.finditer(r"`curl (http://\S+)`[^`]*?:\n\n```text\n(.*?)```", text, re.S):
        requests.append(("GET", "/" + m.group(1).split("/", 3)[3], None, None, m.group(2).strip()))
    return requests


def test_serving_example_in_a_bare_install(bare_python, redis_server, tmp_path):
    import httpx

    text = read("guide.md")
    (tmp_path / "myapp.py").write_text(production_module(text))
    port = free_port()
    code = "from corvane.merrow import serve; serve(%r, workers=2, port=%d, redis_url=%r)" % (
        "myapp:make_web",
        port,
        redis_server.url,
    )
    proc = subprocess.Popen([bare_python, "-c", code], cwd=tmp_path, env=bare_env(redis_server), start_new_session=True)
    server = ServerProcess(proc, port)
    try:
        server.wait_until_answering("/")
        requests = served_answers(text)
        assert {(method, path) for method, path, *_ in requests} >= {("POST", "/"), ("GET", "/clock")}
        with httpx.Client(base_url=server.url, timeout=WAIT) as client:
            for method, path, data, content_type, shown in requests:
                if data is None:
                    response = client.request(method, path)
                elif content_type == "application/json":
                    response = client.request(method, path, json=json.loads(data))
                else:  # curl -d: a form post
                    response = client.request(method, path, data=dict(parse_qsl(data)))
                assert response.status_code == 200, (method, path, response.text)
                assert response.json() == json.loads(shown), (method, path, data)
    finally:
        server.stop()


READER_SCRIPT = """
ip link set lo up 2>/dev/null
redis-server --port 6379 --save '' --appendonly no --dir "$1" >"$1/redis.log" 2>&1 &
for i in $(seq 200); do redis-cli -p 6379 ping >/dev/null 2>&1 && break; sleep 0.05; done
exec "$2" "$1/page.py"
"""


def test_the_guide_pasted_into_one_file_runs_and_debug_answers_as_shown(
    bare_python, private_network, redis_server, tmp_path
):
    # As a reader does it: every block pasted into page.py, run as a script
    # with a redis-server on its default port and no CORVANE_REDIS_URL, until
    # its last block starts debug() on 127.0.0.1:8008; then the guide's curl
    # lines against it. In a network namespace of its own, where both fixed
    # ports are free.
    import httpx

    text = read("guide.md")
    (tmp_path / "page.py").write_text("\n\n".join(code for _, code, _ in examples(text)))
    private_network.port(8008)  # fails where the port is taken and no namespace can be made
    private_network.port(6379)
    env = {k: v for k, v in bare_env(redis_server).items() if k != "CORVANE_REDIS_URL"}
    with open(tmp_path / "out.txt", "w") as out, open(tmp_path / "err.txt", "w") as err:
        proc = private_network.popen(
            ["sh", "-c", READER_SCRIPT, "sh", str(tmp_path), str(bare_python)],
            cwd=tmp_path,
            env=env,
            stdout=out,
            stderr=err,
            start_new_session=True,
        )
    server = ServerProcess(proc, 8008)
    try:

        def answers():
            server.wait_until_answering("/")
            found = []
            with httpx.Client(base_url=server.url, timeout=WAIT) as client:
                for method, path, data, content_type, shown in shown_requests(text):
                    if content_type == "application/json":
                        response = client.request(method, path, json=json.loads(data))
                    else:
                        response = client.request(method, path, data=dict(parse_qsl(data or "")))
                    found.append((response.status_code, response.json(), json.loads(shown)))
            return found

        try:
            found = private_network.call(proc, answers)
        except BaseException:
            print((tmp_path / "err.txt").read_text()[-3000:])
            raise
        assert found and all(status == 200 and got == shown for status, got, shown in found), found
    finally:
        server.stop()
    out = (tmp_path / "out.txt").read_text()
    assert "Please tell us your name" in out  # the blocks before debug() printed their lines


def test_the_guide_shows_the_submission_answer():
    # The curl lines of a submission come with the answer that process gives.
    posts = [r for r in shown_requests(read("guide.md")) if r[0] == "POST"]
    assert {r[3] for r in posts} == {"application/json", None}, "a JSON and a form submission"
    assert all(json.loads(r[4]).get("welcome") == "Ada" for r in posts)


def test_install_line_names_the_extras_the_bare_install_uses():
    from bare_install import EXTRAS

    line = re.search(r'pip install "corvane-runtime\[([^\]]*)\]"', read("guide.md"))
    assert line and line.group(1) == EXTRAS, "docs/guide.md's install line and tests/bare_install.py"


def test_version_has_one_source():
    # pyproject.toml holds the version; the installed metadata carries it
    # (what the guide reads), and the changelog has an entry for it.
    from importlib.metadata import version

    root = TESTS.parent
    declared = re.search(r'^version = "([^"]+)"$', (root / "pyproject.toml").read_text(), re.M).group(1)
    assert version("corvane-runtime") == declared
    assert re.search(r"^## %s\b" % re.escape(declared), (root / "CHANGELOG.md").read_text(), re.M)
