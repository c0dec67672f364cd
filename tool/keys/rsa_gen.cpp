// rsagen and rsacheck, and the tests of a loaded key.
#include "tool/keys/rsa_gen.h"

#include "tool/command_line.h"
#include "tool/common/fileio.h"
#include "tool/common/random.h"
#include "tool/common/secret.h"
#include "tool/handlers.h"
#include "tool/keys/rsa_key_file.h"
#include "tool/keys/rsa_layer.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Self-test.
constexpr int k_verify_bad_length = 1054;
constexpr int k_verify_bad_e = 1061;
constexpr int k_verify_bad_d = 1065;
constexpr int k_verify_mismatch = 1087;
// Large enough for one chunk of a 4096-bit key (512 bytes), two of a 2048-bit key or four of a
// 1024-bit key, so one buffer size serves every length that rsagen makes.
constexpr size_t k_test_block_size = 512;

// Key checks.
constexpr int k_check_no_key = 1101;
constexpr int k_check_whole_n = 1118;
constexpr int k_check_whole_e = 1122;
constexpr int k_check_whole_d = 1126;
// Same order as the crt array in tvn_rsa_key_check, which picks the code by index; the two must
// change together.
constexpr int k_check_crt[5] = {1138, 1142, 1146, 1150, 1154}; // P, Q, DP, DQ, QP
constexpr int k_check_public_e = 1165;
constexpr int k_check_private_d = 1177;

// rsagen and rsacheck.
constexpr int k_gen_refused = 14383;
constexpr int k_gen_bad_width = 14703;
constexpr int k_check_no_option = 13538;

constexpr uint32_t k_default_bits = 2048;
constexpr uint32_t k_default_exponent = 0x10001;
constexpr size_t k_aes_key_size = 32;
// The PEM file's AES section: the key and 64 zero bytes.
constexpr size_t k_pem_aes_size = 96;
constexpr size_t k_pem_line_width = 64;
// A generated key that the block form cannot hold is made again; so rare
// that a bound only guards against a broken generator.
constexpr int k_max_generations = 64;

// Counts the limbs the number holds, leading zero limbs included, not its significant ones. A
// value stored with spare or trimmed limbs therefore fails the width tests below even when its
// numeric value is right.
size_t word_size(const mbedtls_mpi& X) {
    return X.n;
}

// rsa->len is in bytes and a limb is taken as 8 bytes: a 2048-bit key has len 256 and needs
// exactly 32 limbs.
bool length_is(const mbedtls_rsa_context* rsa, const mbedtls_mpi& X) {
    return rsa->len == 8 * word_size(X);
}

} // namespace

// Proves that N, E and D belong together by a round trip: random chunks go through the private
// operation, then the public one, and must come back unchanged. The width tests come first because
// the chunk arithmetic relies on rsa->len. The result is 0 or one of the k_verify codes; a failed
// random draw also counts as a mismatch.
int tvn_rsa_key_verify(mbedtls_rsa_context* rsa) {
    if (rsa == nullptr || !length_is(rsa, rsa->N))
        return k_verify_bad_length;
    if (word_size(rsa->E) != 1)
        return k_verify_bad_e;
    if (!length_is(rsa, rsa->D))
        return k_verify_bad_d;
    // Chunks must tile the block: an empty key or a length such as 192
    // bytes would divide by zero or run past it.
    size_t len = rsa->len;
    if (len == 0 || k_test_block_size % len != 0)
        return k_verify_bad_length;
    uint8_t plain[k_test_block_size] = {}, signed_block[k_test_block_size] = {},
            back[k_test_block_size] = {};
    // One draw for the whole block, then a zero byte at the start of every
    // chunk, so that each chunk stays below N.
    if (tvn_random_bytes(plain, sizeof plain) != 0)
        return k_verify_mismatch;
    for (size_t off = 0; off < k_test_block_size; off += len)
        plain[off] = 0;
    // The whole block passes the private operation before the public one starts. With len 256 the
    // chunks lie at offsets 0 and 256 in all three buffers.
    for (size_t off = 0; off < k_test_block_size; off += len)
        tvn_rsa_private(rsa, plain + off, signed_block + off);
    for (size_t off = 0; off < k_test_block_size; off += len)
        tvn_rsa_public(rsa, signed_block + off, back + off);
    return memcmp(plain, back, k_test_block_size) == 0 ? 0 : k_verify_mismatch;
}

// Mode 0 tests a whole key, mode 1 only the widths of N and E, mode 2 only those of N and D. Just
// mode 0 runs the self-test, so it is the only one that costs private-key operations.
int tvn_rsa_key_check(mbedtls_rsa_context* rsa, int mode) {
    if (rsa == nullptr)
        return k_check_no_key;
    switch (mode) {
    case 0: {
        if (!length_is(rsa, rsa->N))
            return k_check_whole_n;
        if (word_size(rsa->E) != 1)
            return k_check_whole_e;
        if (!length_is(rsa, rsa->D))
            return k_check_whole_d;
        // The widths were tested above with this function's own codes, so what the self-test can
        // still report is a length that does not tile its block or a mismatch.
        int rc = tvn_rsa_key_verify(rsa);
        if (rc != 0)
            return rc;
        // With this global at 1 the five CRT parts are not looked at, so the format must be set
        // before the check is called.
        if (g_nMX_RSA_keyFormat == 1)
            return 0;
        const mbedtls_mpi* crt[5] = {&rsa->P, &rsa->Q, &rsa->DP, &rsa->DQ, &rsa->QP};
        for (int k = 0; k < 5; ++k) {
            // CRT parts are half as wide as N: for a 2048-bit key len / 2 is 128 bytes, so each
            // part must hold 16 limbs. The first part that differs decides the code.
            if (8 * word_size(*crt[k]) != rsa->len / 2)
                return k_check_crt[k];
        }
        return 0;
    }
    case 1:
        // In the public and private modes a wrong N gives the code of a null key, not
        // k_check_whole_n.
        if (!length_is(rsa, rsa->N))
            return k_check_no_key;
        return word_size(rsa->E) != 1 ? k_check_public_e : 0;
    case 2:
        if (!length_is(rsa, rsa->N))
            return k_check_no_key;
        return !length_is(rsa, rsa->D) ? k_check_private_d : 0;
    default:
        return 0;
    }
}

namespace {

// These are indices into the opts array. Each equals the digit in the last column of
// k_gen_options, so a new option needs both, in step.
enum : int { opt_keylen, opt_exp, opt_ned, opt_nex, opt_nxd, opt_txt, opt_aes, opt_count };

const struct option k_gen_options[] = {
    {"keylen", required_argument, nullptr, '0'}, {"exp", required_argument, nullptr, '1'},
    {"ned", required_argument, nullptr, '2'},    {"nex", required_argument, nullptr, '3'},
    {"nxd", required_argument, nullptr, '4'},    {"txt", required_argument, nullptr, '5'},
    {"aes", required_argument, nullptr, '6'},    {nullptr, 0, nullptr, 0},
};

// The outputs of one run, in the order they are created.
enum : int { out_ned, out_nex, out_nxd, out_txt, out_aes, out_pem, out_count };

// Filled in two steps, the numbers by check_numbers and then the time and names by settle_names;
// afterwards it is only read.
struct gen_request {
    int bits = 0;
    uint32_t exponent = 0;
    bool aes_section = false;
    struct tm when = {};
    std::string names[out_count];
};

// Both numbers stay in 64 bits until they are accepted, so narrowing cannot turn an illegal value
// into a legal one. On refusal req is left as it was.
int check_numbers(const char** opts, gen_request& req) {
    uint64_t bits =
        opts[opt_keylen] != nullptr ? tvn_leading_dec(opts[opt_keylen]) : k_default_bits;
    if (bits != 1024 && bits != 2048 && bits != 4096) {
        printf("tvn log : Illegal RSA key size [%d]!\n\tRecommend key length :  1024, 2048 or "
               "4096!\n",
               static_cast<int>(bits));
        return k_gen_refused;
    }
    uint64_t e = opts[opt_exp] != nullptr ? tvn_leading_hex(opts[opt_exp]) : k_default_exponent;
    if (e != 3 && e != 0x10001 && e != 0x1374B) {
        printf("tvn log : Illegal exponent for RSA key [0x%X]!\n", static_cast<unsigned>(e));
        printf("\t\t  Recommend RSA Exponet : [3] [0x10001]  [0x1374B]\n");
        return k_gen_refused;
    }
    req.bits = static_cast<int>(bits);
    req.exponent = static_cast<uint32_t>(e);
    return 0;
}

// tm_year counts from 1900 and tm_mon from 0, hence the additions. Zero padding gives 14 digits
// for a four-digit year, so default names sort by time.
std::string time_prefix(const struct tm& t) {
    char buf[64];
    snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

std::string date_text(const struct tm& t) {
    char buf[64];
    snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

// Needs req.bits, so check_numbers must have run. The clock is read once: the default names and
// the dates inside the files all come from req.when and cannot disagree.
void settle_names(const char** opts, gen_request& req) {
    time_t now = time(nullptr);
    localtime_r(&now, &req.when);
    std::string prefix = time_prefix(req.when);
    // The key length in units of 1024 bits goes into the default names: 2048 gives 2 and so the
    // tags k2a, k2e and k2d.
    int k = req.bits / 1024;
    auto pick = [&](int opt, const char* kind, const std::string& tag) {
        return opts[opt] != nullptr ? std::string(opts[opt]) : prefix + "." + kind + "." + tag;
    };
    req.names[out_ned] = pick(opt_ned, tvn_kind_ned, "k" + std::to_string(k) + "a");
    req.names[out_nex] = pick(opt_nex, tvn_kind_nex, "k" + std::to_string(k) + "e");
    req.names[out_nxd] = pick(opt_nxd, tvn_kind_nxd, "k" + std::to_string(k) + "d");
    req.names[out_txt] = pick(opt_txt, tvn_kind_txt, "txt");
    // The aes option does two things: it names the AES file and asks for an AES section in the PEM
    // file. Without it the AES file is still written, under its default name.
    req.aes_section = opts[opt_aes] != nullptr;
    req.names[out_aes] = req.aes_section ? std::string(opts[opt_aes]) : prefix + ".tvn_aes_key.aes";
    // The PEM file has no option of its own; its name follows the NED name, whether that was given
    // or made up.
    req.names[out_pem] = req.names[out_ned] + ".pem";
}

// The directory part resolved, so that "a" and "./a" are one name.
std::string resolved(const std::string& path) {
    // Only the directory goes through realpath, since realpath fails on a path that does not exist
    // and the output itself may not exist yet.
    std::string dir = tvn_dir_of(path);
    size_t slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    char* real = realpath(dir.c_str(), nullptr);
    // When the directory cannot be resolved the path is returned as given, so the comparison falls
    // back to the plain text.
    if (real == nullptr)
        return path;
    std::string out = std::string(real) + "/" + base;
    free(real);
    return out;
}

// Two outputs of one name would leave one of them lost.
int refuse_shared_names(const gen_request& req) {
    // b stays below a, so each of the 15 pairs of the six names is compared once and no name with
    // itself.
    for (int a = 0; a < out_count; ++a) {
        for (int b = 0; b < a; ++b) {
            const std::string &x = req.names[a], &y = req.names[b];
            if (x == y || resolved(x) == resolved(y) || tvn_same_file(x, y)) {
                printf("File open error: %s\n", x.c_str());
                return k_gen_refused;
            }
        }
    }
    return 0;
}

// Leaves a usable key in rsa and returns 0, or prints the failure and returns a nonzero code. The
// context must already be initialised by the caller, as the first attempt frees it too.
int generate_key(mbedtls_rsa_context* rsa, const gen_request& req) {
    mbedtls_ctr_drbg_context* drbg = nullptr;
    int rc = tvn_rsa_drbg(&drbg);
    if (rc != 0) {
        printf(" failed\n\t! ctr_drbg_init returned %d\n", rc);
        return rc;
    }
    for (int attempt = 0; attempt < k_max_generations; ++attempt) {
        // Each attempt starts from an empty context, so nothing of a rejected key stays in the
        // next one.
        mbedtls_rsa_free(rsa);
        tvn_rsa_init(rsa);
        rc = mbedtls_rsa_gen_key(rsa, mbedtls_ctr_drbg_random, drbg,
                                 static_cast<unsigned>(req.bits), static_cast<int>(req.exponent));
        if (rc != 0)
            break;
        if (tvn_key_fits_block_form(rsa))
            return 0;
        // Set before the next attempt, so that running out of attempts reports a failure and not
        // the 0 of the last generation. An error of the library itself leaves the loop at once and
        // is not retried.
        rc = MBEDTLS_ERR_RSA_KEY_GEN_FAILED;
    }
    printf(" failed\n\t! rsa_gen_key returned %d\n\n", rc);
    return rc;
}

// All key material of a run, complete in memory before an output is opened. The destructor covers
// the early returns as well, so no path leaves the DER bytes, their text or the AES key unwiped.
struct key_files {
    tvn_secret_bytes blocks{tvn_key_blocks_size};
    uint8_t filler[tvn_key_block_size] = {};
    std::vector<uint8_t> der;
    std::string der_text;
    uint8_t aes[k_pem_aes_size] = {};
    ~key_files() {
        tvn_wipe(filler, sizeof filler);
        tvn_wipe(der);
        tvn_wipe(der_text.data(), der_text.size());
        tvn_wipe(aes, sizeof aes);
    }
};

// The key in rsa must stay alive during the call, as values points to its numbers. Any failure
// returns before a file has been created.
int build_contents(mbedtls_rsa_context* rsa, key_files& kf) {
    mbedtls_mpi* values[tvn_key_block_values];
    tvn_rsa_values(rsa, values);
    for (size_t k = 0; k < tvn_key_block_values; ++k) {
        if (tvn_key_block_put(values[k], kf.blocks.bytes.data() + k * tvn_key_block_size) != 0)
            return k_gen_refused;
    }
    // The filler is drawn once per run, so every replaced slot in the NEX and NXD files holds the
    // same bytes. Only the first 32 bytes of aes are drawn; the other 64 keep their zeros from the
    // initialiser.
    if (tvn_random_bytes(kf.filler, sizeof kf.filler) != 0 ||
        tvn_random_bytes(kf.aes, k_aes_key_size) != 0)
        return k_gen_refused;
    size_t bad_width = 0;
    if (tvn_rsa_pem_der(rsa, kf.der, &bad_width) != 0) {
        printf("tvn log : Illegal Torvnae RSA key file! nBlkSize=%d\n",
               static_cast<int>(bad_width));
        return k_gen_bad_width;
    }
    kf.der_text = Encrypt(kf.der.data(), kf.der.size());
    return 0;
}

// A block key file: NED holds the eight blocks, NEX only N and E, NXD all
// but E; the filler block stands in for the others.
int write_block_file(FILE* f, int which, const key_files& kf, const gen_request& req) {
    const uint8_t* blocks = kf.blocks.bytes.data();
    std::vector<const uint8_t*> order;
    for (size_t k = 0; k < tvn_key_block_values; ++k) {
        const uint8_t* real = blocks + k * tvn_key_block_size;
        bool keep = which == out_ned || (which == out_nex && k <= tvn_key_e) ||
                    (which == out_nxd && k != tvn_key_e);
        // A dropped value is replaced, not left out, so every block keeps its offset and the three
        // files have the same layout.
        order.push_back(keep ? real : kf.filler);
    }
    for (const uint8_t* block : order) {
        if (tvn_write_exact(f, block, tvn_key_block_size) != 0)
            return k_gen_refused;
    }
    const char* kind = which == out_ned   ? tvn_kind_ned
                       : which == out_nex ? tvn_kind_nex
                                          : tvn_kind_nxd;
    // The last argument is false for NXD alone, the one kind whose E slot holds filler.
    std::string label = tvn_key_trailer_label(req.bits, req.exponent, kind, which != out_nxd);
    uint8_t trailer[tvn_key_trailer_size];
    tvn_key_trailer_put(trailer, req.names[which], label);
    return tvn_write_exact(f, trailer, sizeof trailer) == 0 ? 0 : k_gen_refused;
}

int write_text(FILE* f, const std::string& text) {
    return tvn_write_exact(f, text.data(), text.size()) == 0 ? 0 : k_gen_refused;
}

int write_txt_file(FILE* f, const key_files& kf, const gen_request& req) {
    if (tvn_rsa_gen_txt(kf.blocks.bytes.data(), f) != 0)
        return k_gen_refused;
    char line[128];
    // The fixed buffer takes only the numbers; the file name, whose length has no bound here, is
    // joined as a string below.
    snprintf(line, sizeof line, "\nTorvane RSA%04d[E=0x%X] key file\n", req.bits, req.exponent);
    return write_text(f, "FILE : " + req.names[out_txt] + "\n" + line + "\ncreated on " +
                             date_text(req.when) + "\n");
}

// Base64 in lines of 64, then the same text decoded again as a check.
int write_base64_section(FILE* f, const char* label, const std::string& coded, const uint8_t* bytes,
                         size_t size, const char* mismatch) {
    const std::string begin = tvn_pem_begin(label), end = tvn_pem_end(label);
    // Appended in place into room for all of it, so that no piece of the
    // key text is left behind in a temporary or a block that growing freed.
    std::string text;
    // The 3 covers the newlines after the begin and end lines and that of a last short line. With
    // 130 coded characters there are three lines, so 3 + 2 = 5 newlines, and 130 / 64 + 3 is also
    // 5. A new piece of text must be added to this sum, or the string may move while it grows.
    text.reserve(begin.size() + end.size() + coded.size() + coded.size() / k_pem_line_width + 3);
    text.append(begin).append("\n");
    for (size_t i = 0; i < coded.size(); i += k_pem_line_width)
        text.append(coded, i, k_pem_line_width).append("\n");
    std::vector<uint8_t> again;
    Decrypt(coded.data(), coded.size(), again);
    // The size is compared first, so memcmp never reads past the decoded bytes. A mismatch only
    // prints the message; the section is written all the same and the result does not change.
    if (again.size() != size || memcmp(again.data(), bytes, size) != 0)
        printf("%s\n", mismatch);
    tvn_wipe(again);
    text.append(end).append("\n");
    int rc = write_text(f, text);
    // Wiped whether or not the write succeeded, since the text holds the coded key.
    tvn_wipe(text.data(), text.size());
    return rc;
}

int write_pem_file(FILE* f, const key_files& kf, const gen_request& req) {
    int rc = write_base64_section(f, tvn_pem_rsa_label, kf.der_text, kf.der.data(), kf.der.size(),
                                  "\ntvn log : fail to verify -> ");
    if (rc == 0 && req.aes_section) {
        // 96 bytes make 128 Base64 characters without padding, so this section has two full lines.
        std::string coded = Encrypt(kf.aes, k_pem_aes_size);
        rc = write_base64_section(f, tvn_pem_aes_label, coded, kf.aes, k_pem_aes_size,
                                  "\ntvn log : fail to verify AES key -> ");
        tvn_wipe(coded.data(), coded.size());
    }
    if (rc != 0)
        return rc;
    char head[128];
    snprintf(head, sizeof head, "Torvane RSA%04d[E=0x%X]%skey file\n", req.bits, req.exponent,
             req.aes_section ? " and AES " : " ");
    return write_text(f, tvn_pem_begin(tvn_pem_help_label) + "\n" + head +
                             "File : " + req.names[out_pem] + "\nDate : " + date_text(req.when) +
                             "\n" + tvn_pem_end(tvn_pem_help_label) + "\n");
}

// Only the public NEX file follows the umask.
bool is_secret_output(int which) {
    return which != out_nex;
}

// Creates all six outputs before writing to the first, so a name that cannot be opened stops the
// run while no contents have been written. After that the first error skips the remaining steps,
// and the commit is reached only when every write succeeded.
int write_outputs(const key_files& kf, const gen_request& req) {
    tvn_output_set set;
    FILE* files[out_count] = {};
    for (int k = 0; k < out_count; ++k) {
        const std::string& name = req.names[k];
        struct stat st;
        // An existing directory, device or pipe is refused before creation is tried; a name that
        // does not exist yet passes.
        bool not_a_file = stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
        files[k] = not_a_file ? nullptr : tvn_output_create(set, name, is_secret_output(k));
        if (files[k] == nullptr) {
            printf("File open error: %s\n", name.c_str());
            return k_gen_refused;
        }
    }
    int rc = 0;
    for (int which : {out_ned, out_nex, out_nxd}) {
        if (rc == 0)
            rc = write_block_file(files[which], which, kf, req);
    }
    if (rc == 0)
        rc = write_txt_file(files[out_txt], kf, req);
    // The AES file gets just the 32 key bytes; the zero bytes behind them go only into the PEM
    // section.
    if (rc == 0 && tvn_write_exact(files[out_aes], kf.aes, k_aes_key_size) != 0)
        rc = k_gen_refused;
    if (rc == 0)
        rc = write_pem_file(files[out_pem], kf, req);
    if (rc == 0 && tvn_outputs_commit(set) != 0)
        rc = k_gen_refused;
    return rc;
}

// The cheap refusals, bad numbers and clashing names, come before key generation, the slow step.
// The key and the contents wipe or release themselves on each return.
int rsa_gen_file(const char** opts) {
    gen_request req;
    int rc = check_numbers(opts, req);
    if (rc != 0)
        return rc;
    settle_names(opts, req);
    rc = refuse_shared_names(req);
    if (rc != 0)
        return rc;
    tvn_rsa_owner key;
    rc = generate_key(&key.ctx, req);
    if (rc != 0)
        return rc;
    key_files kf;
    rc = build_contents(&key.ctx, kf);
    if (rc != 0)
        return rc;
    return write_outputs(kf, req);
}

enum : int { opt_rsakey, opt_pemkey, check_opt_count };

const struct option k_check_options[] = {
    {"rsakey", required_argument, nullptr, '0'},
    {"pemkey", required_argument, nullptr, '1'},
    {nullptr, 0, nullptr, 0},
};

// Completes the line that tvn_rsa_check left open after "verify key", which is why the text begins
// with a space.
int self_test_line(mbedtls_rsa_context* rsa) {
    int rc = tvn_rsa_key_verify(rsa);
    printf(" %s!\n", rc == 0 ? "pass" : "fail");
    return rc;
}

} // namespace

int tvn_rsa_gen(int argc, char** argv) {
    const char* opts[opt_count] = {};
    if (tvn_parse_options(argc, argv, k_gen_options, opts) != 0)
        return -1;
    return rsa_gen_file(opts);
}

int tvn_rsa_check(int argc, char** argv) {
    const char* opts[check_opt_count] = {};
    if (tvn_parse_options(argc, argv, k_check_options, opts) != 0)
        return -1;
    if (opts[opt_rsakey] == nullptr && opts[opt_pemkey] == nullptr)
        return k_check_no_option;
    // One context serves both files, so the key file must be loaded and tested before the PEM file
    // is loaded into it.
    tvn_rsa_owner key;
    int result = 0;
    if (opts[opt_rsakey] != nullptr) {
        printf("tvn log : verify key [%s] ...", opts[opt_rsakey]);
        int rc = tvn_kv_load_rsa_key_file(&key.ctx, opts[opt_rsakey]);
        if (rc != 0) {
            printf("tvn log : load file fail!\n");
            // A key file that does not load ends the run with the loader's code, and the PEM file
            // is not tried; one that loads but fails its self-test does not stop the PEM check.
            return rc;
        }
        result = self_test_line(&key.ctx);
    }
    if (opts[opt_pemkey] != nullptr) {
        printf("tvn log : verify key [%s] ...", opts[opt_pemkey]);
        if (tvn_n6_load_pem_key(&key.ctx, opts[opt_pemkey]) != 0) {
            printf("load file fail!\n");
            // An earlier failure outranks the load error: if the key file gave 1087, that is
            // returned, and -1 only when the key file passed or was not given.
            return result != 0 ? result : -1;
        }
        int rc = self_test_line(&key.ctx);
        // The first failing file decides, so a good PEM file cannot hide a bad key file.
        if (result == 0)
            result = rc;
    }
    return result;
}
