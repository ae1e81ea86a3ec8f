#!/usr/bin/env bash
# Builds the project and writes a picture of each page of the settings window,
# connected to the real collector watching printers from the shared recordings,
# into docs/screenshots (or the folder given).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out="${1:-$top/docs/screenshots}"

# The printer recordings live outside the project (see the README).
fixtures="${KVEL_FIXTURES_DIR:-$top/../shared/fixtures}"
if [[ ! -d "$fixtures/snmprec" ]]; then
    echo "No printer recordings in $fixtures: set KVEL_FIXTURES_DIR to the folder that holds" \
         "snmprec/ (by default ../shared/fixtures beside the project folder)." >&2
    exit 1
fi
KVEL_FIXTURES_DIR=$(cd "$fixtures" && pwd)
export KVEL_FIXTURES_DIR

"$top/tools/setup-debian.sh"
"$top/tools/build-release.sh" settings_screenshots
build="${KVEL_BUILD_DIR:-$top/build-release}"
unset QT_QPA_PLATFORM
xvfb-run -a -s "-screen 0 1400x1000x24" "$build/tests/settings-ui/settings_screenshots" "$out"
echo "Screenshots written to $out"
