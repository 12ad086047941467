#!/usr/bin/env bash
# Takes docs/gimp.png: GIMP under a private Xvfb with the filter's result
# (until nothing changes) on the left half of samples/shapes.png, selected,
# and the filter's dialog open over it, its preview showing that half.
#   scripts/gimp_screenshot.sh [BUILD-DIR [PICTURE]]
#                              (default build/normal and docs/gimp.png)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/normal}" && pwd)
picture=${2:-$root/docs/gimp.png}
work=$(mktemp -d)
trap 'kill ${gimp:-} ${xvfb:-} 2>/dev/null || true; rm -rf "$work"' EXIT

mkdir -p "$work/profile"
for d in brushes dynamics fonts gradients palettes patterns tool-presets; do mkdir -p "$work/profile/$d"; done
cat >"$work/profile/gimprc" <<RC
(plug-in-path "\${gimp_plug_in_dir}/plug-ins:$build/gimp/plug-ins")
(show-tips no)
RC

exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1200x720x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
read -r -t 30 -u "$fd" number
export DISPLAY=":$number" XDG_RUNTIME_DIR="$work"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY

sample="$root/samples/shapes.png"
GIMP2_DIRECTORY="$work/profile" gimp-2.10 -d -f -n -s -b "
(let* ((img (car (gimp-file-load RUN-NONINTERACTIVE \"$sample\" \"shapes.png\")))
       (drw (car (gimp-image-get-active-drawable img))))
  (gimp-display-new img)
  (gimp-image-select-rectangle img CHANNEL-OP-REPLACE 0 0 200 200)
  (plug-in-morphological-thinning RUN-NONINTERACTIVE img drw -1)
  (gimp-displays-flush)
  (plug-in-morphological-thinning RUN-INTERACTIVE img drw 0))" >"$work/gimp.log" 2>&1 &
gimp=$!

win=""
for _ in $(seq 600); do
  win=$(xdotool search --onlyvisible --name '^Morphological Thinning$' 2>/dev/null | head -n 1 || true)
  [[ -n "$win" ]] && break
  sleep 0.1
done
[[ -n "$win" ]] || { cat "$work/gimp.log"; echo "the filter's dialog did not appear" >&2; exit 1; }
# No window manager: place GIMP's window and the dialog by hand.
for w in $(xdotool search --onlyvisible --classname '^gimp'); do
  xdotool windowmove "$w" 0 0 windowsize "$w" 1200 720
done
xdotool windowmove "$win" 820 150
sleep 2  # the preview is drawn after a short delay of GIMP's
import -window root "$picture"
xdotool windowfocus --sync "$win" key Escape
echo "wrote $picture"
