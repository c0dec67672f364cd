#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tool end to end on sample
# data it makes itself, in a temporary directory: keys, the signed key
# matrix, the user key package, a signed BL2 area checked with openssl,
# stage encryption checked by decrypting with openssl, signed BL30 and
# BL31 stages checked with openssl, control-block encryption, the upgrade
# signature, a signed binary, signed Android boot images, the small
# utilities, eFuse patterns protected with an internal key that it makes for
# a build of its own, and a keyed boot package checked against its pattern
# with sigchk.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target tvn_encrypt_kvl
tool="$PWD/build/tvn_encrypt_kvl"
cmake -S . -B build-010 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTVN_RELEASE_010=ON >/dev/null
cmake --build build-010 -j"$(nproc)" --target tvn_encrypt_kvl
tool010="$PWD/build-010/tvn_encrypt_kvl"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

step() { printf '\n$ %s\n' "$*"; "$@"; }
hex() { od -An -tx1 -v "$1" | tr -d ' \n'; }
u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
cut_bytes() { dd if="$1" iflag=skip_bytes,count_bytes skip="$2" count="$3" status=none; }
# Checks the signed image at an offset of a file with openssl: the digest
# covers the 64-byte header and everything from the hash start on.
verify_image() { # file, image offset, signature length, public key
    local start size
    start=$(u32 "$1" $(($2 + 28)))
    size=$(u32 "$1" $(($2 + 44)))
    cut_bytes "$1" $(($2 + 64)) "$3" > image.sig
    { cut_bytes "$1" "$2" 64; cut_bytes "$1" $(($2 + start)) "$size"; } > image.signed
    openssl dgst -sha256 -verify "$4" -signature image.sig image.signed
}
zero_iv=00000000000000000000000000000000

step "$tool" --help --keysig

echo; echo "== RSA keys in every form, and their self-test"
step "$tool" --rsagen --keylen 2048 --exp 0x10001 --ned root.k2a --nex root.k2e --nxd root.k2d --txt root.txt --aes root.aes
step "$tool" --rsagen --keylen 2048 --exp 3 --ned user.k2a --nex user.k2e --nxd user.k2d --txt user.txt --aes user.aes
ls -l root.* user.*
step "$tool" --rsacheck --rsakey root.k2a --pemkey root.k2a.pem
step "$tool" --rsacheck --rsakey user.txt
echo "(the public NEX file cannot sign, so its self-test fails:)"
step "$tool" --rsacheck --rsakey user.k2e || echo "exit status $?"

echo; echo "== Signed key matrix, user key package, signed BL2 area"
step "$tool" --keysig3 --rkey1 root.k2a --ukey1 user.k2a --skey root.k2a --output keymax.bin
step "$tool" --keybnd3 --ukey user.k2a --rootkeymax keymax.bin --aeskey user.aes --output user.pkg
head -c 50000 /dev/urandom > bl2.bin
step "$tool" --bl2sig3 --input bl2.bin --tvnuserkey user.pkg --output bl2.area
ls -l keymax.bin user.pkg bl2.area
openssl rsa -in root.k2a.pem -pubout -out root.pub 2>/dev/null
openssl rsa -in user.k2a.pem -pubout -out user.pub 2>/dev/null
printf 'signed key matrix (root key): '; verify_image keymax.bin 16 256 root.pub
printf 'key matrix in the BL2 area (root key): '; verify_image bl2.area 16 256 root.pub
printf 'signed BL2 in the BL2 area (user key): '; verify_image bl2.area 2264 256 user.pub
cmp <(cut_bytes bl2.area 4096 50000) bl2.bin && echo "the BL2 payload stands at offset 4096"

echo; echo "== Stage encryption"
head -c 10240 /dev/urandom > bl30.bin
cp bl30.bin bl40.bin
step "$tool" --bl2enc --input bl2.area --aeskey user.pkg --output bl2.area.enc
step "$tool" --bl30enc --input bl30.bin --aeskey root.aes --output bl30.enc
step "$tool" --bl40enc --input bl40.bin --aeskey root.aes
cut_bytes user.pkg 6944 32 > pkg.aes
openssl enc -d -aes-256-cbc -nopad -K "$(hex pkg.aes)" -iv $zero_iv -in bl2.area.enc |
    cmp - bl2.area && echo "bl2enc: the BL2 area decrypts back with the package's AES key (zero IV)"
cut_bytes bl30.enc 2048 2048 | openssl enc -d -aes-256-cbc -nopad -K "$(hex root.aes)" -iv $zero_iv |
    cmp - <(cut_bytes bl30.bin 2048 2048) && echo "bl30enc: each 2048-byte chunk decrypts on its own"
ls -l bl2.area.enc bl30.enc bl40.bin.enc

echo; echo "== Signed BL30 stage"
head -c 20000 /dev/urandom > bl30.stage
step "$tool" --bl30sig --input bl30.stage --tvnuserkey user.pkg --output bl30.signed
ls -l bl30.signed
printf 'key matrix in front of BL30 (root key): '; verify_image bl30.signed 16 256 root.pub
printf 'signed BL30 image (user key): '; verify_image bl30.signed 2264 256 user.pub
cmp <(cut_bytes bl30.signed 4096 20000) bl30.stage && echo "the BL30 payload stands at offset 4096"

echo; echo "== Signed BL31 stage"
head -c 100000 /dev/urandom > bl31.bin
step "$tool" --bl3sig3 --input bl31.bin --tvnuserkey user.pkg --type bl31 --output bl31.signed
ls -l bl31.signed
# The 656-byte signature header at 1168 carries the signature in its last
# 256 bytes, over its bytes 16 to 399.
cut_bytes bl31.signed $((1168 + 400)) 256 > bl31.sig
cut_bytes bl31.signed $((1168 + 16)) 384 > bl31.hdr
printf 'signed BL31 header (user key): '; openssl dgst -sha256 -verify user.pub -signature bl31.sig bl31.hdr
[ "$(cut_bytes bl31.signed 1824 100208 | sha256sum | cut -c1-64)" = "$(cut_bytes bl31.signed 1216 32 | od -An -tx1 -v | tr -d ' \n')" ] &&
    echo "the header's digest at 48 is the SHA-256 of the padded payload"
cmp <(cut_bytes bl31.signed 1824 100000) bl31.bin && echo "the BL31 payload stands at offset 1824"

echo; echo "== Control-block encryption, the upgrade signature, a signed binary"
head -c 3000 /dev/urandom > app.bin
step "$tool" --bl3enc --input app.bin
p=$(u32 app.bin.enc 16)
cut_bytes app.bin.enc 64 32 > cb.key
cut_bytes app.bin.enc 96 16 > cb.iv
{ cut_bytes app.bin.enc "$p" 512; cut_bytes app.bin.enc 512 $((p - 512)); } |
    openssl enc -d -aes-256-cbc -nopad -K "$(hex cb.key)" -iv "$(hex cb.iv)" |
    cmp - <({ cat app.bin; head -c $((p - 3000)) /dev/zero; }) &&
    echo "bl3enc: the payload decrypts with the key and IV of its control block (P = $p)"
head -c 65536 /dev/urandom > package.img
step "$tool" --upgsig --input package.img --tvnuserkey user.pkg
step "$tool" --upgsig --input package.img --tvnuserkey user.pkg --option chk
cp package.img flipped.img
printf '\x5a' | dd of=flipped.img bs=1 seek=1000 conv=notrunc status=none
step "$tool" --upgsig --input flipped.img --tvnuserkey user.pkg --option chk || echo "exit status $?"
step "$tool" --binsig --input app.bin --tvnuserkey user.pkg
step "$tool" --upgsig --input app.bin.encrypt --tvnuserkey user.pkg --option chk
ls -l app.bin app.bin.enc package.img app.bin.encrypt

echo; echo "== Android boot images: imgsig and sha"
# A boot image header: magic, kernel, ramdisk and second stage sizes at 8,
# 16 and 24, page_size at 36, header_version at 40; parts on 2048-byte pages.
make_boot_image() { # output, header_version
    python3 - "$1" "$2" <<'PY'
import os, struct, sys
kernel, second = os.urandom(4097), os.urandom(100)
header = bytearray(2048)
header[0:8] = b"ANDROID!"
struct.pack_into("<I", header, 8, len(kernel))
struct.pack_into("<I", header, 24, len(second))
struct.pack_into("<II", header, 36, 2048, int(sys.argv[2]))
header[64:80] = b"console=ttyS0\0\0\0"
pad = bytes(-len(kernel) % 2048)
open(sys.argv[1], "wb").write(bytes(header) + kernel + pad + second)
PY
}
make_boot_image boot0.img 0
make_boot_image boot2.img 2
step "$tool" --sha boot0.img
echo "sha256sum of the kernel (at 2048) and the second stage (at 8192):"
cut_bytes boot0.img 2048 4097 | sha256sum
cut_bytes boot0.img 8192 100 | sha256sum
step "$tool" --imgsig --input boot0.img --tvnuserkey user.pkg
step "$tool" --imgsig --input boot2.img --tvnuserkey user.pkg --output boot2.signed
ls -l boot0.img boot0.img.encrypt boot2.img boot2.signed
echo "version 0: security block at 1024 (magic, 2309, part count, stamp, kernel entry):"
od -Ax -tx1 -j 1024 -N 96 boot0.img.encrypt
printf 'version 0 header signature (bytes 0-1535, signature at 1536): '
cut_bytes boot0.img.encrypt 1536 256 > img.sig
cut_bytes boot0.img.encrypt 0 1536 | openssl dgst -sha256 -verify user.pub -signature img.sig
printf 'Android 9 header signature (bytes 0-3583, signature at 3584): '
cut_bytes boot2.signed 3584 256 > img.sig
cut_bytes boot2.signed 0 3584 | openssl dgst -sha256 -verify user.pub -signature img.sig
step "$tool" --upgsig --input boot0.img.encrypt --tvnuserkey user.pkg --option chk
step "$tool" --upgsig --input boot2.signed --tvnuserkey user.pkg --option chk
echo "(an image signed already is refused:)"
step "$tool" --imgsig --input boot0.img.encrypt --tvnuserkey user.pkg --output again.img || echo "exit status $?"

echo; echo "== Password and customer ID eFuse patterns"
step "$tool" --mkpsd --password 'demo-password-16' --option jtagusb --output jtag.efuse
echo
od -Ax -tx1 jtag.efuse
step "$tool" --mkcusid --customerid 0x0102030405060708 --output cusid.efuse
od -Ax -tx1 cusid.efuse
ls -l jtag.efuse cusid.efuse

echo; echo "== bin2hex and mksd"
head -c 10 bl2.bin > ten.bin
step "$tool" --bin2hex --input ten.bin --output ten.hex --usize 4 --bsize 8
head ten.hex.*
step "$tool" --mksd --input bl2.bin --output bl2.sd
ls -l bl2.bin bl2.sd
cmp <(cut_bytes bl2.sd 512 50000) bl2.bin && echo "mksd: the file stands behind 512 random bytes"
echo; echo "== Boot package: bootmk3 unkeyed, re-signed by bootsig3"
u64() { od -An -tu8 -j "$2" -N8 "$1" | tr -d ' '; }
head -c 3000 /dev/urandom > bl30.raw
head -c 7000 /dev/urandom > bl31.raw
head -c 9000 /dev/urandom > bl33.raw
step "$tool" --bl2sig3 --input bl2.bin --output bl2.unkeyed
step "$tool" --bl30sig --input bl30.raw --output bl30.img
step "$tool" --bl3sig3 --input bl30.img --type bl30 --output bl30.stg
step "$tool" --bl3sig3 --input bl31.raw --type bl31 --output bl31.stg
step "$tool" --bl3sig3 --input bl33.raw --type bl33 --output bl33.stg
# A DDR firmware blob: SHA-256 of the rest, a 64-byte "@DFM" header, the payload.
{ printf '@DFM'; head -c 60 /dev/zero; head -c 5000 /dev/urandom; } > ddr.body
{ openssl dgst -sha256 -binary ddr.body; cat ddr.body; } > ddr.bin
step "$tool" --bootmk3 --bl2 bl2.unkeyed --bl30 bl30.stg --bl31 bl31.stg --bl33 bl33.stg --ddrfw0 ddr.bin --output boot.pkg
ls -l boot.pkg boot.pkg.usb.bl2 boot.pkg.usb.tpl boot.pkg.sd.bin
step "$tool" --bootsig3 --input boot.pkg --tvnuserkey user.pkg --aeskey enable --output boot.signed
ls -l boot.signed boot.signed.usb.bl2 boot.signed.usb.tpl boot.signed.sd.bin
cut_bytes boot.signed 65536 16384 | openssl enc -d -aes-256-cbc -nopad -K "$(hex pkg.aes)" -iv $zero_iv > fip.bin
cut_bytes fip.bin 16128 256 > fip.sig
cut_bytes fip.bin 16 16112 > fip.signed
printf 'FIP block, decrypted (user key): '; openssl dgst -sha256 -verify user.pub -signature fip.sig fip.signed
bl33_at=$(u64 fip.bin $((0x20 + 3 * 40 + 16)))
bl33_size=$(u64 fip.bin $((0x20 + 3 * 40 + 24)))
cut_bytes boot.signed $((65536 + bl33_at)) "$bl33_size" |
    openssl enc -d -aes-256-cbc -nopad -K "$(hex pkg.aes)" -iv $zero_iv > bl33.plain
cut_bytes bl33.plain 400 256 > bl33.sig
cut_bytes bl33.plain 16 384 > bl33.signed
printf 'BL33 signature header, decrypted (user key): '; openssl dgst -sha256 -verify user.pub -signature bl33.sig bl33.signed
cmp <(cut_bytes bl33.plain 656 9000) bl33.raw && echo "the BL33 payload follows its signature header"
step "$tool" --upgsig --input boot.signed --tvnuserkey user.pkg --option chk
echo; echo "== eFuse patterns protected with the internal key"
# The internal key is read from a file whose path is fixed at build time: a
# build of its own here, with a key made once and kept in that build tree.
repo=${tool%/build/tvn_encrypt_kvl}
key_tree="$repo/build-demo"
mkdir -p "$key_tree"
if [ ! -f "$key_tree/internal_key" ]; then
    (cd "$key_tree" && umask 077 && "$tool" --rsagen --keylen 2048 --ned internal_key \
        --nex internal_key.nex --nxd internal_key.nxd --txt internal_key.txt --aes internal_key.aes >/dev/null)
fi
ls -l "$key_tree/internal_key"
cmake -S "$repo" -B "$key_tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTVN_INTERNAL_KEY_FILE="$key_tree/internal_key" >/dev/null
cmake --build "$key_tree" -j"$(nproc)" --target tvn_encrypt_kvl >/dev/null
efs="$key_tree/tvn_encrypt_kvl"
step "$efs" --efsgen3 --tvnuserkey user.pkg --debug enable
step "$efs" --efsproc --input user.pkg.efuse --option decrypt
ls -l user.pkg.efuse user.pkg.efuse.debug user.pkg.efuse.dec
cmp user.pkg.efuse.dec user.pkg.efuse.debug && echo "efsproc restores the pattern that efsgen3 kept as .debug"
python3 - user.pkg.efuse.dec user.pkg <<'PY'
import hashlib, sys
pattern, package = (open(name, 'rb').read() for name in sys.argv[1:3])
# The root key matrix stands 416 bytes before the end of the signed key
# matrix (package bytes 4680-6943); its four entries carry the key hashes.
root = package[4680 + 1848:4680 + 2056]
entries = b''.join(root[16 + 48 * k + 16:16 + 48 * k + 48] for k in range(4))
assert pattern[32:64] == package[6944:6976], "AES key"
assert pattern[320:352] == hashlib.sha256(entries).digest(), "root key hash"
assert (pattern[160], pattern[165], pattern[176], pattern[178]) == (0x0F, 0x07, 0x0C, 0x30)
print("python3: the pattern holds the package's AES key at 32 and its root key hash at 320")
PY
openssl rsa -in "$key_tree/internal_key.pem" -pubout -out internal.pub 2>/dev/null
for at in 0 256; do
    cut_bytes user.pkg.efuse $at 256 |
        openssl pkeyutl -verifyrecover -pubin -inkey internal.pub -pkeyopt rsa_padding_mode:none
done > efuse.block
cut_bytes efuse.block 64 32 > efuse.key
cut_bytes efuse.block 96 16 > efuse.iv
cut_bytes user.pkg.efuse 512 512 |
    openssl enc -d -aes-256-cbc -nopad -K "$(hex efuse.key)" -iv "$(hex efuse.iv)" |
    cmp - user.pkg.efuse.debug &&
    echo "openssl: the block restored with the internal public key gives the AES key that decrypts bytes 512-1023"

echo; echo "== A keyed boot package checked against its eFuse pattern (sigchk)"
# The build above reads the internal key that protects the pattern.
ktool="$efs"
step "$tool" --bl2enc3 --input bl2.area --aeskey user.pkg --output sc.bl2
step "$tool" --bl3sig3 --input bl30.signed --tvnuserkey user.pkg --type bl30 --output sc.bl30
# BL31 behind a stage prefix (first word 0x12348765, then load information).
{ printf '\x65\x87\x34\x12'; head -c 508 /dev/zero; head -c 30000 /dev/urandom; } > sc31.bin
head -c 20000 /dev/urandom > sc32.bin
head -c 80000 /dev/urandom > sc33.bin
for s in 31 32 33; do
    step "$tool" --bl3sig3 --input sc$s.bin --tvnuserkey user.pkg --type bl$s --output sc.bl$s
done
# A DDR firmware blob: SHA-256 of the rest, "@DFM" header, payload.
{ printf '@DFM'; head -c 60 /dev/zero; head -c 10000 /dev/urandom; } > ddr.body
python3 -c 'import hashlib,sys; d=open("ddr.body","rb").read(); sys.stdout.buffer.write(hashlib.sha256(d).digest()+d)' > ddr.fw
step "$tool" --bootmk3 --bl2 sc.bl2 --bl30 sc.bl30 --bl31 sc.bl31 --bl32 sc.bl32 --bl33 sc.bl33 \
    --ddrfw0 ddr.fw --userkey user.pkg --output sc.pkg
step "$ktool" --efsgen3 --tvnuserkey user.pkg --output sc.efuse
ls -l sc.pkg sc.efuse
snapshot() { ls -l --time-style=full-iso; sha256sum -- *; }
before=$(snapshot)
step "$ktool" --sigchk --efuse sc.efuse --uboot sc.pkg --level v3
[ "$(snapshot)" = "$before" ] && echo "sigchk added and changed no file"
# One flipped byte of BL33's payload (bootmk3 stores the stages plain; its
# offset comes from the FIP block, which the package key decrypts).
cut_bytes sc.pkg 65536 16384 |
    openssl enc -d -aes-256-cbc -nopad -K "$(hex pkg.aes)" -iv $zero_iv > sc.fip
bl33=$((65536 + $(u32 sc.fip $((32 + 40 * 3 + 16))) + 656 + 100))
cp sc.pkg sc.flipped
printf '\x5a' | dd of=sc.flipped bs=1 seek=$bl33 conv=notrunc status=none
step "$ktool" --sigchk --efuse sc.efuse --uboot sc.flipped --level v3 || echo "exit status $?"

echo; echo "== A failing command reports its code and leaves nothing behind"
step "$tool" --bl2sig3 --input nosuch.bin --tvnuserkey user.pkg || echo "exit status $?"

echo; echo "== The release 0.10 build (build-010, -DTVN_RELEASE_010=ON)"
"$tool010" --help | sed -n 2p
echo "(a failing command: 0.10 numbers its codes lower, the exit status is the same)"
step "$tool010" --bl2sig3 --input nosuch.bin --tvnuserkey user.pkg || echo "exit status $?"
head -c 61441 /dev/urandom > bl40big.bin
echo "(a 61441-byte BL40: 0.10 takes at most 0xF000 bytes, 0.12 up to 0x10000)"
step "$tool010" --bl40sig --input bl40big.bin --tvnuserkey user.pkg --output bl40big.010 ||
    echo "exit status $?"
step "$tool" --bl40sig --input bl40big.bin --tvnuserkey user.pkg --output bl40big.012
ls -l bl40big.012
echo "(bl3sig with a key package: 0.10 always encrypts from the end of the key prefix)"
head -c 100000 /dev/urandom > bl31.bin
step "$tool010" --bl3sig --input bl31.bin --tvnuserkey user.pkg --type bl31 --output bl31.010
cut_bytes bl31.010 1168 $((656 + 100208)) |
    openssl enc -d -aes-256-cbc -nopad -K "$(hex pkg.aes)" -iv $zero_iv > bl31.010.dec
printf 'decrypted signature header magic: %s\n' "$(cut_bytes bl31.010.dec 16 4)"
cmp <(cut_bytes bl31.010.dec 96 32) pkg.aes && echo "the AES key stands at header offset 96"
cmp <(cut_bytes bl31.010.dec 656 100000) bl31.bin && echo "the payload decrypts back to bl31.bin"
