# What the shell tests share: checks counted, and a last line in the form the test runners read.
# Source it after setting `work` to a scratch folder.
passes=0
failures=0

# check WHAT COMMAND...: passes when the command succeeds; otherwise says what failed, with its output.
check() {
    local what=$1
    shift
    if "$@" > "$work/check.log" 2>&1; then
        passes=$((passes + 1))
    else
        echo "FAILED: $what"
        cat "$work/check.log"
        failures=$((failures + 1))
    fi
}

# check_fails WHAT COMMAND...: passes when the command fails.
check_fails() {
    local what=$1
    shift
    if "$@" > "$work/check.log" 2>&1; then
        echo "FAILED: $what"
        failures=$((failures + 1))
    else
        passes=$((passes + 1))
    fi
}

# checks_done NAME: the counts, and the status.
checks_done() {
    echo "$1: $passes passed, $failures failed"
    test "$failures" -eq 0
}
