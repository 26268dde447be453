"""The stubs catch the mistakes of examples/typed_errors.py under both checkers.

Each line of that file ending in an ``# error:`` comment must get an error
from mypy and from pyright (both strict, as pyproject.toml configures them),
and no other line may get one: a stub that loosens a type (``Any`` for a
result, a wider parameter) makes a marked line pass, and one that narrows a
type wrongly makes an unmarked line fail. The checkers run on the installed
runtime's stubs, so the venv must hold the runtime (scripts/setup.sh).
"""

import io
import json
import re
import shutil
import subprocess
import sys
import tokenize
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
ERRORS = ROOT / "examples" / "typed_errors.py"
MARK = re.compile(r"#\s*error:\s*(.+)$")


def marked_lines():
    """{line number: what is wrong} of the lines that must be reported."""
    tokens = tokenize.generate_tokens(io.StringIO(ERRORS.read_text()).readline)
    return {
        token.start[0]: m.group(1)
        for token in tokens
        if token.type == tokenize.COMMENT and (m := MARK.match(token.string))
    }


def mypy_error_lines():
    pytest.importorskip("mypy", reason="the type checkers are in the release venvs (dependency group typing)")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes", str(ERRORS)],
        cwd=ROOT,
        capture_output=True,
        text=True,
    )
    assert result.returncode in (0, 1), result.stdout + result.stderr
    pattern = re.compile(r"^(?:.*/)?%s:(\d+): error: (.*)$" % re.escape(ERRORS.name), re.M)
    found = {}
    for line, message in pattern.findall(result.stdout):
        found.setdefault(int(line), []).append(message)
    return found, result.stdout


def pyright_error_lines():
    pyright = shutil.which("pyright", path=str(Path(sys.executable).parent))
    if pyright is None:
        pytest.skip("the type checkers are in the release venvs (dependency group typing)")
    # The interpreter named, not found on PATH: the stubs are this venv's.
    command = [pyright, "--pythonpath", sys.executable, "--outputjson", str(ERRORS)]
    result = subprocess.run(command, cwd=ROOT, capture_output=True, text=True)
    assert result.returncode in (0, 1), result.stdout + result.stderr
    report = json.loads(result.stdout)
    found = {}
    for diagnostic in report["generalDiagnostics"]:
        if diagnostic["severity"] == "error":
            found.setdefault(diagnostic["range"]["start"]["line"] + 1, []).append(diagnostic["message"])
    return found, result.stdout


@pytest.mark.parametrize("checker", [mypy_error_lines, pyright_error_lines], ids=["mypy", "pyright"])
def test_each_expected_error_is_reported_and_nothing_else(checker):
    expected = marked_lines()
    assert expected, "no marked lines in %s" % ERRORS
    found, output = checker()
    missed = {line: why for line, why in expected.items() if line not in found}
    unexpected = {line: messages for line, messages in found.items() if line not in expected}
    assert not missed, "not reported (line: the mistake): %s\n%s" % (missed, output)
    assert not unexpected, "reported on unmarked lines: %s" % unexpected
