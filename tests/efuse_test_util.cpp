/*
 * Supplies the tests with internal keys and with a second implementation of the protected format,
 * apart from the tool's own. One helper builds such a file with Mbed TLS and another takes one
 * apart with Python and the openssl command; both use a 512-byte block holding AES key and IV,
 * then the ciphertext with its first 512 bytes moved to the end. The key file on disk may be
 * wanted by several test processes at once, so it is made under a lock and renamed into place.
 */
#include "tests/efuse_test_util.h"

#include "tests/rsa_block_test_util.h"
#include "tool/common/bytes.h"
#include "tool/keys/rsa_key_file.h"
#include "tool/keys/rsa_layer.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/aes.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>

namespace {

// Writes beside the target and renames, so a reader sees either the old file or the complete new
// one. An existing file is replaced together with its mode.
void write_mode(const std::string& path, const std::vector<uint8_t>& bytes, mode_t mode) {
    std::string tmp = path + ".part";
    // A leftover from an interrupted run would make the O_EXCL open fail.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    // The umask can remove bits from the mode given to open, so fchmod sets it exactly. A short
    // write counts as a failure.
    if (fd < 0 || fchmod(fd, mode) != 0 ||
        write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        close(fd) != 0)
        throw std::runtime_error("cannot write " + path);
    if (rename(tmp.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot rename " + path);
}

// The caller must keep at + n within b; nothing is checked here.
std::vector<uint8_t> slice(const std::vector<uint8_t>& b, size_t at, size_t n) {
    return std::vector<uint8_t>(b.begin() + at, b.begin() + at + n);
}

void check(int rc, int expected) {
    if (rc != expected)
        throw std::runtime_error("laying out a protected pattern failed");
}

} // namespace

const tvn_fixture_key& tvn_internal_test_key() {
    // The lambda runs once per process. The flock inside covers other processes: one that waited
    // finds the finished file equal to the fixture key and leaves it alone.
    static const tvn_fixture_key& key = []() -> const tvn_fixture_key& {
        const tvn_fixture_key& k = tvn_fixture_rsa_key(2048, 0x10001, 12);
        std::string path = TVN_TEST_INTERNAL_KEY_FILE;
        std::string lock_path = path + ".lock";
        int lock = open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
        if (lock < 0 || flock(lock, LOCK_EX) != 0)
            throw std::runtime_error("cannot lock " + lock_path);
        // Made again whenever the fixture key was.
        std::vector<uint8_t> ned = tvn_read_bytes(k.ned);
        if (!tvn_file_exists(path) || tvn_read_bytes(path) != ned)
            write_mode(path, ned, 0600);
        // The lock file stays on disk. Deleting it could let two processes hold locks on different
        // files of the same name.
        flock(lock, LOCK_UN);
        close(lock);
        return k;
    }();
    return key;
}

// Same size and exponent as the internal key, so a refusal comes from the key itself and not its
// form.
const tvn_fixture_key& tvn_other_internal_key() {
    return tvn_fixture_rsa_key(2048, 0x10001, 13);
}

std::vector<uint8_t> tvn_tool_pem_of(const tvn_fixture_key& key) {
    std::vector<uint8_t> ned = tvn_read_bytes(key.ned);
    mbedtls_rsa_context rsa;
    tvn_rsa_init(&rsa);
    std::vector<uint8_t> der;
    size_t bad_width = 0;
    int rc = tvn_kv_load_rsa_key_bytes(&rsa, ned.data(), ned.size());
    if (rc == 0)
        rc = tvn_rsa_pem_der(&rsa, der, &bad_width);
    // Freed before the result is looked at, so that the throw below does not skip it.
    mbedtls_rsa_free(&rsa);
    if (rc != 0)
        throw std::runtime_error("no PEM form of " + key.ned);
    std::string coded = Encrypt(der.data(), der.size());
    std::string text = tvn_pem_begin(tvn_pem_rsa_label) + "\n";
    // PEM text has lines of 64 characters. append stops at the end of the string, so 130
    // characters become lines of 64, 64 and 2.
    for (size_t i = 0; i < coded.size(); i += 64)
        text.append(coded, i, 64).append("\n");
    text.append(tvn_pem_end(tvn_pem_rsa_label)).append("\n");
    return std::vector<uint8_t>(text.begin(), text.end());
}

tvn_run_result tvn_run_with_internal_key(const std::vector<std::string>& args,
                                         const std::string& cwd) {
    // Makes sure the key file exists before the program starts. The variant below omits this
    // because its program reads the key from the working directory, where a test may want none.
    tvn_internal_test_key();
    return tvn_run_program(TVN_TEST_PROGRAM, args, cwd);
}

tvn_run_result tvn_run_with_cwd_key(const std::vector<std::string>& args, const std::string& cwd) {
    return tvn_run_program(TVN_CWDKEY_PROGRAM, args, cwd);
}

void tvn_put_cwd_key(const std::string& dir, const std::vector<uint8_t>& bytes, mode_t mode) {
    write_mode(dir + "/internal_key", bytes, mode);
}

std::vector<uint8_t> tvn_independent_restore(const std::vector<uint8_t>& file,
                                             const std::string& key_file, const std::string& dir,
                                             std::vector<uint8_t>* block) {
    // The smallest file is the block plus one 512-byte chunk. An empty result stands for failure
    // throughout this function.
    if (file.size() < 1024 || file.size() % 512 != 0)
        return {};
    std::vector<uint8_t> cb = tvn_python_raw_public(key_file, slice(file, 0, 512), dir);
    if (block != nullptr)
        *block = cb;
    if (cb.size() != 512)
        return {};
    // Puts the ciphertext back in order. For a 1536-byte file p is 1024, so bytes 1024 to 1535
    // come first and 512 to 1023 follow; for 1024 bytes the middle part is empty.
    const size_t p = file.size() - 512;
    std::vector<uint8_t> payload = slice(file, p, 512);
    std::vector<uint8_t> rest = slice(file, 512, p - 512);
    payload.insert(payload.end(), rest.begin(), rest.end());
    tvn_write_bytes(dir + "/indep.enc", payload);
    // The ciphertext carries no padding, so -nopad keeps openssl from checking for it and removing
    // it.
    tvn_run_result r =
        tvn_shell("openssl enc -d -aes-256-cbc -nopad -K " + tvn_hex(cb.data() + 64, 32) + " -iv " +
                      tvn_hex(cb.data() + 96, 16) + " -in indep.enc -out indep.dec",
                  dir);
    std::vector<uint8_t> plain;
    if (r.status == 0)
        plain = tvn_read_bytes(dir + "/indep.dec");
    tvn_shell("rm -f indep.enc indep.dec", dir);
    return plain;
}

std::vector<uint8_t> tvn_lay_out_protected(const std::vector<uint8_t>& plain,
                                           const tvn_fixture_key& key,
                                           const std::function<void(uint8_t*)>& edit) {
    // The size must be a multiple of 16 for CBC and at least 512 for the reordering at the end.
    const size_t p = plain.size();
    // 32 bytes of AES key and 16 of IV, derived from the size so that the file's contents can be
    // reproduced.
    std::vector<uint8_t> material = tvn_pattern(48, static_cast<uint32_t>(p));
    // The IV needs a copy of its own because the CBC call overwrites it; the block later takes the
    // original from material.
    std::vector<uint8_t> enc(p), iv(material.begin() + 32, material.end());
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, material.data(), 256);
    mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, p, iv.data(), plain.data(), enc.data());
    mbedtls_aes_free(&aes);

    std::vector<uint8_t> block(512, 0);
    put_u16_le(&block[2], 512);
    put_u16_le(&block[4], 1);
    put_u16_le(&block[6], 1);
    std::memcpy(&block[12], "TVNC", 4);
    put_u32_le(&block[16], static_cast<uint32_t>(p));
    put_u32_le(&block[20], 512);
    put_u32_le(&block[24], static_cast<uint32_t>(p));
    put_u32_le(&block[28], static_cast<uint32_t>(p));
    // The digest covers the ciphertext in its original order, before the first 512 bytes move to
    // the end.
    std::vector<uint8_t> digest = tvn_sha256(enc.data(), enc.size());
    std::memcpy(&block[32], digest.data(), 32);
    std::memcpy(&block[64], material.data(), 48);
    put_u16_le(&block[250], 512);
    std::memcpy(&block[252], "TVNC", 4);
    // Edits come after the fields are complete and before the RSA step, so a changed block is
    // still one that the key opens.
    if (edit)
        edit(block.data());

    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    check(mbedtls_pk_parse_keyfile(&pk, key.priv_pem.c_str(), nullptr), 0);
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    check(mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0), 0);
    // A 2048-bit key handles 256 bytes at a time, so the block takes two operations. Each half is
    // read as a big-endian number that must be below the modulus, which the zero bytes at 0 and
    // 256 ensure; an edit must keep that true.
    for (size_t at = 0; at < 512; at += 256)
        check(mbedtls_rsa_private(mbedtls_pk_rsa(pk), mbedtls_ctr_drbg_random, &drbg, &block[at],
                                  &block[at]),
              0);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    mbedtls_pk_free(&pk);

    std::vector<uint8_t> file = block;
    file.insert(file.end(), enc.begin() + 512, enc.end());
    file.insert(file.end(), enc.begin(), enc.begin() + 512);
    return file;
}
