#!/usr/bin/env bash
# The shared layer's floors (README, Layout): every file under native/
# includes only files of its own floor or of a lower one. Prints each include
# that breaks the order and exits non-zero if there is one.
#
#   scripts/floors.sh
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

floors=(core function coroutine stream module)
floor_of() {
    local i
    for i in "${!floors[@]}"; do [ "${floors[$i]}" = "$1" ] && { echo "$i"; return; }; done
    echo 99
}

bad=0
while IFS=: read -r file line text; do
    case "$text" in *'#include "native/'*) ;; *) continue ;; esac
    inc="$(sed -n 's|^[[:space:]]*#include "native/\([a-z]*\)/.*|\1|p' <<<"$text")"
    own="$(cut -d/ -f2 <<<"$file")"
    if [ -z "$inc" ] || [ "$(floor_of "$own")" = 99 ] || [ "$(floor_of "$inc")" -gt "$(floor_of "$own")" ]; then
        echo "$file:$line: $text (floor $own includes floor $inc)"
        bad=1
    fi
done < <(grep -rn '#include' native/)
exit $bad
