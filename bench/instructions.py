"""Instructions per operation of the timed cases, counted by callgrind.

    valgrind --tool=callgrind --instr-atstart=no --collect-atstart=no \\
        --callgrind-out-file=DIR/callgrind.out \\
        python bench/instructions.py --cfloor CFLOOR_DIR --out DIR/instructions.json

Time on a shared machine drifts; instruction counts do not. Each variant of
each case (runtime, reference, C floor) runs its own time function, the same
loop that pyperf times, with time.perf_counter replaced by a callgrind
toggle: collection is on exactly between the two clock reads that bracket
the timed loop. One dump per variant gives its instruction count, divided by
the operations it did. A first, uncounted run warms caches and
specialisations, as pyperf's warm-up does.
"""

import argparse
import glob
import json
import os
import sys
import warnings

warnings.simplefilter("ignore", DeprecationWarning)  # faststream's notice at import

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cases  # noqa: E402

# Time-function loops per counted run: enough for the fixed cost of a run to
# vanish in the per-operation figure, few enough for valgrind.
LOOPS = {
    "fill": 20000,
    "parse": 5000,
    "redirect_url": 5000,
    "fill_data_events": 200,
    "to_camel_case": 20000,
    "get_content": 5,
    "streaming": 1,
    "emit": 50,
}


def dumped_total(out_base, before):
    """The instruction total of the dump file written since ``before``."""
    new = sorted(set(glob.glob(out_base + ".*")) - before, key=os.path.getmtime)
    if not new:
        raise RuntimeError("callgrind wrote no dump (not running under callgrind?)")
    with open(new[-1]) as f:
        for line in f:
            if line.startswith(("totals:", "summary:")):
                return int(line.split()[1]), set(new) | before
    raise RuntimeError("no totals in " + new[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cfloor", required=True, help="directory of the built cfloor module")
    parser.add_argument("--out", required=True)
    parser.add_argument("--callgrind-out", required=True, help="the --callgrind-out-file given to valgrind")
    parser.add_argument("--cases", help="comma-separated case names (default: all)")
    args = parser.parse_args()
    wanted = set(args.cases.split(",")) if args.cases else None
    cfloor = cases.load_cfloor(args.cfloor)
    if not cfloor.on_valgrind():
        sys.exit("bench/instructions.py: run it under valgrind --tool=callgrind (scripts/bench.sh --instructions)")
    cases.perf_counter = cfloor.callgrind_toggle
    seen = set(glob.glob(args.callgrind_out + ".*"))
    results, checks = {}, {}
    cfloor.callgrind_start()
    for case in cases.CASES:
        if wanted and case.name not in wanted:
            continue
        try:
            timers = case.build()
        except Exception as e:  # a wrong result is reported, not counted
            checks[case.name] = "%s: %s" % (type(e).__name__, e)
            continue
        checks[case.name] = "ok"
        inner = timers.pop("inner_loops", 1)
        loops = LOOPS.get(case.name, 1000)
        counts = {}
        for variant, time_func in timers.items():
            time_func(max(1, loops // 10))
            cfloor.callgrind_zero()
            time_func(loops)
            cfloor.callgrind_dump("%s.%s" % (case.name, variant))
            total, seen = dumped_total(args.callgrind_out, seen)
            counts[variant] = total / (loops * inner)
        results[case.name] = counts
    cfloor.callgrind_stop()
    with open(args.out, "w") as f:
        json.dump({"per_operation": results, "checks": checks}, f, indent=1)


if __name__ == "__main__":
    main()
