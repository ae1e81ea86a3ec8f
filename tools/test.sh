#!/usr/bin/env bash
# Installs what is missing, builds with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test under them, then builds the fuzz targets
# and runs each for a short while (tools/fuzz.sh). clang compiles the tests in less
# than half g++'s time; the release build keeps the system's g++, so both compilers
# build the code.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/setup-debian.sh"

build="${KVEL_BUILD_DIR:-$top/build-sanitize}"
# KVEL_REQUIRE_ALL_TESTS=1 (set by CI) turns a skipped test into a failed one.
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKVEL_SANITIZE=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DKVEL_REQUIRE_ALL_TESTS="${KVEL_REQUIRE_ALL_TESTS:-OFF}" >/dev/null
cmake --build "$build"

source "$top/tools/sanitizer-options.sh"
ASAN_OPTIONS+=":strict_string_checks=1"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

# The fuzz targets are built against the same libraries and run briefly on their
# seeds, so none of them can stop building unnoticed.
"$top/tools/fuzz.sh"
