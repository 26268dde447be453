#!/usr/bin/env bash
# The main job: set up the 3.10 venv, then run the example page, which prints
# its content.
#
#   scripts/main.sh [ARGS...]      (ARGS go to examples/hello_page.py)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

bash "$ROOT/scripts/setup.sh" 3.10
cd "$ROOT"
exec "$(cfg_venv 3.10)/bin/python" examples/hello_page.py "$@"
