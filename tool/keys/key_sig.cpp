// keysig and keysig3: the signed key matrix.
#include "tool/keys/key_sig.h"

#include "tool/command_line.h"
#include "tool/common/fileio.h"
#include "tool/common/secret.h"
#include "tool/handlers.h"
#include "tool/keys/key_matrix.h"
#include "tool/keys/key_record.h"
#include "tool/stages/signed_image.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int k_code_key_sig = 5891;
constexpr int k_code_key_sig_v3 = 5948;
constexpr int k_min_argc = 8;

enum : int {
    k_opt_rkey1 = 0,
    k_opt_ukey1 = 4,
    k_opt_skey = 8,
    k_opt_output = 9,
    k_key_slots = 8,
    k_option_slots = 12,
};

const struct option k_options[] = {
    {"rkey1", required_argument, nullptr, '0'}, {"rkey2", required_argument, nullptr, '1'},
    {"rkey3", required_argument, nullptr, '2'}, {"rkey4", required_argument, nullptr, '3'},
    {"ukey1", required_argument, nullptr, '4'}, {"ukey2", required_argument, nullptr, '5'},
    {"ukey3", required_argument, nullptr, '6'}, {"ukey4", required_argument, nullptr, '7'},
    {"skey", required_argument, nullptr, '8'},  {"output", required_argument, nullptr, '9'},
    {"level", required_argument, nullptr, 'a'}, {nullptr, 0, nullptr, 0},
};

// Codes of the signer lookup for a signing key file that is missing or
// cannot be read.
constexpr int k_code_no_signer = 3380;
constexpr int k_code_signer_unreadable = 3415;
constexpr size_t k_blob_scratch = 8192;

// Without this name's special case the payload would be 416 bytes; with it
// the payload is forced to this size, which leaves no room for the key.
constexpr const char* k_encrypt_name = "bl2.encrypt";
constexpr size_t k_encrypt_payload = 45056;

int read_key(const char* path, tvn_secret_bytes& out) {
    return tvn_read_key_file(path, out, tvn_max_file_size);
}

// One half of the pair: four hash records of the half's key files.
// `missing_key` is set when a key gave no hash record.
void build_matrix(const char* const* paths, uint8_t* matrix, bool* missing_key) {
    tvn_key_matrix_header_init(matrix);
    std::vector<uint8_t> scratch(k_blob_scratch, 0);
    for (size_t i = 0; i < tvn_kmx_entry_count; ++i) {
        uint8_t* entry = matrix + tvn_kmx_entries_offset + i * tvn_kmx_entry_size;
        tvn_key_record_header_init(entry);
        tvn_secret_bytes key;
        if (read_key(paths[i], key) == 0)
            tvn_create_key_from_bytes_x(1, key.bytes.data(), key.bytes.size(), scratch.data(),
                                        scratch.size(), entry, 0);
        if (entry[tvn_key_rec_type_offset] == tvn_key_type_none)
            *missing_key = true;
    }
    tvn_wipe(scratch);
}

int key_sig_handler(int argc, char** argv, int code) {
    if (argc < k_min_argc)
        return code;
    const char* options[k_option_slots] = {};
    if (tvn_parse_options(argc, argv, k_options, options) != 0)
        return -1;
    for (int i = 0; i < k_key_slots; ++i) {
        if (options[i] == nullptr)
            options[i] = options[i < k_opt_ukey1 ? k_opt_rkey1 : k_opt_ukey1];
        if (!tvn_exists(options[i])) {
            printf("tvn log: error! Illegal key file %s\n", options[i] ? options[i] : "(null)");
            return code;
        }
    }
    return tvn_key_max_sig_v3(options);
}

} // namespace

int tvn_key_sig(int argc, char** argv) {
    return key_sig_handler(argc, argv, k_code_key_sig);
}

int tvn_key_sig_v3(int argc, char** argv) {
    return key_sig_handler(argc, argv, k_code_key_sig_v3);
}

namespace {

// Writes the signed key matrix of a pair whose signer is already known to
// stand at `index` among the root keys.
int sign_pair(const uint8_t* pair, size_t pair_size, const uint8_t* signing_key,
              size_t signing_key_size, int index, const char* output) {
    if (output == nullptr || pair == nullptr)
        return -1;
    size_t payload_size = (pair_size + 15) & ~static_cast<size_t>(15);
    if (strcmp(output, k_encrypt_name) == 0) {
        if (payload_size > k_encrypt_payload)
            return -1;
        payload_size = k_encrypt_payload;
    }
    // The budget keeps the signed image at its fixed size.
    const int64_t budget = static_cast<int64_t>(tvn_signed_key_matrix_image_size) -
                           static_cast<int64_t>(tvn_sig_image_key_blob_offset) -
                           static_cast<int64_t>(payload_size);
    if (budget < 0) {
        printf("tvn log : fatal error! block here...");
        return -1;
    }
    std::vector<uint8_t> payload(payload_size, 0);
    memcpy(payload.data(), pair, pair_size);

    tvn_signed_image_params params;
    params.payload = payload.data();
    params.payload_size = payload.size();
    params.key_file = signing_key;
    params.key_file_size = signing_key_size;
    params.root_index = static_cast<uint8_t>(index);
    params.blob_budget = static_cast<size_t>(budget);
    std::vector<uint8_t> image;
    int rc = tvn_signed_image_build(params, image);
    if (rc == tvn_sig_build_blob_budget)
        printf("tvn log : fatal error! block here...");
    if (rc != tvn_sig_build_ok)
        return -1;

    std::vector<uint8_t> file(tvn_signed_key_matrix_lead, 0);
    file.insert(file.end(), image.begin(), image.end());
    return tvn_write_output_file(output, file.data(), file.size(), false) == 0 ? 0 : -1;
}

} // namespace

int tvn_key_max_sig_v3(const char** options) {
    const char* skey = options[k_opt_skey];
    const char* output = options[k_opt_output];
    if (skey == nullptr || output == nullptr)
        return -1;

    // The pair is built in memory; the signer is checked against it there.
    uint8_t pair[tvn_key_matrix_pair_size] = {};
    bool missing_key = false;
    build_matrix(options + k_opt_rkey1, pair, &missing_key);
    build_matrix(options + k_opt_ukey1, pair + tvn_key_matrix_size, &missing_key);

    if (!tvn_exists(skey))
        return k_code_no_signer;
    tvn_secret_bytes signer;
    if (read_key(skey, signer) != 0)
        return k_code_signer_unreadable;
    // One lookup serves as the signer check and gives the root-key index:
    // it runs the key's self-test, which costs private-key operations.
    int index = 0;
    int rc = tvn_sig_key_check_v3_bytes(pair, sizeof pair, signer.bytes.data(), signer.bytes.size(),
                                        tvn_kmx_half_root, &index);
    if (rc != 0)
        return rc;
    // A matrix entry without a key hash would be signed but refused by
    // every reader of the matrix.
    if (missing_key)
        return -1;
    for (int i = 0; i <= k_opt_skey; ++i)
        if (tvn_same_file(output, options[i]))
            return -1;
    return sign_pair(pair, sizeof pair, signer.bytes.data(), signer.bytes.size(), index, output);
}

int tvn_signature_file_fix_v3(const uint8_t* pair, size_t pair_size, const uint8_t* signing_key,
                              size_t signing_key_size, const char* output) {
    int index = 0;
    int rc = tvn_sig_key_check_v3_bytes(pair, pair_size, signing_key, signing_key_size,
                                        tvn_kmx_half_root, &index);
    if (rc != 0)
        return rc;
    return sign_pair(pair, pair_size, signing_key, signing_key_size, index, output);
}
