#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the regular build, the
# same suite under AddressSanitizer and UndefinedBehaviorSanitizer, and each
# fuzz target for a bounded time. Each test suite starts and stops its own
# private MariaDB; the regular one also a three-node Galera cluster.
#   ZORV_QUICK=1 scripts/test.sh     regular build and tests only
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/setup.sh

build_suite() {  # build dir, extra cmake arguments...
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)"
}

test_suite() {  # build dir (SKIP: tests to leave out)
  (cd "$1" && ctest --output-on-failure ${SKIP:+-E "$SKIP"})
}

# The sanitizer and fuzz builds, at idle priority: they take only the CPU the
# regular tests leave unused (much of their time is waiting for a database
# that is stopped or frozen), so the tests' timing is not theirs to disturb.
build_the_others() {
  build_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DZORV_SANITIZE=ON -DZORV_CLUSTER_TESTS=OFF
  scripts/fuzz.sh --build-only
}

build_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ -n "${ZORV_QUICK:-}" ]; then
  test_suite build
  exit 0
fi

kill_tree() {  # pid: it and everything it started
  local child
  for child in $(pgrep -P "$1"); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
others_log=$(mktemp)
export -f build_suite build_the_others
chrt --idle 0 bash -c 'set -euo pipefail; build_the_others' >"$others_log" 2>&1 &
builder=$!
trap 'kill_tree "$builder"; rm -f "$others_log"' EXIT
test_suite build
if ! wait "$builder"; then
  cat "$others_log"
  echo "test: the sanitizer or fuzz build failed"
  exit 1
fi

# The outage, stall and kill, freeze, fault and after-commit tests are mostly
# waits; the sanitizers see their code in the in-process durability, send-run,
# keep-alive and receive-burst tests.
SKIP='e2e_outage_test|e2e_stall_and_kill_test|e2e_freeze_test|e2e_fault_test|e2e_after_commit_test' \
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 test_suite build-asan
scripts/fuzz.sh "${ZORV_FUZZ_SECONDS:-12}"
