#include "tool/keys/rsa_key_file.h"

#include "tool/common/bytes.h"
#include "tool/common/fileio.h"
#include "tool/common/random.h"
#include "tool/common/secret.h"
#include "tool/keys/rsa_layer.h"

#include <cstring>

const char* const tvn_key_value_names[tvn_key_block_values] = {"N", "E",  "D",  "P",
                                                               "Q", "DP", "DQ", "QP"};
const char* const tvn_kind_ned = "tvn_rsa_key_all_NED";
const char* const tvn_kind_nex = "tvn_rsa_key_pub_NEX";
const char* const tvn_kind_nxd = "tvn_rsa_key_prv_NXD";
const char* const tvn_kind_txt = "tvn_rsa_key_all_TXT";
const char* const tvn_pem_rsa_label = "RSA PRIVATE KEY";
const char* const tvn_pem_aes_label = "AES KEY";
const char* const tvn_pem_help_label = "TORVANE HELP INFO";

namespace {

constexpr size_t k_limb_bytes = sizeof(mbedtls_mpi_uint);

// E of the short forms is read over three bytes, of the full forms over four.
constexpr size_t k_short_e_bytes = 3;
constexpr size_t k_full_e_bytes = 4;

// The hex reader takes lines through a buffer of this size; a line that
// fills it is refused.
constexpr size_t k_hex_line_limit = 1248;
constexpr int k_hex_eof = MBEDTLS_ERR_MPI_FILE_IO_ERROR;         // -2
constexpr int k_hex_too_long = MBEDTLS_ERR_MPI_BUFFER_TOO_SMALL; // -8

// The text form is read over its eight value lines at most.
constexpr size_t k_text_read_size = tvn_key_block_values * k_hex_line_limit;
// So a file of a block form's size is always read whole.
static_assert(tvn_key_package_size < k_text_read_size && tvn_key_file_size < k_text_read_size);

// PEM reading limits: the line buffer and the section text. A PEM key file
// holds two sections of at most that text and a few lines more, so a larger
// file is refused unread.
constexpr size_t k_pem_line_limit = 4094;
constexpr size_t k_pem_text_limit = 16384;
constexpr int64_t k_pem_file_limit = 65536;

// Room that the TXT writer's texts never outgrow: a value as "0x%02X," items
// with a line end every 16, and the whole file of eight such values twice.
constexpr size_t k_txt_value_room = 1 + tvn_key_block_value_size * 6;
constexpr size_t k_txt_text_room = 2 * tvn_key_block_values * (k_txt_value_room + 64) + 1024;

// DER layout: 30 82 LL LL, then 02 01 00.
constexpr size_t k_der_length_offset = 2;
constexpr size_t k_der_first_value = 7;
constexpr size_t k_der_head_size = 4;
// The widest DER written: the head, E, and seven 512-byte values with the
// longest INTEGER header.
constexpr size_t k_der_room = k_der_first_value + 5 + 7 * (5 + 512);

const char k_base64_map[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

size_t limbs_for(size_t bytes) {
    return (bytes + k_limb_bytes - 1) / k_limb_bytes;
}

// Sets X from `n` little-endian bytes, enlarged to at least `limbs` words
// (one at the least) and never shrunk.
int mpi_set_le(mbedtls_mpi* X, const uint8_t* le, size_t n, size_t limbs) {
    int rc = mbedtls_mpi_grow(X, limbs);
    if (rc == 0)
        rc = mbedtls_mpi_lset(X, 0);
    if (rc != 0)
        return rc;
    if (n > X->n * k_limb_bytes)
        return MBEDTLS_ERR_MPI_BAD_INPUT_DATA;
    for (size_t j = 0; j < n; ++j)
        X->p[j / k_limb_bytes] |= static_cast<mbedtls_mpi_uint>(le[j]) << (8 * (j % k_limb_bytes));
    return 0;
}

// The big-endian byte reader: the word size counts the bytes behind the
// leading zero bytes.
int mpi_read_binary_be(mbedtls_mpi* X, const uint8_t* be, size_t n) {
    size_t lead = 0;
    while (lead < n && be[lead] == 0)
        ++lead;
    size_t sig = n - lead;
    tvn_secret_bytes le(sig);
    for (size_t j = 0; j < sig; ++j)
        le.bytes[j] = be[n - 1 - j];
    return mpi_set_le(X, le.bytes.data(), sig, limbs_for(sig));
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The hex text reader: the word size counts every digit, leading zeros too.
int mpi_read_hex(mbedtls_mpi* X, const char* digits, size_t count) {
    size_t nbytes = (count + 1) / 2;
    tvn_secret_bytes le(nbytes);
    for (size_t k = 0; k < count; ++k) {
        // Digit k from the end is nibble k of the value.
        int d = hex_digit(digits[count - 1 - k]);
        le.bytes[k / 2] |= static_cast<uint8_t>(d << (4 * (k % 2)));
    }
    return mpi_set_le(X, le.bytes.data(), nbytes, limbs_for(nbytes));
}

// A cursor over the bytes of a text file that hands out lines as fgets
// would with a buffer of limit + 1 characters.
struct line_reader {
    const uint8_t* p;
    const uint8_t* end;
};

// False at end of input. The line holds at most `limit` characters, its
// "\n" included; like fgets, text after a NUL byte is not part of it.
bool next_line(line_reader& r, size_t limit, std::string& line) {
    if (r.p >= r.end)
        return false;
    size_t avail = static_cast<size_t>(r.end - r.p);
    size_t n = 0;
    while (n < avail && n < limit) {
        if (r.p[n++] == '\n')
            break;
    }
    const char* text = reinterpret_cast<const char*>(r.p);
    line.assign(text, strnlen(text, n));
    r.p += n;
    return true;
}

void strip_line_end(std::string& line) {
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
}

// One value line of the text form: the run of hex digits that ends it.
int read_hex_line(mbedtls_mpi* X, line_reader& r) {
    std::string line;
    if (!next_line(r, k_hex_line_limit, line))
        return k_hex_eof;
    int rc = 0;
    if (line.size() == k_hex_line_limit) {
        rc = k_hex_too_long;
    } else {
        strip_line_end(line);
        size_t start = line.size();
        while (start > 0 && hex_digit(line[start - 1]) >= 0)
            --start;
        rc = mpi_read_hex(X, line.data() + start, line.size() - start);
    }
    tvn_wipe(line.data(), line.size());
    return rc;
}

int load_text_form(mbedtls_rsa_context* rsa, const uint8_t* data, size_t size) {
    mbedtls_mpi* values[tvn_key_block_values];
    tvn_rsa_values(rsa, values);
    line_reader r{data, data + size};
    for (mbedtls_mpi* v : values) {
        int rc = read_hex_line(v, r);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int load_value(mbedtls_mpi* X, const uint8_t* blocks, int index, size_t bytes) {
    return mpi_read_binary_x(X, blocks + index * tvn_key_block_size, bytes);
}

// N, E over three bytes and D, each over its own stored word count.
int load_short_form(mbedtls_rsa_context* rsa, const uint8_t* data, size_t size) {
    uint8_t blocks[tvn_key_short_blocks_size] = {};
    tvn_wipe_guard wipe{blocks, sizeof blocks};
    memcpy(blocks, data, size < sizeof blocks ? size : sizeof blocks);
    uint32_t n_words = tvn_key_block_words(blocks + tvn_key_n * tvn_key_block_size);
    uint32_t d_words = tvn_key_block_words(blocks + tvn_key_d * tvn_key_block_size);
    if (n_words > tvn_key_block_max_words || d_words > tvn_key_block_max_words)
        return -1;
    load_value(&rsa->N, blocks, tvn_key_n, size_t{n_words} * 4);
    load_value(&rsa->E, blocks, tvn_key_e, k_short_e_bytes);
    load_value(&rsa->D, blocks, tvn_key_d, size_t{d_words} * 4);
    g_nMX_RSA_keyFormat = 1;
    return 0;
}

// Every value over N's stored word count: whole for N and D, half (rounded
// down) for the CRT values, four bytes for E.
int load_full_form(mbedtls_rsa_context* rsa, const uint8_t* blocks) {
    uint32_t c = tvn_key_block_words(blocks + tvn_key_n * tvn_key_block_size);
    if (c > tvn_key_block_max_words)
        return -1;
    g_nMX_RSA_keyFormat = 1;
    mbedtls_mpi* values[tvn_key_block_values];
    tvn_rsa_values(rsa, values);
    for (int k = 0; k < static_cast<int>(tvn_key_block_values); ++k) {
        size_t bytes = size_t{c / 2} * 4;
        if (k == tvn_key_n || k == tvn_key_d)
            bytes = size_t{c} * 4;
        else if (k == tvn_key_e)
            bytes = k_full_e_bytes;
        load_value(values[k], blocks, k, bytes);
    }
    return 0;
}

// Header of one DER INTEGER at p: 0 with its length and the value width,
// or -1. Only the second byte (and the ones behind it) are looked at.
int der_value_header(const uint8_t* p, size_t avail, size_t* head, size_t* width) {
    if (avail < 2)
        return -1;
    switch (p[1]) {
    case 0x03:
        *head = 2;
        *width = 3;
        return 0;
    case 0x40:
        *head = 2;
        *width = 64;
        return 0;
    case 0x41:
        *head = 3;
        *width = 64;
        return 0;
    case 0x81:
        if (avail < 3 || (p[2] != 0x80 && p[2] != 0x81))
            return -1;
        *head = p[2] == 0x80 ? 3 : 4;
        *width = 128;
        return 0;
    case 0x82: {
        if (avail < 4 || (p[3] != 0x00 && p[3] != 0x01))
            return -1;
        // 256 · 2^(HH - 1); a few doublings already exceed any section kept.
        uint8_t hh = p[2];
        if (hh > 8)
            return -1;
        *head = p[3] == 0x00 ? 4 : 5;
        *width = hh == 0 ? 128 : size_t{256} << (hh - 1);
        return 0;
    }
    default:
        return -1;
    }
}

int parse_pem_der(mbedtls_rsa_context* rsa, const std::vector<uint8_t>& der) {
    mbedtls_mpi* values[tvn_key_block_values];
    tvn_rsa_values(rsa, values);
    // Too short a text reads as a zero length, as a zero-filled buffer would.
    size_t total = k_der_head_size;
    if (der.size() >= k_der_head_size)
        total += (size_t{der[k_der_length_offset]} << 8) | der[k_der_length_offset + 1];
    size_t off = k_der_first_value;
    for (size_t k = 0; k < tvn_key_block_values && off < total && off < der.size(); ++k) {
        size_t head = 0, width = 0;
        if (der_value_header(der.data() + off, der.size() - off, &head, &width) != 0)
            return -1;
        if (!tvn_range_ok(off + head, width, der.size()))
            return -1;
        if (mpi_read_binary_be(values[k], der.data() + off + head, width) != 0)
            return -1;
        off += head + width;
    }
    return 0;
}

// Lines of a PEM file sorted into the RSA section's text. -1 when no
// BEGIN marker is found or the text is longer than any key needs.
int collect_pem_rsa_text(const std::vector<uint8_t>& file, std::string& rsa_text) {
    const std::string rsa_begin = tvn_pem_begin(tvn_pem_rsa_label);
    const std::string rsa_end = tvn_pem_end(tvn_pem_rsa_label);
    const std::string aes_begin = tvn_pem_begin(tvn_pem_aes_label);
    const std::string aes_end = tvn_pem_end(tvn_pem_aes_label);
    line_reader r{file.data(), file.data() + file.size()};
    bool in_rsa = false, marker = false;
    std::string line;
    // Room for the longest text kept, so that no copy of it is left behind
    // in a block that growing freed.
    rsa_text.reserve(k_pem_text_limit);
    while (next_line(r, k_pem_line_limit, line)) {
        strip_line_end(line);
        if (line == rsa_begin) {
            in_rsa = true;
            marker = true;
        } else if (line == rsa_end) {
            in_rsa = false;
        } else if (line == aes_begin) {
            // The AES section's text is not kept.
            marker = true;
        } else if (line == aes_end) {
            // Nothing to close: its content is ignored.
        } else if (in_rsa) {
            if (rsa_text.size() + line.size() > k_pem_text_limit) {
                tvn_wipe(line.data(), line.size());
                return -1;
            }
            rsa_text += line;
        }
        tvn_wipe(line.data(), line.size());
    }
    return marker ? 0 : -1;
}

} // namespace

void tvn_rsa_values(mbedtls_rsa_context* rsa, mbedtls_mpi* values[tvn_key_block_values]) {
    values[tvn_key_n] = &rsa->N;
    values[tvn_key_e] = &rsa->E;
    values[tvn_key_d] = &rsa->D;
    values[tvn_key_p] = &rsa->P;
    values[tvn_key_q] = &rsa->Q;
    values[tvn_key_dp] = &rsa->DP;
    values[tvn_key_dq] = &rsa->DQ;
    values[tvn_key_qp] = &rsa->QP;
}

int mpi_read_binary_x(mbedtls_mpi* X, const uint8_t* buf, size_t len) {
    if (X == nullptr || (buf == nullptr && len > 0))
        return MBEDTLS_ERR_MPI_BAD_INPUT_DATA;
    size_t sig = len;
    while (sig > 0 && buf[sig - 1] == 0)
        --sig;
    return mpi_set_le(X, buf, sig, limbs_for(sig));
}

bool tvn_key_fits_block_form(const mbedtls_rsa_context* rsa) {
    auto words = [](const mbedtls_mpi& X) { return (mbedtls_mpi_size(&X) + 3) / 4; };
    size_t n_words = words(rsa->N);
    if (words(rsa->D) != n_words)
        return false;
    for (const mbedtls_mpi* X : {&rsa->P, &rsa->Q, &rsa->DP, &rsa->DQ, &rsa->QP}) {
        if (words(*X) != n_words / 2)
            return false;
    }
    return true;
}

uint32_t tvn_key_block_words(const uint8_t* block) {
    return get_u32_le(block + tvn_key_block_count_offset);
}

int tvn_kv_load_rsa_key_bytes(mbedtls_rsa_context* rsa, const uint8_t* data, size_t size) {
    if (rsa == nullptr || (data == nullptr && size > 0))
        return -1;
    g_nMX_RSA_keyFormat = 0;
    int rc = 0;
    if (size == tvn_key_short_size_1696 || size == tvn_key_short_size_1920) {
        rc = load_short_form(rsa, data, size);
        if (rc != 0)
            return rc;
    } else if (size == tvn_key_file_size || size == tvn_key_package_size) {
        rc = load_full_form(rsa, data);
        if (rc != 0)
            return rc;
    } else {
        rc = load_text_form(rsa, data, size);
    }
    rsa->len = mbedtls_mpi_size(&rsa->N);
    return rc;
}

int tvn_key_file_read(const char* path, tvn_secret_bytes& out, int64_t max_size) {
    tvn_wipe(out.bytes);
    out.bytes.clear();
    if (path == nullptr)
        return -1;
    int64_t size = 0;
    int rc = tvn_read_file_prefix(path, out.bytes, k_text_read_size, &size);
    if (rc == tvn_read_ok && size > max_size)
        rc = tvn_read_too_large;
    if (rc != tvn_read_ok) {
        // A failed read may leave key bytes behind the cleared size.
        out.bytes.resize(out.bytes.capacity());
        tvn_wipe(out.bytes);
        out.bytes.clear();
        return -1;
    }
    return 0;
}

int tvn_kv_load_rsa_key_file(mbedtls_rsa_context* rsa, const char* path) {
    if (path == nullptr || rsa == nullptr)
        return -1;
    g_nMX_RSA_keyFormat = 0;
    tvn_secret_bytes data;
    if (tvn_key_file_read(path, data) != 0)
        return -1;
    return tvn_kv_load_rsa_key_bytes(rsa, data.bytes.data(), data.bytes.size());
}

int tvn_n6_load_pem_key(mbedtls_rsa_context* rsa, const char* path) {
    if (rsa == nullptr || path == nullptr)
        return -1;
    tvn_secret_bytes file;
    if (tvn_read_file(path, file.bytes, k_pem_file_limit) != tvn_read_ok)
        return -1;
    return tvn_n6_load_pem_key_bytes(rsa, file.bytes);
}

int tvn_n6_load_pem_key_bytes(mbedtls_rsa_context* rsa, const std::vector<uint8_t>& file) {
    if (rsa == nullptr)
        return -1;
    std::string text;
    int rc = collect_pem_rsa_text(file, text);
    if (rc == 0) {
        tvn_secret_bytes der;
        Decrypt(text.data(), text.size(), der.bytes);
        mbedtls_rsa_free(rsa);
        tvn_rsa_init(rsa);
        rc = parse_pem_der(rsa, der.bytes);
        rsa->len = mbedtls_mpi_size(&rsa->N);
    }
    tvn_wipe(text.data(), text.size());
    return rc;
}

std::string Encrypt(const uint8_t* s, size_t n) {
    std::string t;
    if (s == nullptr)
        return t;
    t.reserve((n + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        t += k_base64_map[s[i] >> 2];
        t += k_base64_map[((s[i] & 3) << 4) | (s[i + 1] >> 4)];
        t += k_base64_map[((s[i + 1] & 15) << 2) | (s[i + 2] >> 6)];
        t += k_base64_map[s[i + 2] & 63];
    }
    if (n - i == 2) {
        t += k_base64_map[s[i] >> 2];
        t += k_base64_map[((s[i] & 3) << 4) | (s[i + 1] >> 4)];
        t += k_base64_map[(s[i + 1] & 15) << 2];
        t += '=';
    } else if (n - i == 1) {
        t += k_base64_map[s[i] >> 2];
        t += k_base64_map[(s[i] & 3) << 4];
        t += "==";
    }
    return t;
}

size_t Decrypt(const char* t, size_t n, std::vector<uint8_t>& o) {
    static const auto offsets = [] {
        std::vector<uint8_t> table(256, 64);
        for (uint8_t v = 0; v < 64; ++v)
            table[static_cast<uint8_t>(k_base64_map[v])] = v;
        return table;
    }();
    o.clear();
    if (t == nullptr)
        return 0;
    // Only whole groups are decoded: a short tail is never read.
    size_t used = n / 4 * 4;
    o.reserve(used / 4 * 3);
    for (size_t i = 0; i < used; i += 4) {
        unsigned a = offsets[static_cast<uint8_t>(t[i])];
        unsigned b = offsets[static_cast<uint8_t>(t[i + 1])];
        unsigned c = offsets[static_cast<uint8_t>(t[i + 2])];
        unsigned d = offsets[static_cast<uint8_t>(t[i + 3])];
        o.push_back(static_cast<uint8_t>((a << 2) | (b >> 4)));
        o.push_back(static_cast<uint8_t>((b << 4) | (c >> 2)));
        o.push_back(static_cast<uint8_t>((c << 6) | d));
    }
    if (used >= 2 && t[used - 2] == '=')
        o.resize(o.size() - 2);
    else if (used >= 1 && t[used - 1] == '=')
        o.resize(o.size() - 1);
    return o.size();
}

namespace {

// One item per byte, from the last byte to the first when reversed; every
// 16th item takes the second form.
std::string* format_bytes(const uint8_t* bytes, size_t count, std::string* out, int reverse,
                          const char* lead, const char* item_form, const char* row_end_form) {
    if (bytes == nullptr || out == nullptr || count == 0)
        return nullptr;
    *out = lead;
    char item[8];
    for (size_t i = 0; i < count; ++i) {
        uint8_t b = reverse ? bytes[count - 1 - i] : bytes[i];
        snprintf(item, sizeof item, (i + 1) % 16 == 0 ? row_end_form : item_form, b);
        *out += item;
    }
    return out;
}

} // namespace

std::string* get_char(const uint8_t* bytes, size_t count, std::string* out, int reverse) {
    return format_bytes(bytes, count, out, reverse, "\n", "0x%02X,", "0x%02X,\n");
}

std::string* get_char_stream(const uint8_t* bytes, size_t count, std::string* out, int reverse) {
    const char* form = reverse ? "%02X" : "0x%02X,";
    return format_bytes(bytes, count, out, reverse, "", form, form);
}

int tvn_rsa_gen_txt(const uint8_t* blocks, FILE* f) {
    if (blocks == nullptr || f == nullptr)
        return -1;
    static const char k_warning[] =
        "\n#\n#\tIMPORTANT: Please DO NOT try to modify any bit of key "
        "in this file! Otherwise some uncorrectable error will come!\n#\n";
    const std::string hashes(128, '#');
    const std::string warning_block = "\n\n" + hashes + k_warning + hashes + "\n\n";
    // Appended in place into room for the longest key, so that no part of
    // the private values is left behind in a block that growing freed.
    std::string text, value;
    text.reserve(k_txt_text_room);
    value.reserve(k_txt_value_room);
    for (size_t k = 0; k < tvn_key_block_values; ++k) {
        const uint8_t* block = blocks + k * tvn_key_block_size;
        uint32_t words = tvn_key_block_words(block);
        if (words > tvn_key_block_max_words)
            return -1;
        value.clear();
        get_char_stream(block, size_t{words} * 4, &value, 1);
        text.append(tvn_key_value_names[k]).append(" = ").append(value).append("\n");
    }
    text += warning_block;
    for (size_t k = 0; k < tvn_key_block_values; ++k) {
        const uint8_t* block = blocks + k * tvn_key_block_size;
        value.clear();
        get_char(block, size_t{tvn_key_block_words(block)} * 4, &value, 1);
        text.append("\nunsigned char key_").append(tvn_key_value_names[k]).append("[] = {");
        text.append(value).append("};\n");
    }
    text += warning_block;
    int rc = tvn_write_exact(f, text.data(), text.size());
    tvn_wipe(text.data(), text.size());
    tvn_wipe(value.data(), value.size());
    return rc;
}

int tvn_key_block_put(const mbedtls_mpi* X, uint8_t* block) {
    size_t bytes = mbedtls_mpi_size(X);
    size_t words = (bytes + 3) / 4;
    if (words > tvn_key_block_max_words)
        return -1;
    if (mbedtls_mpi_write_binary_le(X, block, words * 4) != 0)
        return -1;
    if (tvn_random_bytes(block + words * 4, tvn_key_block_value_size - words * 4) != 0)
        return -1;
    put_u32_le(block + tvn_key_block_count_offset, static_cast<uint32_t>(words));
    put_u32_le(block + tvn_key_block_zero_offset, 0);
    return 0;
}

std::string tvn_key_trailer_label(int bits, uint32_t exponent, const char* kind,
                                  bool with_exponent) {
    char label[128];
    if (with_exponent)
        snprintf(label, sizeof label, "@@@@RSA%04d#E%04X@%s@@@@", bits, exponent, kind);
    else
        snprintf(label, sizeof label, "@@@@RSA%04d@%s@@@@", bits, kind);
    return label;
}

void tvn_key_trailer_put(uint8_t* trailer, const std::string& name, const std::string& label) {
    size_t label_len =
        label.size() < tvn_key_trailer_size - 2 ? label.size() : tvn_key_trailer_size - 2;
    size_t name_len = name.size();
    if (name_len > tvn_key_trailer_size - 2 - label_len)
        name_len = tvn_key_trailer_size - 2 - label_len;
    size_t off = 0;
    memcpy(trailer, name.data(), name_len);
    off += name_len;
    trailer[off++] = 0;
    memcpy(trailer + off, label.data(), label_len);
    off += label_len;
    trailer[off++] = 0;
    if (tvn_random_bytes(trailer + off, tvn_key_trailer_size - off) != 0)
        memset(trailer + off, 0, tvn_key_trailer_size - off);
}

std::string tvn_pem_begin(const char* label) {
    return std::string("-----BEGIN ") + label + "-----";
}

std::string tvn_pem_end(const char* label) {
    return std::string("-----END ") + label + "-----";
}

namespace {

// Appends one INTEGER of `width` bytes at its fixed-width header form.
int der_put_value(std::vector<uint8_t>& der, const mbedtls_mpi* X, size_t width) {
    std::vector<uint8_t> be(width);
    if (mbedtls_mpi_write_binary(X, be.data(), width) != 0)
        return -1;
    bool top = (be[0] & 0x80) != 0;
    switch (width) {
    case 64:
        der.insert(der.end(), {0x02, static_cast<uint8_t>(top ? 0x41 : 0x40)});
        break;
    case 128:
        der.insert(der.end(), {0x02, 0x81, static_cast<uint8_t>(top ? 0x81 : 0x80)});
        break;
    case 256:
    case 512: {
        uint8_t hh = width == 256 ? 0x01 : 0x02;
        der.insert(der.end(), {0x02, 0x82, hh, static_cast<uint8_t>(top ? 0x01 : 0x00)});
        break;
    }
    default:
        tvn_wipe(be);
        return -1;
    }
    if (top)
        der.push_back(0x00);
    der.insert(der.end(), be.begin(), be.end());
    tvn_wipe(be);
    return 0;
}

} // namespace

int tvn_rsa_pem_der(mbedtls_rsa_context* rsa, std::vector<uint8_t>& der, size_t* bad_width) {
    tvn_wipe(der);
    // Room for the widest form, so that growing never frees a block that
    // held private values.
    der.reserve(k_der_room);
    der.assign({0x30, 0x82, 0x00, 0x00, 0x02, 0x01, 0x00});
    mbedtls_mpi* values[tvn_key_block_values];
    tvn_rsa_values(rsa, values);
    for (size_t k = 0; k < tvn_key_block_values; ++k) {
        if (k == tvn_key_e) {
            uint8_t e[3];
            if (mbedtls_mpi_write_binary(values[k], e, sizeof e) != 0)
                return -1;
            der.insert(der.end(), {0x02, 0x03, e[0], e[1], e[2]});
            continue;
        }
        size_t width = limbs_for(mbedtls_mpi_size(values[k])) * k_limb_bytes;
        if (der_put_value(der, values[k], width) != 0) {
            if (bad_width != nullptr)
                *bad_width = width;
            return -1;
        }
    }
    size_t body = der.size() - k_der_head_size;
    if (body > 0xFFFF)
        return -1;
    der[k_der_length_offset] = static_cast<uint8_t>(body >> 8);
    der[k_der_length_offset + 1] = static_cast<uint8_t>(body);
    return 0;
}
