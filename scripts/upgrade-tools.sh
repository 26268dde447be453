#!/usr/bin/env bash
# Upgrade the lock of the test tools on purpose, then run what depends on it.
#
#   scripts/upgrade-tools.sh            newest releases of every tool
#   scripts/upgrade-tools.sh --no-check write the lock only
#
# In a throw-away venv of the lowest supported Python it installs the
# runtime's own requirements (they stay ranges), then the dependency groups
# test, typing, build, wheels and bench of pyproject.toml at their newest, and writes what the
# groups added, pinned, to tools.lock (scripts/tools_lock.py). Then it brings
# the release venvs of 3.10 and 3.13 up to the new lock and runs the checks
# whose verdicts depend on the tools: lint, the typing step and the unit tests
# (scripts/check.sh). Commit tools.lock only when they pass.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
mkdir -p "$BUILDS" "$LOGS"

check=1
[ "${1:-}" = "--no-check" ] && check=0

tmp="$(mktemp -d "$BUILDS/upgrade-tools-XXXX")"
trap 'rm -rf "$tmp"' EXIT
py="$(base_python 3.10)"
host="$(base_python 3.11)"   # tomllib
log "resolving the newest tools on $("$py" -c 'import sys; print(sys.version.split()[0])')"
"$py" -m venv "$tmp/venv"
pip_tmp() { PYTHONWARNINGS=ignore "$tmp/venv/bin/python" -m pip -q "$@"; }
pip_tmp install -U pip
mapfile -t runtime < <("$host" "$ROOT/scripts/tools_lock.py" requirements "$ROOT/pyproject.toml")
pip_tmp install "$ROOT/standin[web,fast]" "${runtime[@]}"
pip_tmp freeze --all >"$tmp/runtime.txt"
pip_tmp install --group "$ROOT/pyproject.toml:test" --group "$ROOT/pyproject.toml:typing" \
    --group "$ROOT/pyproject.toml:build" --group "$ROOT/pyproject.toml:wheels" --group "$ROOT/pyproject.toml:bench"
pip_tmp freeze --all >"$tmp/tools.txt"
"$host" "$ROOT/scripts/tools_lock.py" write "$ROOT/pyproject.toml" "$tmp/runtime.txt" "$tmp/tools.txt" "$TOOLS_LOCK"
git -C "$ROOT" --no-pager diff --stat -- "$TOOLS_LOCK" || true
git -C "$ROOT" --no-pager diff -U0 -- "$TOOLS_LOCK" | grep '^[-+][^-+]' || log "tools.lock unchanged"

[ $check -eq 1 ] || exit 0
for c in 3.10 3.13; do
    bash "$ROOT/scripts/setup.sh" "$c"
    CORVANE_CHECK_CONFIG="$c" bash "$ROOT/scripts/check.sh"
done
log "the checks pass with the new lock: commit tools.lock"
