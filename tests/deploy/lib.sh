# Helpers of the deploy tests (bash). Each test sources this file, calls check/fail as it goes and
# ends with `finish`, which prints the tally and sets the exit status.
set -uo pipefail
ROOT=${ROWLARK_SOURCE_DIR:?the tests run under ctest}
BUILD=${ROWLARK_BINARY_DIR:?the tests run under ctest}
OUT=$BUILD/deploy-test
mkdir -p "$OUT"
passed=0 failed=0

pass() { passed=$((passed + 1)); echo "ok: $*"; }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }
# check DESCRIPTION COMMAND...: passes when the command succeeds.
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }
# check_eq DESCRIPTION EXPECTED ACTUAL
check_eq() { if [ "$2" == "$3" ]; then pass "$1"; else fail "$1: expected \"$2\", got \"$3\""; fi; }
finish() { echo "$passed passed, $failed failed"; [ "$failed" -eq 0 ]; }
die() { echo "FAIL: $*"; echo "$passed passed, $((failed + 1)) failed"; exit 1; }

[ "$(id -u)" = 0 ] || die "the deploy tests need root (chroot, device nodes); run them as root"

# The package built by the deploy_package test (the fixture of the others).
package_path() {
  local deb
  deb=$(cat "$OUT/deb-path" 2>/dev/null) || die "no package: run the deploy_package test first"
  [ -f "$deb" ] || die "no package at $deb"
  echo "$deb"
}

# A TCP port nobody listens on now.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# wait_http URL SECONDS: waits for a 200 answer.
wait_http() {
  local i
  for ((i = 0; i < $2 * 5; i++)); do
    curl -fsS -m 1 -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}

# wait_exit PID SECONDS: waits for the process to end; its status in $exit_status.
wait_exit() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    if ! kill -0 "$1" 2>/dev/null; then wait "$1"; exit_status=$?; return 0; fi
    sleep 0.1
  done
  return 1
}
