"""The fenced blocks of the documentation (docs/*.md), for the guide's tests.

Standard library only: tests/guide_runner.py imports it in a venv that holds
nothing but the runtime and its declared dependencies.
"""

import ast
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


def production_block(text):
    """(line, code) of the Python block that defines the production module's ``make_web``."""
    found = [(line, code) for line, code, _ in examples(text) if "def make_web" in code]
    assert len(found) == 1, "one block defines make_web"
    return found[0]


def bound(alias):
    """The name an import's alias binds (``import a.b`` binds ``a``)."""
    return (alias.asname or alias.name).split(".")[0]


def production_module(text):
    """The source of myapp.py as the guide describes it: the page classes of
    the blocks before the production block with the imports they use, then
    that block. Nothing else of those blocks runs at import."""
    prod_line, prod_code = production_block(text)
    imports, classes = [], []
    for line, code, _ in examples(text):
        if line >= prod_line:
            break
        for node in ast.parse(code).body:
            if isinstance(node, (ast.Import, ast.ImportFrom)):
                imports.append(node)
            elif isinstance(node, ast.ClassDef):
                classes.append(ast.get_source_segment(code, node))
    # An import only the guide's top-level lines use would be dead in a
    # module, and one the production block makes itself a repeat.
    used = {n.id for n in ast.walk(ast.parse("\n".join(classes + [prod_code]))) if isinstance(n, ast.Name)}
    used -= {
        bound(a) for n in ast.parse(prod_code).body if isinstance(n, (ast.Import, ast.ImportFrom)) for a in n.names
    }
    kept = []
    for node in imports:
        node.names = [a for a in node.names if bound(a) in used]
        if node.names and ast.unparse(node) not in kept:
            kept.append(ast.unparse(node))
    return "\n".join(kept) + "\n\n\n" + "\n\n\n".join(classes) + "\n\n\n" + prod_code
