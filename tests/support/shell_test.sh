# Sourced by the shell tests (tests/x11, tests/windows, tests/scripts) for what they
# all need:
#   test_work NAME     makes $work, a scratch folder of this run, removed at exit
#   on_exit COMMAND    runs COMMAND at exit, before $work goes; the latest first
#   fail MESSAGE       a failed check: counted, and the test goes on
#   die MESSAGE        a failure after which nothing more can be checked: ends the test
#                      (after test_die_details, when the test defines it)
#   test_end SUMMARY   ends the test: status 1 with the count of failed checks, or
#                      SUMMARY and status 0
failures=0
test_exit_steps=()
test_own_work=

on_exit() { test_exit_steps+=("$1"); }

test_at_exit() {
  local i
  for ((i = ${#test_exit_steps[@]} - 1; i >= 0; i--)); do eval "${test_exit_steps[i]}"; done
  [ -n "$test_own_work" ] && rm -rf "$test_own_work"
}
trap test_at_exit EXIT

test_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX") || { echo "FAIL: cannot make a scratch folder" >&2; exit 1; }
  test_own_work=$work
}

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

die() {
  echo "FAIL: $*" >&2
  declare -F test_die_details >/dev/null && test_die_details
  exit 1
}

test_end() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "$1"
  exit 0
}
