#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tool end to end on sample
# data it makes itself, in a temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target tvn_encrypt_kvl
tool="$PWD/build/tvn_encrypt_kvl"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
step() { printf '\n$ %s\n' "$*"; "$@"; }

step "$tool" --help
