#!/bin/sh
# Runs one test program with a HOME and XDG folders of its own, made afresh for
# each run, so no test reads or writes the account's real key, data or settings.
# Usage: user-folders.sh <folder> <program> [arguments...]
set -eu
folder=$1
shift

# What every process of the test changes of this product's files in the HOME the
# suite started with is noted for starting-home.sh (the library named by
# KVEL_STARTING_HOME_WATCH_LIBRARY does it). A test that runs CTest on this build
# keeps the outer run's list and note, so the inner tests are judged by that HOME.
if [ -z "${KVEL_STARTING_HOME_WATCH:-}" ]; then
    config="${XDG_CONFIG_HOME:-$HOME/.config}"
    data="${XDG_DATA_HOME:-$HOME/.local/share}"
    cache="${XDG_CACHE_HOME:-$HOME/.cache}"
    KVEL_STARTING_HOME_WATCH="$config/kvel-inkrow-native
$config/QtProject.conf
$config/autostart/KvelInkrowNative-
$data/Kvel Inkrow Native
$cache/Kvel Inkrow Native
$HOME/.local/libexec/kvel-inkrow-native
$HOME/.local/bin/kvel-collector
$HOME/.local/bin/kvel-launcher"
    KVEL_STARTING_HOME_WRITES="$(dirname "$folder")/starting-home-writes.txt"
    export KVEL_STARTING_HOME_WATCH KVEL_STARTING_HOME_WRITES
fi
library=${KVEL_STARTING_HOME_WATCH_LIBRARY:?names the library that watches the starting HOME}
if [ ! -f "$library" ]; then
    echo "$library is missing: build the tests again" >&2
    exit 1
fi
# The library goes by name, found through LD_LIBRARY_PATH: LD_PRELOAD cannot carry
# a blank. A folder whose name holds a colon or semicolon cannot be carried either,
# and its tests go unwatched (starting-home.sh says so).
case $(dirname "$library") in
*[:\;]*) ;;
*)
    export LD_LIBRARY_PATH="$(dirname "$library")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
    export LD_PRELOAD="$(basename "$library")${LD_PRELOAD:+ $LD_PRELOAD}"
    ;;
esac

# A test that runs CTest on this build keeps the inner tests' folders inside its own.
if [ -n "${KVEL_TEST_USER_FOLDERS:-}" ]; then
    folder="$KVEL_TEST_USER_FOLDERS/nested/$(basename "$folder")"
fi
rm -rf "$folder"
mkdir -p "$folder/home" "$folder/config" "$folder/data" "$folder/cache" "$folder/state"
mkdir -m 700 "$folder/runtime"
export KVEL_TEST_USER_FOLDERS="$folder"
export HOME="$folder/home" XDG_CONFIG_HOME="$folder/config" XDG_DATA_HOME="$folder/data"
export XDG_CACHE_HOME="$folder/cache" XDG_STATE_HOME="$folder/state" XDG_RUNTIME_DIR="$folder/runtime"
unset KVEL_DATA_DIR
exec "$@"
