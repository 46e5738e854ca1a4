#!/bin/sh
# The fuzz tree in <dir>, configured by the same rule as `make fuzz`, builds
# what `make fuzz` builds: every product library and every harness with
# clang under its sanitizers and coverage, each harness linked with
# libFuzzer, and the fixture libraries. The test build compiles the same
# sources with g++, which lets pass some code clang refuses.
set -eu
src=$1
dir=$2
unset MAKEFLAGS MFLAGS MAKELEVEL
make -s -C "$src" FUZZ="$dir" "$dir/build.ninja"
cmake --build "$dir" -j 2 --target fuzz_build_check
