#!/usr/bin/env bash
# Builds the local protocol fuzzer with clang, libFuzzer, ASan and UBSan.
# Usage: fuzz/build.sh [output directory]   (default: build-fuzz at the top)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${1:-"$root/build-fuzz"}
mkdir -p "$out"

command -v clang++ >/dev/null || { echo "clang++ missing: apt-get install clang" >&2; exit 1; }

# shellcheck disable=SC2046
clang++ -std=c++20 -g -O1 -fPIC -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root" $(pkg-config --cflags Qt6Core) \
    "$here/fuzz_localprotocol.cpp" "$root/ipc/LocalProtocol.cpp" \
    $(pkg-config --libs Qt6Core) \
    -o "$out/fuzz_localprotocol"
echo "$out/fuzz_localprotocol"
