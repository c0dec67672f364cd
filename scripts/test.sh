#!/usr/bin/env bash
# Builds and runs the whole test suite three times: a normal build, a build
# with AddressSanitizer and UndefinedBehaviorSanitizer, and the release 0.10
# build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTVN_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j"$jobs")

cmake -S . -B build-010 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTVN_RELEASE_010=ON >/dev/null
cmake --build build-010 -j"$jobs"
(cd build-010 && ctest --output-on-failure -j"$jobs")
