#!/usr/bin/env bash
# Builds the project and writes a picture of each page of the settings window,
# connected to the real collector watching printers from the project's own
# recordings (tests/data/snmp), into docs/screenshots (or the folder given).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out="${1:-$top/docs/screenshots}"

"$top/tools/setup-debian.sh"
"$top/tools/build-release.sh" settings_screenshots
build="${KVEL_BUILD_DIR:-$top/build-release}"
unset QT_QPA_PLATFORM
xvfb-run -a -s "-screen 0 1400x1000x24" "$build/tests/settings-ui/settings_screenshots" "$out"
echo "Screenshots written to $out"
