#!/bin/sh
# Builds the Debian package of the build tree with CPack, checks its control
# fields and contents, unpacks it into a temporary root (dpkg -x) and runs
# the unpacked program on the bundled sample. Exit 77 (skipped) without
# dpkg-deb, dpkg-shlibdeps or file.
set -eu
build_dir="$1"
sample="$2"
for tool in dpkg-deb dpkg-shlibdeps file cpack; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool not installed"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvid_package.XXXXXX")
trap 'rm -rf "$work"' EXIT

cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/pkg" >"$work/log" 2>&1 ||
  { cat "$work/log"; echo "cpack failed"; exit 1; }
deb=$(ls "$work/pkg"/*.deb)
fail=0
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quorvid ] || { echo "Package: $(field Package)"; fail=1; }
[ -n "$(field Version)" ] || { echo "no Version"; fail=1; }
[ -n "$(field Maintainer)" ] || { echo "no Maintainer"; fail=1; }
[ -n "$(field Description)" ] || { echo "no Description"; fail=1; }
for lib in libc6 libpng16-16 libjpeg62-turbo; do
  field Depends | grep -q "$lib" || { echo "Depends lacks $lib: $(field Depends)"; fail=1; }
done

dpkg -x "$deb" "$work/root"
[ -x "$work/root/usr/bin/quorvid" ] || { echo "no usr/bin/quorvid"; fail=1; }
page="$work/root/usr/share/man/man1/quorvid.1.gz"
if [ -f "$page" ]; then
  gzip -t "$page" || fail=1
  # gzip -9n: no file name (flag bit 3) and no time stamp in the header.
  header=$(od -An -tx1 -N8 "$page" | tr -d ' \n')
  flags=$(printf '%s' "$header" | cut -c7-8)
  mtime=$(printf '%s' "$header" | cut -c9-16)
  [ "$(printf '%s' "$header" | cut -c1-6)" = 1f8b08 ] || { echo "not gzip: $header"; fail=1; }
  [ $(( 0x$flags & 8 )) = 0 ] || { echo "file name in $page"; fail=1; }
  [ "$mtime" = 00000000 ] || { echo "time stamp in $page"; fail=1; }
else
  echo "no usr/share/man/man1/quorvid.1.gz"; dpkg-deb -c "$deb"; fail=1
fi
[ ! -e "$work/root/usr/share/man/man1/quorvid.1" ] || { echo "uncompressed page"; fail=1; }

mkdir "$work/out"
"$work/root/usr/bin/quorvid" -b "$sample" -q -o7 "$work/out/f%d" || { echo "unpacked program failed"; fail=1; }
ls "$work/out"/*.y4m >/dev/null 2>&1 || { echo "no file written"; fail=1; }
[ $fail = 0 ] && echo "package $(basename "$deb") checked"
exit $fail
