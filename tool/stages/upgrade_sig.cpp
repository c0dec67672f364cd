// upgsig: append or check the upgrade signature at the end of a file.
#include "tool/stages/upgrade_sig.h"

#include "tool/command_line.h"
#include "tool/common/file_routines.h"
#include "tool/common/fileio.h"
#include "tool/common/random.h"
#include "tool/handlers.h"
#include "tool/keys/key_matrix.h"
#include "tool/keys/key_package.h"
#include "tool/keys/key_record.h"
#include "tool/keys/rsa_key_file.h"
#include "tool/stages/control_block_sig.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The order has to match the tvn_upg_arg_ indices, since check_named_files takes an option's name
// from this table by its slot number.
const struct option k_upgsig_options[] = {
    {"input", required_argument, nullptr, '0'},
    {"tvnuserkey", required_argument, nullptr, '1'},
    {"option", required_argument, nullptr, '2'},
    {nullptr, 0, nullptr, 0},
};
constexpr int k_upgsig_slots = 4;

struct upg_message {
    size_t from;
    size_t to;
    const char* text;
    int code;
};
// Compared in this order; the first difference names the result.
constexpr upg_message k_messages[] = {
    {0, tvn_upg_digest_offset, "tvn log: control block corrupt!", tvn_upg_bad_block},
    {tvn_upg_digest_offset, tvn_upg_root_hash_offset, "tvn log: IMG corrupt!", tvn_upg_bad_image},
    {tvn_upg_root_hash_offset, tvn_upg_aes_key_offset, "tvn log: RSA root key corrupt!",
     tvn_upg_bad_root_key},
    {tvn_upg_aes_key_offset, tvn_upg_compared_size, "tvn log: AES key corrupt!",
     tvn_upg_bad_aes_key},
};

// The block before the RSA operation: zeros, the three random bytes (drawn
// again until their AND is non-zero), and the digest, hash and key.
void plain_block(const tvn_upgrade_key& key, const uint8_t digest[32],
                 uint8_t block[tvn_upg_block_size]) {
    // The check builds its expected block here too, with newly drawn random bytes, so
    // tvn_upg_random_offsets must lie outside the ranges compared through k_messages, or a good
    // signature would fail.
    std::memset(block, 0, tvn_upg_block_size);
    uint8_t r[3];
    // The three bytes must share a set bit, which also makes each of them non-zero: 0x01, 0x02,
    // 0x04 are drawn again, while 0x81, 0x03, 0x05 pass with 0x01.
    do {
        for (uint8_t& b : r)
            b = tvn_random_u8();
    } while ((r[0] & r[1] & r[2]) == 0);
    for (size_t i = 0; i < 3; ++i)
        block[tvn_upg_random_offsets[i]] = r[i];
    if (digest != nullptr)
        std::memcpy(block + tvn_upg_digest_offset, digest, 32);
    std::memcpy(block + tvn_upg_root_hash_offset, key.root_hash, 32);
    std::memcpy(block + tvn_upg_aes_key_offset, key.aes_key.bytes.data(), 32);
}

// Sizes that are not a multiple of 16 are refused: 4100 bytes fail, 4096 go on to the hash. A size
// of 0 passes this test too.
int sha256_of(const uint8_t* data, size_t n, uint8_t digest[32]) {
    if (n % 16 != 0)
        return tvn_upg_file_io;
    return tvn_sha256(data, n, digest) == 0 ? 0 : tvn_upg_file_io;
}

// SHA-256 of exactly the first n bytes of the stream (n = 0: of nothing).
int stream_sha256(FILE* f, int64_t n, uint8_t digest[32]) {
    if (n == 0)
        return tvn_sha256(nullptr, 0, digest) == 0 ? 0 : tvn_upg_file_io;
    // Hashing starts at offset 0 wherever the stream stands, and moves it; append_in_place
    // therefore seeks again before it writes.
    if (fseeko(f, 0, SEEK_SET) != 0)
        return tvn_upg_file_io;
    return tvn_file_sha2(f, digest, n) == 0 ? 0 : tvn_upg_file_io;
}

int load_package_file(const char* path, tvn_upgrade_key& key) {
    tvn_secret_bytes package;
    if (path == nullptr || tvn_read_key_file(path, package, tvn_max_file_size) != 0)
        return tvn_upg_key_load;
    return tvn_upgrade_key_load(package.bytes.data(), package.bytes.size(), key);
}

// Appends the block in place; on any failure the file is cut back to its
// size, so a failed append leaves it as it was.
int append_in_place(const char* path, tvn_upgrade_key& key) {
    tvn_file_ptr f = tvn_open(path, "rb+");
    struct stat st;
    if (!f || fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > tvn_max_file_size)
        return tvn_upg_file_io;
    // This one size bounds the hash, places the block and is the length to cut back to.
    const int64_t size = static_cast<int64_t>(st.st_size);
    uint8_t digest[32];
    int rc = stream_sha256(f.get(), size, digest);
    if (rc != 0)
        return rc;
    uint8_t block[tvn_upg_block_size];
    // Made before the first write, so an RSA failure leaves the file untouched. A block already at
    // the end is not looked for: it is hashed as content and gets a second one behind it.
    rc = tvn_upgrade_sig_block(key, digest, block);
    if (rc != 0)
        return rc;
    int fd = fileno(f.get());
    // The flush and fsync belong to the test: a write error such as a full disk may show up only
    // there, while the cut is still possible.
    bool ok = fseeko(f.get(), static_cast<off_t>(size), SEEK_SET) == 0 &&
              tvn_write_exact(f.get(), block, sizeof block) == 0 && fflush(f.get()) == 0 &&
              fsync(fd) == 0;
    if (!ok) {
        // Cut off whatever part of the block reached the file.
        [[maybe_unused]] int cut = ftruncate(fd, static_cast<off_t>(size));
        return tvn_upg_file_io;
    }
    return tvn_close_checked(f) == 0 ? 0 : tvn_upg_file_io;
}

int check_in_place(const char* path, tvn_upgrade_key& key) {
    tvn_file_ptr f = tvn_open(path, "rb");
    struct stat st;
    if (!f || fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > tvn_max_file_size || st.st_size < static_cast<off_t>(tvn_upg_block_size))
        return tvn_upg_file_io;
    // A file of exactly one block passes the size test: signed_size is then 0 and the digest is
    // that of no data.
    const int64_t signed_size = static_cast<int64_t>(st.st_size) - tvn_upg_block_size;
    // The RSA length, not the block size, sets how much is read from the block's start; any rest
    // of chunk stays zero.
    const size_t len = key.rsa.ctx.len;
    uint8_t chunk[tvn_upg_block_size] = {};
    if (fseeko(f.get(), static_cast<off_t>(signed_size), SEEK_SET) != 0 ||
        tvn_read_exact(f.get(), chunk, len) != 0)
        return tvn_upg_file_io;
    uint8_t digest[32];
    int rc = stream_sha256(f.get(), signed_size, digest);
    if (rc != 0)
        return rc;
    return tvn_upgrade_sig_check_chunk(key, digest, chunk, len);
}

// upgsig's own checks of the named files; messages and 8178.
int check_named_files(const char* const* options) {
    // An absent option is no error here; tvn_upgrade_sig_file reports it later, as tvn_upg_no_file
    // or tvn_upg_key_load.
    for (int i : {tvn_upg_arg_input, tvn_upg_arg_tvnuserkey}) {
        const char* value = options[i];
        if (value == nullptr)
            continue;
        struct stat st;
        if (stat(value, &st) != 0) {
            printf("tvn log: error! Illegal [%s] %s\n", k_upgsig_options[i].name, value);
            return tvn_upg_handler_input;
        }
        // The in-memory append and verify apply the same multiple-of-16 rule in sha256_of.
        if (st.st_size % 16 != 0) {
            printf("tvn log: error! Illegal file size [%s] \n", value);
            return tvn_upg_handler_input;
        }
    }
    return 0;
}

// Only the exact word chk selects the check; an absent or different word means append.
bool is_check_word(const char* word) {
    return word != nullptr && std::strcmp(word, "chk") == 0;
}

} // namespace

// The order of the tests decides the result: bytes that do not load as a usable RSA key give
// tvn_upg_key_load whatever their size, and a key that loads but is not exactly one package long
// gives tvn_upg_key_size. The size test also has to precede the reads at fixed package offsets.
int tvn_upgrade_key_load(const uint8_t* package, size_t size, tvn_upgrade_key& key) {
    if (package == nullptr || tvn_kv_load_rsa_key_bytes(&key.rsa.ctx, package, size) != 0 ||
        !tvn_rsa_block_key_ok(&key.rsa.ctx))
        return tvn_upg_key_load;
    if (size != tvn_key_package_size)
        return tvn_upg_key_size;
    std::memcpy(key.aes_key.bytes.data(), package + tvn_key_package_aes_key,
                tvn_key_package_aes_key_size);
    return tvn_load_sha2_from_keymax(package + tvn_key_package_key_matrix,
                                     tvn_signed_key_matrix_size, key.root_hash, tvn_kmx_half_root);
}

// The RSA operation works in place on a local buffer that first holds the AES key in clear, so
// that buffer is wiped on each return, and block is written only on success.
int tvn_upgrade_sig_block(tvn_upgrade_key& key, const uint8_t digest[32],
                          uint8_t block[tvn_upg_block_size]) {
    uint8_t work[tvn_upg_block_size];
    tvn_wipe_guard wipe{work, sizeof work};
    plain_block(key, digest, work);
    if (tvn_rsa_block_private(&key.rsa.ctx, work) != 0)
        return tvn_upg_rsa;
    std::memcpy(block, work, sizeof work);
    return 0;
}

int tvn_upgrade_sig_check_chunk(tvn_upgrade_key& key, const uint8_t digest[32],
                                const uint8_t* chunk, size_t chunk_size) {
    const size_t len = key.rsa.ctx.len;
    // len must reach tvn_upg_compared_size, or the comparison would run into the zero fill of
    // recovered instead of bytes from the RSA operation.
    if (chunk == nullptr || chunk_size < len || len < tvn_upg_compared_size)
        return tvn_upg_rsa;
    uint8_t recovered[tvn_upg_block_size] = {};
    uint8_t expected[tvn_upg_block_size];
    tvn_wipe_guard wipe_recovered{recovered, sizeof recovered};
    tvn_wipe_guard wipe_expected{expected, sizeof expected};
    if (tvn_rsa_public(&key.rsa.ctx, chunk, recovered) != 0) {
        printf("tvn log: RSA key corrupt!\n");
        return tvn_upg_rsa;
    }
    plain_block(key, digest, expected);
    // The ranges join up from 0 to tvn_upg_compared_size. If only the file content changed, the
    // first range still matches and the digest range differs, which names the image.
    for (const upg_message& m : k_messages) {
        if (std::memcmp(recovered + m.from, expected + m.from, m.to - m.from) != 0) {
            printf("%s\n", m.text);
            return m.code;
        }
    }
    return 0;
}

// The vector grows only after key, digest and block have succeeded, so a failure in those steps
// leaves it unchanged.
int tvn_upgrade_sig_append(std::vector<uint8_t>& file, const uint8_t* package, size_t size) {
    tvn_upgrade_key key;
    int rc = tvn_upgrade_key_load(package, size, key);
    if (rc != 0)
        return rc;
    uint8_t digest[32];
    rc = sha256_of(file.data(), file.size(), digest);
    if (rc != 0)
        return rc;
    uint8_t block[tvn_upg_block_size];
    rc = tvn_upgrade_sig_block(key, digest, block);
    if (rc != 0)
        return rc;
    file.insert(file.end(), block, block + sizeof block);
    return 0;
}

// The package is loaded before the file size is looked at, so a bad key is reported even for a
// file too short to hold a block.
int tvn_upgrade_sig_verify(const uint8_t* file, size_t file_size, const uint8_t* package,
                           size_t size) {
    tvn_upgrade_key key;
    int rc = tvn_upgrade_key_load(package, size, key);
    if (rc != 0)
        return rc;
    if (file == nullptr || file_size < tvn_upg_block_size)
        return tvn_upg_file_io;
    const size_t signed_size = file_size - tvn_upg_block_size;
    uint8_t digest[32];
    rc = sha256_of(file, signed_size, digest);
    if (rc != 0)
        return rc;
    return tvn_upgrade_sig_check_chunk(key, digest, file + signed_size, tvn_upg_block_size);
}

int tvn_upgrade_sig_file(const char* const* args) {
    if (args == nullptr)
        return tvn_upg_no_file;
    const char* path = args[tvn_upg_arg_input];
    if (path == nullptr || !tvn_exists(path))
        return tvn_upg_no_file;
    tvn_upgrade_key key;
    int rc = load_package_file(args[tvn_upg_arg_tvnuserkey], key);
    if (rc != 0)
        return rc;
    // The check opens the file read-only, so it leaves before the same-file test that guards the
    // append.
    if (is_check_word(args[tvn_upg_arg_option]))
        return check_in_place(path, key);
    // Appending to the package itself would destroy it.
    if (tvn_same_file(path, args[tvn_upg_arg_tvnuserkey]))
        return tvn_upg_file_io;
    return append_in_place(path, key);
}

int tvn_upgrade_sig(int argc, char** argv) {
    const char* options[k_upgsig_slots] = {};
    // Stays false when parsing or the file checks fail, so the closing line then speaks of a
    // signature and not of a verify, even if chk was given.
    bool check = false;
    int rc = tvn_parse_options(argc, argv, k_upgsig_options, options) != 0 ? -1 : 0;
    if (rc == 0)
        rc = check_named_files(options);
    if (rc == 0) {
        check = is_check_word(options[tvn_upg_arg_option]);
        rc = tvn_upgrade_sig_file(options);
    }
    printf("tvn log: upgrade %s %s!\n", check ? "signature verify" : "signature",
           rc == 0 ? "pass" : "fail");
    return rc;
}
