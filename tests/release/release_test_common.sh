# Sourced by the release tests that take a Windows build folder and the Wine suite's prefix:
# sets source_dir, build and prefix, a temporary folder $work removed on exit, and skip,
# fail and require_tools. A skip is exit status 77, but 1 under CI=true, where nothing may be
# skipped.
#
# Usage (from a test): source "$(dirname "$0")/release_test_common.sh" WINDOWS_BUILD_DIR WINE_PREFIX
set -euo pipefail
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(realpath -m "$1") prefix=$(realpath -m "$2")

skip() {
  echo "$*"
  if [ "${CI:-}" = true ]; then exit 1; fi
  exit 77
}
fail() {
  echo "FAIL: $*"
  exit 1
}
require_tools() {
  for tool in "$@"; do
    command -v "$tool" > /dev/null || skip "$tool is missing"
  done
}
# Debian's wine script starts the 32-bit loader whenever wine32 is installed, and a kernel
# built without 32-bit support refuses to run it: no package mends that. There the 64-bit
# loader runs what is 64-bit, which is all these tests run.
if [ -x /usr/lib/wine/wine64 ] && [ -e /usr/lib/wine/wine ] &&
  ! /usr/lib/wine/wine --version > /dev/null 2>&1; then
  wine() { WINELOADER=/usr/lib/wine/wine64 /usr/lib/wine/wine64 "$@"; }
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs a Windows command line through the Wine suite's launcher, which writes the full 32-bit
# exit status (Wine's own keeps eight bits) to STATUS and, before the program's first
# instruction, makes STATUS.started; its output and errors go to OUTPUT. A busy Wine now and
# then fails to start a program at all: while neither file is there nothing of it ran, and it
# is started again. Prints the status as a decimal number.
launch_into() {
  local status_file=$1 output=$2
  shift 2
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    rm -f "$status_file" "$status_file.started"
    BUTTONGUARD_CHILD_COMMAND_LINE="$*" BUTTONGUARD_EXIT_STATUS_FILE="Z:${status_file//\//\\}" \
      wine "$build/tests/windows/exit_status_launcher.exe" > "$output" 2>&1 || true
    if [ -f "$status_file" ]; then
      echo $((16#$(cat "$status_file")))
      return
    fi
    [ -f "$status_file.started" ] && break
    echo "Wine did not start $1; started again" >&2
  done
  fail "$* did not run: $(cat "$output")"
}
# The same, with the status and output in $work/status and $work/output.
launch() { launch_into "$work/status" "$work/output" "$@"; }

# Polls the command after DESCRIPTION until it succeeds; gives up after 120 s, saying what it
# waited for. A deadline only bounds a hang: nothing here waits for a time.
wait_for() {
  local description=$1
  shift
  for _ in $(seq 1200); do
    "$@" && return
    sleep 0.1
  done
  fail "gave up after 120 s waiting for $description"
}
