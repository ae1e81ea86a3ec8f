#!/bin/sh
# "record" starts the suite's note of what its tests change of this product's files
# in the HOME the suite started with; "compare" fails when a test changed any. The
# test processes note it themselves (user-folders.sh preloads the library that does),
# so what the person's own programs do there meanwhile, a collector they started or
# an e-mail render, does not count.
# Usage: starting-home.sh record|compare <folder for the record>
set -eu
mode=$1
writes="${KVEL_TEST_USER_FOLDERS:-$2}/starting-home-writes.txt"

case "$mode" in
record)
    mkdir -p "$(dirname "$writes")"
    : >"$writes"
    ;;
compare)
    if [ -s "$writes" ]; then
        cat "$writes" >&2
        echo "Tests wrote into the HOME the suite started with ($HOME): each program and what it changed above" >&2
        exit 1
    fi
    case $(dirname "${KVEL_STARTING_HOME_WATCH_LIBRARY:-}") in
    *[:\;]*) echo "Not watched: the build's path holds a colon or semicolon, which LD_LIBRARY_PATH cannot carry" ;;
    *) echo "No test changed this product's files in $HOME" ;;
    esac
    ;;
*)
    echo "usage: $0 record|compare <folder>" >&2
    exit 2
    ;;
esac
