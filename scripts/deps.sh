#!/usr/bin/env bash
# Installs, from Debian's archive, whatever the build, the tests and the
# benchmarks need and this machine lacks. Safe to run again: it only
# asks apt for packages that are missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  clang-14 libclang-rt-14-dev          # second compiler, sanitizers, libFuzzer
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-qpa-plugins libqt6test6   # settings dialog (offscreen platform for tests)
  fonts-dejavu-core                    # a font for the dialog's picture and the sample text
  libleptonica-dev                     # image files in `thin`
  binutils                             # readelf, for the exported-symbol test
  xvfb xdotool                         # the dialog's test on a real X server, with real input
)

# `deps.sh bench`: also what the benchmarks compare against (a peer that
# only scripts/bench.sh runs; the build and the tests never need it).
if [[ "${1:-}" == bench ]]; then
  packages+=(python3-skimage)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
