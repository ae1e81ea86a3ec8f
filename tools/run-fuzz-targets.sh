#!/usr/bin/env bash
# Runs each fuzz target of a build made by tools/fuzz.sh on its seeds for a while.
# A crash, a leak or a failed check ends the run with exit code 1 and names the
# input libFuzzer saved for it, when it saved one; so does a folder without targets.
#
#   run-fuzz-targets.sh BUILD SECONDS
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1
seconds=$2
source "$top/tools/sanitizer-options.sh"

programs=()
for program in "$build"/fuzz/fuzz_*; do
    if [[ -f "$program" && -x "$program" ]]; then programs+=("$program"); fi
done
# A wrong folder, or a build that made no target, would otherwise pass having run nothing.
if ((${#programs[@]} == 0)); then
    echo "No fuzz targets in $build/fuzz: tools/fuzz.sh builds them." >&2
    exit 1
fi

mkdir -p "$build/artifacts"
for program in "${programs[@]}"; do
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
        # libFuzzer names each input it writes; a target that failed before running
        # one (a bad option, a library missing) wrote none.
        saved=$(sed -n 's/^.*Test unit written to //p' "$log")
        if [[ -n $saved ]]; then
            echo "$name failed; the input is saved as: $saved" >&2
        else
            echo "$name failed before saving an input; its whole output is in $log" >&2
        fi
        exit 1
    fi
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss)' "$log" || true
done
