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
  libtiff-dev                          # `thin` walks TIFF pages with libtiff itself
  libpng-dev                           # `thin` asks libpng its limits on a PNG image's size,
                                       # and writes PNG files past Leptonica's size itself
  imagemagick python3-pil              # two writers of colour-mapped images for thin's tests
  zlib1g-dev                           # thin checks a huge PNG's header; its tests write a PNG too large to draw
  binutils                             # readelf, for the exported-symbol test
  dpkg-dev file                        # cpack -G DEB: dpkg-shlibdeps for Depends, file to find binaries
  groff-base                           # the install test renders the man page
  # The Python package: built and installed offline into a venv over Debian's
  # modules, tested with pytest, Dask and Pillow (image files), tqdm (its bar).
  python3-numpy python3-setuptools python3-wheel python3-pip python3-venv
  python3-pytest python3-tqdm python3-dask python3-distributed
  python3-zarr                         # the huge-image example: a Zarr array in, one out
  gimp libgimp2.0-dev                  # the GIMP plug-in (libgimp, libgimpui for its dialog), the GIMP its tests run it in
  xvfb xdotool                         # tests of real windows: a private X server, real keys
)

# `deps.sh bench`: also what the benchmarks compare against (a peer that
# only scripts/bench.sh runs; the build and the tests never need it).
if [[ "${1:-}" == bench ]]; then
  packages+=(python3-skimage)
  packages+=(python3-matplotlib)       # the Python package's before/after figure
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
