# Sourced by each check of a boot's serial console log: LOG and TRACE from
# the command line, fail (counted in failures, named by CHECK when set), the
# console without terminal control sequences and carriage returns in TEXT
# (TEXT.* for the check's own extracts), value_of, the first "== NAME:"
# line's value, and check_end. A guest that did not finish ends the check
# at once.
LOG=$1 TRACE=$2
failures=0
fail() { echo "FAIL${CHECK:+ ($CHECK)}: $*"; failures=$((failures + 1)); }

TEXT=$(mktemp)
trap 'rm -f "$TEXT" "$TEXT".*' EXIT
sed -e 's/\x1b\[[0-9;?]*[@-~]//g' -e 's/\x1b[()][0-9A-B]//g' -e 's/\x1b[=>78]//g' \
    -e 's/\r//g' "$LOG" > "$TEXT"
value_of() { sed -n "s/^.*== $1: //p" "$TEXT" | head -n 1; }
# The end of a check: the console after a failure, else the line $1.
check_end() {
    if [ $failures -ne 0 ]; then
        echo "---- console log${CHECK:+ ($CHECK)}"
        cat "$TEXT"
        exit 1
    fi
    echo "$1"
}

grep -q '^== done' "$TEXT" || { cat "$LOG"; fail "the guest did not finish"; exit 1; }
