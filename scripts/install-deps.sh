#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need,
# when any of them is missing.
set -euo pipefail
packages=(cmake make g++ libmbedtls-dev liblz4-dev libgtest-dev googletest libbenchmark-dev openssl python3)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}"
fi
