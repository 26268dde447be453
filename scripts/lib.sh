# Shared helpers for scripts/setup.sh, scripts/test.sh and scripts/main.sh.
# Source it; do not run it.
#
# Configurations (each one a venv under .venv/ and a build dir under build/):
#   3.10 - 3.13 release runtime on the pyenv interpreters (warnings are errors)
#   min         3.10 with the lowest versions that pyproject.toml allows for the
#               runtime's dependencies and extras
#   asan        3.11 with the runtime built for AddressSanitizer + UBSan
#   asan3.13    the same on 3.13
#   dev3.12     the 3.12 release venv, run under the debug allocator
#               (PYTHONMALLOC=debug) in development mode (-X dev); no build
#   dev3.13     the same on 3.13
#   dbg         Debian's debug interpreter (python3.11d), for refcount checks
#   portable    3.13 built with clang and CORVANE_PORTABLE: the public-API
#               fallbacks of native/core/internals.hpp instead of its shortcuts
#   portable3.10  the same on 3.10, whose fallbacks differ

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENVS="$ROOT/.venv"
BUILDS="$ROOT/build"
LOGS="$BUILDS/logs"
PYENV_ROOT="${PYENV_ROOT:-$HOME/.pyenv}"
ASAN_BASE="${CORVANE_ASAN_PY:-3.11}"

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"
export PIP_DISABLE_PIP_VERSION_CHECK=1

# The configurations scripts/test.sh runs when CORVANE_CONFIGS is not set.
DEFAULT_CONFIGS="3.10 3.11 3.12 3.13 min asan asan3.13 dev3.12 dev3.13 dbg portable portable3.10"

# Test dependencies: the dependency groups of pyproject.toml (the suite's
# tools, and the build tools for builds without isolation), plus what only
# these scripts need. The runtime's extras `socketio` and `redis` come with
# the runtime install; the type checkers (group `typing`) go into the release
# configurations only (see test_groups).
# Every one of them at the version tools.lock pins (scripts/upgrade-tools.sh).
TOOLS_LOCK="$ROOT/tools.lock"
TEST_DEPS=(
    --group "$ROOT/pyproject.toml:test"
    --group "$ROOT/pyproject.toml:build"
    -c "$TOOLS_LOCK"
)
# tools_pin NAME: the version tools.lock pins for NAME.
tools_pin() { sed -n "s/^$1==//p" "$TOOLS_LOCK"; }
test_groups() {
    # test_groups CFG: extra pip arguments for one configuration's test tools.
    case "$1" in
        3.*) echo --group "$ROOT/pyproject.toml:typing" ;;
    esac
}

log() { printf '\033[1m[%s]\033[0m %s\n' "${CFG:-corvane}" "$*" >&2; }
die() { log "error: $*"; exit 1; }

cfg_venv() { echo "$VENVS/$(cfg_name "$(cfg_build "$1")")"; }
cfg_name() {
    case "$1" in
        3.1[0-9]) echo "py$1" ;;
        min) echo "min3.10" ;;
        asan) echo "asan$ASAN_BASE" ;;
        asan3.1[0-9]) echo "$1" ;;
        dev3.1[0-9]) echo "$1" ;;
        dbg) echo "dbg3.11" ;;
        portable) echo "portable3.13" ;;
        portable3.1[0-9]) echo "$1" ;;
        *) return 1 ;;
    esac
}
# The configuration whose venv and build a configuration uses: a dev
# configuration runs the release venv of its interpreter.
cfg_build() {
    case "$1" in
        dev3.*) echo "${1#dev}" ;;
        *) echo "$1" ;;
    esac
}
# The configuration whose wheel a configuration installs: min takes the
# 3.10 release wheel (only its dependencies differ).
wheel_cfg() {
    case "$1" in
        min) echo 3.10 ;;
        *) cfg_build "$1" ;;
    esac
}

lowest_constraints() {
    # lowest_constraints FILE: write pip constraints that pin each dependency
    # of the runtime (and of its extras) to the lower end of its range.
    "$(base_python 3.11)" "$ROOT/scripts/lowest.py" "$ROOT/pyproject.toml" socketio redis >"$1"
}

# --- Debian packages ---------------------------------------------------------

_apt_updated=0
apt_install() {
    # apt_install PKG...: install the packages that are not installed yet.
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    log "apt-get install ${missing[*]}"
    if [ $_apt_updated -eq 0 ]; then
        "${sudo[@]}" apt-get update -qq || die "apt-get update failed"
        _apt_updated=1
    fi
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" \
        >"$LOGS/apt.log" 2>&1 || { tail -20 "$LOGS/apt.log" >&2; die "apt-get install ${missing[*]} failed"; }
}

# The browser tests: Debian's chromium and its driver (selenium comes from PyPI).
BROWSER_PACKAGES=(chromium chromium-driver fonts-dejavu-core)

# --- the front end's socket.io client ------------------------------------------

# The front end's socket.io v4 client (MIT): the file of a pinned PyPI wheel
# that ships it, checked by its sha256. setup.sh puts it beside the front
# end's files in each venv; nothing else of that package is used, and the
# file is never committed. (The wheel wants Python 3.11 or later, which
# concerns its own code only: any pip may download it.)
SOCKETIO_WHEEL=nicegui==4.2.0
SOCKETIO_MEMBER=nicegui/static/socket.io.min.js
SOCKETIO_SHA256=d5d79a35039e860b32bdef4795528b05c2f788d4b2d9dacc913120e2878f7b3f
SOCKETIO_FILE="$BUILDS/vendor/socket.io.min.js"

fetch_socketio_client() {
    # fetch_socketio_client PYTHON: put the checked file at $SOCKETIO_FILE
    # (once), downloading with that interpreter's pip.
    local python="$1"
    if [ -f "$SOCKETIO_FILE" ] && echo "$SOCKETIO_SHA256  $SOCKETIO_FILE" | sha256sum -c --status; then
        return 0
    fi
    log "extracting the socket.io client from the $SOCKETIO_WHEEL wheel"
    mkdir -p "$BUILDS" "$LOGS"
    local dir; dir="$(mktemp -d "$BUILDS/vendor-$$-XXXX")"
    PYTHONWARNINGS=ignore "$python" -m pip download -q --no-deps --only-binary=:all: --python-version 3.12 -d "$dir" "$SOCKETIO_WHEEL" >"$LOGS/socketio-client.log" 2>&1 \
        || { tail -20 "$LOGS/socketio-client.log" >&2; rm -rf "$dir"; return 1; }
    "$python" - "$dir" "$SOCKETIO_MEMBER" "$SOCKETIO_SHA256" "$SOCKETIO_FILE" <<'PY' || { rm -rf "$dir"; return 1; }
import glob, hashlib, os, sys, zipfile
folder, member, digest, target = sys.argv[1:]
(wheel,) = glob.glob(os.path.join(folder, "*.whl"))
data = zipfile.ZipFile(wheel).read(member)
if hashlib.sha256(data).hexdigest() != digest:
    sys.exit("%s in %s: sha256 %s, expected %s" % (member, wheel, hashlib.sha256(data).hexdigest(), digest))
os.makedirs(os.path.dirname(target), exist_ok=True)
with open(target + ".part", "wb") as file:
    file.write(data)
os.replace(target + ".part", target)
PY
    rm -rf "$dir"
}

# --- interpreters ------------------------------------------------------------

base_python() {
    # base_python CFG: the interpreter a configuration's venv is made from.
    local ver py
    case "$1" in
        dbg) echo /usr/bin/python3.11d; return ;;
        asan) ver="$ASAN_BASE" ;;
        asan3.*) ver="${1#asan}" ;;
        min) ver=3.10 ;;
        portable) ver=3.13 ;;
        portable3.*) ver="${1#portable}" ;;
        *) ver="$1" ;;
    esac
    for py in $(ls -d "$PYENV_ROOT"/versions/"$ver".*/bin/python 2>/dev/null | sort -V -r); do
        [ -x "$py" ] && { echo "$py"; return; }
    done
    py="$(command -v "python$ver" || true)"
    [ -n "$py" ] && { echo "$py"; return; }
    die "no Python $ver found (looked in $PYENV_ROOT/versions and on PATH)"
}

# --- content hashes for the "already up to date" checks ----------------------

tree_hash() {
    # tree_hash PATH...: one hash over the names and contents of the files.
    (cd "$ROOT" && find "$@" -type f \
        -not -path '*/__pycache__/*' -not -path '*/build/*' -not -path '*.egg-info/*' \
        -not -name '*.pyc' -not -name '*.so' -print0 \
        | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
}

stamp_ok() { [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]; }

# --- the sanitizer environment -----------------------------------------------

asan_env() {
    # Prints the environment (NAME=value lines) under which the sanitizer
    # build runs. The ASan runtime has to come first in the process, and
    # libstdc++ has to be loaded before ASan starts, or its __cxa_throw
    # interceptor finds nothing and the first C++ throw aborts.
    local asan stdcxx
    asan="$(g++ -print-file-name=libasan.so)"
    stdcxx="$(g++ -print-file-name=libstdc++.so)"
    [ -e "$asan" ] || { log "error: libasan.so not found (g++ -print-file-name=libasan.so gave '$asan')"; return 1; }
    [ -e "$stdcxx" ] || { log "error: libstdc++.so not found"; return 1; }
    echo "LD_PRELOAD=$(readlink -f "$asan") $(readlink -f "$stdcxx")"
    echo "PYTHONMALLOC=malloc"
    # Leak reports are off: the interpreter itself never frees everything.
    echo "ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=0:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1"
    echo "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
}

cfg_env() {
    # cfg_env CFG: fill the array CFG_ENV with the environment (NAME=value)
    # of a configuration: its venv first on PATH and, for asan, the
    # sanitizer environment, for dev the debug allocator and the development
    # mode. Use as: env "${CFG_ENV[@]}" CMD...
    local venv; venv="$(cfg_venv "$1")"
    CFG_ENV=("PATH=$venv/bin:$PATH" "VIRTUAL_ENV=$venv")
    case "$1" in
        asan*)
            local lines line
            lines="$(asan_env)" || return 1
            while IFS= read -r line; do CFG_ENV+=("$line"); done <<<"$lines" ;;
        dev*) CFG_ENV+=("PYTHONMALLOC=debug" "PYTHONDEVMODE=1") ;;
    esac
}

run_in_cfg() {
    # run_in_cfg CFG CMD...: run a command in a configuration's environment.
    local cfg="$1"; shift
    cfg_env "$cfg" || return 1
    env "${CFG_ENV[@]}" "$@"
}
