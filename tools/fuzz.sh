#!/usr/bin/env bash
# Builds every fuzz target with clang (libFuzzer, ASan, UBSan) against the real
# libraries and runs each on its seeds for a short while; a crash, a leak or a
# failed check fails the run and leaves its input under build-fuzz/artifacts.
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

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$build/artifacts"
for program in "$build"/fuzz/fuzz_*; do
    [[ -f "$program" && -x "$program" ]] || continue
    name=$(basename "$program")
    short=${name#fuzz_}
    # New inputs go to a corpus of this build; the seeds in the tree stay as they are.
    corpus="$build/corpus/$short"
    mkdir -p "$corpus"
    options=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/artifacts/$short-")
    [[ -f "$top/fuzz/$short.dict" ]] && options+=(-dict="$top/fuzz/$short.dict")
    log="$build/artifacts/$short.log"
    echo "== $name for $seconds s"
    if ! "$program" "${options[@]}" "$corpus" "$top/fuzz/seeds/$short" >"$log" 2>&1; then
        tail -n 80 "$log"
        echo "$name failed; its input is under $build/artifacts" >&2
        exit 1
    fi
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss)' "$log" || true
done
