#!/bin/sh
# "record" notes what the suite's starting HOME holds of this product's own files;
# "compare" fails when a test has added or changed any of them. Only the product's
# names are looked at, so other software writing into HOME meanwhile does not count.
# Usage: starting-home.sh record|compare <folder for the record>
set -eu
mode=$1
record="${KVEL_TEST_USER_FOLDERS:-$2}/starting-home.txt"
config="${XDG_CONFIG_HOME:-$HOME/.config}"
data="${XDG_DATA_HOME:-$HOME/.local/share}"
cache="${XDG_CACHE_HOME:-$HOME/.cache}"

listing() {
    # Path, type, size, modification time and mode of every watched file.
    # Missing paths are simply not listed.
    find "$config/kvel-inkrow-native" "$config/QtProject.conf" "$config"/autostart/KvelInkrowNative-*.desktop \
        "$data/Kvel Inkrow Native" "$cache/Kvel Inkrow Native" \
        "$HOME/.local/libexec/kvel-inkrow-native" "$HOME/.local/bin/kvel-collector" "$HOME/.local/bin/kvel-launcher" \
        -printf '%p\t%y\t%s\t%T@\t%m\n' 2>/dev/null | LC_ALL=C sort
}

case "$mode" in
record)
    mkdir -p "$(dirname "$record")"
    listing >"$record"
    ;;
compare)
    if ! listing | diff -u "$record" - >&2; then
        echo "Tests wrote into the HOME the suite started with ($HOME): lines with + or - above" >&2
        exit 1
    fi
    echo "Nothing of this product's changed in $HOME"
    ;;
*)
    echo "usage: $0 record|compare <folder>" >&2
    exit 2
    ;;
esac
