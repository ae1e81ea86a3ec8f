#!/usr/bin/env bash
# Builds the given targets in the one release build that the tools and the README's
# install steps share: build-release (or $KVEL_BUILD_DIR), optimised, with the test
# programs configured but built only when a target needs them. Every caller uses
# this same configuration, so running them in any order never rebuilds the tree.
#
#   build-release.sh TARGET...      for example: programs, settings_screenshots
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
(($#)) || { echo "usage: build-release.sh TARGET..." >&2; exit 2; }

build="${KVEL_BUILD_DIR:-$top/build-release}"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVEL_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --target "$@"
