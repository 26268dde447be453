#!/usr/bin/env bash
# The end-to-end benchmark (bench/e2e.py): the demo page under load from wrk,
# in production mode beside a hand-written Starlette app serving the same
# bytes, at 1, 2 and 4 uvicorn workers, on the 3.11 venv.
#
#   scripts/bench-e2e.sh [--workers 1,2,4] [--rounds N] [--duration S] [--connections C]
#                        [--server-cpus LIST] [--client-cpus LIST] [--dev] [--profile] [--json FILE]
#
# Installs wrk (Debian) and, for --profile, py-spy (PyPI, into the venv) when
# missing. Server logs and py-spy's stacks stay in build/bench-e2e/. Takes
# about 3 minutes per worker count with the defaults (5 rounds of 5 s per
# server). Pin the servers and wrk to separate CPUs on a shared machine.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

CFG=3.11
bash "$ROOT/scripts/setup.sh" "$CFG"
mkdir -p "$LOGS"
command -v wrk >/dev/null || apt_install wrk
venv="$(cfg_venv "$CFG")"
if [[ " $* " == *" --profile "* ]] && [ ! -x "$venv/bin/py-spy" ]; then
    log "installing py-spy"
    "$venv/bin/python" -m pip install -q py-spy -c "$TOOLS_LOCK" >"$LOGS/bench-e2e-pip.log" 2>&1 \
        || { tail -20 "$LOGS/bench-e2e-pip.log" >&2; die "pip install py-spy failed"; }
fi
cd "$ROOT"
run_in_cfg "$CFG" python -W ignore::DeprecationWarning bench/e2e.py "$@"
