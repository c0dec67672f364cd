// keybnd and keybnd3: the user key package, and the check that tells
// current packages from older ones.
#include "tool/keys/key_package.h"

#include "tool/command_line.h"
#include "tool/common/fileio.h"
#include "tool/common/stage_aes.h"
#include "tool/common/random.h"
#include "tool/common/secret.h"
#include "tool/handlers.h"
#include "tool/keys/key_matrix.h"
#include "tool/keys/key_sig.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int k_code_illegal_input = 6518;
constexpr int k_code_refused = 6546;

constexpr int k_code_no_package = 10514;
constexpr int k_code_cannot_open = 10526;
constexpr int k_code_older_as_current = 10566;
constexpr int k_code_current_as_older = 10575;
constexpr int k_code_not_listed = 10580;

enum : int {
    k_opt_ukey = 0,
    k_opt_rootkeymax = 1,
    k_opt_aeskey = 2,
    k_opt_output = 3,
    k_option_slots = 6,
};

const struct option k_options[] = {
    {"ukey", required_argument, nullptr, '0'},   {"rootkeymax", required_argument, nullptr, '1'},
    {"aeskey", required_argument, nullptr, '2'}, {"output", required_argument, nullptr, '3'},
    {"level", required_argument, nullptr, '4'},  {nullptr, 0, nullptr, 0},
};

constexpr int k_user_half = tvn_kmx_half_user;

bool input_ok(const char* value, const char* name) {
    if (value != nullptr && tvn_exists(value))
        return true;
    printf("tvn log: error! v3 Illegal input %s\n", name);
    return false;
}

std::string default_output(const char** options) {
    std::string name = std::string(options[k_opt_ukey]) + "-" + options[k_opt_rootkeymax];
    if (options[k_opt_aeskey] != nullptr)
        name += std::string("-") + options[k_opt_aeskey];
    return name + ".key";
}

// The AES key of the package: from the aeskey file, else fresh random bytes.
int take_aes_key(const char* aeskey, uint8_t key[tvn_key_package_aes_key_size]) {
    if (aeskey == nullptr)
        return tvn_random_bytes(key, tvn_key_package_aes_key_size) == 0 ? 0 : k_code_refused;
    return tvn_aes_key_read(aeskey, key) == tvn_aes_key_ok ? 0 : k_code_refused;
}

} // namespace

int tvn_key_bnd_v3(int argc, char** argv) {
    const char* options[k_option_slots] = {};
    if (tvn_parse_options(argc, argv, k_options, options) != 0)
        return -1;
    if (!input_ok(options[k_opt_ukey], "ukey") ||
        !input_ok(options[k_opt_rootkeymax], "rootkeymax"))
        return k_code_illegal_input;
    if (options[k_opt_aeskey] != nullptr && !input_ok(options[k_opt_aeskey], "aeskey"))
        return k_code_illegal_input;

    // Every input is read and checked before the package is created. A
    // package has room for 4680 key bytes and the 2264-byte signed key
    // matrix, so a longer user key or any other matrix is refused (the
    // package would not be the 6976 bytes that its readers take), and both
    // are refused before they are read whole or the key is self-tested. A
    // shorter user key (a 1696-byte short key file) is extended with zero
    // bytes to 4680.
    tvn_secret_bytes user_key;
    std::vector<uint8_t> key_matrix;
    if (tvn_read_file(options[k_opt_ukey], user_key.bytes, tvn_key_file_size) != tvn_read_ok ||
        tvn_read_file(options[k_opt_rootkeymax], key_matrix, tvn_signed_key_matrix_size) !=
            tvn_read_ok)
        return k_code_refused;
    if (key_matrix.size() != tvn_signed_key_matrix_size)
        return k_code_refused;
    if (tvn_sig_key_check_v3_bytes(key_matrix.data(), key_matrix.size(), user_key.bytes.data(),
                                   user_key.bytes.size(), k_user_half, nullptr) != 0)
        return k_code_refused;

    tvn_secret_bytes package(tvn_key_package_size);
    uint8_t* aes_key = package.bytes.data() + tvn_key_package_aes_key;
    int rc = take_aes_key(options[k_opt_aeskey], aes_key);
    if (rc != 0)
        return rc;

    std::string output =
        options[k_opt_output] != nullptr ? options[k_opt_output] : default_output(options);
    for (int i : {k_opt_ukey, k_opt_rootkeymax, k_opt_aeskey})
        if (options[i] != nullptr && tvn_same_file(output, options[i]))
            return k_code_refused;

    memcpy(package.bytes.data() + tvn_key_package_key_file, user_key.bytes.data(),
           user_key.bytes.size());
    memcpy(package.bytes.data() + tvn_key_package_key_matrix, key_matrix.data(),
           tvn_signed_key_matrix_size);
    if (tvn_write_output_file(output, package.bytes.data(), package.bytes.size(), true) != 0)
        return k_code_refused;
    return 0;
}

int tvn_key_blob_check(const char* package, int current_flag) {
    if (package == nullptr || !tvn_exists(package))
        return k_code_no_package;
    // Only the key and the matrix are looked at: a longer file is read no
    // further.
    tvn_secret_bytes file;
    if (tvn_read_file_prefix(package, file.bytes,
                             tvn_key_package_key_matrix + tvn_signed_key_matrix_size) !=
        tvn_read_ok)
        return k_code_cannot_open;

    // The two halves, copied in memory: a package too short for either
    // holds no key that a lookup could find.
    const size_t size = file.bytes.size();
    if (size < tvn_key_package_key_matrix + tvn_signed_key_matrix_size)
        return k_code_not_listed;
    tvn_secret_bytes key(tvn_key_file_size);
    std::vector<uint8_t> matrix(tvn_signed_key_matrix_size);
    memcpy(key.bytes.data(), file.bytes.data() + tvn_key_package_key_file, key.bytes.size());
    memcpy(matrix.data(), file.bytes.data() + tvn_key_package_key_matrix, matrix.size());

    if (tvn_sig_key_check_bytes(matrix.data(), matrix.size(), key.bytes.data(), key.bytes.size(),
                                k_user_half) == 0) {
        if (!current_flag)
            return 0;
        printf("tvn log : ERROR ! key file [%s] is v2 but used as v3!\n", package);
        return k_code_older_as_current;
    }
    if (tvn_sig_key_check_v3_bytes(matrix.data(), matrix.size(), key.bytes.data(), key.bytes.size(),
                                   k_user_half, nullptr) == 0) {
        if (current_flag)
            return 0;
        printf("tvn log : key file [%s] is v3 but used as v2\n", package);
        return k_code_current_as_older;
    }
    return k_code_not_listed;
}
