"""The guide's production module is clean under both checkers in strict mode.

myapp.py is assembled from docs/guide.md as its production section describes
it (the imports and page classes of the guide's blocks, and the block that
defines ``make_web``), in a folder of its own, so the checkers see only the
installed runtime's stubs and the web host's annotations, as a reader's
project does. Any error is a fault of the guide or of the annotations.
"""

import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from guide_blocks import production_module

GUIDE = Path(__file__).resolve().parent.parent / "docs" / "guide.md"
SKIP = "the type checkers are in the release venvs (dependency group typing)"


@pytest.fixture
def myapp(tmp_path):
    path = tmp_path / "myapp.py"
    path.write_text(production_module(GUIDE.read_text()))
    return path


def numbered(path):
    return "".join("%4d  %s\n" % (n, line) for n, line in enumerate(path.read_text().splitlines(), 1))


def test_mypy_strict(myapp):
    pytest.importorskip("mypy", reason=SKIP)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--python-version", "3.10", "--show-error-codes", myapp.name],
        cwd=myapp.parent,
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, "%s%s\nmyapp.py:\n%s" % (result.stdout, result.stderr, numbered(myapp))


def test_pyright_strict(myapp):
    pyright = shutil.which("pyright", path=str(Path(sys.executable).parent))
    if pyright is None:
        pytest.skip(SKIP)
    config = {"pythonVersion": "3.10", "typeCheckingMode": "strict"}
    (myapp.parent / "pyrightconfig.json").write_text(json.dumps(config))
    result = subprocess.run(
        [pyright, "--outputjson", "--pythonpath", sys.executable, myapp.name],
        cwd=myapp.parent,
        capture_output=True,
        text=True,
    )
    assert result.returncode in (0, 1), result.stdout + result.stderr
    errors = [
        "myapp.py:%d: %s" % (d["range"]["start"]["line"] + 1, d["message"])
        for d in json.loads(result.stdout)["generalDiagnostics"]
        if d["severity"] == "error"
    ]
    assert not errors, "\n".join(errors) + "\nmyapp.py:\n" + numbered(myapp)
