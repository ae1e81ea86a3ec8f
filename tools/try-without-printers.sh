#!/usr/bin/env bash
# Installs what is missing, builds the programs and runs the collector on a few
# printers that snmpsim plays back from the project's recordings (tests/data/snmp) on
# loopback addresses, in a fresh data directory that goes when it ends (Ctrl+C). With
# a display it opens the settings window too; it prints how to send requests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/setup-debian.sh"
"$top/tools/build-release.sh" programs try_without_printers

exec "${KVEL_BUILD_DIR:-$top/build-release}/tests/tools/try_without_printers"
