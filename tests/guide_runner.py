"""Run a document's Python blocks in order, in one namespace, as a reader
pasting them into one file would, and report each block's output as JSON.

    python guide_runner.py DOC.md      # prints [{"line", "stdout", "error"}]

tests/test_guide.py runs it with the interpreter of a venv that holds only
the runtime's wheel, the stand-in and their declared extras.
"""

import contextlib
import io
import json
import sys
import traceback

from guide_blocks import examples


def main(path):
    with open(path) as f:
        text = f.read()
    namespace = {"__name__": "guide_example"}
    report = []
    for line, code, _ in examples(text):
        out = io.StringIO()
        error = None
        with contextlib.redirect_stdout(out):
            try:
                exec(compile(code, "%s:%d" % (path, line), "exec"), namespace)
            except BaseException:
                error = traceback.format_exc()
        report.append({"line": line, "stdout": out.getvalue(), "error": error})
        if error is not None:
            break  # the later blocks build on this one
    json.dump(report, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1])
