#!/usr/bin/env bash
# The test command: set everything up, then run the suite in every
# configuration and print one summary line per configuration.
#
#   scripts/test.sh [PYTEST ARGS...]
#
#   3.10 - 3.13 pytest tests/ on the release builds (the multi-host test on
#               one of them only), then the type checks: stubtest of both
#               modules against their stubs, mypy and pyright (strict) on
#               examples/typed_page.py and examples/production.py (configured
#               in pyproject.toml); the first of them also runs the guide's
#               examples in a venv of the declared dependencies only, made
#               once per build
#   min         pytest tests/ with the lowest dependency versions allowed
#   asan        pytest tests/ on the ASan + UBSan build (3.11)
#   asan3.13    the same on 3.13
#   dev3.12     pytest tests/ on the 3.12 release venv under the debug
#               allocator (PYTHONMALLOC=debug) in development mode (-X dev)
#   dev3.13     the same on 3.13
#   dbg         pytest tests/test_leaks.py tests/test_fuzz.py on the debug interpreter
#   portable    pytest tests/ on the clang build with only the public API
#               (CORVANE_PORTABLE)
#   lint        once, after the runs: ruff check, ruff format --check and
#               clang-format --dry-run over the tree (with a release venv's ruff)
#               and scripts/floors.sh (no include of a higher floor in native/)
#
# Environment: CORVANE_CONFIGS (default: all of the above) picks the
# configurations; CORVANE_TEST_TIMEOUT (seconds, default 1800) bounds each
# pytest run. The live tests start their own private redis-server (setup.sh
# installs it) and uvicorn servers.
#
# Exits non-zero if any setup or any test run fails.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
mkdir -p "$LOGS"

read -r -a configs <<<"${CORVANE_CONFIGS:-$DEFAULT_CONFIGS}"
timeout_s="${CORVANE_TEST_TIMEOUT:-1800}"
# The rest of the pytest options are in pyproject.toml.
pytest_opts=(-q --rootdir "$ROOT")
declare -A summary
failed=0
t_start=$SECONDS

# --- set up ------------------------------------------------------------------
for c in "${configs[@]}"; do
    if ! bash "$ROOT/scripts/setup.sh" "$c"; then
        summary[$c]="setup FAILED (logs in build/logs/$c-*.log)"
        failed=1
    fi
done

# --- test runs -----------------------------------------------------------------
run_suite() {
    # run_suite CFG PATH...
    local cfg="$1"; shift
    local logf="$LOGS/$cfg-pytest.log" rc t0=$SECONDS
    CFG="$cfg"
    if ! cfg_env "$cfg"; then
        summary[$cfg]="FAILED: no environment"; failed=1; return
    fi
    log "pytest ${*#"$ROOT"/} (log $logf)"
    [[ "$cfg" = asan* || "$cfg" = dev* ]] && printf '    %s\n' "${CFG_ENV[@]:2}" >&2
    (cd "$ROOT" && timeout -k 30 "$timeout_s" env "${CFG_ENV[@]}" "CORVANE_BARE_GUIDE=$(bare_guide "$cfg")" \
        pytest "${pytest_opts[@]}" "$@" "${extra_args[@]}") 2>&1 | tee "$logf"
    rc=${PIPESTATUS[0]}
    local last
    last="$(grep -E '(passed|failed|error|skipped|xfailed|xpassed|deselected|no tests ran)' "$logf" \
        | grep -E ' in [0-9.]+s' | tail -1 | sed -e 's/^=* *//' -e 's/ *=*$//')"
    case $rc in
        0) summary[$cfg]="ok: ${last:-passed}" ;;
        5) summary[$cfg]="ok: no tests collected" ;;
        124|137) summary[$cfg]="FAILED: timed out after ${timeout_s}s"; failed=1 ;;
        *) summary[$cfg]="FAILED (exit $rc): ${last:-crashed, see $logf}"; failed=1 ;;
    esac
    summary[$cfg]+=" [$((SECONDS - t0))s]"
    CFG=
}

run_typing() {
    # run_typing CFG: stubtest of the installed modules, then mypy and pyright
    # on the typed example page; appends the outcome to the summary line.
    local cfg="$1" logf="$LOGS/$1-typing.log" t0=$SECONDS step
    CFG="$cfg"
    cfg_env "$cfg" || { summary[$cfg]+="; typing FAILED: no environment"; failed=1; return; }
    log "stubtest, mypy, pyright (log $logf)"
    : >"$logf"
    for step in "python -m mypy.stubtest corvane.lanthorn corvane.fields.containers.tooltip" \
                "python -m mypy" "pyright"; do
        echo "\$ $step" >>"$logf"
        # shellcheck disable=SC2086
        if ! (cd "$ROOT" && timeout -k 30 600 env "${CFG_ENV[@]}" $step) >>"$logf" 2>&1; then
            tail -20 "$logf" >&2
            summary[$cfg]+="; typing FAILED (${step%% corvane*}, see $logf)"
            failed=1; CFG=; return
        fi
    done
    summary[$cfg]+="; typing ok [$((SECONDS - t0))s]"
    CFG=
}

# The guide's examples in a venv of the declared dependencies only
# (tests/test_guide.py) run in one configuration: the first release one.
bare_cfg=""
for c in "${configs[@]}"; do
    case "$c" in 3.*) [ -z "$bare_cfg" ] && bare_cfg="$c" ;; esac
done
bare_guide() { [ "$1" = "$bare_cfg" ] && echo 1 || echo 0; }

extra_args=("$@")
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
for c in "${configs[@]}"; do
    [ -n "${summary[$c]:-}" ] && continue        # setup failed
    case "$c" in
        dbg)
            # The reference counts: the leak checks and the fuzz run.
            if [ -f "$ROOT/tests/test_leaks.py" ]; then
                run_suite dbg "$ROOT/tests/test_leaks.py" "$ROOT/tests/test_fuzz.py"
            else
                summary[dbg]="ok: tests/test_leaks.py not present, nothing to run"
            fi ;;
        *)
            if [ -d "$ROOT/tests" ]; then
                if [ "$c" = "$multihost_cfg" ]; then
                    run_suite "$c" "$ROOT/tests"
                else
                    run_suite "$c" "$ROOT/tests" -m "not multihost"
                fi
            else
                summary[$c]="ok: no tests/ folder, nothing to run"
            fi
            case "$c" in 3.*) run_typing "$c" ;; esac ;;
    esac
done

# --- style ---------------------------------------------------------------------
# The formatters' and linter's settings (pyproject.toml, .clang-format) must
# hold for the whole tree; run once, with the first release venv's ruff.
lint_venv=""
for c in "${configs[@]}"; do
    case "$c" in 3.*) [ -z "$lint_venv" ] && [ -x "$(cfg_venv "$c")/bin/ruff" ] && lint_venv="$(cfg_venv "$c")" ;; esac
done
if [ -n "$lint_venv" ]; then
    logf="$LOGS/lint.log"
    log "ruff check, ruff format --check, clang-format (log $logf)"
    if (cd "$ROOT" && "$lint_venv/bin/ruff" check -q . && "$lint_venv/bin/ruff" format --check -q . \
        && bash scripts/floors.sh \
        && clang-format --dry-run -Werror native/*/*.[ch]pp corvane/lanthorn/*.[ch]pp \
            corvane/fields/containers/tooltip/*.cpp) >"$logf" 2>&1; then
        summary[lint]="ok"
    else
        tail -20 "$logf" >&2
        summary[lint]="FAILED (see $logf)"; failed=1
    fi
    configs+=(lint)
fi

# --- summary -------------------------------------------------------------------
echo
echo "=== corvane test summary ($((SECONDS - t_start))s) ==="
for c in "${configs[@]}"; do
    printf '  %-9s %s\n' "$(cfg_name "$c" || echo "$c"):" "${summary[$c]}"
done
if [ $failed -ne 0 ]; then
    echo "=== FAILED ==="
    exit 1
fi
echo "=== all configurations passed ==="
