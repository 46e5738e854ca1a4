#!/bin/sh
# The fuzz tree in <dir>, configured by the same rule as `make fuzz`, builds
# what `make fuzz` builds: every product library and every harness with
# clang under its sanitizers and coverage, each harness linked with
# libFuzzer, and the fixture libraries. The test build compiles the same
# sources with g++, which lets pass some code clang refuses. What clang
# refuses it refuses at any optimisation level, so this tree compiles
# without optimisation or debug information: half the time of the fuzz
# build's own flags, which a cold cache on two cores pays in full.
set -eu
src=$1
dir=$2
unset MAKEFLAGS MFLAGS MAKELEVEL
make -s -C "$src" FUZZ="$dir" "$dir/build.ninja"
cmake "$dir" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -DNDEBUG" >/dev/null
cmake --build "$dir" -j 2 --target fuzz_build_check
