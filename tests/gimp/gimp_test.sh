#!/usr/bin/env bash
# The GIMP plug-in inside a real GIMP 2.10, compared with `thin`.
#   gimp_test.sh batch|error|dialog PLUG-IN-DIR THIN WORK-DIR
# batch:  non-interactive runs on GRAY, INDEXED and RGBA images with -1, 0
#         and 3 iterations, a selection, and a run with the last values
# error:  the plug-in library missing: GIMP's execution error, image unchanged;
#         iterations below -1: GIMP's calling error
# dialog: GIMP itself under a private Xvfb, the filter's dialog opened from
#         its menu and answered with real keys: Enter, Escape, a limit, and
#         the limit remembered, the preview checked against `thin`; the
#         procedure's own words are English
set -euo pipefail
mode=$1 plugins=$(cd "$2/.." && pwd) thin=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
py=/usr/bin/python3  # Debian's, which sees python3-pil
images() { "$py" "$here/images.py" "$@"; }

rm -rf "$work" && mkdir -p "$work/profile" "$work/out"
# A private GIMP profile: its own plug-in path, no data worth loading.
for d in brushes dynamics fonts gradients palettes patterns tool-presets; do
  mkdir -p "$work/profile/$d"
done
make_profile() {
  printf '(plug-in-path "${gimp_plug_in_dir}/plug-ins:%s")\n' "$1" >"$work/profile/gimprc"
}
make_profile "$plugins"
images fixtures "$work"

# Runs Script-Fu commands in a console GIMP; the timeout only catches hangs.
gimp_batch() {
  # Each batch command runs in an interpreter of its own: helpers with each.
  local args=() helpers
  helpers=$(cat "$here/helpers.scm")
  for b in "$@"; do args+=(-b "$helpers
$b"); done
  GIMP2_DIRECTORY="$work/profile" timeout 300 gimp-console-2.10 -i -d -f -n \
    "${args[@]}" -b '(gimp-quit 0)' \
    >"$work/gimp.log" 2>&1 || { cat "$work/gimp.log"; echo "GIMP failed" >&2; return 1; }
}

failures=0
check() {  # check WHAT COMMAND...: runs it, says what failed
  if ! "$@" 2>"$work/check.err"; then
    echo "FAIL: $(cat "$work/check.err")" >&2
    failures=$((failures + 1))
  fi
}
needs() {  # the result file exists
  [[ -f "$1" ]] || { echo "no result $1" >&2; return 1; }
}
thin_ref() {  # thin_ref INPUT ITERATIONS OUTPUT
  case $2 in
    -1) "$thin" -q "$1" "$3" ;;
    0) "$thin" -q -s "$1" "$3" ;;
    *) "$thin" -q -n "$2" "$1" "$3" ;;
  esac
}
compare_with_thin() {  # INPUT ITERATIONS GIMP-RESULT
  needs "$3" && thin_ref "$1" "$2" "$3.thin.png" && images same "$3" "$3.thin.png"
}

case $mode in
batch)
  cmds=()
  for img in gray indexed rgba; do
    for it in -1 0 3; do
      cmds+=("(thin-file \"$work/$img.png\" $it \"$work/out/$img$it.png\")")
    done
  done
  # A selection: only its bounds are read, nothing outside changes.
  sel="40 20 150 90"
  cmds+=("(thin-selection \"$work/rgba.png\" $sel 3 \"$work/out/selection.png\")")
  # A run with the last values repeats the previous non-interactive one.
  cmds+=("(thin-file \"$work/gray.png\" 2 \"$work/out/gray2.png\")")
  cmds+=("(thin-last-values \"$work/indexed.png\" \"$work/out/last.png\")")
  gimp_batch "$(printf '%s\n' "${cmds[@]}")"  # one interpreter for all: quicker
  for img in gray indexed rgba; do
    for it in -1 0 3; do
      check compare_with_thin "$work/$img.png" "$it" "$work/out/$img$it.png"
    done
    # Pure black and white in each format (the palette has neither at first),
    # the alpha as it was.
    check images outside "$work/out/$img-1.png" "$work/$img.png" 0 0 320 140
  done
  images crop "$work/rgba.png" $sel "$work/crop.png"
  check needs "$work/out/selection.png"
  check images outside "$work/out/selection.png" "$work/rgba.png" $sel
  # The selection's inside is the thinned crop.
  "$py" - "$work/out/selection.png" $sel "$work/out/selection-inside.png" <<'PY'
import sys
from PIL import Image
x, y, w, h = map(int, sys.argv[2:6])
Image.open(sys.argv[1]).crop((x, y, x + w, y + h)).save(sys.argv[6])
PY
  check compare_with_thin "$work/crop.png" 3 "$work/out/selection-inside.png"
  check compare_with_thin "$work/indexed.png" 2 "$work/out/last.png"
  ;;
error)
  # A copy of the GIMP plug-in without the library beside it.
  mkdir -p "$work/broken/thinning"
  cp "$plugins/thinning/thinning" "$work/broken/thinning/"
  make_profile "$work/broken"
  gimp_batch "(thin-file \"$work/gray.png\" 3 \"$work/out/never.png\")" \
    "(save-first-image \"$work/out/after-error.png\")" \
    "(thin-file \"$work/gray.png\" -2 \"$work/out/never.png\")"
  check grep -q "Procedure execution of plug-in-morphological-thinning failed: cannot load the thinning plug-in" "$work/gimp.log"
  # A limit with no meaning is the caller's error, found before anything loads.
  check grep -q "plug-in-morphological-thinning failed on invalid input arguments: iterations must be" "$work/gimp.log"
  check test ! -e "$work/out/never.png"
  check images unchanged "$work/out/after-error.png" "$work/gray.png"
  ;;
dialog)
  # A private X server on a free display; killed on the way out.
  exec {fd}<> <(:)
  Xvfb -displayfd "$fd" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill ${gimp:-} $xvfb 2>/dev/null || true' EXIT
  read -r -t 30 -u "$fd" number
  mkdir -m 700 "$work/runtime"
  export DISPLAY=":$number" XDG_RUNTIME_DIR="$work/runtime"
  # English menus, whose mnemonics the keys below use.
  export LC_ALL=C.UTF-8 LANGUAGE=C
  # GIMP as its users have it, with its Script-Fu server to load and save
  # images while the keys go to its windows.
  port=$("$py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  GIMP2_DIRECTORY="$work/profile" gimp-2.10 -d -f -n -s \
    -b "(plug-in-script-fu-server RUN-NONINTERACTIVE \"127.0.0.1\" $port \"\")" \
    >"$work/gimp.log" 2>&1 &
  gimp=$!
  sf() { "$py" "$here/script_fu.py" "$port" "$1"; }
  wait_for_window() {  # wait_for_window NAME-REGEX: prints its id
    local win=""
    for _ in $(seq 600); do
      win=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1 || true)
      [[ -n "$win" ]] && { echo "$win"; return 0; }
      sleep 0.1
    done
    echo "no window named $1" >&2
    return 1
  }
  # preview_shows RESULT: the dialog's preview shows RESULT, once GIMP has
  # drawn it (it waits a moment after each change).
  preview_shows() {
    for _ in $(seq 300); do
      import -window "$dialog" "$work/shot.png" && images preview "$work/shot.png" "$1" 2>"$work/preview.err" && return 0
      sleep 0.1
    done
    cat "$work/preview.err" >&2
    return 1
  }
  # round KEYS OUT [PREVIEW-KEYS RESULT]: a fresh copy of the disk in a window
  # of its own, the filter chosen in its menu (Filters ▸ Generic ▸
  # Morphological Thinning…), the dialog given PREVIEW-KEYS and its preview
  # checked against RESULT, then answered with KEYS, and the image saved
  # once the filter has ended.
  round() {
    local ids img disp win pid
    ids=$(sf "(let ((i (car (gimp-file-load RUN-NONINTERACTIVE \"$work/disk.png\" \"disk.png\")))) (list i (car (gimp-display-new i))))") || return 1
    read -r img disp <<<"$(tr -d '()' <<<"$ids")"
    win=$(wait_for_window "disk\.png-$img\.[0-9]+ ") || return 1
    xdotool windowfocus --sync "$win"
    xdotool key --delay 150 alt+r g t
    dialog=$(wait_for_window '^Morphological Thinning$') || return 1
    pid=$(xdotool getwindowpid "$dialog")
    xdotool windowfocus --sync "$dialog"
    if (($# > 2)); then
      # shellcheck disable=SC2086
      [[ -z "$3" ]] || xdotool key --delay 100 $3
      preview_shows "$4" || { echo "the preview does not show $4" >&2; xdotool key Escape; return 1; }
    fi
    # shellcheck disable=SC2086
    xdotool key --delay 100 $1
    # The filter has written the image when its process has gone.
    for _ in $(seq 3000); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then echo "the filter did not end after $1" >&2; return 1; fi
    sf "(gimp-file-save RUN-NONINTERACTIVE $img (car (gimp-image-get-active-drawable $img)) \"$2\" \"$2\")" >/dev/null &&
      sf "(gimp-display-delete $disp)" >/dev/null
  }
  thin_ref "$work/disk.png" -1 "$work/until-done.png"
  thin_ref "$work/disk.png" 3 "$work/three.png"
  # The first run opens at "Until nothing changes", its preview showing the
  # result, and Enter applies it.
  check round "Return" "$work/out/until-done.png" "" "$work/until-done.png"
  check compare_with_thin "$work/disk.png" -1 "$work/out/until-done.png"
  # Escape leaves the image as it was.
  check round "Escape" "$work/out/escape.png"
  check images unchanged "$work/out/escape.png" "$work/disk.png"
  # "At most" by its mnemonic, then 3 typed into the number beside it, which
  # counts once the focus leaves it: the preview follows.
  check round "Return" "$work/out/three.png" "alt+m Tab ctrl+a 3 shift+Tab" "$work/three.png"
  check compare_with_thin "$work/disk.png" 3 "$work/out/three.png"
  # The next run opens where the last one was left; Enter in the number
  # applies what was typed there.
  check round "Tab ctrl+a 5 Return" "$work/out/five.png" "" "$work/three.png"
  check compare_with_thin "$work/disk.png" 5 "$work/out/five.png"
  # The disk is thick enough that the skeleton setting would not do.
  thin_ref "$work/disk.png" 0 "$work/out/skeleton.png"
  check eval '! images same "$work/out/until-done.png" "$work/out/skeleton.png" 2>/dev/null'
  # The procedure's blurb and help are English, not the plug-in's Hungarian.
  sf '(let ((p (gimp-procedural-db-proc-info "plug-in-morphological-thinning"))) (string-append (car p) "\n" (cadr p)))' >"$work/words.txt" || true
  check grep -q "Thin black shapes" "$work/words.txt"
  check eval '! LC_ALL=C grep -q -P "[^\\x00-\\x7F]" "$work/words.txt"'
  ;;
*)
  echo "unknown mode $mode" >&2
  exit 2
  ;;
esac
if ((failures)); then
  echo "--- GIMP's output" >&2
  cat "$work/gimp.log" >&2
  exit 1
fi
