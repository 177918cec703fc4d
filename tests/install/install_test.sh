#!/bin/sh
# Builds the program alone from the source tree as a user without GoogleTest
# would (-DBUILD_TESTING=OFF, GoogleTest made unfindable), installs it with
# `make install PREFIX=... DESTDIR=...` and with `cmake --install`, and runs
# the installed program on the bundled sample.
set -eu
source_dir="$1"
jobs="${2:-4}"
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvid_install.XXXXXX")
trap 'rm -rf "$work"' EXIT

make -s -C "$source_dir" install BUILD="$work/build" JOBS="$jobs" PREFIX=/opt/quorvid \
  DESTDIR="$work/root" \
  CMAKE_FLAGS="-DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON" >"$work/log" 2>&1 ||
  { cat "$work/log"; echo "make install failed"; exit 1; }
for f in /opt/quorvid/bin/quorvid /opt/quorvid/share/man/man1/quorvid.1; do
  [ -f "$work/root$f" ] || { echo "not installed: $f"; find "$work/root"; exit 1; }
done
[ -x "$work/root/opt/quorvid/bin/quorvid" ] || { echo "program not executable"; exit 1; }
# Neither tests nor benchmarks were configured.
[ ! -e "$work/build/tests" ] && [ ! -e "$work/build/bench" ] || { echo "tests or bench built"; exit 1; }

DESTDIR="$work/root2" cmake --install "$work/build" --prefix /usr >"$work/log" 2>&1 ||
  { cat "$work/log"; exit 1; }
[ -x "$work/root2/usr/bin/quorvid" ] && [ -f "$work/root2/usr/share/man/man1/quorvid.1" ] ||
  { echo "cmake --install incomplete"; find "$work/root2"; exit 1; }

mkdir "$work/out"
"$work/root/opt/quorvid/bin/quorvid" -b "$source_dir/samples/sample.m2v" -q -o6 "$work/out/f%d" ||
  { echo "installed program failed"; exit 1; }
ls "$work/out"/*.png >/dev/null 2>&1 || { echo "no PNG written"; exit 1; }
echo "installed and ran: $(ls "$work/out" | wc -l) files"
