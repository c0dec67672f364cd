// Loading of the internal key from its file.
#include "tool/efuse/internal_key.h"

#include "tool/common/fileio.h"
#include "tool/common/secret.h"
#include "tool/keys/rsa_key_file.h"
#include "tool/keys/rsa_layer.h"

#include <cstring>
#include <sys/stat.h>

#include <mbedtls/bignum.h>

namespace {

// Far above any PEM or block form of a 2048-bit key.
constexpr int64_t k_key_file_limit = 65536;
constexpr char k_pem_start[] = "-----BEGIN";

// Only the owner may read or change the file that protects every pattern.
bool file_private(const char* path) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) == 0;
}

bool is_pem(const tvn_secret_bytes& file) {
    const size_t n = sizeof k_pem_start - 1;
    return file.bytes.size() >= n && std::memcmp(file.bytes.data(), k_pem_start, n) == 0;
}

int load_by_content(mbedtls_rsa_context* rsa, const tvn_secret_bytes& file) {
    if (is_pem(file))
        return tvn_n6_load_pem_key_bytes(rsa, file.bytes);
    if (file.bytes.size() != tvn_key_file_size)
        return -1;
    return tvn_kv_load_rsa_key_bytes(rsa, file.bytes.data(), file.bytes.size());
}

// A whole key of the one size the protected pattern is laid out for.
bool key_usable(mbedtls_rsa_context* rsa) {
    if (mbedtls_mpi_bitlen(&rsa->N) != tvn_internal_key_bits ||
        rsa->len != tvn_internal_key_bits / 8)
        return false;
    if (mbedtls_mpi_get_bit(&rsa->E, 0) != 1 || mbedtls_mpi_cmp_int(&rsa->E, 3) < 0)
        return false;
    return mbedtls_rsa_check_privkey(rsa) == 0;
}

} // namespace

int tvn_kv_load_key_internal_file(mbedtls_rsa_context* rsa, const char* path) {
    if (rsa == nullptr)
        return tvn_internal_key_refused;
    tvn_secret_bytes file;
    int rc = -1;
    if (file_private(path) && tvn_read_file(path, file.bytes, k_key_file_limit) == tvn_read_ok)
        rc = load_by_content(rsa, file);
    if (rc == 0 && key_usable(rsa))
        return 0;
    // No part of a refused key stays in the caller's context.
    mbedtls_rsa_free(rsa);
    tvn_rsa_init(rsa);
    return tvn_internal_key_refused;
}

int tvn_kv_load_key_internal(mbedtls_rsa_context* rsa) {
    return tvn_kv_load_key_internal_file(rsa, tvn_internal_key_path());
}

bool tvn_is_internal_key_file(const std::string& path) {
    return tvn_same_file(path, tvn_internal_key_path());
}
