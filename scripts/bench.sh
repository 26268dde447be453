#!/usr/bin/env bash
# The benchmark suite (bench/): set up the 3.10 and 3.11 venvs, install
# pyperf where it is missing, run the suite under each interpreter and print
# one line per benchmark and interpreter.
#
#   scripts/bench.sh [--json FILE] [--fast]
#
#   --json FILE   also write the results of both interpreters as JSON
#   --fast        a quick, rougher pass (2 rounds instead of 5, fewer
#                 import runs)
#
# Raw results stay in build/bench/<config>/, pyperf's own output in
# build/logs/bench-<config>.log. Timings are never part of the test suite.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

json="" fast=0
while [ $# -gt 0 ]; do
    case "$1" in
        --json) [ $# -ge 2 ] || die "--json needs a file name"; json="$(realpath -m "$2")"; shift 2 ;;
        --json=*) json="$(realpath -m "${1#--json=}")"; shift ;;
        --fast) fast=1; shift ;;
        -h|--help) sed -n '2,13p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) die "unknown argument '$1' (use --json FILE, --fast)" ;;
    esac
done

configs=(3.10 3.11)
bash "$ROOT/scripts/setup.sh" "${configs[@]}"

# Rounds of the timed benchmarks (one pyperf worker per benchmark and round)
# and fresh interpreters for the import benchmark.
rounds=5 import_runs=20
if [ $fast -eq 1 ]; then
    rounds=2 import_runs=8
fi

reports=()
t_start=$SECONDS
for CFG in "${configs[@]}"; do
    py="$(cfg_venv "$CFG")/bin/python"
    if ! "$py" -c 'import pyperf' 2>/dev/null; then
        log "installing pyperf"
        PYTHONWARNINGS=ignore "$py" -m pip install -q pyperf 2>&1 | grep -v '^WARNING: Location' >&2 || true
        "$py" -c 'import pyperf' || die "pyperf could not be installed"
    fi
    out="$BUILDS/bench/$CFG"
    logf="$LOGS/bench-$CFG.log"
    rm -rf "$out" && mkdir -p "$out"
    log "timed benchmarks, $rounds rounds (pyperf output in ${logf#"$ROOT"/})"
    t0=$SECONDS
    : >"$logf"
    for r in $(seq "$rounds"); do
        (cd "$ROOT" && run_in_cfg "$CFG" python bench/suite.py --round "$r" \
            --append "$out/suite.json" --checks "$out/checks.json") >>"$logf" 2>&1 \
            || { tail -30 "$logf" >&2; die "the timed benchmarks failed"; }
    done
    log "import and memory benchmarks"
    (cd "$ROOT" && run_in_cfg "$CFG" python bench/startup.py --runs "$import_runs" \
        --out "$out/startup.json") >>"$logf" 2>&1 \
        || { tail -30 "$logf" >&2; die "the import and memory benchmarks failed"; }
    log "done in $((SECONDS - t0))s"
    reports+=("$CFG:$out")
done
CFG=

report_opts=()
[ -n "$json" ] && report_opts=(--json "$json")
run_in_cfg "${configs[-1]}" python "$ROOT/bench/report.py" "${report_opts[@]}" "${reports[@]}"
log "benchmarks took $((SECONDS - t_start))s${json:+; JSON in $json}"
