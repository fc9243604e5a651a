#!/usr/bin/env bash
# Installs the packages, builds, and runs the whole test suite on the release
# build, then the unit tests under ASan+UBSan.
#   scripts/test.sh            everything, as CI runs it
#   scripts/test.sh --quick    release build and unit tests only
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[[ ${1:-} == --quick ]] && quick=1

bash scripts/install-deps.sh
jobs=$(nproc)

echo "== release build"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
if ((quick)); then
  ctest --preset release -L unit -j "$jobs"
  exit 0
fi

echo "== release: all tests"
ctest --preset release -j "$jobs"

echo "== ASan+UBSan build: unit tests"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs" --target unit_tests
# The gibibyte transfers ran in the release pass; under ASan they would take minutes.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset asan -L unit -E OneGibibyte -j "$jobs"
