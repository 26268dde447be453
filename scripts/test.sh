#!/usr/bin/env bash
# The test command: set everything up, then run the suite in every
# configuration and print one summary line per configuration.
#
#   scripts/test.sh [PYTEST ARGS...]
#
#   3.10 - 3.13 pytest tests/ standin/tests/ on the release builds (the
#               multi-host test on one of them only), then the type checks:
#               stubtest of both modules against their stubs, mypy and
#               pyright (strict) on the typed examples and the web host
#               (configured in pyproject.toml); the first of them also runs
#               the guide's examples in a venv of the declared dependencies
#               only, made once per build
#   min         the suite with the lowest dependency versions allowed
#   asan        the suite on the ASan + UBSan build (3.11)
#   asan3.13    the same on 3.13
#   dev3.12     the suite on the 3.12 release venv under the debug allocator
#               (PYTHONMALLOC=debug) in development mode (-X dev)
#   dev3.13     the same on 3.13
#   dbg         tests/test_leaks.py tests/test_fuzz.py on the debug interpreter
#   portable    the suite on the clang build with only the public API
#               (CORVANE_PORTABLE), on 3.13
#   portable3.10  the same on 3.10, whose fallbacks differ
#   lint        once: scripts/check.sh --lint (ruff, clang-format, the
#               include floors, node --check of the front end's script)
#
# The configurations are set up one after the other in the background while
# the suite runs in those already set up: a configuration's tests start as
# soon as its venv is ready. Inside a run, pytest-xdist spreads the suite
# over CORVANE_TEST_WORKERS processes (default 3: the live tests spend much
# of their time waiting on servers).
#
# Environment: CORVANE_CONFIGS (default: all of the above) picks the
# configurations; CORVANE_TEST_TIMEOUT (seconds, default 1500) bounds each
# pytest run; CORVANE_TEST_WORKERS sets the processes per run (1: no xdist).
# The live tests start their own private redis-server (setup.sh installs it)
# and uvicorn servers.
#
# Exits non-zero if any setup or any test run fails.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
mkdir -p "$LOGS"

read -r -a configs <<<"${CORVANE_CONFIGS:-$DEFAULT_CONFIGS}"
timeout_s="${CORVANE_TEST_TIMEOUT:-1500}"
workers="${CORVANE_TEST_WORKERS:-3}"
extra_args=("$@")
t_start=$SECONDS

# Outcomes go through files: setups run in a background process.
STATE="$(mktemp -d "$BUILDS/test-state-XXXX")"
setup_pid=
cleanup() {
    [ -n "$setup_pid" ] && kill "$setup_pid" 2>/dev/null
    rm -rf "$STATE"
}
trap cleanup EXIT
note() { printf '%s' "$2" >"$STATE/$1.summary"; }     # note CFG TEXT: its summary line
note_more() { printf '%s' "$2" >>"$STATE/$1.summary"; }
failed() { : >"$STATE/failed"; }

# --- set up ------------------------------------------------------------------
# The machine's packages first, once, before anything runs beside them.
if ! bash "$ROOT/scripts/setup.sh" --system "${configs[@]}"; then
    echo "=== system setup FAILED (logs in build/logs/) ==="
    exit 1
fi
t_system=$((SECONDS - t_start))

# One configuration after another, in the background; $STATE/CFG.ready
# (or .failed) tells the test loop when one is done. A dev configuration
# waits for the release venv it runs in.
(
    for c in "${configs[@]}"; do
        t0=$SECONDS
        if CORVANE_SKIP_SYSTEM=1 bash "$ROOT/scripts/setup.sh" "$c" >"$LOGS/$c-setup.log" 2>&1; then
            echo "$((SECONDS - t0))" >"$STATE/$c.setup-time"
            mv "$STATE/$c.setup-time" "$STATE/$c.ready"
        else
            : >"$STATE/$c.failed"
        fi
    done
) &
setup_pid=$!

wait_setup() {
    # wait_setup CFG: 0 once CFG is set up, 1 if its setup failed.
    while :; do
        [ -e "$STATE/$1.ready" ] && return 0
        [ -e "$STATE/$1.failed" ] && return 1
        kill -0 "$setup_pid" 2>/dev/null || { [ -e "$STATE/$1.ready" ]; return; }
        sleep 1
    done
}

# --- test runs -----------------------------------------------------------------
run_suite() {
    # run_suite CFG PATH...
    local cfg="$1"; shift
    local logf="$LOGS/$cfg-pytest.log" rc t0=$SECONDS parallel=()
    CFG="$cfg"
    if ! cfg_env "$cfg"; then
        note "$cfg" "FAILED: no environment"; failed; return
    fi
    # a file to one process: its module-scoped servers and browsers start once
    [ "$workers" -gt 1 ] && parallel=(-n "$workers" --dist loadfile)
    log "pytest ${*#"$ROOT"/} (log $logf)"
    [[ "$cfg" = asan* || "$cfg" = dev* ]] && printf '    %s\n' "${CFG_ENV[@]:2}" >&2
    (cd "$ROOT" && timeout -k 30 "$timeout_s" env "${CFG_ENV[@]}" "CORVANE_BARE_GUIDE=$(bare_guide "$cfg")" \
        python -m pytest -q --rootdir "$ROOT" "${parallel[@]}" "$@" "${extra_args[@]}") >"$logf" 2>&1
    rc=$?
    local last
    last="$(grep -E '(passed|failed|error|skipped|xfailed|xpassed|deselected|no tests ran)' "$logf" \
        | grep -E ' in [0-9.]+s' | tail -1 | sed -e 's/^=* *//' -e 's/ *=*$//')"
    case $rc in
        0) note "$cfg" "ok: ${last:-passed}" ;;
        5) note "$cfg" "ok: no tests collected" ;;
        124|137) note "$cfg" "FAILED: timed out after ${timeout_s}s"; failed ;;
        *) note "$cfg" "FAILED (exit $rc): ${last:-crashed, see $logf}"; failed
           grep -E '^(FAILED|ERROR) ' "$logf" | head -20 >&2 ;;
    esac
    note_more "$cfg" " [$((SECONDS - t0))s]"
    log "$(cat "$STATE/$cfg.summary")"
    CFG=
}

run_typing() {
    # run_typing CFG: stubtest of the installed modules, then mypy and pyright
    # (scripts/check.sh --typing); appends the outcome to the summary line.
    local cfg="$1" logf="$LOGS/$1-typing.log" t0=$SECONDS
    if (cd "$ROOT" && CORVANE_CHECK_CONFIG="$cfg" timeout -k 30 900 bash scripts/check.sh --typing) >"$logf" 2>&1; then
        note_more "$cfg" "; typing ok [$((SECONDS - t0))s]"
    else
        tail -20 "$logf" >&2
        note_more "$cfg" "; typing FAILED (see $logf)"; failed
    fi
}

# The guide's examples in a venv of the declared dependencies only
# (tests/test_guide.py) run in one configuration: the first release one.
bare_cfg=""
for c in "${configs[@]}"; do
    case "$c" in 3.*) [ -z "$bare_cfg" ] && bare_cfg="$c" ;; esac
done
bare_guide() { [ "$1" = "$bare_cfg" ] && echo 1 || echo 0; }

# The multi-host test (network namespaces, haproxy, several server hosts) runs
# on one release interpreter only: 3.12 when it is among the configurations,
# else the first release one (CORVANE_MULTIHOST_CONFIG picks another).
multihost_cfg="${CORVANE_MULTIHOST_CONFIG:-}"
if [ -z "$multihost_cfg" ]; then
    for c in "${configs[@]}"; do
        case "$c" in 3.12) multihost_cfg=3.12 ;; esac
    done
    for c in "${configs[@]}"; do
        case "$c" in 3.*) [ -z "$multihost_cfg" ] && multihost_cfg="$c" ;; esac
    done
fi

lint_done=0
run_lint() {
    # Once, in the first release venv that is ready: the tree's style holds
    # whatever the interpreter.
    local cfg="$1" logf="$LOGS/lint.log"
    [ $lint_done -eq 0 ] || return 0
    lint_done=1
    log "lint (log $logf)"
    if (cd "$ROOT" && CORVANE_CHECK_CONFIG="$cfg" bash scripts/check.sh --lint) >"$logf" 2>&1; then
        note lint "ok"
    else
        tail -20 "$logf" >&2
        note lint "FAILED (see $logf)"; failed
    fi
}

for c in "${configs[@]}"; do
    if ! wait_setup "$c"; then
        note "$c" "setup FAILED (log build/logs/$c-setup.log)"; failed
        tail -15 "$LOGS/$c-setup.log" >&2
        continue
    fi
    case "$c" in
        dbg)
            # The reference counts: the leak checks and the fuzz run.
            run_suite dbg "$ROOT/tests/test_leaks.py" "$ROOT/tests/test_fuzz.py" ;;
        *)
            if [ "$c" = "$multihost_cfg" ]; then
                run_suite "$c" "$ROOT/tests" "$ROOT/standin/tests"
            else
                run_suite "$c" "$ROOT/tests" "$ROOT/standin/tests" -m "not multihost"
            fi
            case "$c" in 3.*) run_lint "$c"; run_typing "$c" ;; esac ;;
    esac
done
wait "$setup_pid" 2>/dev/null
setup_pid=

# --- summary -------------------------------------------------------------------
[ $lint_done -eq 1 ] && configs+=(lint)
echo
echo "=== corvane test summary ($((SECONDS - t_start))s; system packages ${t_system}s) ==="
for c in "${configs[@]}"; do
    set_up=""
    [ -s "$STATE/$c.ready" ] && set_up=" (set up in $(cat "$STATE/$c.ready")s)"
    printf '  %-12s %s%s\n' "$(cfg_name "$c" 2>/dev/null || echo "$c"):" \
        "$(cat "$STATE/$c.summary" 2>/dev/null || echo "not run")" "$set_up"
done
if [ -e "$STATE/failed" ]; then
    echo "=== FAILED ==="
    exit 1
fi
echo "=== all configurations passed ==="
