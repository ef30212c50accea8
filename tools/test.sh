#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
# (warnings are errors),
# gives each fuzz target a bounded run, then runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build-test -DVQ_SANITIZE=ON -DVQ_WERROR=ON -DVQ_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-test -j"$jobs"

if [ -x tools/fuzz.sh ] && command -v clang++ >/dev/null 2>&1; then
  tools/fuzz.sh "${FUZZ_SECONDS:-30}"
fi

# One more test program than cores: the window and playback tests spend
# most of their time waiting for real time to pass, not on a core.
ctest --test-dir build-test --output-on-failure -j"$((jobs + 1))" --timeout 300
