#!/usr/bin/env bash
# Installs a build tree as a user would and checks the installed pieces from
# the outside: `cmake --install` into a temporary prefix, and the Debian
# package made by cpack, unpacked into a temporary root. Both copies of thin
# must thin a sample exactly as the build tree's thin does.
#   scripts/install_test.sh [BUILD_DIR]     (default build/normal, already built)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/normal}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C
unset THINNING_PLUGIN  # each thin must find its plug-in by itself

fail() {
  echo "install test: $*" >&2
  exit 1
}
ok() { echo "ok: $*"; }

libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
[[ -n $libdir ]] || fail "no CMAKE_INSTALL_LIBDIR in $build/CMakeCache.txt"

# What the build tree's thin makes of the bundled sample.
sample=$root/samples/text.png
"$build/bin/thin" -q "$sample" "$work/expected.pbm"

# A P4 PBM file as rows of '.' (white) and '#' (black).
pbm_rows() {
  local line offset width height
  {
    read -r line
    offset=$((${#line} + 1))
    while read -r line; do
      offset=$((offset + ${#line} + 1))
      [[ $line == \#* ]] || break
    done
  } <"$1"
  [[ $(head -c 2 "$1") == P4 ]] || fail "$1 is not a binary PBM file"
  read -r width height <<<"$line"
  od -An -v -tu1 -j "$offset" "$1" | tr -s ' ' '\n' | grep . |
    awk -v w="$width" -v h="$height" '
      { b[n++] = $1 }
      END {
        per_row = int((w + 7) / 8)
        for (y = 0; y < h; y++) {
          row = ""
          for (x = 0; x < w; x++)
            row = row (int(b[y * per_row + int(x / 8)] / 2 ^ (7 - x % 8)) % 2 ? "#" : ".")
          print row
        }
      }'
}

# Checks the thin, plug-in, headers and pkg-config file under PREFIX.
check_installation() {
  local prefix=$1 what=$2 pc_dir
  local thin=$prefix/bin/thin
  for f in bin/thin "$libdir/thinning/libthinning.so" include/thinning/filter_plugin.h \
    include/thinning/keys.h "$libdir/pkgconfig/thinning.pc" share/man/man1/thin.1.gz \
    share/bash-completion/completions/thin share/doc/thinning/examples/embed.c; do
    [[ -f $prefix/$f ]] || fail "$what: $f is missing"
  done
  if grep -q '^THINNING_BUILD_UI:BOOL=ON' "$build/CMakeCache.txt"; then
    [[ -f $prefix/$libdir/thinning/libthinning_ui.so ]] ||
      fail "$what: the dialog module is not beside the plug-in"
  fi
  # Tests, benchmarks and fuzzers are never installed.
  local stray
  stray=$(find "$prefix" -name 'test_*' -o -name 'fake_plugin*' -o -name 'bench_*' \
    -o -name 'fuzz_*' -o -name '*gtest*' -o -name 'plugin_info')
  [[ -z $stray ]] || fail "$what installs what it must not: $stray"

  "$thin" --about >"$work/about" || fail "$what: thin --about failed"
  grep -qxF "Plug-in:      $prefix/$libdir/thinning/libthinning.so" "$work/about" ||
    fail "$what: thin loaded another plug-in: $(head -n 1 "$work/about")"
  "$thin" -q "$sample" "$work/result.pbm"
  cmp "$work/expected.pbm" "$work/result.pbm" || fail "$what: thin's result differs from the build's"
  ok "$what: thin finds its plug-in and thins as the build does"

  pc_dir=$prefix/$libdir/pkgconfig
  local cflags plugin
  cflags=$(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags thinning) || fail "$what: pkg-config failed"
  plugin=$(PKG_CONFIG_PATH=$pc_dir pkg-config --variable=plugin thinning)
  [[ $(realpath "$plugin") == "$prefix/$libdir/thinning/libthinning.so" ]] ||
    fail "$what: pkg-config's plugin is $plugin"
  # The headers stand alone, in C and in C++.
  for header in filter_plugin.h keys.h; do
    for compiler in "cc -x c -std=c99" "cc -x c -std=c11" "c++ -x c++ -std=c++17" \
      "c++ -x c++ -std=c++20"; do
      # shellcheck disable=SC2086  # $compiler and $cflags are word lists
      printf '#include <thinning/%s>\nint translation_unit_not_empty;\n' "$header" |
        $compiler $cflags -Wall -Wextra -Wpedantic -Werror -fsyntax-only - ||
        fail "$what: $header does not compile alone ($compiler)"
    done
  done
  # shellcheck disable=SC2086
  cc -std=c99 -Wall -Wextra -Wpedantic -Werror $cflags \
    "$prefix/share/doc/thinning/examples/embed.c" -o "$work/embed" -ldl ||
    fail "$what: the embedding example does not build"
  "$work/embed" "$plugin" >"$work/embed.out" || fail "$what: the embedding example failed"
  # The same picture through thin: the C host must give the same pixels.
  local picture
  picture=$(grep -o '"[.#][.#]*"' "$prefix/share/doc/thinning/examples/embed.c" | tr -d '"')
  {
    echo P1
    echo "$(head -n 1 <<<"$picture" | tr -d '\n' | wc -c) $(wc -l <<<"$picture")"
    tr '.#' '01' <<<"$picture" | sed 's/./& /g'  # Leptonica wants the digits apart
  } >"$work/picture.pbm"
  "$thin" -q -f pbm "$work/picture.pbm" "$work/picture-thinned.pbm"
  pbm_rows "$work/picture-thinned.pbm" >"$work/picture-thinned.txt"
  diff "$work/picture-thinned.txt" "$work/embed.out" >&2 ||
    fail "$what: the embedding example (right) and thin (left) disagree"
  cmp -s <(echo "$picture") "$work/embed.out" && fail "$what: the embedding example thinned nothing"
  ok "$what: headers, pkg-config and the embedding example"
}

step() { printf -- '--- %s\n' "$*"; }

step "cmake --install into a temporary prefix"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
check_installation "$prefix" "cmake --install"

# The man page renders without a warning and says where the plug-in is looked for.
man_page=$prefix/share/man/man1/thin.1.gz
if command -v groff >/dev/null; then
  warnings=$(zcat "$man_page" | groff -man -Tutf8 -ww -z 2>&1)
  [[ -z $warnings ]] || fail "man page: $warnings"
  zcat "$man_page" | groff -man -Tutf8 -P-cbou >"$work/man.txt" 2>/dev/null
  for text in SYNOPSIS OPTIONS EXAMPLES "EXIT STATUS" ENVIRONMENT FILES THINNING_PLUGIN \
    --iterations --plugin /proc/self/exe; do
    grep -qF -- "$text" "$work/man.txt" || fail "man page: no '$text'"
  done
  ok "man page renders"
else
  echo "skipped: no groff to render the man page"
fi
# Run to the end, the thinning leaves some lines two pixels wide: a text that
# speaks of one-pixel lines says they are not always so.
one_pixel_claim() {
  tr -s ' \n\t' '   ' | sed 's/not always one pixel wide//g' | grep 'one pixel wide' >/dev/null
}
"$prefix/bin/thin" --help | one_pixel_claim && fail "thin --help says the lines are one pixel wide"
zcat "$man_page" | one_pixel_claim && fail "the man page says the lines are one pixel wide"
if command -v man >/dev/null; then
  man -l -P cat "$man_page" >/dev/null 2>&1 || fail "man -l cannot show the man page"
fi

# Bash completion: loads without bash-completion, and completes from thin --help.
completion=$prefix/share/bash-completion/completions/thin
mkdir -p "$work/complete/adir" && touch "$work/complete/afile"
completion_out=$(cd "$work/complete" && PATH=$prefix/bin:$PATH bash -c '
  source "$1" && complete -p thin >/dev/null || exit 1
  c() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=()
        _thin thin "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        echo "$*|${COMPREPLY[*]}"; }
  c thin --ske; c thin -f ""; c thin --format = t; c thin -d a; c thin a; c thin --plugin a
  c thin -n ""' _ "$completion") || fail "bash completion does not load"
expected_completion='thin --ske|--skeleton
thin -f |png tiff pbm
thin --format = t|tiff
thin -d a|adir
thin a|adir afile
thin --plugin a|adir afile
thin -n |'
[[ $completion_out == "$expected_completion" ]] ||
  fail "bash completion:"$'\n'"$completion_out"$'\n'"expected:"$'\n'"$expected_completion"
# Every long option the help lists is offered after "--", and nothing else
# is: the help's rows are read here without the completion's own parser.
help_options=$("$prefix/bin/thin" --help |
  sed -nE 's/^(  -[[:alnum:]], |      )(--[[:alnum:]][-[:alnum:]]*).*/\2/p' | sort -u)
[[ -n $help_options ]] || fail "bash completion: no options found in thin --help"
offered=$(PATH=$prefix/bin:$PATH bash -c '
  source "$1"; COMP_WORDS=(thin --); COMP_CWORD=1; COMPREPLY=()
  _thin thin -- thin; printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" | sort -u)
[[ $offered == "$help_options" ]] ||
  fail "bash completion: 'thin --' offers"$'\n'"$offered"$'\n'"but --help lists"$'\n'"$help_options"
ok "bash completion"

step "Debian package (cpack -G DEB)"
(cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$work"/package/thinning_*.deb)
dpkg-deb -I "$deb" >"$work/control"
for field in "Package: thinning" "Section: graphics" "Maintainer: " "Description: " \
  "Architecture: $(dpkg --print-architecture)" "Version: "; do
  grep -q "^ $field" "$work/control" || fail "package: no '$field' in the control file"
done
dpkg-deb -f "$deb" Description | one_pixel_claim &&
  fail "package: the description says the lines are one pixel wide"
depends=$(sed -n 's/^ Depends: //p' "$work/control")
for lib in libc6 liblept; do
  [[ $depends == *"$lib"* ]] || fail "package: Depends lacks $lib: $depends"
done
dpkg-deb -c "$deb" >"$work/contents"
awk '{ print $6 }' "$work/contents" | grep -v '^\./usr/' &&
  fail "package: files outside /usr"
# Libraries are not executable; binaries are stripped and carry no RPATH.
grep -E '\.so$' "$work/contents" | grep -v '^-rw-r--r--' && fail "package: a library's mode is not 644"
dpkg -x "$deb" "$work/root"
for elf in "$work/root/usr/bin/thin" "$work/root/usr/$libdir"/thinning/*.so; do
  readelf -S "$elf" | grep -q '\.debug_info' && fail "package: ${elf#"$work/root"} is not stripped"
  readelf -d "$elf" | grep -qE 'RPATH|RUNPATH' && fail "package: ${elf#"$work/root"} has an RPATH"
done
[[ $depends == *libgimp* ]] && fail "package: thin's package depends on GIMP: $depends"
ok "package: control fields, dependencies ($depends), file modes"
# Installed and removed with dpkg, into a root and a package database of the
# test's own: nothing is left listed after a remove. The package has no
# maintainer scripts (its libraries sit where ldconfig never looks, and a
# postrm would keep it listed as "rc" until purged), so none runs here.
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed -n 's,^\./,,p' |
  grep -xE '(pre|post)(inst|rm)' | tr '\n' ' ' || true)
[[ -z $scripts ]] || fail "package: maintainer scripts $scripts"
admin=$work/dpkg-admin
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers" "$work/dpkg-root"
touch "$admin/status" "$admin/available"
in_private_dpkg() {
  dpkg --admindir="$admin" --instdir="$work/dpkg-root" --force-not-root \
    --force-script-chrootless --force-depends "$@"
}
in_private_dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
[[ -f $work/dpkg-root/usr/bin/thin ]] || fail "dpkg -i did not install thin"
in_private_dpkg -r thinning >>"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg -r failed"; }
listed=$(dpkg-query --admindir="$admin" -W -f '${db:Status-Abbrev} ${Package}\n' 2>/dev/null || true)
[[ -z $listed ]] || fail "package: still listed after dpkg -r: $listed"
[[ -z $(find "$work/dpkg-root" -type f) ]] || fail "package: dpkg -r left files behind"
ok "package: dpkg -i, then dpkg -r leaves nothing listed"
# Where libgimp was found, the GIMP plug-in has a package of its own.
if gimp_deb=$(ls "$work"/package/gimp-plugin-thinning_*.deb 2>/dev/null); then
  gimp_files=$(dpkg-deb -c "$gimp_deb" | awk '$1 !~ /^d/ { print $6 }' | sort | tr '\n' ' ')
  expected_gimp="./usr/lib/gimp/2.0/plug-ins/thinning/libthinning.so \
./usr/lib/gimp/2.0/plug-ins/thinning/libthinning_ui.so ./usr/lib/gimp/2.0/plug-ins/thinning/thinning "
  [[ $gimp_files == "$expected_gimp" ]] || fail "GIMP package holds: $gimp_files"
  dpkg-deb -f "$gimp_deb" Depends | grep -q libgimp2.0 || fail "GIMP package: no libgimp2.0 in Depends"
  ok "GIMP plug-in package: its folder, and libgimp in Depends"
fi
check_installation "$work/root/usr" "the package unpacked elsewhere"
