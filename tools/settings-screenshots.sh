#!/usr/bin/env bash
# Builds the project and writes a picture of each page of the settings window,
# connected to the real collector watching printers from the shared recordings,
# into docs/screenshots (or the folder given).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/setup-debian.sh"

build="${KVEL_BUILD_DIR:-$top/build-release}"
out="${1:-$top/docs/screenshots}"
[[ -f "$build/CMakeCache.txt" ]] || cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target settings_screenshots
unset QT_QPA_PLATFORM
xvfb-run -a -s "-screen 0 1400x1000x24" "$(find "$build" -name settings_screenshots -type f -perm -u+x | head -n 1)" "$out"
echo "Screenshots written to $out"
