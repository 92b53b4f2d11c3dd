#!/usr/bin/env bash
# Builds the Debian packages and checks them, and checks what a plain
# install puts where (docs/integration.md):
#
#   scripts/package.sh [amd64|armhf]...     # default: both, then the install check
#
# amd64: the host tools (update-tools_VERSION_amd64.deb) from a host build in
# DIR/amd64; armhf: the camera program (update_VERSION_armhf.deb) from a cross
# build with cmake/arm-linux-gnueabihf.cmake in DIR/armhf. DIR is
# $UPDATE_PKG_BUILD_DIR (default ROOT/build-pkg); the packages land in
# DIR/ARCH/packages/. For each package: its file list (dpkg-deb -c) against
# packaging/NAME_ARCH.files, its control fields, and lintian, which fails the
# step on errors only (its warnings are counted). The cross build is also
# installed with DESTDIR and compared with packaging/install_armhf.files. The install check installs
# the plain build build/ (scripts/build.sh) with DESTDIR and compares the files
# with packaging/install.files and with docs/integration.md.
# One line per step; the last line is "package: N passed, M failed".
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
DIR=${UPDATE_PKG_BUILD_DIR:-$ROOT/build-pkg}
arches=("$@")
install_check=0
if [ ${#arches[@]} -eq 0 ]; then arches=(amd64 armhf); install_check=1; fi

passed=0
failed=0
ok() { echo "package: $1: ok${2:+ ($2)}"; passed=$((passed + 1)); }
bad() { echo "package: $1: FAILED: $2"; failed=$((failed + 1)); }
finish() { echo "package: $passed passed, $failed failed"; [ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]; exit $?; }

# compare_lists STEP EXPECTED-FILE ACTUAL-FILE: equal sorted lists, non-empty.
compare_lists() {
  local diffs
  if [ ! -s "$3" ]; then bad "$1" "no files at all"; return 1; fi
  if diffs=$(diff <(sort "$2") <(sort "$3")); then
    ok "$1" "$(wc -l < "$3") files as in ${2#"$ROOT"/}"
  else
    bad "$1" "differs from ${2#"$ROOT"/} (< expected, > found): $(echo "$diffs" | grep '^[<>]' | tr '\n' ' ')"
    return 1
  fi
}

# libsodium (signed images) is linked statically into the programs.
pkgs=(cmake ninja-build g++ pkg-config dpkg-dev lintian file man-db groff-base gzip nlohmann-json3-dev libsodium-dev)
for a in "${arches[@]}"; do
  case "$a" in
    amd64) ;;
    armhf)
      if ! dpkg --print-foreign-architectures | grep -qx armhf; then
        SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
        $SUDO dpkg --add-architecture armhf
        $SUDO apt-get update -qq
      fi
      pkgs+=(g++-arm-linux-gnueabihf libsodium-dev:armhf) ;;
    *) echo "package: unknown architecture '$a' (known: amd64, armhf)" >&2; exit 2 ;;
  esac
done
scripts/install-deps.sh "${pkgs[@]}" >/dev/null

for a in "${arches[@]}"; do
  b=$DIR/$a
  log=$DIR/$a.log
  mkdir -p "$DIR"
  if [ "$a" = armhf ]; then
    name=update
    cfg=(-DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/arm-linux-gnueabihf.cmake" -DCMAKE_INSTALL_PREFIX=/usr
         -DCMAKE_BUILD_TYPE=MinSizeRel -DUPDATE_BUILD_HOST_TOOLS=OFF -DUPDATE_BUILD_SIM=OFF)
  else
    name=update-tools
    # Host programs link the shared C and C++ libraries (dpkg-shlibdeps
    # names them in Depends).
    cfg=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_DOCDIR=share/doc/update-tools -DUPDATE_STATIC=OFF)
  fi
  # Build and pack (warnings are errors in the project's own builds).
  rm -rf "$b/packages"
  if ! { cmake -S "$ROOT" -B "$b" -G Ninja -DUPDATE_BUILD_TESTS=OFF -DUPDATE_WERROR=ON "${cfg[@]}" &&
         cmake --build "$b" -j2 && (cd "$b" && cpack -G DEB); } >"$log" 2>&1; then
    tail -n 30 "$log"
    bad "build $a" "see $log"
    continue
  fi
  deb=$(ls "$b"/packages/"${name}"_*_"$a".deb 2>/dev/null | head -n 1)
  if [ -z "$deb" ]; then bad "build $a" "cpack made no ${name}_*_$a.deb"; continue; fi
  ok "build $a" "${deb#"$ROOT"/}, $(stat -c %s "$deb") bytes"

  # The cross build installed into a staging directory, as a firmware build
  # system installs it.
  if [ "$a" = armhf ]; then
    rm -rf "$b/destdir"
    if DESTDIR=$b/destdir cmake --install "$b" --strip >>"$log" 2>&1; then
      (cd "$b/destdir" && find . ! -type d | sed 's/^\.//') > "$b/install.txt"
      compare_lists "install $a" "$ROOT/packaging/install_armhf.files" "$b/install.txt" || true
    else
      bad "install $a" "see $log"
    fi
  fi

  # The file list: regular files and links, without the directories.
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' > "$b/files.txt"
  compare_lists "files $a" "$ROOT/packaging/${name}_$a.files" "$b/files.txt" || true

  # The control fields; the camera's package depends on nothing and its
  # program is a static ARM executable.
  fields="Package=$(dpkg-deb -f "$deb" Package) Version=$(dpkg-deb -f "$deb" Version)"
  fields+=" Architecture=$(dpkg-deb -f "$deb" Architecture) Depends=$(dpkg-deb -f "$deb" Depends)"
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$b/CMakeCache.txt")
  want="Package=$name Version=$version Architecture=$a Depends="
  if [ "$a" = armhf ]; then
    rm -rf "$b/unpacked"
    dpkg-deb -x "$deb" "$b/unpacked"
    what=$(file -b "$b/unpacked/usr/sbin/update")
    if [[ "$what" != *ARM*"statically linked"* ]]; then
      bad "control $a" "usr/sbin/update is not a static ARM program: $what"
    elif [ "$fields" != "$want" ]; then
      bad "control $a" "$fields, want $want"
    else
      ok "control $a" "$fields; usr/sbin/update: static ARM"
    fi
  elif [[ "$fields" != "$want"*libc6* ]]; then
    bad "control $a" "$fields, want $want(libc6 ...)"
  else
    ok "control $a" "$fields"
  fi

  # The manual pages of the package render without a warning, by groff and
  # by man as a reader sees them.
  pages=$(cd "$b/man" && ls)
  pages=$(echo "$pages" | grep -v '\.gz$' | tr '\n' ' ')
  man_warnings=""
  for page in $pages; do
    w=$( { groff -ww -man -z "$b/man/$page"; MANWIDTH=80 man --warnings -l "$b/man/$page" >/dev/null; } 2>&1 )
    [ -z "$w" ] || man_warnings+="$page: $w "
  done
  if [ -z "$pages" ]; then
    bad "man pages $a" "none in $b/man"
  elif [ -n "$man_warnings" ]; then
    bad "man pages $a" "$man_warnings"
  else
    ok "man pages $a" "${pages% }: no warnings"
  fi

  # lintian: errors fail the step, warnings are listed in the log and counted;
  # a program without its manual page fails it too.
  lintian --fail-on error --tag-display-limit 0 "$deb" >"$b/lintian.txt" 2>&1 && lrc=0 || lrc=$?
  errors=$(grep -c '^E: ' "$b/lintian.txt" || true)
  warnings=$(grep -c '^W: ' "$b/lintian.txt" || true)
  if [ "$lrc" -ne 0 ] || [ "$errors" -ne 0 ]; then
    cat "$b/lintian.txt"
    bad "lintian $a" "status $lrc, $errors errors"
  elif grep -q 'no-manual-page' "$b/lintian.txt"; then
    bad "lintian $a" "$(grep 'no-manual-page' "$b/lintian.txt" | tr '\n' ' ')"
  else
    ok "lintian $a" "0 errors, $warnings warnings: $(sed -n 's/^W: [^:]*: \([^ ]*\).*/\1/p' "$b/lintian.txt" | sort -u | tr '\n' ' ')"
  fi
done

# A plain install of build/ (a configure with the defaults) with DESTDIR:
# exactly the files of packaging/install.files, each named in the docs.
if [ "$install_check" = 1 ]; then
  [ -f build/CMakeCache.txt ] || scripts/build.sh >/dev/null
  dest=$DIR/destdir
  rm -rf "$dest"
  if ! { cmake --build build -j2 && DESTDIR=$dest cmake --install build; } >"$DIR/install.log" 2>&1; then
    tail -n 30 "$DIR/install.log"
    bad "install" "see $DIR/install.log"
  else
    prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' build/CMakeCache.txt)
    (cd "$dest" && find . ! -type d | sed 's/^\.//') > "$DIR/install.txt"
    if [ "$prefix" != /usr/local ]; then
      bad "install" "build/ has CMAKE_INSTALL_PREFIX $prefix, not the default /usr/local"
    elif compare_lists "install" "$ROOT/packaging/install.files" "$DIR/install.txt"; then
      undocumented=$(while read -r f; do grep -qF "${f#/usr/local/}" docs/integration.md || echo "$f"; done \
                       < "$DIR/install.txt")
      if [ -n "$undocumented" ]; then
        bad "install documented" "not in docs/integration.md: $(echo "$undocumented" | tr '\n' ' ')"
      else
        ok "install documented" "every installed file named in docs/integration.md"
      fi
    fi
  fi
fi
finish
