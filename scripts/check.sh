#!/usr/bin/env bash
# A contributor's fast loop: lint, the type checks and the unit tests of one
# configuration (by default all three, in that order).
#
#   scripts/check.sh [--lint] [--typing] [--unit] [PYTEST ARGS...]
#
#   --lint    ruff check, ruff format --check, clang-format --dry-run over the
#             tree, scripts/floors.sh (no include of a higher floor in
#             native/) and node --check of the front end's script
#   --typing  stubtest of both modules against their stubs, mypy and pyright
#             (strict) on what pyproject.toml names: the typed examples and
#             the web host
#   --unit    the suite but for its live tests (servers, browsers, child
#             interpreters), spread over the machine's cores
#
# CORVANE_CHECK_CONFIG picks the configuration (default 3.12); it must be set
# up (scripts/setup.sh 3.12). scripts/test.sh runs --lint once and --typing in
# every release configuration.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

cfg="${CORVANE_CHECK_CONFIG:-3.12}"
venv="$(cfg_venv "$cfg")"
[ -x "$venv/bin/python" ] || die "$venv is not set up: run scripts/setup.sh $cfg"
cfg_env "$cfg"
export "${CFG_ENV[@]}"

steps=()
while [ $# -gt 0 ]; do
    case "$1" in
        --lint|--typing|--unit) steps+=("${1#--}"); shift ;;
        *) break ;;
    esac
done
[ ${#steps[@]} -gt 0 ] || steps=(lint typing unit)

run() { printf '\033[1m$ %s\033[0m\n' "$*" >&2; "$@"; }

lint() {
    run ruff check -q .
    run ruff format --check -q .
    run bash scripts/floors.sh
    run clang-format --dry-run -Werror native/*/*.[ch]pp corvane/lanthorn/*.[ch]pp \
        corvane/fields/containers/tooltip/*.cpp
    run node --check standin/corvane/merrow/static/app.js
}

typing() {
    run python -m mypy.stubtest corvane.lanthorn corvane.fields.containers.tooltip
    run python -m mypy
    # the venv's interpreter named: pyright would take whichever is on PATH
    run pyright --pythonpath "$venv/bin/python"
}

unit() {
    run python -m pytest -q --rootdir "$ROOT" -n auto -m "not multihost" \
        --ignore-glob='*_live.py' --ignore=tests/test_frontend_browser.py --ignore=tests/test_exit.py \
        tests standin/tests "$@"
}

cd "$ROOT"
for step in "${steps[@]}"; do
    "$step" "$@"
done
