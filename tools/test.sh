#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# runs every test under them, then builds the fuzz targets with clang and runs each
# for a short while (tools/fuzz.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/setup-debian.sh"

build="${KVEL_BUILD_DIR:-$top/build-sanitize}"
# KVEL_REQUIRE_ALL_TESTS=1 (set by CI) turns a skipped test into a failed one.
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKVEL_SANITIZE=ON \
    -DKVEL_REQUIRE_ALL_TESTS="${KVEL_REQUIRE_ALL_TESTS:-OFF}" >/dev/null
cmake --build "$build"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

# The fuzz targets are built against the same libraries and run briefly on their
# seeds, so none of them can stop building unnoticed.
"$top/tools/fuzz.sh"
