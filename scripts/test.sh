#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build, then the core tests under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
# No test may ask a public address-echo service; tests that need one start their own on loopback.
export TOLVANE_ECHO_URL=
export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)

scripts/setup.sh build
ctest --test-dir build --output-on-failure -j "$jobs"

# Core layers (protocol, server, client) under the sanitizers; the window is left out there.
CC=clang CXX=clang++ TOLVANE_BUILD_TYPE=Debug scripts/setup.sh build-asan -DTOLVANE_SANITIZE=ON -DTOLVANE_BUILD_GUI=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

CC=clang CXX=clang++ TOLVANE_BUILD_TYPE=Debug scripts/setup.sh build-tsan -DTOLVANE_TSAN=ON -DTOLVANE_BUILD_GUI=OFF
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs"
# Fuzz targets: the kept regression inputs, then a short smoke run of each.
fuzz/run 10
echo "All test runs passed."
