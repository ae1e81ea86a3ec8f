#!/usr/bin/env bash
# Builds every fuzz target with clang (libFuzzer, ASan, UBSan) against the real
# libraries and runs each on its seeds for a short while (tools/run-fuzz-targets.sh);
# a crash, a leak or a failed check fails the run and names the input saved for it
# under build-fuzz/artifacts.
#
#   fuzz.sh [SECONDS]     time per target, default $KVEL_FUZZ_SECONDS or 20
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-${KVEL_FUZZ_SECONDS:-20}}
build="${KVEL_FUZZ_BUILD_DIR:-$top/build-fuzz}"
"$top/tools/setup-debian.sh" build test

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DKVEL_SANITIZE=ON -DKVEL_FUZZ=ON -DKVEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzz_targets

"$top/tools/run-fuzz-targets.sh" "$build" "$seconds"
