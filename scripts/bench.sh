#!/usr/bin/env bash
# The benchmark suite (bench/): set up the 3.10 to 3.13 venvs, install
# pyperf where it is missing, build the C floor (bench/cfloor) for each, run
# the suite under each interpreter and print one line per benchmark and
# interpreter.
#
#   scripts/bench.sh [--json FILE] [--fast] [--instructions] [--cpus LIST] [CONFIG...]
#
#   --json FILE     also write the results of all interpreters as JSON
#   --fast          a quick, rougher pass (2 rounds instead of 5, fewer
#                   import runs)
#   --instructions  also count instructions per operation under valgrind's
#                   callgrind (bench/instructions.py) and profile the import
#                   (bench/import_profile.py)
#   --cpus LIST     pin every run to these CPUs (taskset -c LIST), e.g. 2,3
#   CONFIG          the interpreters to run (default: 3.10 3.11 3.12 3.13)
#
# Raw results stay in build/bench/<config>/, pyperf's own output in
# build/logs/bench-<config>.log. Timings are never part of the test suite.
# Callgrind runs load the build tree's modules (the same binaries as the
# installed ones, which are stripped) so that its dumps name the runtime's
# functions: python bench/profile_diff.py build/bench/<config>/callgrind CASE
# --ops N shows them beside the C floor's.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

json="" fast=0 instructions=0 configs=() pin=()
while [ $# -gt 0 ]; do
    case "$1" in
        --json) [ $# -ge 2 ] || die "--json needs a file name"; json="$(realpath -m "$2")"; shift 2 ;;
        --json=*) json="$(realpath -m "${1#--json=}")"; shift ;;
        --fast) fast=1; shift ;;
        --instructions) instructions=1; shift ;;
        --cpus) [ $# -ge 2 ] || die "--cpus needs a CPU list"; pin=(taskset -c "$2"); shift 2 ;;
        --cpus=*) pin=(taskset -c "${1#--cpus=}"); shift ;;
        -h|--help) sed -n '2,24p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
        3.*) configs+=("$1"); shift ;;
        *) die "unknown argument '$1' (use --json FILE, --fast, --instructions, 3.X)" ;;
    esac
done

[ ${#configs[@]} -gt 0 ] || configs=(3.10 3.11 3.12 3.13)
bash "$ROOT/scripts/setup.sh" "${configs[@]}"
command -v gcc >/dev/null || apt_install gcc
if [ $instructions -eq 1 ]; then
    command -v valgrind >/dev/null || apt_install valgrind
fi

build_cfloor() {
    # build_cfloor PYTHON DIR: the C floor for one interpreter, into DIR. It
    # is compiled as the runtime is (optimised, warnings are errors) and
    # never installed anywhere.
    local py="$1" dir="$2" inc suffix valgrind=()
    inc="$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')"
    suffix="$("$py" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"
    [ -e /usr/include/valgrind/callgrind.h ] || valgrind=(-DCFLOOR_NO_VALGRIND)
    mkdir -p "$dir"
    gcc -O3 -DNDEBUG -fPIC -shared -Wall -Wextra -Wno-missing-field-initializers -Werror \
        "${valgrind[@]}" -I"$inc" "$ROOT/bench/cfloor/cfloor.c" -o "$dir/cfloor$suffix" \
        || die "the C floor (bench/cfloor/cfloor.c) did not build"
}

build_id() { readelf -n "$1" 2>/dev/null | awk '/Build ID/ {print $3}'; }

overlay() {
    # overlay PYTHON DIR: the installed corvane package as symlinks, with the
    # build tree's unstripped extension modules in place of the installed
    # ones where they are the same binaries (same build id), for symbols.
    local py="$1" dir="$2" pkg cfgdir so installed
    pkg="$("$py" -c 'import corvane, os; print(os.path.dirname(corvane.__file__))')"
    cfgdir="$(ls -d "$BUILDS/$CFG"-*/ | head -1)"
    rm -rf "$dir" && mkdir -p "$dir"
    cp -as "$pkg" "$dir/corvane"
    for so in "$cfgdir"lanthorn*.so "$cfgdir"tooltip*.so; do
        installed="$(find "$dir/corvane" -name "$(basename "$so")" | head -1)"
        [ -n "$installed" ] || continue
        if [ "$(build_id "$so")" = "$(build_id "$(realpath "$installed")")" ]; then
            ln -sf "$(realpath "$so")" "$installed"
        else
            log "$(basename "$so"): the build tree's differs from the installed one; profiles without its names"
        fi
    done
}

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
        PYTHONWARNINGS=ignore "$py" -m pip install -q pyperf -c "$TOOLS_LOCK" 2>&1 | grep -v '^WARNING: Location' >&2 || true
        "$py" -c 'import pyperf' || die "pyperf could not be installed"
    fi
    out="$BUILDS/bench/$CFG"
    logf="$LOGS/bench-$CFG.log"
    rm -rf "$out" && mkdir -p "$out"
    build_cfloor "$py" "$out/cfloor"
    log "timed benchmarks, $rounds rounds (pyperf output in ${logf#"$ROOT"/})"
    t0=$SECONDS
    : >"$logf"
    for r in $(seq "$rounds"); do
        (cd "$ROOT" && run_in_cfg "$CFG" "${pin[@]}" python bench/suite.py --round "$r" --cfloor "$out/cfloor" \
            --append "$out/suite.json" --checks "$out/checks.json") >>"$logf" 2>&1 \
            || { tail -30 "$logf" >&2; die "the timed benchmarks failed"; }
    done
    if [ $instructions -eq 1 ]; then
        log "instruction counts (callgrind)"
        mkdir -p "$out/callgrind" "$out/import"
        overlay "$py" "$out/overlay"
        # A fixed hash seed: string hashes decide dict probing, and so counts.
        cg=(env PYTHONPATH="$out/overlay" PYTHONHASHSEED=0 valgrind --tool=callgrind --instr-atstart=no
            --collect-atstart=no)
        (cd "$ROOT" && run_in_cfg "$CFG" "${pin[@]}" "${cg[@]}" --callgrind-out-file="$out/callgrind/callgrind.out" \
            python -W ignore bench/instructions.py --cfloor "$out/cfloor" \
            --callgrind-out "$out/callgrind/callgrind.out" --out "$out/instructions.json") >>"$logf" 2>&1 \
            || { tail -30 "$logf" >&2; die "the instruction counts failed"; }
        log "import profile (callgrind)"
        for part in whole outside; do
            extra=()
            [ $part = outside ] && extra=(--without-dataclass)
            (cd "$ROOT" && run_in_cfg "$CFG" "${pin[@]}" "${cg[@]}" --callgrind-out-file="$out/import/$part.out" \
                python -W ignore bench/import_profile.py --cfloor "$out/cfloor" --run "${extra[@]}") >>"$logf" 2>&1 \
                || { tail -30 "$logf" >&2; die "the import profile failed"; }
        done
        (cd "$ROOT" && run_in_cfg "$CFG" python bench/import_profile.py --analyse "$out/import/whole.out.1" \
            "$out/import/outside.out.1" --out "$out/import.json") >>"$logf" 2>&1 \
            || { tail -30 "$logf" >&2; die "the import profile failed"; }
    fi
    log "import and memory benchmarks"
    (cd "$ROOT" && run_in_cfg "$CFG" "${pin[@]}" python bench/startup.py --runs "$import_runs" \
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
