#!/usr/bin/env bash
# The end-to-end benchmark (bench/e2e.py): the demo page under load from wrk,
# in development and in production mode, on the 3.11 venv.
#
#   scripts/bench-e2e.sh [--rounds N] [--duration S] [--connections C] [--json FILE]
#
# Installs wrk (Debian) and py-spy (PyPI, into the venv) when missing.
# Server logs and py-spy's stacks stay in build/bench-e2e/. Takes about a
# minute with the defaults (5 rounds of 5 s per mode, then a profile run).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

CFG=3.11
bash "$ROOT/scripts/setup.sh" "$CFG"
mkdir -p "$LOGS"
command -v wrk >/dev/null || apt_install wrk
venv="$(cfg_venv "$CFG")"
if [ ! -x "$venv/bin/py-spy" ]; then
    log "installing py-spy"
    "$venv/bin/python" -m pip install -q py-spy >"$LOGS/bench-e2e-pip.log" 2>&1 \
        || { tail -20 "$LOGS/bench-e2e-pip.log" >&2; die "pip install py-spy failed"; }
fi
cd "$ROOT"
run_in_cfg "$CFG" python -W ignore::DeprecationWarning bench/e2e.py "$@"
