#!/usr/bin/env bash
# Run a command against the ASan + UBSan build (.venv/asan3.11), e.g.
#
#   scripts/asan.sh pytest -q -p no:cacheprovider tests/test_page.py
#   scripts/asan.sh python examples/hello_page.py
#
# With no command, prints the environment as shell exports. Run
# scripts/setup.sh asan first (scripts/test.sh does).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

if [ $# -eq 0 ]; then
    cfg_env asan
    for kv in "${CFG_ENV[@]}"; do printf 'export %s=%q\n' "${kv%%=*}" "${kv#*=}"; done
    exit 0
fi
[ -x "$(cfg_venv asan)/bin/python" ] || die "no $(cfg_venv asan); run scripts/setup.sh asan"
run_in_cfg asan "$@"
