"""Print the benchmark table, and optionally write it as JSON.

    python bench/report.py [--json FILE] LABEL:DIR [LABEL:DIR ...]

Each DIR holds one interpreter's results: suite.json (pyperf), checks.json
(result checks of the timed cases), startup.json (import and memory) and,
when counted, instructions.json (bench/instructions.py).
"""

import argparse
import json
import os
import statistics
import sys
import warnings
from itertools import repeat

import pyperf

warnings.simplefilter("ignore", DeprecationWarning)  # faststream's notice at import

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

IMPORT_TARGET = 0.5e-3  # seconds, and below the plain-Python module's own
NOISY = 0.10  # spread of the round ratios worth a note

HEADER = "%-22s %-5s %11s %14s %13s %15s  %-4s %s" % (
    "benchmark",
    "py",
    "runtime",
    "reference",
    "ratio",
    "target",
    "met",
    "notes",
)


def ns(seconds):
    value = seconds * 1e9
    return "%.1f ns" % value if value < 100 else "{:,.0f} ns".format(value)


def per_round(bench):
    """The median value of each round (worker run) of a benchmark, in order."""
    return [statistics.median(run.values) for run in bench.get_runs() if run.values]


def noisy(ratios, median):
    if len(ratios) > 1 and (max(ratios) - min(ratios)) / median > NOISY:
        return "noisy: rounds %.2f-%.2f" % (min(ratios), max(ratios))
    return ""


def cfloor_row(case, rt, cf, copy=None):
    """runtime / C floor by time, the median of the rounds' ratios (the dict
    copy of parse, measured on its own, taken off both sides)."""
    copies = per_round(copy) if copy else repeat(0.0)
    ratios = [(r - k) / (c - k) for r, c, k in zip(per_round(rt), per_round(cf), copies)]
    ratio = statistics.median(ratios)
    return {
        "benchmark": case.name + " C",
        "what": case.what + ", against the C floor",
        "kind": "C",
        "unit": "ns",
        "check": "ok",
        "target": case.c_target,
        "runtime": rt.median() * 1e9,
        "reference": cf.median() * 1e9,
        "round_ratios": ratios,
        "ratio": ratio,
        "met": ratio <= case.c_target,
        "notes": noisy(ratios, ratio),
    }


def instruction_rows(case, counts):
    """Instructions per operation: against the C floor where the case has
    one, else the lead over the plain-Python baseline; the reference's count
    and ratio in the notes."""
    rt, ref = counts["runtime"], counts["reference"]
    copy = counts.get("copy", 0.0)
    if case.kind == "F":
        vs_ref = "reference %s F: %.2fx F" % (count(ref), rt / ref)
    else:
        vs_ref = "reference %s B: %.2fx faster" % (count(ref), (ref - copy) / (rt - copy))
    if copy:
        vs_ref += " (dict copy %s off both sides)" % count(copy)
    row = {
        "benchmark": case.name + " instr",
        "what": case.what + ", instructions",
        "unit": "instr",
        "check": "ok",
        "runtime": rt,
        "instructions": counts,
        "notes": vs_ref,
    }
    if "cfloor" in counts:
        ratio = (rt - copy) / (counts["cfloor"] - copy)
        row.update(kind="C", reference=counts["cfloor"], ratio=ratio, target=case.c_target, met=ratio <= case.c_target)
    elif case.kind == "B" and case.target is not None:
        ratio = (ref - copy) / (rt - copy)
        row.update(kind="B", reference=ref, ratio=ratio, target=case.target, met=ratio >= case.target)
    else:
        row.update(kind="-", met=None)
    return row


def count(n):
    return "{:,.0f} i".format(n)


def timed_rows(case_table, benches, checks, instructions):
    for case in case_table:
        row = {"benchmark": case.name, "what": case.what, "kind": case.kind, "target": case.target, "unit": "ns"}
        check = checks.get(case.name, "not run")
        names = ["%s.%s" % (case.name, v) for v in ("runtime", "reference")]
        if check != "ok" or not all(name in benches for name in names):
            why = check.splitlines()[-1] if check != "ok" else "not run"
            row.update(met=False, check=check, notes="WRONG RESULT, not timed: " + why)
            yield row
            continue
        rt, ref = (benches[name] for name in names)
        copy = benches.get("%s.copy" % case.name)
        rounds = list(zip(per_round(rt), per_round(ref), per_round(copy) if copy else repeat(0.0)))
        row["check"] = "ok"
        row["rounds"] = len(rounds)
        row["runtime"], row["reference"] = rt.median() * 1e9, ref.median() * 1e9
        # The ratio of each round (both sides measured one after the other),
        # then the median over the rounds.
        if case.kind == "F":
            ratios = [r / f for r, f, _ in rounds]
        else:
            ratios = [(b - c) / (r - c) for r, b, c in rounds]
        row["round_ratios"] = ratios
        row["ratio"] = statistics.median(ratios)
        if case.target is None:
            row["met"] = None
        else:
            row["met"] = row["ratio"] <= case.target if case.kind == "F" else row["ratio"] >= case.target
        notes = []
        if copy:
            row["copy"] = copy.median() * 1e9
            row["gross_ratio"] = statistics.median([b / r for r, b, _ in rounds])
            notes.append("dict copy %s subtracted (with it: %.2fx)" % (ns(copy.median()), row["gross_ratio"]))
        if noisy(ratios, row["ratio"]):
            notes.append(noisy(ratios, row["ratio"]))
        row["notes"] = "; ".join(notes)
        yield row
        cf = benches.get("%s.cfloor" % case.name)
        if cf and case.c_target:
            yield cfloor_row(case, rt, cf, copy)
        counts = instructions.get("per_operation", {}).get(case.name)
        if counts and instructions.get("checks", {}).get(case.name) == "ok":
            yield instruction_rows(case, counts)


def startup_rows(startup):
    imp = startup["import"]
    yield {
        "benchmark": "import",
        "what": "module body of corvane.lanthorn",
        "kind": "Py",
        "unit": "ms",
        "check": imp["check"],
        "runtime": imp["median"] * 1e3,
        "reference": imp["plain_median"] * 1e3,
        "ratio": imp["ratio"],
        "best": imp["best"] * 1e3,
        "runs": imp["runs"],
        "target": IMPORT_TARGET * 1e3,
        "met": imp["check"] == "ok" and imp["median"] <= IMPORT_TARGET and imp["ratio"] < 1.0,
        "notes": "median of %d; best %.2f ms (plain module %.2f ms); a 5-field @dataclass alone: %.2f ms%s"
        % (
            imp["runs"],
            imp["best"] * 1e3,
            imp["plain_best"] * 1e3,
            imp["dataclass_median"] * 1e3,
            "; also imported: " + ", ".join(imp["new_modules"]) if imp["new_modules"] else "",
        ),
    }
    for what, measures in startup["memory"].items():
        for measure, (rt, py) in measures.items():
            rt, py = round(rt), round(py)
            short = {"coroutine": "coro"}.get(what, what)
            row = {
                "benchmark": "mem %s %s" % (short, measure),
                "kind": "Py",
                "unit": "B",
                "what": "%s of %s" % (measure, what),
                "check": "ok",
                "runtime": rt,
                "reference": py,
                "ratio": rt / py,
                "target": 1.0,
                "met": rt <= py,
                "notes": "",
            }
            if rt > 1 << 40:
                row["notes"] = "implausible size (not a real byte count)"
            yield row


def import_instruction_row(profile):
    total = profile["total"]
    shares = ", ".join("%s %.0f%%" % (k, 100 * v / total) for k, v in profile["breakdown"].items() if v)
    return {
        "benchmark": "import instr",
        "what": "module body of corvane.lanthorn, instructions",
        "kind": "Ir",
        "unit": "instr",
        "check": "ok",
        "runtime": total,
        "profile": profile,
        "met": None,
        "notes": shares,
    }


# The summary: each ratio that has a target, by instructions and by time.
SUMMARY = [
    ("fill / C floor", "fill instr", "fill C"),
    ("get_content / C floor", "get_content instr", "get_content C"),
    ("streaming / C floor", "streaming instr", "streaming C"),
    ("parse / C floor", "parse instr", "parse C"),
    ("emit / C floor", "emit instr", "emit C"),
    ("redirect_url lead", "redirect_url instr", "redirect_url"),
    ("to_camel_case lead", "to_camel_case instr", "to_camel_case"),
    ("fill_data_events lead", "fill_data_events instr", "fill_data_events"),
]


def summary(everything):
    labels = list(everything)
    by = {label: {row["benchmark"]: row for row in report["results"]} for label, report in everything.items()}
    print()
    print("Summary: ratio by instructions / by time (time: noisy on a shared machine); '*' marks a missed target")
    print("%-24s %-16s" % ("", "target") + "".join("%-18s" % label for label in labels))

    def cell(row):
        if not row or "ratio" not in row:
            return "-"
        digits = 3 if row["unit"] == "instr" and row["kind"] == "C" else 2
        return "%.*f%s" % (digits, row["ratio"], "*" if row.get("met") is False else "")

    for title, instr, timed in SUMMARY:
        target = None
        cells = []
        for label in labels:
            a, b = by[label].get(instr), by[label].get(timed)
            target = target or (a or {}).get("target") or (b or {}).get("target")
            cells.append("%s / %s" % (cell(a), cell(b)))
        kind = "<=" if "floor" in title else ">="
        print(
            "%-24s %-16s" % (title, "%s %g" % (kind, target) if target else "-") + "".join("%-18s" % c for c in cells)
        )
    cells = []
    for label in labels:
        imp, instr = by[label].get("import"), by[label].get("import instr")
        ms = "%.2f ms%s" % (imp["runtime"], "" if imp.get("met") else "*") if imp and "runtime" in imp else "-"
        cells.append("%s %s" % (ms, "%.2fM Ir" % (instr["runtime"] / 1e6) if instr else ""))
    print("%-24s %-16s" % ("import self time", "<= 0.5 ms, < Py") + "".join("%-18s" % c for c in cells))


def line(label, row):
    if "runtime" not in row:
        cols = ("-", "-", "-")
    elif row["unit"] == "ns":
        cols = (
            ns(row["runtime"] / 1e9),
            "%s %s" % (ns(row["reference"] / 1e9), row["kind"]),
            "%.2fx %s" % (row["ratio"], row["kind"] if row["kind"] in ("F", "C") else "faster"),
        )
    elif row["unit"] == "ms":
        cols = ("%.2f ms" % row["runtime"], "%.2f ms Py" % row["reference"], "%.2fx Py" % row["ratio"])
    elif row["unit"] == "instr":
        if row["kind"] == "C":
            cols = (count(row["runtime"]), "%s C" % count(row["reference"]), "%.2fx C" % row["ratio"])
        elif row["kind"] == "B":
            cols = (count(row["runtime"]), "%s B" % count(row["reference"]), "%.2fx faster" % row["ratio"])
        elif row["kind"] == "Ir":
            cols = (count(row["runtime"]), "-", "-")
        else:
            cols = (count(row["runtime"]), "-", "-")
    else:
        runtime = "{:,} B".format(row["runtime"]) if row["runtime"] < 1e9 else "%.1e B" % row["runtime"]
        cols = (
            runtime,
            "{:,} B Py".format(row["reference"]),
            "%.2fx Py" % row["ratio"] if row["ratio"] < 100 else "huge",
        )
    if row.get("target") is None:
        target = "-"
    elif row["kind"] in ("F", "C"):
        target = "<= %gx %s" % (row["target"], row["kind"])
    elif row["unit"] in ("ns", "instr"):
        target = ">= %gx faster" % row["target"]
    elif row["unit"] == "ms":
        target = "<= %g ms, < Py" % row["target"]
    else:
        target = "<= Python"
    met = "-" if row["met"] is None else "yes" if row["met"] else "NO"
    return "%-22s %-5s %11s %14s %13s %15s  %-4s %s" % (
        row["benchmark"],
        label,
        cols[0],
        cols[1],
        cols[2],
        target,
        met,
        row["notes"],
    )


def load(directory):
    from cases import CASES

    suite = pyperf.BenchmarkSuite.load(os.path.join(directory, "suite.json"))
    benches = {b.get_name(): b for b in suite.get_benchmarks()}
    with open(os.path.join(directory, "checks.json")) as f:
        checks = json.load(f)
    with open(os.path.join(directory, "startup.json")) as f:
        startup = json.load(f)
    instructions = {}
    if os.path.exists(os.path.join(directory, "instructions.json")):
        with open(os.path.join(directory, "instructions.json")) as f:
            instructions = json.load(f)
    any_bench = next(iter(benches.values()), None)
    meta = any_bench.get_metadata() if any_bench else {}
    rows = list(timed_rows(CASES, benches, checks, instructions)) + list(startup_rows(startup))
    profile = os.path.join(directory, "import.json")
    if os.path.exists(profile):
        with open(profile) as f:
            rows.append(import_instruction_row(json.load(f)))
    return {
        "python": meta.get("python_version", "?"),
        "cpu_model": meta.get("cpu_model_name"),
        "rounds": len(per_round(any_bench)) if any_bench else 0,
        "results": rows,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", help="write the results of all interpreters to this file")
    parser.add_argument("results", nargs="+", metavar="LABEL:DIR")
    args = parser.parse_args()
    everything, missed = {}, []
    for item in args.results:
        label, directory = item.split(":", 1)
        everything[label] = report = load(directory)
        print()
        print(
            "Python %s: %d rounds (ns: medians per operation; ratio: median of the rounds' ratios)"
            % (report["python"], report["rounds"])
        )
        print(HEADER)
        for row in report["results"]:
            print(line(label, row))
            if row["met"] is False:
                missed.append("%s on %s" % (row["benchmark"], label))
    summary(everything)
    print()
    print("targets not met: " + (", ".join(missed) if missed else "none"))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"interpreters": everything, "not_met": missed}, f, indent=1)


if __name__ == "__main__":
    main()
