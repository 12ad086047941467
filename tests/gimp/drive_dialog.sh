#!/usr/bin/env bash
# Answers the settings dialogs as they open, one key sequence each:
#   drive_dialog.sh "KEYS..." ["KEYS..."]...
# xdotool sends real key events through the X server (XTEST) to the window
# given the focus, as a user's keyboard would.
set -euo pipefail
for keys in "$@"; do
  win=""
  for _ in $(seq 600); do  # up to a minute for GIMP and the dialog to come up
    win=$(xdotool search --onlyvisible --name '^Morphological Thinning$' 2>/dev/null | head -n 1 || true)
    [[ -n "$win" ]] && break
    sleep 0.1
  done
  [[ -n "$win" ]] || { echo "the settings dialog did not appear" >&2; exit 1; }
  sleep 0.5  # let Qt finish showing it
  xdotool windowfocus --sync "$win"
  # shellcheck disable=SC2086
  xdotool key --delay 50 $keys
  for _ in $(seq 100); do  # gone before the next one is looked for
    xdotool search --onlyvisible --name '^Morphological Thinning$' >/dev/null 2>&1 || break
    sleep 0.1
  done
done
