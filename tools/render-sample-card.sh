#!/usr/bin/env bash
# Draws the sample notification card (docs/notification-card.json, the card of the test
# e-mail) with the real card renderer into docs/notification-card.png, the picture the
# README shows. Run it after changing how cards are drawn, and commit the picture.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/setup-debian.sh"

"$top/tools/build-release.sh" kvel-email-render
build="${KVEL_BUILD_DIR:-$top/build-release}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bin/kvel-email-render" "$top/docs/notification-card.json" "$work/card.png"
install -m 0644 "$work/card.png" "$top/docs/notification-card.png"
echo "Wrote $top/docs/notification-card.png"
