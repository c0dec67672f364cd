// imgsig and sha: signed Android boot images, and the digests of the parts
// of an Android boot image.
#include "tool/stages/img_sig.h"

#include "tool/stages/android_image.h"

#include "tool/command_line.h"
#include "tool/common/bytes.h"
#include "tool/common/file_routines.h"
#include "tool/common/fileio.h"
#include "tool/common/random.h"
#include "tool/common/secret.h"
#include "tool/handlers.h"
#include "tool/keys/key_record.h"
#include "tool/keys/rsa_key_file.h"
#include "tool/keys/rsa_layer.h"
#include "tool/release.h"
#include "tool/stages/control_block.h"
#include "tool/stages/control_block_sig.h"
#include "tool/stages/upgrade_sig.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const struct option k_img_sig_options[] = {
    {"input", required_argument, nullptr, '0'},
    {"tvnuserkey", required_argument, nullptr, '1'},
    {"output", required_argument, nullptr, '2'},
    {nullptr, 0, nullptr, 0},
};
enum : int { k_opt_input = 0, k_opt_key = 1, k_opt_output = 2, k_img_slots = 3 };

// The codes of the two layouts' roads.
struct img_codes {
    bool android9;
    int no_key;
    int key_missing;
    int no_input;
    int input_missing;
    int io; // input, output
    int not_android;
    int signed_already;
    int extra_cmdline; // version 0 layout
    int extra_parts;   // Android 9 layout
    int key_load;
    int part;
};
constexpr img_codes k_v0 = {false, 12810, 12810, 12810, 12810, 12862,
                            12876, 12880, 13072, 0,     13083, 13091};
constexpr img_codes k_a9 = {true,  12281, 12286, 12294, 12294, 12344,
                            12359, 12363, 0,     12372, 12581, 12590};

// Security block.
constexpr size_t k_secu_size = 320;
constexpr size_t k_secu_version = 8; // u32
constexpr uint32_t k_secu_version_value = 2309;
constexpr size_t k_secu_part_count = 12; // u32
constexpr size_t k_secu_stamp = 16;      // 16 digits, no terminator
constexpr size_t k_secu_entries = 32;
constexpr size_t k_entry_size = 96;
constexpr size_t k_entry_offset = 0;        // u32: of the part's signed data, without a block page
constexpr size_t k_entry_part_size = 4;     // u32
constexpr size_t k_entry_signed_size = 8;   // u32
constexpr size_t k_entry_page_size = 12;    // u32
constexpr size_t k_entry_signed_size2 = 16; // u32
constexpr size_t k_entry_key_digest = 64;   // 32 bytes
static_assert(k_secu_entries + tvn_android_part_count * k_entry_size == k_secu_size);
// The header signature stands 1536 bytes into the page that holds the block.
constexpr size_t k_sig_in_page = 1536;
constexpr size_t k_max_sig = tvn_android_page - k_sig_in_page;
// In the version 0 layout the block ends before the header signature.
static_assert(tvn_img_v0_block_offset + k_secu_size <= k_sig_in_page);

// A part is encrypted from whole 512-byte units and its encrypted file
// fills whole 2048-byte pages.
constexpr size_t k_part_unit = 512;

struct signed_part {
    std::vector<uint8_t> data; // the signed work file behind its key prefix
    uint8_t key_digest[tvn_key_digest_size] = {};
};

size_t round_up(size_t n, size_t unit) {
    return (n + unit - 1) / unit * unit;
}

// A part without signed data may be the key's fault: a key that the
// loader refuses fails with the key's code.
bool key_loads(const tvn_secret_bytes& key_file) {
    tvn_rsa_owner rsa;
    return tvn_kv_load_rsa_key_bytes(&rsa.ctx, key_file.bytes.data(), key_file.bytes.size()) == 0;
}

// A symlink to a regular file counts: it is the user's marker too.
bool is_regular_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Cuts, encrypts and signs one part: the control-block-encrypted part
// padded to whole pages, signed with the user key. The part's AES key is
// `aes_key`, random when null. 0, or -1 when it yields no signed data.
int sign_part(const std::vector<uint8_t>& image, const tvn_android_part& part,
              const uint8_t* aes_key, const tvn_secret_bytes& key_file, signed_part& out) {
    std::vector<uint8_t> cut(image.begin() + static_cast<ptrdiff_t>(part.offset),
                             image.begin() + static_cast<ptrdiff_t>(part.offset + part.size));
    cut.resize(round_up(cut.size(), k_part_unit), 0);
    // Its control block carries the AES key in the clear.
    tvn_secret_bytes encrypted;
    if (tvn_bl3_enc_bytes(cut.data(), cut.size(), aes_key, false, encrypted.bytes) != 0 ||
        encrypted.bytes.empty())
        return -1;
    // Padded into a buffer of its own: growing the first one in place could
    // free a copy of the key unwiped.
    tvn_secret_bytes paged(round_up(encrypted.bytes.size(), tvn_android_page));
    memcpy(paged.bytes.data(), encrypted.bytes.data(), encrypted.bytes.size());
    std::vector<uint8_t> signed_file;
    if (tvn_bl3_sig_bytes(paged.bytes.data(), paged.bytes.size(), key_file.bytes.data(),
                          key_file.bytes.size(), nullptr, 0, signed_file) != 0)
        return -1;
    // A stage prefix copy in front of the key prefix would shift the data.
    if (signed_file.size() < tvn_key_prefix_size ||
        (signed_file.size() - tvn_key_prefix_size) % k_part_unit != 0)
        return -1;
    memcpy(out.key_digest, signed_file.data() + tvn_key_prefix_digest_offset, tvn_key_digest_size);
    out.data.assign(signed_file.begin() + tvn_key_prefix_size, signed_file.end());
    return 0;
}

// The security block at `block`: magic, version, part count, stamp, and an
// entry for each part with a size (the others' bytes stay as they are).
void put_security_block(uint8_t* block, const tvn_android_header& header,
                        const signed_part parts[tvn_android_part_count], bool android9) {
    memcpy(block, tvn_img_secu_magic, sizeof tvn_img_secu_magic);
    put_u32_le(block + k_secu_version, k_secu_version_value);
    uint32_t count = tvn_android_part_count;
    if (!android9)
        for (int i = 1; i < tvn_android_part_count; ++i)
            count -= header.part_size[i] == 0 ? 1 : 0;
    put_u32_le(block + k_secu_part_count, count);
    tvn_key_time_stamp(block + k_secu_stamp);
    uint64_t offset = tvn_android_page;
    for (int i = 0; i < tvn_android_part_count; ++i) {
        const uint32_t signed_size = static_cast<uint32_t>(parts[i].data.size());
        if (header.part_size[i] != 0) {
            uint8_t* entry = block + k_secu_entries + i * k_entry_size;
            put_u32_le(entry + k_entry_offset, static_cast<uint32_t>(offset));
            put_u32_le(entry + k_entry_part_size, header.part_size[i]);
            put_u32_le(entry + k_entry_signed_size, signed_size);
            put_u32_le(entry + k_entry_page_size, header.page_size);
            put_u32_le(entry + k_entry_signed_size2, signed_size);
            memset(entry + k_entry_signed_size2 + 4, 0,
                   k_entry_key_digest - k_entry_signed_size2 - 4);
            memcpy(entry + k_entry_key_digest, parts[i].key_digest, tvn_key_digest_size);
        }
        offset += tvn_android_page_round(signed_size);
    }
}

// Signs pages[0, sig_at) into sig_at with the user key and fills the rest
// of that page with random bytes. 0, or -1 when the key does not load, is
// too long for the page or does not sign.
int sign_header(uint8_t* pages, size_t sig_at, const tvn_secret_bytes& key_file) {
    tvn_rsa_owner rsa;
    if (tvn_kv_load_rsa_key_bytes(&rsa.ctx, key_file.bytes.data(), key_file.bytes.size()) != 0)
        return -1;
    const size_t key_length = mbedtls_rsa_get_len(&rsa.ctx);
    if (key_length == 0 || key_length > k_max_sig)
        return -1;
    uint8_t digest[tvn_sha256_size];
    if (tvn_sha256(pages, sig_at, digest) != 0 ||
        tvn_rsa_sign_sha256(&rsa.ctx, digest, pages + sig_at) != 0)
        return -1;
    const size_t page_end = sig_at - k_sig_in_page + tvn_android_page;
    return tvn_random_bytes(pages + sig_at + key_length, page_end - sig_at - key_length);
}

int img_sig_file(const char** options, const img_codes& c) {
    // 1. The named files.
    const char* input = options[k_opt_input];
    const char* key = options[k_opt_key];
    if (key == nullptr)
        return c.no_key;
    if (!tvn_exists(key)) {
        printf("tvn log: error! Illegal key [%s]\n", key);
        return c.key_missing;
    }
    if (!c.android9 && input == nullptr) {
        printf("tvn log: error! Please set input first!\n");
        return c.no_input;
    }
    if (input == nullptr || !tvn_exists(input)) {
        if (c.android9)
            printf("tvn log: error! Illegal image [%s]\n", input != nullptr ? input : "");
        else
            printf("tvn log: error! Illegal [%s] %s\n", "input", input);
        return c.input_missing;
    }

    // 2. The output, never over an input, made before the image is read.
    const std::string output =
        options[k_opt_output] != nullptr ? options[k_opt_output] : std::string(input) + ".encrypt";
    if (tvn_same_file(output, input) || tvn_same_file(output, key))
        return c.io;
    tvn_output_set outputs;
    FILE* out = tvn_output_create(outputs, output, false);
    std::vector<uint8_t> image;
    if (out == nullptr || tvn_read_file(input, image) != tvn_read_ok)
        return c.io;

    // 3. The image as the layout needs it, before anything is written.
    tvn_android_header header;
    tvn_android_part places[tvn_android_part_count];
    switch (tvn_img_sig_check(image.data(), image.size(), c.android9, &header, places)) {
    case tvn_img_check_ok:
        break;
    case tvn_img_check_signed:
        return c.signed_already;
    case tvn_img_check_extra_cmdline:
        return c.extra_cmdline;
    case tvn_img_check_extra_parts:
        return c.extra_parts;
    default:
        return c.not_android;
    }

    // 4. Each part with a size: cut, encrypted, signed. The version 0 layout
    // encrypts with the package's AES key, the Android 9 layout with a
    // random one.
    tvn_secret_bytes key_file;
    if (tvn_read_key_file(key, key_file, tvn_max_file_size) != 0)
        key_file.bytes.clear();
    uint8_t aes_key[tvn_aes_key_size];
    tvn_wipe_guard wipe_aes{aes_key, sizeof aes_key};
    const bool aes_ok = c.android9 || tvn_aes_key_read(key, aes_key) == tvn_aes_key_ok;
    signed_part parts[tvn_android_part_count];
    for (int i = 0; i < tvn_android_part_count; ++i) {
        if (places[i].size == 0)
            continue;
        if (!aes_ok ||
            sign_part(image, places[i], c.android9 ? nullptr : aes_key, key_file, parts[i]) != 0) {
            // 0.10 prints nothing on either road.
            if constexpr (!tvn_release_010)
                if (!c.android9)
                    printf("tvn log : why not process file %s.%d.enc\n", input, i);
            return key_loads(key_file) ? c.part : c.key_load;
        }
    }

    // 5. The header page (and the block page) with the security block, the
    // signed sizes and the header signature.
    const size_t block_at = c.android9 ? tvn_img_a9_block_offset : tvn_img_v0_block_offset;
    std::vector<uint8_t> pages(c.android9 ? 2 * tvn_android_page : tvn_android_page, 0);
    memcpy(pages.data(), image.data(), tvn_android_page);
    put_security_block(pages.data() + block_at, header, parts, c.android9);
    const size_t size_fields[tvn_android_part_count] = {
        tvn_android_hdr_kernel_size, tvn_android_hdr_ramdisk_size, tvn_android_hdr_second_size};
    for (int i = 0; i < tvn_android_part_count; ++i)
        put_u32_le(pages.data() + size_fields[i], static_cast<uint32_t>(parts[i].data.size()));
    const size_t signature_page = c.android9 ? tvn_android_page : 0;
    if (sign_header(pages.data(), signature_page + k_sig_in_page, key_file) != 0)
        return c.key_load;

    // 6. The signed image: the pages, the parts' signed data (the Android 9
    // layout moves its first page behind the rest), the upgrade signature.
    std::vector<uint8_t> file = std::move(pages);
    for (signed_part& p : parts) {
        file.insert(file.end(), p.data.begin(), p.data.end());
        std::vector<uint8_t>().swap(p.data);
    }
    if (c.android9) {
        // The signed data is whole pages: none at all, or one page or more.
        const auto data = file.begin() + static_cast<ptrdiff_t>(2 * tvn_android_page);
        if (data == file.end())
            file.resize(file.size() + tvn_android_page, 0);
        else
            std::rotate(data, data + static_cast<ptrdiff_t>(tvn_android_page), file.end());
    }
    int rc = tvn_upgrade_sig_append(file, key_file.bytes.data(), key_file.bytes.size());
    if (rc != 0)
        return rc;
    if (tvn_write_exact(out, file.data(), file.size()) != 0 || tvn_outputs_commit(outputs) != 0)
        return c.io;
    return 0;
}

int parse(int argc, char** argv, const char** options) {
    return tvn_parse_options(argc, argv, k_img_sig_options, options);
}

} // namespace

int tvn_img_sig(int argc, char** argv) {
    const char* options[k_img_slots] = {};
    if (parse(argc, argv, options) != 0)
        return -1;
    if (is_android_9_img(options[k_opt_input]) == 1) {
        optind = 2;
        return tvn_img_sig_android9(argc, argv);
    }
    return img_sig_file(options, k_v0);
}

int tvn_img_sig_android9(int argc, char** argv) {
    const char* options[k_img_slots] = {};
    if (parse(argc, argv, options) != 0)
        return -1;
    return img_sig_file(options, k_a9);
}

int tvn_sha(int argc, char** argv) {
    if (argc < 3 || argv[2] == nullptr)
        return -1;
    const std::string image_path = argv[2];
    std::vector<uint8_t> image;
    if (tvn_read_file(image_path, image) != tvn_read_ok)
        return -1;
    // An empty "%s.sha" marks the image; one that is there already stays.
    const std::string marker = image_path + ".sha";
    tvn_output_set outputs;
    const bool make_marker = !is_regular_file(marker);
    if (make_marker && tvn_output_create(outputs, marker, false) == nullptr)
        return -1;

    // The parts stand on page_size pages; any other size than 2048 would
    // put them elsewhere than the signer reads them (0 would not advance).
    tvn_android_header header;
    tvn_android_part parts[tvn_android_part_count];
    if (tvn_android_header_read(image.data(), image.size(), &header) != 0 ||
        header.page_size != tvn_android_page || tvn_android_parts(header, image.size(), parts) != 0)
        return -1;
    for (int i = 0; i < tvn_android_part_count; ++i) {
        uint8_t digest[tvn_sha256_size];
        const uint8_t* part = parts[i].size != 0 ? image.data() + parts[i].offset : image.data();
        if (tvn_sha256(part, parts[i].size, digest) != 0)
            return -1;
        printf("\ntvn log : sha len=0x%x ...\n", parts[i].size);
        tvn_u8_printf(digest, sizeof digest);
        uint64_t padding = tvn_android_page_round(parts[i].size) - parts[i].size;
        if (i < tvn_android_part_count - 1 && padding != 0)
            printf("tvn log : dummy read 0x%x\n", static_cast<unsigned>(padding));
    }
    if (make_marker && tvn_outputs_commit(outputs) != 0)
        return -1;
    return 0;
}
