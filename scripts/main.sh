#!/usr/bin/env bash
# The main job: set up the 3.10 venv, then start the demo page on
# http://127.0.0.1:8008 through page.debug() (with a private redis-server when
# CORVANE_REDIS_URL is not set). Ctrl-C, SIGTERM, SIGHUP (closing the
# terminal) and the end of the calling shell stop everything it started.
#
#   scripts/main.sh            the demo server (development)
#   scripts/main.sh serve [--workers N] [--port P] [--host H] [--redis-timeout S ...]
#                              the demo in production mode through the web
#                              host's command line (python -m corvane.merrow):
#                              N worker processes (default 2) on port P
#                              (default 8008), one Redis
#   scripts/main.sh client     the demo's client (in a second terminal)
#   scripts/main.sh hello      the small example page that prints its content
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

bash "$ROOT/scripts/setup.sh" 3.10
cd "$ROOT"
py="$(cfg_venv 3.10)/bin/python"
case "${1:-}" in
    client) exec "$py" examples/demo/client.py "${@:2}" ;;
    hello) exec "$py" examples/hello_page.py "${@:2}" ;;
    *) exec "$py" examples/demo/app.py "$@" ;;
esac
