#!/usr/bin/env bash
# Installs what is missing, builds the programs and starts the collector
# (extra arguments are passed on, for example --headless or --data-dir DIR).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/setup-debian.sh"

build="${KVEL_BUILD_DIR:-$top/build-release}"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build"

collector="$build/service/kvel-collector"
if [[ ! -x "$collector" ]]; then
    echo "The collector program is not built yet; the libraries built cleanly." >&2
    exit 0
fi
exec "$collector" "$@"
