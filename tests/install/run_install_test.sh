#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs a small
# caller against it twice: through pkg-config and through find_package.
set -euo pipefail
build=$1 src=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libmortix.pc -print -quit)")/..
export PKG_CONFIG_PATH=$libdir/pkgconfig LD_LIBRARY_PATH=$libdir
test -L "$libdir/libmortix.so" && test -e "$libdir/libmortix.so.1" && test -e "$libdir/libmortix.so.1.0.0"

cc -std=c99 -Wall -Wextra -Werror "$src/consumer.c" $(pkg-config --cflags --libs libmortix) -o "$prefix/consumer"
"$prefix/consumer"

cmake -S "$src/find_package" -B "$prefix/fp" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/fp" >/dev/null
"$prefix/fp/consumer"
"$prefix/fp/consumer_cxx"
# The caller's loop shown in the README must stay a program that builds.
awk '/^## The caller.s loop/{f=1} f&&/^```c/{c=1;next} c&&/^```/{exit} c' "$src/../../README.md" > "$prefix/readme_loop.c"
test -s "$prefix/readme_loop.c"
cc -std=c99 -Wall -Wextra -Werror "$prefix/readme_loop.c" $(pkg-config --cflags --libs libmortix) -o "$prefix/readme_loop"

readelf -d "$libdir/libmortix.so.1.0.0" | grep -q 'SONAME.*\[libmortix.so.1\]'
echo "install test ok"
