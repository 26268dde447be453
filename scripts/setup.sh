#!/usr/bin/env bash
# Set up (or bring up to date) the venvs with the framework stand-in and the
# compiled page runtime.
#
#   scripts/setup.sh [--system] [CONFIG...]
#                   CONFIG: 3.10 - 3.13 min asan asan3.13 dbg portable portable3.10
#                   (default: all); dev3.X sets up 3.X; --system installs only
#                   the machine's packages they need
#
#   3.10 - 3.13 .venv/py3.X     release build, compiler warnings are errors
#   min         .venv/min3.10   the 3.10 release wheel, with the lowest versions
#                               of the runtime's dependencies that it allows
#   asan        .venv/asan3.11  ASan + UBSan build (run it via scripts/test.sh,
#                               or scripts/asan.sh, which also prints its environment)
#   asan3.13    .venv/asan3.13  the same on 3.13
#   dbg         .venv/dbg3.11   Debian's debug interpreter python3.11d, for
#                               sys.gettotalrefcount()
#   portable    .venv/portable3.13  built with clang, CORVANE_PORTABLE on:
#                               only the public API (native/core/internals.hpp)
#   portable3.10 .venv/portable3.10  the same on 3.10
#
# The test tools come at the versions of tools.lock. A second run only
# reinstalls what changed: the dependency list or the lock, standin/, or the
# runtime sources (pyproject.toml, CMakeLists.txt, native/, corvane/). CMake
# build trees are kept under build/<config>-<wheel tag>/, each configuration's
# wheel under build/wheels/<config>/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
mkdir -p "$VENVS" "$BUILDS" "$LOGS"

# --system: only the machine's packages (and the lock's check) for the
# configurations; CORVANE_SKIP_SYSTEM=1: everything but them (scripts/test.sh
# installs them once, before it sets up configurations in the background).
system_only=0
if [ "${1:-}" = "--system" ]; then
    system_only=1
    shift
fi
configs=("$@")
[ ${#configs[@]} -gt 0 ] || read -r -a configs <<<"$DEFAULT_CONFIGS"
builds=()
for c in "${configs[@]}"; do
    cfg_name "$c" >/dev/null || die "unknown configuration '$c' (use one of $DEFAULT_CONFIGS)"
    b="$(cfg_build "$c")"
    [[ " ${builds[*]} " == *" $b "* ]] || builds+=("$b")
done
configs=("${builds[@]}")

install_system() {
    # Every test tool has its pinned version (tools.lock).
    "$(base_python 3.11)" "$ROOT/scripts/tools_lock.py" check "$ROOT/pyproject.toml" "$TOOLS_LOCK" || exit 1
    command -v g++ >/dev/null || apt_install g++
    command -v redis-server >/dev/null || apt_install redis-server
    command -v clang-format >/dev/null || apt_install clang-format
    # the syntax check of the front end's script
    apt_install nodejs
    apt_install "${BROWSER_PACKAGES[@]}"
    # The multi-host test: a load balancer in front of two server hosts, and
    # partitions made with packet filters inside its network namespaces.
    command -v haproxy >/dev/null || apt_install haproxy
    command -v nft >/dev/null || apt_install nftables
    local c
    for c in "${configs[@]}"; do
        if [ "$c" = dbg ]; then
            apt_install python3.11-dbg libpython3.11-dbg python3.11-venv
        fi
        case "$c" in
            portable*) command -v clang++ >/dev/null || apt_install clang ;;
        esac
    done
}
[ "${CORVANE_SKIP_SYSTEM:-0}" = 1 ] || install_system
[ $system_only -eq 0 ] || exit 0

# --- one configuration -------------------------------------------------------

# (the debug interpreter warns about pip's own unclosed files; keep pip quiet)
pip_in() { PYTHONWARNINGS=ignore "$venv/bin/python" -m pip "$@"; }

make_venv() {
    local base want
    base="$(base_python "$CFG")"
    want="$base $("$base" -c 'import sys; print(sys.version.split()[0], sys.abiflags)')"
    if [ -x "$venv/bin/python" ] && "$venv/bin/python" -c '' 2>/dev/null \
        && stamp_ok "$venv/.corvane-base" "$want"; then
        return 0
    fi
    log "creating $venv from $base"
    rm -rf "$venv" "$BUILDS/$CFG"-*
    "$base" -m venv "$venv"
    pip_in install -q "pip==$(tools_pin pip)" 2>&1 | grep -v '^WARNING: Location' >&2 || true
    "$venv/bin/python" -m pip --version >/dev/null
    echo "$want" >"$venv/.corvane-base"
}

# The min configuration installs everything under constraints that hold the
# runtime's dependencies at the lowest versions pyproject.toml allows.
constraints=()
if_min_constraints() {
    [ "$CFG" = min ] || return 0
    lowest_constraints "$venv/lowest.txt" || return 1
    constraints=(-c "$venv/lowest.txt")
}

install_deps() {
    local want groups
    read -r -a groups <<<"$(test_groups "$CFG")"
    # (the dependency groups' contents count too, not only their names)
    want="$({ printf '%s\n' "${TEST_DEPS[@]}" "${groups[@]}" "${constraints[@]}"; sed -n '/^\[dependency-groups\]/,/^\[/p' "$ROOT/pyproject.toml"; } | sha256sum | cut -d' ' -f1)"
    want+=" $(tree_hash pyproject.toml tools.lock)"
    stamp_ok "$venv/.corvane-deps" "$want" && return 0
    log "installing test dependencies (versions of tools.lock)"
    rm -f "$venv/.corvane-deps"
    pip_in install "${TEST_DEPS[@]}" "${groups[@]}" "${constraints[@]}" >"$LOGS/$CFG-deps.log" 2>&1 \
        || { grep -v '^WARNING: Location' "$LOGS/$CFG-deps.log" | tail -30 >&2; return 1; }
    echo "$want" >"$venv/.corvane-deps"
}

install_standin() {
    local want
    want="$(tree_hash standin)"
    stamp_ok "$venv/.corvane-standin" "$want" && return 0
    log "installing the framework stand-in (standin/)"
    rm -f "$venv/.corvane-standin"
    # (setuptools is the venv's own, pinned: no build isolation)
    pip_in install --no-deps --no-build-isolation --force-reinstall "$ROOT/standin" >"$LOGS/$CFG-standin.log" 2>&1 \
        || { tail -30 "$LOGS/$CFG-standin.log" >&2; return 1; }
    echo "$want" >"$venv/.corvane-standin"
}

install_socketio_client() {
    local static
    static="$("$venv/bin/python" -c 'import importlib.util, os; print(os.path.join(importlib.util.find_spec("corvane.merrow").submodule_search_locations[0], "static"))')"
    [ -d "$static" ] || die "the stand-in has no front end folder ($static)"
    cmp -s "$SOCKETIO_FILE" "$static/socket.io.min.js" || cp "$SOCKETIO_FILE" "$static/socket.io.min.js"
}

install_runtime() {
    # The wheel is built once per build configuration (min installs 3.10's)
    # from a build tree kept under build/, then installed from its file.
    local wcfg defines=()
    wcfg="$(wheel_cfg "$CFG")"
    case "$wcfg" in
        3.*) defines=(-C cmake.define.CORVANE_WERROR=ON) ;;
        asan*) defines=(-C cmake.define.CORVANE_SANITIZE=ON) ;;
        dbg) defines=(-C cmake.build-type=RelWithDebInfo) ;;
        portable*) defines=(-C cmake.define.CORVANE_WERROR=ON -C cmake.define.CORVANE_PORTABLE=ON
                            -C cmake.define.CMAKE_CXX_COMPILER=clang++) ;;
    esac
    local wheels="$BUILDS/wheels/$wcfg" want wheel
    want="$(tree_hash pyproject.toml CMakeLists.txt native corvane stubs) ${defines[*]}"
    if ! stamp_ok "$wheels/.corvane-wheel" "$want" || ! ls "$wheels"/corvane_runtime-*.whl >/dev/null 2>&1; then
        log "building the runtime's wheel (build dir build/$wcfg-<wheel tag>, log $LOGS/$wcfg-build.log)"
        rm -rf "$wheels"
        local t0=$SECONDS
        # No build isolation: scikit-build-core, cmake and ninja live in the
        # venv, so the kept build tree stays valid from one run to the next.
        if ! pip_in wheel -v --no-deps --no-build-isolation -w "$wheels" \
            -C "build-dir=$BUILDS/$wcfg-{wheel_tag}" "${defines[@]}" "$ROOT" >"$LOGS/$wcfg-build.log" 2>&1; then
            log "runtime build FAILED; the first errors:"
            grep -E 'error|Error|ERROR' "$LOGS/$wcfg-build.log" | grep -v '^WARNING: Location' | head -40 >&2 || true
            log "full log: $LOGS/$wcfg-build.log"
            return 1
        fi
        log "wheel built in $((SECONDS - t0))s"
        echo "$want" >"$wheels/.corvane-wheel"
    fi
    wheel="$(ls "$wheels"/corvane_runtime-*.whl)"
    want+=" $(sha256sum "$wheel" | cut -d' ' -f1) ${constraints[*]}"
    stamp_ok "$venv/.corvane-runtime" "$want" && return 0
    log "installing the runtime from $(basename "$wheel") (log $LOGS/$CFG-install.log)"
    rm -f "$venv/.corvane-runtime"
    { pip_in install --no-deps --force-reinstall "$wheel" \
        && pip_in install "$wheel[socketio,redis]" "${constraints[@]}"; } >"$LOGS/$CFG-install.log" 2>&1 \
        || { grep -v '^WARNING: Location' "$LOGS/$CFG-install.log" | tail -30 >&2; return 1; }
    echo "$want" >"$venv/.corvane-runtime"
}

check_import() {
    # From the repository root, where the C++ source folder corvane/ sits:
    # the installed package must be the one that is imported.
    (cd "$ROOT" && run_in_cfg "$CFG" python -W error -c '
import sys, os, importlib
mods = ["corvane", "corvane.lanthorn", "corvane.fields.containers.tooltip"]
mods = [importlib.import_module(m) for m in mods]
prefix = os.path.realpath(sys.prefix)
for m in mods:
    f = os.path.realpath(m.__file__)
    assert f.startswith(prefix + os.sep), f"{m.__name__} imported from {f}, not from {prefix}"
print("imported from the venv:", ", ".join(m.__name__ for m in mods))
') >&2
}

rc=0
for CFG in "${configs[@]}"; do
    venv="$(cfg_venv "$CFG")"
    set +e
    constraints=()
    (set -e; make_venv; if_min_constraints; install_deps; install_standin; fetch_socketio_client "$venv/bin/python"; install_socketio_client; install_runtime; check_import)
    st=$?
    set -e
    if [ $st -eq 0 ]; then
        log "ready: $venv"
    else
        log "setup FAILED"
        rc=1
    fi
done
CFG=
exit $rc
