"""Where the import of corvane.lanthorn goes, by instructions (callgrind).

    valgrind --tool=callgrind --instr-atstart=no --collect-atstart=no \\
        --callgrind-out-file=DIR/whole.out \\
        python bench/import_profile.py --cfloor CFLOOR_DIR --run
    (the same with --without-dataclass, into DIR/outside.out)
    python bench/import_profile.py --analyse DIR/whole.out.1 DIR/outside.out.1 --out DIR/import.json

A run imports everything the module imports first (bench/startup.py's
DEPENDENCIES), then collects exactly ``import corvane.lanthorn``: the
module body's own cost, as bench/startup.py times it. In the second run the
stdlib ``dataclass`` decorator that the body applies is wrapped so that
collection is off inside it (the wrapper's own few instructions stay in):
the difference is the decorator's cost. The analysis reads the dumps with
callgrind_annotate and gives the total and a breakdown by inclusive cost
(the runtime's functions by name only where its symbols are found, e.g.
with the unstripped build tree's modules first on sys.path): the dataclass
decorator (nothing on 3.10 to 3.13, where the runtime does its work itself),
interning names (the module kit's names cache included), making the
runtime's functions, making types, dlopen (the loader), the runtime's own
code (self cost of its functions) and the rest (the import system: finding
and loading the module). A group's calls into its own functions count once.
"""

import argparse
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# Inclusive cost of these functions (names as callgrind_annotate prints them,
# without their file), outside the dataclass decorator's dumps.
GROUPS = {
    "interning names": ["PyUnicode_InternFromString", "native::NameCache::get(char const*)"],
    "making functions": ["native::make_function(_object*, native::FunctionDef const&)"],
    "making types": ["type_new", "PyType_FromMetaclass", "PyType_FromModuleAndSpec", "PyType_FromSpecWithBases"],
    "dlopen": ["_dl_open"],
    # a collection that the module's allocations set off, wherever it lands
    "cycle collection": ["gc_collect_main"],
}
RUNTIME_SO = "/lanthorn."


def run(args):
    import importlib

    import startup

    sys.path.insert(0, args.cfloor)
    cfloor = importlib.import_module("cfloor")
    for name in startup.DEPENDENCIES:
        importlib.import_module(name)
    if args.without_dataclass:
        import dataclasses

        plain, toggle = dataclasses.dataclass, cfloor.callgrind_toggle

        def dataclass(*a, **k):
            toggle()
            try:
                return plain(*a, **k)
            finally:
                toggle()

        dataclasses.dataclass = dataclass
    cfloor.callgrind_start()
    cfloor.callgrind_zero()
    cfloor.callgrind_toggle()
    importlib.import_module("corvane.lanthorn")
    cfloor.callgrind_toggle()
    cfloor.callgrind_dump("import")
    cfloor.callgrind_stop()


LINE = re.compile(r"^\s*([\d,]+)\s+\([^)]*\)\s+(\*\s+)?(.*)$")


def annotate(path, inclusive):
    """{function: Ir} of one dump, inclusive or self; and the dump's total."""
    out = subprocess.run(
        ["callgrind_annotate", "--inclusive=%s" % ("yes" if inclusive else "no"), "--threshold=100", path],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    costs, total = {}, 0
    for line in out.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        ir = int(m.group(1).replace(",", ""))
        what = m.group(3)
        if what.startswith("PROGRAM TOTALS"):
            total = ir
            continue
        costs[what] = costs.get(what, 0) + ir
    return costs, total


CALLER = re.compile(r"^\s*([\d,]+)\s+\([^)]*\)\s+<\s+(.*?)(?:\s+\(\d+x\))?(?:\s+\[[^\]]*\])?$")


def group_costs(path):
    """{group: Ir}: the inclusive cost of each group's functions, without the
    calls they make to each other (the names cache interns through
    PyUnicode_InternFromString on 3.13), from the callers tree of a dump."""
    out = subprocess.run(
        ["callgrind_annotate", "--inclusive=yes", "--tree=caller", "--threshold=100", path],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    costs = dict.fromkeys(GROUPS, 0)
    callers = []
    for line in out.splitlines():
        m = CALLER.match(line)
        if m:
            callers.append((int(m.group(1).replace(",", "")), base_name(m.group(2))))
            continue
        m = LINE.match(line)
        if m and m.group(2):
            fn = base_name(m.group(3))
            ir = int(m.group(1).replace(",", ""))
            for group, names in GROUPS.items():
                if fn in names:
                    costs[group] += sum(c for c, caller in callers if caller not in names) if callers else ir
        if not line.strip() or m:
            callers = []
    return costs


def base_name(entry):
    """A function's name without its file, object or recursion depth."""
    return re.sub(r"'\d+$", "", function_name(entry)[0])


def function_name(entry):
    """'file:function [object]' -> (function, object)."""
    obj = ""
    m = re.match(r"^(.*?)\s+\[([^\]]*)\]$", entry)
    if m:
        entry, obj = m.groups()
    return entry.split(":", 1)[1] if ":" in entry else entry, obj


def analyse(whole, outside):
    """``whole``: the dump of the import; ``outside``: the same import with
    collection off inside the dataclass decorator."""
    total = annotate(whole, True)[1]
    outside_total = annotate(outside, True)[1]
    groups = group_costs(outside)
    own = {}
    for entry, ir in annotate(outside, False)[0].items():
        fn, obj = function_name(entry)
        if RUNTIME_SO in obj:
            own[fn] = own.get(fn, 0) + ir
    breakdown = {"dataclass decorator": total - outside_total, **groups, "runtime's own code": sum(own.values())}
    # The groups are inclusive and may overlap (a type is made with interned
    # names; a collection runs inside whatever allocated last); the rest is
    # what none of them covers.
    breakdown["rest (import system, dicts, ...)"] = max(0, total - sum(breakdown.values()))
    top = sorted(own.items(), key=lambda kv: -kv[1])[:6]
    return {"total": total, "breakdown": breakdown, "own_top": top}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cfloor")
    parser.add_argument("--run", action="store_true", help="collect (under callgrind)")
    parser.add_argument("--without-dataclass", action="store_true", help="collect nothing inside @dataclass")
    parser.add_argument("--analyse", nargs=2, metavar=("WHOLE", "OUTSIDE"), help="the dumps of the two runs")
    parser.add_argument("--out", help="JSON file for --analyse")
    args = parser.parse_args()
    if args.run:
        run(args)
    if args.analyse:
        result = analyse(*args.analyse)
        with open(args.out, "w") as f:
            json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
