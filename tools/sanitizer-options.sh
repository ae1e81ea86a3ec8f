# The options of AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer that
# tools/test.sh and the fuzz runs use; source it to run single tests the same way:
#   source tools/sanitizer-options.sh
# The sanitizers split their options at blanks, colons and commas, so the path of
# the suppressions file goes in quotes: a clone in "~/my kvel" must work too.
kvel_suppressions="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/lsan.supp"
if [[ $kvel_suppressions != *\"* ]]; then
    kvel_suppressions="\"$kvel_suppressions\""
elif [[ $kvel_suppressions != *\'* ]]; then
    kvel_suppressions="'$kvel_suppressions'"
else
    echo "The sanitizers cannot be given a path that holds both kinds of quote: $kvel_suppressions" >&2
    unset kvel_suppressions
    return 1
fi
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$kvel_suppressions:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
unset kvel_suppressions
