/*
 * Makes RSA keys with mbedtls on first demand and keeps them on disk, beside the program under
 * test, as two block files and two PEM files. A request looks in the process's own map first, then
 * takes a lock file for that key and generates the set only if its NED file is missing. Generation
 * draws keys until all values have full width, packs the eight numbers into fixed blocks with a
 * trailer, and gives each finished file its name by a rename.
 */
#include "tests/key_fixtures.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

namespace {

// A block is the 544-byte field, a 4-byte word count and 4 zero bytes. A 4096-bit number needs 512
// bytes, so it fits with 32 to spare.
constexpr size_t k_block = 552;
constexpr size_t k_field = 544;

std::string cache_dir() {
    std::string program = TVN_PROGRAM;
    std::string dir = program.substr(0, program.find_last_of('/')) + "/test_fixtures";
    // The result is ignored because the directory exists on all but the first call. If it cannot
    // be made, opening the lock file in it fails and reports that.
    mkdir(dir.c_str(), 0700);
    return dir;
}

void put_u32_le(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A key block: the value little-endian, zeros up to its word count, filler
// bytes up to the end of the field, the word count, four zero bytes.
std::vector<uint8_t> key_block(const mbedtls_mpi* x, uint8_t filler) {
    std::vector<uint8_t> b(k_block, filler);
    size_t len = mbedtls_mpi_size(x);
    // Rounds up to whole 32-bit words. The exponent 0x10001 takes 3 bytes, so it counts as 1 word
    // and is stored as 01 00 01 00. The zeros go in first, since the number is written over its
    // own 3 bytes only.
    uint32_t words = static_cast<uint32_t>((len + 3) / 4);
    std::memset(b.data(), 0, words * 4);
    mbedtls_mpi_write_binary_le(x, b.data(), len);
    put_u32_le(b.data() + k_field, words);
    std::memset(b.data() + k_field + 4, 0, 4);
    return b;
}

// Name, zero byte, label, zero byte, then 0x5A up to 264 bytes. The name is cut to 200 characters,
// which leaves 63 bytes for the label and its zero; the labels made here need at most 43.
std::vector<uint8_t> trailer(const std::string& name, const std::string& label) {
    std::vector<uint8_t> t(264, 0x5A);
    std::string s = name.substr(0, 200);
    std::memcpy(t.data(), s.c_str(), s.size() + 1);
    std::memcpy(t.data() + s.size() + 1, label.c_str(), label.size() + 1);
    return t;
}

// A process killed during the write leaves only the .part file, never a short file under the real
// name. The fixed .part name relies on the caller's lock to keep two writers apart.
void write_atomic(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::string tmp = path + ".part";
    FILE* f = fopen(tmp.c_str(), "wb");
    // fclose is checked too, because buffered bytes may reach the disk only there.
    if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0)
        throw std::runtime_error("cannot write fixture " + path);
    if (rename(tmp.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot rename fixture " + path);
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The block file loader reads D over N's word count and P to QP over half
// of it, so every value must fill its field.
bool fills_fields(const mbedtls_rsa_context& rsa) {
    // For 2048 bits N has 64 words, so D must have 64 and the other five 32 each. A D of 252 bytes
    // or fewer would give 63 and the key is drawn again.
    size_t n_words = (mbedtls_mpi_size(&rsa.N) + 3) / 4;
    if ((mbedtls_mpi_size(&rsa.D) + 3) / 4 != n_words)
        return false;
    for (const mbedtls_mpi* x : {&rsa.P, &rsa.Q, &rsa.DP, &rsa.DQ, &rsa.QP})
        if ((mbedtls_mpi_size(x) + 3) / 4 != n_words / 2)
            return false;
    return true;
}

void generate(const tvn_fixture_key& key) {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    const char pers[] = "tvn_test_fixture";
    if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                              reinterpret_cast<const unsigned char*>(pers), sizeof pers - 1) != 0)
        throw std::runtime_error("drbg seed");
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
    mbedtls_rsa_context& rsa = *mbedtls_pk_rsa(pk);
    do {
        if (mbedtls_rsa_gen_key(&rsa, mbedtls_ctr_drbg_random, &drbg, key.bits,
                                static_cast<int>(key.exponent)) != 0)
            throw std::runtime_error("rsa gen");
    } while (!fills_fields(rsa));

    // The block order of the file. The first two values are the public half, which is why the loop
    // below copies only those to the NEX file.
    const mbedtls_mpi* values[8] = {&rsa.N, &rsa.E,  &rsa.D,  &rsa.P,
                                    &rsa.Q, &rsa.DP, &rsa.DQ, &rsa.QP};
    std::vector<uint8_t> filler_block(k_block, 0xC3);
    char label[64];
    std::vector<uint8_t> ned, nex;
    for (int i = 0; i < 8; ++i) {
        // Each block has its own filler, 0x11 for N up to 0x88 for QP, so bytes read past a value
        // show which block they came from.
        std::vector<uint8_t> b = key_block(values[i], static_cast<uint8_t>(0x11 * (i + 1)));
        ned.insert(ned.end(), b.begin(), b.end());
        if (i < 2)
            nex.insert(nex.end(), b.begin(), b.end());
        else
            nex.insert(nex.end(), filler_block.begin(), filler_block.end());
    }
    // The exponent has at least four hex digits: 3 gives E0003 and 0x10001 gives E10001.
    snprintf(label, sizeof label, "@@@@RSA%04u#E%04X@%s@@@@", key.bits, key.exponent,
             "tvn_rsa_key_all_NED");
    std::vector<uint8_t> t = trailer(key.ned, label);
    ned.insert(ned.end(), t.begin(), t.end());
    snprintf(label, sizeof label, "@@@@RSA%04u#E%04X@%s@@@@", key.bits, key.exponent,
             "tvn_rsa_key_pub_NEX");
    t = trailer(key.nex, label);
    nex.insert(nex.end(), t.begin(), t.end());

    std::vector<unsigned char> pem(16384);
    if (mbedtls_pk_write_pubkey_pem(&pk, pem.data(), pem.size()) != 0)
        throw std::runtime_error("pub pem");
    // The text ends at the first zero byte. It is copied out now because the private key is
    // written into the same buffer next.
    std::vector<uint8_t> pub(pem.begin(),
                             pem.begin() + strlen(reinterpret_cast<char*>(pem.data())));
    if (mbedtls_pk_write_key_pem(&pk, pem.data(), pem.size()) != 0)
        throw std::runtime_error("priv pem");
    std::vector<uint8_t> priv(pem.begin(),
                              pem.begin() + strlen(reinterpret_cast<char*>(pem.data())));

    write_atomic(key.pub_pem, pub);
    write_atomic(key.priv_pem, priv);
    write_atomic(key.nex, nex);
    write_atomic(key.ned, ned); // last: its presence means the set is complete

    mbedtls_pk_free(&pk);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
}

} // namespace

const tvn_fixture_key& tvn_fixture_rsa_key(uint32_t bits, uint32_t exponent, int id) {
    // Map nodes do not move when others are added, so a returned reference stays good until the
    // process ends.
    static std::map<std::tuple<uint32_t, uint32_t, int>, tvn_fixture_key> keys;
    auto k = std::make_tuple(bits, exponent, id);
    auto it = keys.find(k);
    if (it != keys.end())
        return it->second;

    tvn_fixture_key key;
    key.bits = bits;
    key.exponent = exponent;
    char stem[64];
    // 1024 bits, exponent 3 and id 2 give /rsa1024_e3_2.
    snprintf(stem, sizeof stem, "/rsa%u_e%X_%d", bits, exponent, id);
    std::string base = cache_dir() + stem;
    key.ned = base + ".ned";
    key.nex = base + ".nex";
    key.pub_pem = base + ".pub.pem";
    key.priv_pem = base + ".priv.pem";

    // Parallel test processes share the cache: one generates, the others wait.
    std::string lock_path = base + ".lock";
    int lock = open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0)
        throw std::runtime_error("cannot lock " + lock_path);
    // Tested only under the lock: a process that waited finds the set its predecessor made and
    // does not generate it again.
    if (!exists(key.ned))
        generate(key);
    flock(lock, LOCK_UN);
    close(lock);
    return keys.emplace(k, key).first->second;
}
