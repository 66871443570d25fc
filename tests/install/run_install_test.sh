#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs small
# callers against it, through pkg-config and through find_package, with no
# LD_LIBRARY_PATH and no -rpath-link: libmortix finds libkesh through its
# RUNPATH of $ORIGIN.  The callers themselves carry an rpath to the
# prefix's library folder, as any program built against a non-system
# prefix does.
set -euo pipefail
# $2 is 1 when the build has the device stand-in, which is installed too.
build=$1 with_mortixdev=$2 src=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
unset LD_LIBRARY_PATH
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(cd "$(dirname "$(find "$prefix" -name libmortix.pc -print -quit)")/.." && pwd)
export PKG_CONFIG_PATH=$libdir/pkgconfig
test -L "$libdir/libmortix.so" && test -e "$libdir/libmortix.so.1" && test -e "$libdir/libmortix.so.1.0.0"
test -e "$libdir/pkgconfig/kesh.pc"
if [ "$with_mortixdev" = 1 ]; then
  test -x "$prefix/bin/mortixdev"
fi

readelf -d "$libdir/libmortix.so.1.0.0" | grep -q 'SONAME.*\[libmortix.so.1\]'
readelf -d "$libdir/libmortix.so.1.0.0" | grep -q 'RUNPATH.*\[\$ORIGIN\]'

build_c() { # OUT SOURCE...
  local out=$1; shift
  cc -std=c99 -Wall -Wextra -Werror "$@" $(pkg-config --cflags --libs libmortix) \
    -Wl,-rpath,"$libdir" -o "$prefix/$out"
}
build_c consumer "$src/consumer.c"
"$prefix/consumer"
# The caller's loop of the README, built as a user would build it.
build_c caller_loop "$src/../../examples/caller_loop.c"

cmake -S "$src/find_package" -B "$prefix/fp" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/fp" >/dev/null
"$prefix/fp/consumer"
"$prefix/fp/consumer_cxx"
echo "install test ok"
