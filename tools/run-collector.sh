#!/usr/bin/env bash
# Installs what is missing, builds the programs and runs the collector in the
# foreground without a tray icon (extra arguments are passed on, for example
# --data-dir DIR; without one it uses $KVEL_DATA_DIR or its default folder).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/setup-debian.sh" build run   # no test peers
"$top/tools/build-release.sh" programs

exec "${KVEL_BUILD_DIR:-$top/build-release}/bin/kvel-collector" --headless "$@"
