# Sourced by tools/test.sh and tools/run-fuzz-targets.sh once $top names the project:
# the options of AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer.
# The sanitizers split their options at blanks, colons and commas, so the path of
# the suppressions file goes in quotes: a clone in "~/my kvel" must work too.
suppressions="$top/tests/lsan.supp"
if [[ $suppressions != *\"* ]]; then
    suppressions="\"$suppressions\""
elif [[ $suppressions != *\'* ]]; then
    suppressions="'$suppressions'"
else
    echo "The sanitizers cannot be given a path that holds both kinds of quote: $suppressions" >&2
    exit 1
fi
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$suppressions:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
unset suppressions
