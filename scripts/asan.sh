#!/usr/bin/env bash
# Run a command against the ASan + UBSan build (.venv/asan3.11; with
# CORVANE_ASAN_CFG=asan3.13, .venv/asan3.13), e.g.
#
#   scripts/asan.sh pytest -q -p no:cacheprovider tests/test_page.py
#   scripts/asan.sh python examples/hello_page.py
#
# With no command, prints the environment as shell exports. Run
# scripts/setup.sh asan (or asan3.13) first (scripts/test.sh does).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cfg="${CORVANE_ASAN_CFG:-asan}"
[[ "$cfg" = asan* ]] || die "CORVANE_ASAN_CFG must name an asan configuration, not '$cfg'"

if [ $# -eq 0 ]; then
    cfg_env "$cfg"
    for kv in "${CFG_ENV[@]}"; do printf 'export %s=%q\n' "${kv%%=*}" "${kv#*=}"; done
    exit 0
fi
[ -x "$(cfg_venv "$cfg")/bin/python" ] || die "no $(cfg_venv "$cfg"); run scripts/setup.sh $cfg"
run_in_cfg "$cfg" "$@"
