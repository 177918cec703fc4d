#!/bin/sh
# Builds the libFuzzer target (and a standalone binary with the same
# sanitizers, for reproducing what it finds) with clang:
#   tests/fuzz/build.sh [output-directory]     (default: build-fuzz)
# Needs clang++ with libFuzzer (on Debian: clang and libclang-rt-dev).
# SANITIZE=thread builds with ThreadSanitizer instead of ASan + UBSan.
set -e
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../../src" && pwd)
out=${1:-build-fuzz}
mkdir -p "$out/obj"
CXX=${CXX:-clang++}
# The code tables are checked at compile time: clang needs more steps.
if [ "${SANITIZE:-}" = thread ]; then
  SANITIZERS="-fsanitize=thread"
else
  SANITIZERS="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
fi
FLAGS="-std=c++20 -O1 -g -fno-omit-frame-pointer -fconstexpr-steps=100000000 \
  $SANITIZERS -I$src"
# JOBS compilers at once (default 4: the machine is shared). An object is
# remade when it is missing or its source or any header is newer than it.
srcs=$(ls "$src"/*/*.cpp | grep -v '/driver/main\.cpp$')
export CXX FLAGS out src
printf '%s\n' $srcs | xargs -P "${JOBS:-4}" -n 1 sh -c '
  o="$out/obj/$(basename "$(dirname "$0")")_$(basename "$0" .cpp).o"
  [ -f "$o" ] && [ "$o" -nt "$0" ] && [ -z "$(find "$src" -name "*.h" -newer "$o" | head -n 1)" ] && exit 0
  exec $CXX $FLAGS -fsanitize=fuzzer-no-link -c "$0" -o "$o"'
objs=""
for f in $srcs; do objs="$objs $out/obj/$(basename "$(dirname "$f")")_$(basename "$f" .cpp).o"; done
# The PNG and JPEG writers use Debian's libpng and libjpeg-turbo.
LIBS="-lpng -ljpeg -lpthread"
$CXX $FLAGS -fsanitize=fuzzer "$here/fuzz_decoder.cpp" $objs -Wl,--wrap=exit $LIBS -o "$out/fuzz_decoder"
$CXX $FLAGS "$src/driver/main.cpp" $objs $LIBS -o "$out/quorvid_sanitized"
echo "built $out/fuzz_decoder and $out/quorvid_sanitized"
