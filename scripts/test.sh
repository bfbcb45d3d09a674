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

run_suite() {  # build dir, extra cmake arguments... (SKIP: tests to leave out)
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)"
  (cd "$dir" && ctest --output-on-failure ${SKIP:+-E "$SKIP"})
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ -z "${ZORV_QUICK:-}" ]; then
  # The outage, stall and kill, and freeze tests are mostly waits; the sanitizers see
  # their code in the in-process durability, send-run and fault tests.
  SKIP='e2e_outage_test|e2e_stall_and_kill_test|e2e_freeze_test' ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DZORV_SANITIZE=ON -DZORV_CLUSTER_TESTS=OFF
  scripts/fuzz.sh "${ZORV_FUZZ_SECONDS:-12}"
fi
