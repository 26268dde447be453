"""The timed benchmarks (bench/cases.py) under pyperf, one round at a time.

    python bench/suite.py --append RESULTS.json --round N [--checks CHECKS.json]
                          [--cfloor DIR]

Each case registers "<name>.runtime" and "<name>.reference" (and, for parse,
"parse.copy"; with --cfloor, "<name>.cfloor" for the four call-through
paths); pyperf runs each of them in a worker process of its own. One
invocation is one round: one worker per benchmark, the variants of a case
right after each other (in reverse order in even rounds),
so that the machine's speed drifting over time hits both sides of a ratio
alike. scripts/bench.sh runs several rounds into the same file (--append);
the loops calibrated in the first round are reused by the later ones.

A case whose runtime result is wrong is not timed at all: its failure is
printed and written to the --checks file.
"""

import json
import os
import sys
import traceback
import warnings

warnings.simplefilter("ignore", DeprecationWarning)  # faststream's notice at import

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cases  # noqa: E402
import pyperf  # noqa: E402
from cases import CASES  # noqa: E402

VALUES = 3  # timed values per worker process


def calibrated_loops(path):
    """Loops per benchmark from the runs already in the --append file."""
    if not path or not os.path.exists(path):
        return {}
    return {
        bench.get_name(): bench.get_runs()[-1].get_metadata()["loops"]
        for bench in pyperf.BenchmarkSuite.load(path).get_benchmarks()
    }


def main():
    def worker_args(cmd, args):
        cmd.extend(("--round", str(args.round)))
        if args.cfloor:
            cmd.extend(("--cfloor", args.cfloor))

    runner = pyperf.Runner(processes=1, values=VALUES, add_cmdline_args=worker_args)
    runner.argparser.add_argument("--round", type=int, default=1, help="round number (1, 2, ...)")
    runner.argparser.add_argument("--checks", help="write the result checks to this JSON file")
    runner.argparser.add_argument("--cfloor", help="directory of the built C floor (bench/cfloor)")
    args = runner.parse_args()
    if args.cfloor:
        cases.load_cfloor(args.cfloor)
    loops = {} if args.worker else calibrated_loops(args.append)
    checks = {}
    for case in CASES:
        try:
            timers = case.build()
        except Exception:
            checks[case.name] = traceback.format_exc(limit=3).strip()
            if not args.worker:
                print("%s: wrong result, not timed\n%s" % (case.name, checks[case.name]), file=sys.stderr)
            continue
        checks[case.name] = "ok"
        inner = timers.pop("inner_loops", 1)
        variants = list(timers.items())
        if args.round % 2 == 0:
            variants.reverse()
        for variant, time_func in variants:
            name = "%s.%s" % (case.name, variant)
            if not args.worker:
                args.loops = loops.get(name, 0)  # 0: let pyperf calibrate
            runner.bench_time_func(name, time_func, inner_loops=inner)
    if not args.worker and args.checks:
        with open(args.checks, "w") as f:
            json.dump(checks, f, indent=1)


if __name__ == "__main__":
    main()
