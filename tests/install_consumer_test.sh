#!/usr/bin/env bash
# Installs the build into a scratch prefix, then configures, builds and runs a separate CMake
# project that finds the library with find_package(tavrenox) and renders through it; builds the
# same consumer and the C++ example with nothing but the compiler and pkg-config, and runs them.
#   install_consumer_test.sh BUILD_DIR CONSUMER_SOURCE CMAKE CXX_COMPILER EXAMPLE_SOURCE
set -eu
build=$1
consumer=$2
cmake=$3
compiler=$4
example=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
for file in include/tavrenox/tavrenox.hpp lib/libtavrenox_core.a lib/cmake/tavrenox/tavrenoxConfig.cmake \
            lib/cmake/tavrenox/tavrenoxConfigVersion.cmake lib/pkgconfig/tavrenox.pc bin/tavrenox; do
  [ -e "$work/prefix/$file" ] || { echo "FAIL: the installation lacks $file"; exit 1; }
done
# Nothing but the public header and its records: no source folder of the library.
[ ! -e "$work/prefix/include/tavrenox/streaming" ] || { echo "FAIL: engine headers installed"; exit 1; }

# The Python package, where the build has it, imports from its installed folder.
for package in "$work"/prefix/lib/python3*/dist-packages/tavrenox; do
  [ -d "$package" ] || continue
  PYTHONPATH=$(dirname "$package") /usr/bin/python3 -c 'import tavrenox, sys; sys.exit(tavrenox.__file__.startswith(sys.argv[1]) is False)' \
    "$package" || { echo "FAIL: the installed Python package does not import"; exit 1; }
  [ -e "$package/commands/__init__.py" ] || { echo "FAIL: the installed package lacks its commands"; exit 1; }
done

"$cmake" -S "$consumer" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_COMPILER="$compiler" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
"$cmake" --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
"$work/build/consumer"

# pkg-config: the flags of the installed library (relocated with the prefix), the consumer and the
# example built with them alone, out of the source tree's include paths.
flags=$(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs tavrenox) ||
  { echo "FAIL: pkg-config does not know the installed tavrenox"; exit 1; }
case $flags in
  *"-I$work/prefix/lib/pkgconfig/../../include"*) ;;
  *) echo "FAIL: pkg-config's include path is not the installed one: $flags"; exit 1 ;;
esac
for program in "$consumer/main.cpp" "$example"; do
  name=$(basename "$program" .cpp)
  # shellcheck disable=SC2086 # the flags are words
  "$compiler" -std=c++20 -o "$work/$name-pc" "$program" $flags >"$work/pc-build.log" 2>&1 ||
    { echo "FAIL: $name does not build with pkg-config's flags"; cat "$work/pc-build.log"; exit 1; }
  "$work/$name-pc" >"$work/$name.out" ||
    { echo "FAIL: $name built with pkg-config failed"; cat "$work/$name.out"; exit 1; }
done
cat "$work/render_in_memory.out"
