#!/usr/bin/env bash
# Build the release wheels and test each one as a user would install it.
#
#   scripts/wheels.sh [VERSION...]      VERSION: 3.10 3.11 3.12 3.13 (default: all)
#
# For each interpreter (from pyenv, as for scripts/setup.sh):
#   1. build the runtime wheel in an isolated build environment;
#   2. repair it with auditwheel to the manylinux tag below (this fails if the
#      wheel needs newer system libraries than the tag allows);
#   3. install it with the framework stand-in's wheel into a new venv, with
#      only their declared dependencies (the extras of the guide's install
#      line: socketio, redis, web, testing);
#   4. import both modules with warnings as errors, from outside the
#      repository, and check that nothing is printed;
#   5. install the test tools and run the suite (tests/), stubtest, and mypy
#      and pyright on examples/typed_page.py against the installed wheel.
#
# The wheels end up in dist/; build trees, venvs and logs in build/wheels/ and
# build/logs/wheel-*.log. Exits non-zero if any step fails for any version.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

PLAT="${CORVANE_WHEEL_PLAT:-manylinux_2_17_x86_64}"
WORK="$BUILDS/wheels"
DIST="$ROOT/dist"
mkdir -p "$LOGS" "$WORK" "$DIST"

read -r -a versions <<<"${*:-3.10 3.11 3.12 3.13}"

command -v g++ >/dev/null || apt_install g++
command -v redis-server >/dev/null || apt_install redis-server
apt_install "${BROWSER_PACKAGES[@]}"

run_logged() {
    # run_logged LOG CMD...: run a command with its output in LOG; show the
    # end of the log if it fails.
    local logf="$1"; shift
    if ! "$@" >>"$logf" 2>&1; then
        grep -v '^WARNING: Location' "$logf" | tail -30 >&2
        log "failed, full log: $logf"
        return 1
    fi
}

# --- tools: auditwheel (with patchelf) and the stand-in's wheel ----------------
CFG=tools
tools="$WORK/tools"
if ! [ -x "$tools/bin/auditwheel" ]; then
    log "installing auditwheel into $tools"
    rm -rf "$tools"
    "$(base_python 3.11)" -m venv "$tools" &&
        run_logged "$LOGS/wheel-tools.log" "$tools/bin/pip" install -q --group "$ROOT/pyproject.toml:wheels" -c "$TOOLS_LOCK" ||
        die "could not install auditwheel"
fi
rm -f "$DIST"/corvane_standin-*.whl
log "building the framework stand-in's wheel"
run_logged "$LOGS/wheel-tools.log" "$tools/bin/pip" wheel -q --no-deps -w "$DIST" "$ROOT/standin" ||
    die "stand-in wheel failed"
standin_whl="$(ls "$DIST"/corvane_standin-*.whl)"

declare -A summary
failed=0

one_version() {
    local ver="$1" py tag raw logf="$LOGS/wheel-$1.log" venv="$WORK/venv$1" whl t0=$SECONDS
    : >"$logf"
    py="$(base_python "$ver")" || return 1
    tag="$("$py" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')"

    log "building the wheel (log $logf)"
    raw="$WORK/raw$ver"
    rm -rf "$raw"
    # The tools' recent pip, run for the target interpreter.
    run_logged "$logf" "$tools/bin/pip" --python "$py" wheel --no-deps -w "$raw" \
        -C cmake.define.CORVANE_WERROR=ON "$ROOT" || return 1

    log "auditwheel repair --plat $PLAT"
    rm -f "$DIST"/corvane_runtime-*-"$tag"-*.whl
    PATH="$tools/bin:$PATH" run_logged "$logf" "$tools/bin/auditwheel" repair --plat "$PLAT" -w "$DIST" "$raw"/*.whl || return 1
    whl="$(ls "$DIST"/corvane_runtime-*-"$tag"-*.whl)"
    log "built $(basename "$whl")"

    log "installing it into a new venv with its declared dependencies"
    rm -rf "$venv"
    "$py" -m venv "$venv" || return 1
    run_logged "$logf" "$venv/bin/python" -m pip install -q -U pip || return 1
    run_logged "$logf" "$venv/bin/python" -m pip install "$standin_whl" "$whl[socketio,redis,web,testing]" || return 1

    log "importing with warnings as errors"
    local out
    out="$(cd "$WORK" && "$venv/bin/python" -W error -c '
import corvane.lanthorn, corvane.fields.containers.tooltip
print("imported", corvane.lanthorn.__file__)' 2>&1)" || { echo "$out" >&2; return 1; }
    echo "$out" >>"$logf"
    case "$out" in
        "imported $venv/"*) ;;
        *) log "the import printed more than expected:"; echo "$out" >&2; return 1 ;;
    esac

    log "running the suite and stubtest against the installed wheel"
    run_logged "$logf" "$venv/bin/python" -m pip install \
        --group "$ROOT/pyproject.toml:test" --group "$ROOT/pyproject.toml:typing" -c "$TOOLS_LOCK" || return 1
    # the wheel has no socket.io client: name the file, as a deployment would
    fetch_socketio_client "$venv/bin/python" >>"$logf" 2>&1 || return 1
    # (this venv is a user's install already: no bare venv of its own for the guide)
    (cd "$ROOT" && PATH="$venv/bin:$PATH" VIRTUAL_ENV="$venv" CORVANE_SOCKETIO_CLIENT="$SOCKETIO_FILE" CORVANE_BARE_GUIDE=0 \
        timeout -k 30 1800 python -m pytest -q --rootdir "$ROOT" tests) >>"$logf" 2>&1
    local rc=$?
    local last
    last="$(grep -E ' in [0-9.]+s' "$logf" | tail -1 | sed -e 's/^=* *//' -e 's/ *=*$//')"
    [ $rc -eq 0 ] || { tail -30 "$logf" >&2; summary[$ver]="$(basename "$whl"): tests FAILED: $last"; return 1; }
    local step
    for step in "python -m mypy.stubtest corvane.lanthorn corvane.fields.containers.tooltip" \
                "python -m mypy" "pyright"; do
        # shellcheck disable=SC2086
        (cd "$ROOT" && PATH="$venv/bin:$PATH" VIRTUAL_ENV="$venv" $step) >>"$logf" 2>&1 ||
            { tail -20 "$logf" >&2; summary[$ver]="$(basename "$whl"): $step FAILED"; return 1; }
    done
    summary[$ver]="$(basename "$whl"): $last; stubtest, mypy, pyright ok [$((SECONDS - t0))s]"
}

for ver in "${versions[@]}"; do
    CFG="wheel $ver"
    if ! one_version "$ver"; then
        summary[$ver]="${summary[$ver]:-FAILED (see build/logs/wheel-$ver.log)}"
        failed=1
    fi
done
CFG=

echo
echo "=== corvane wheels (dist/) ==="
for ver in "${versions[@]}"; do
    printf '  %-5s %s\n' "$ver:" "${summary[$ver]}"
done
[ $failed -eq 0 ] || { echo "=== FAILED ==="; exit 1; }
echo "=== all wheels built and passed ==="
