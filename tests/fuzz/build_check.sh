#!/bin/sh
# The fuzz tree in <dir>, configured by the same rule as `make fuzz`, builds
# what only that tree builds: the fixture libraries under clang's sanitizers
# and coverage, and a harness linked with libFuzzer. The harness sources
# themselves are compiled by every test build (as replay programs).
set -eu
src=$1
dir=$2
unset MAKEFLAGS MFLAGS MAKELEVEL
make -s -C "$src" FUZZ="$dir" "$dir/build.ninja"
cmake --build "$dir" -j 2 --target fuzz_build_check
