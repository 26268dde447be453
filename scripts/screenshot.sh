#!/usr/bin/env bash
# Regenerate docs/demo.png, the screenshot of the demo page in the README:
# the browser test that draws the demo (headless chromium, real servers)
# saves it.
#
#   scripts/screenshot.sh [CONFIG]     CONFIG: a release configuration (default 3.10)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

cfg="${1:-3.10}"
bash "$ROOT/scripts/setup.sh" "$cfg"
cd "$ROOT"
CORVANE_SCREENSHOT="$ROOT/docs/demo.png" run_in_cfg "$cfg" python -m pytest -q -p no:cacheprovider \
    tests/test_frontend_browser.py -k test_the_host_sends_a_browser_to_the_front_end
log "wrote docs/demo.png"
