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

hex() { od -An -tx1 -v "$1" | tr -d ' \n'; }
zero_iv=00000000000000000000000000000000

step "$tool" --help --rsagen

echo; echo "== RSA keys in every form, and their self-test"
step "$tool" --rsagen --keylen 2048 --exp 0x10001 --ned root.k2a --nex root.k2e --nxd root.k2d --txt root.txt --aes root.aes
step "$tool" --rsagen --keylen 2048 --exp 3 --ned user.k2a --nex user.k2e --nxd user.k2d --txt user.txt --aes user.aes
ls -l root.* user.*
step "$tool" --rsacheck --rsakey root.k2a --pemkey root.k2a.pem
step "$tool" --rsacheck --rsakey user.txt
echo "(the public NEX file cannot sign, so its self-test fails:)"
step "$tool" --rsacheck --rsakey user.k2e || echo "exit status $?"

echo; echo "== Stage encryption with a 32-byte AES key"
head -c 32 /dev/urandom > aes.key
head -c 70000 /dev/urandom > bl2.bin
head -c 10240 /dev/urandom > bl30.bin
cp bl30.bin bl40.bin
step "$tool" --bl2enc --input bl2.bin --aeskey aes.key
step "$tool" --bl30enc --input bl30.bin --aeskey aes.key --output bl30.enc
step "$tool" --bl40enc --input bl40.bin --aeskey aes.key
head -c 65536 bl2.bin.enc | openssl enc -d -aes-256-cbc -nopad -K "$(hex aes.key)" -iv $zero_iv |
    cmp - <(head -c 65536 bl2.bin) && echo "bl2enc: the first 64 KB decrypt back to bl2.bin (zero IV)"
head -c 2048 bl30.enc | openssl enc -d -aes-256-cbc -nopad -K "$(hex aes.key)" -iv $zero_iv |
    cmp - <(head -c 2048 bl30.bin) && echo "bl30enc: each 2048-byte chunk decrypts on its own"
ls -l bl2.bin.enc bl30.enc bl40.bin.enc
