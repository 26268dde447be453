"""Function-level instructions of two variants of a case, side by side.

    python bench/profile_diff.py DIR CASE [A B] [--ops N] [--top K]

DIR is a callgrind folder of scripts/bench.sh --instructions (one dump per
variant, labelled CASE.VARIANT; A and B default to runtime and cfloor).
Prints self instructions per operation of each function in A and B, the
largest differences first, and the share of A that is the runtime's own code
(its shared libraries; names appear where symbols are found, so run the
profile with the build tree's unstripped modules, scripts/bench.sh
--profile).
"""

import argparse
import glob
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from import_profile import annotate, function_name  # noqa: E402

RUNTIME_OBJECTS = ("/lanthorn.", "/tooltip.")


def dump_of(folder, label):
    for path in glob.glob(os.path.join(folder, "callgrind.out.*")):
        with open(path) as f:
            for line in f:
                if line.startswith("desc: Trigger"):
                    if line.rstrip("\n").endswith(": " + label):
                        return path
                    break
    raise SystemExit("no dump labelled %s in %s" % (label, folder))


def self_costs(path):
    costs = {}
    for entry, ir in annotate(path, False)[0].items():
        fn, obj = function_name(entry)
        key = (fn, os.path.basename(obj))
        costs[key] = costs.get(key, 0) + ir
    return costs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("case")
    parser.add_argument("variants", nargs="*", default=["runtime", "cfloor"])
    parser.add_argument("--ops", type=float, required=True, help="operations per counted run")
    parser.add_argument("--top", type=int, default=25)
    args = parser.parse_args()
    a_name, b_name = (args.variants + ["runtime", "cfloor"])[:2] if args.variants else ("runtime", "cfloor")
    a = self_costs(dump_of(args.folder, "%s.%s" % (args.case, a_name)))
    b = self_costs(dump_of(args.folder, "%s.%s" % (args.case, b_name)))
    n = args.ops
    total_a, total_b = sum(a.values()) / n, sum(b.values()) / n
    own = sum(ir for (fn, obj), ir in a.items() if any(r in "/" + obj for r in RUNTIME_OBJECTS)) / n
    print(
        "%s: %s %.0f Ir/op, %s %.0f Ir/op; %s's own code %.0f Ir/op"
        % (args.case, a_name, total_a, b_name, total_b, a_name, own)
    )
    rows = sorted(set(a) | set(b), key=lambda k: -abs(a.get(k, 0) - b.get(k, 0)))
    print("%9s %9s %9s  function [object]" % (a_name, b_name, "diff"))
    for key in rows[: args.top]:
        x, y = a.get(key, 0) / n, b.get(key, 0) / n
        print("%9.1f %9.1f %+9.1f  %s [%s]" % (x, y, x - y, key[0][:90], key[1]))


if __name__ == "__main__":
    main()
