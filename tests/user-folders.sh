#!/bin/sh
# Runs one test program with a HOME and XDG folders of its own, made afresh for
# each run, so no test reads or writes the account's real key, data or settings.
# Usage: user-folders.sh <folder> <program> [arguments...]
set -eu
folder=$1
shift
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
