"""The fenced blocks of the documentation (docs/*.md), for the guide's tests.

Standard library only: tests/guide_runner.py imports it in a venv that holds
nothing but the runtime and its declared dependencies.
"""

import re

FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.S | re.M)


def blocks(text):
    """[(language, body, line of the body, text block right after or None)].

    A ```text block that follows another block directly (nothing but blank
    lines between) is what that block prints or answers.
    """
    found = [(m.group(1), m.group(2), m.start(), m.end()) for m in FENCE.finditer(text)]
    result = []
    for i, (lang, body, start, end) in enumerate(found):
        if lang == "text":
            continue
        expected = None
        if i + 1 < len(found):
            next_lang, next_body, next_start, _ = found[i + 1]
            if next_lang == "text" and not text[end:next_start].strip():
                expected = next_body
        result.append((lang, body, text.count("\n", 0, start) + 2, expected))
    return result


def examples(text):
    """[(line, code, expected stdout or None)] of the Python blocks."""
    return [(line, body, expected) for lang, body, line, expected in blocks(text) if lang == "python"]
