// bootsig and bootsig3: re-sign an unkeyed boot package with a user key
// package. Every part is signed by the signer that owns its form, in
// memory, and the package is put together again behind a signed FIP block.
#include "tool/stages/boot_sig.h"

#include "tool/command_line.h"
#include "tool/common/bytes.h"
#include "tool/common/fileio.h"
#include "tool/common/secret.h"
#include "tool/common/stage_aes.h"
#include "tool/handlers.h"
#include "tool/keys/key_package.h"
#include "tool/keys/rsa_key_file.h"
#include "tool/keys/rsa_layer.h"
#include "tool/release.h"
#include "tool/stages/bl2_sig.h"
#include "tool/stages/bl30_bl40_sig.h"
#include "tool/stages/bl3_sig.h"
#include "tool/stages/boot_derive.h"
#include "tool/stages/boot_package.h"
#include "tool/stages/control_block.h"
#include "tool/stages/upgrade_sig.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <getopt.h>

namespace {

const struct option k_options[] = {
    {"input", required_argument, nullptr, '0'},   {"tvnuserkey", required_argument, nullptr, '1'},
    {"userkey", required_argument, nullptr, '2'}, {"rootkeymax", required_argument, nullptr, '3'},
    {"aeskey", required_argument, nullptr, '4'},  {"output", required_argument, nullptr, '5'},
    {"efuse", required_argument, nullptr, '6'},   {"skipsector", required_argument, nullptr, '7'},
    {"level", required_argument, nullptr, '8'},   {nullptr, 0, nullptr, 0},
};

struct handler_codes {
    int too_few;
    int package_args;
    int illegal;
    int no_input;
};
constexpr handler_codes k_bootsig3_codes = {11958, 11978, 11978, 12006};
constexpr handler_codes k_bootsig_codes = {12064, 12084, 12084, 12084};
constexpr int k_min_argc = 4;
constexpr int k_min_package_argc = 6;

constexpr int k_code_input_open = 1829;  // as the copy that splits the input
constexpr int k_code_input_short = 1837; // likewise
constexpr int k_code_no_bl2_area = 9951;
constexpr int k_code_output = 9990;
constexpr int k_code_usb = 11378;
// Codes of this tool: a FIP block field that does not fit the input, and a
// FIP block signature that cannot be made or does not verify.
constexpr int k_code_fip_field = 11130;
constexpr int k_code_fip_sign = 10160;

constexpr const char* k_enable = "enable";
constexpr size_t k_bl30_skip = 4096; // the BL30 signer's output in front of the stage
constexpr size_t k_bl3x_skip = 656;  // the BL3x signature header
constexpr size_t k_chunk = 2048;     // BL30 encryption: each chunk from a zero IV
constexpr uint8_t k_sig_magic[4] = {'@', 'T', 'V', 'N'};
constexpr uint8_t k_ddr_magic[4] = {'@', 'D', 'F', 'M'};
constexpr uint8_t k_usb_magic[4] = {'B', 'L', '2', 'U'};

// The stages that image entries name, by the first word of their UUID.
enum : int { k_bl30 = 0, k_bl31, k_bl32, k_bl33, k_bl301 };
struct stage_word {
    uint32_t uuid_word;
    const char* word;
    int stage;
};
constexpr stage_word k_stage_words[] = {
    {0x3DFD6697, "bl30", k_bl30}, {0xAABBCCDD, "bl301", k_bl301}, {0x6D08D447, "bl31", k_bl31},
    {0x89E1D005, "bl32", k_bl32}, {0xA7EED0D6, "bl33", k_bl33},
};

const stage_word* find_stage(uint32_t uuid_word) {
    for (const stage_word& s : k_stage_words)
        if (s.uuid_word == uuid_word)
            return &s;
    return nullptr;
}

bool enabled(const char* aeskey) {
    return aeskey != nullptr && strcmp(aeskey, k_enable) == 0;
}

// One stage of the input as the FIP block lists it.
struct listed_stage {
    const stage_word* kind = nullptr;
    uint64_t data_at = 0; // package offset of the stage's data, behind the skip
    uint64_t data_size = 0;
};

// What the FIP block says, every field checked against the input.
struct fip_layout {
    std::vector<listed_stage> stages;
    uint64_t ddr_end = tvn_fip_size; // t: the end of the DDR payloads (block offset)
    struct ddr {
        uint64_t at, size;
        bool encrypt;
    };
    std::vector<ddr> payloads;
};

int read_layout(const std::vector<uint8_t>& input, fip_layout& layout) {
    if (input.size() < tvn_pkg_ddr_offset)
        return k_code_fip_field;
    const uint8_t* fip = input.data() + tvn_pkg_fip_offset;
    const uint64_t total = input.size();
    if (memcmp(fip + tvn_fip_ddr_magic_offset, k_ddr_magic, sizeof k_ddr_magic) == 0) {
        const uint16_t count = get_u16_le(fip + tvn_fip_ddr_count_offset);
        if (count > tvn_ddr_max_entries)
            return k_code_fip_field;
        for (uint16_t n = 0; n < count; ++n) {
            const uint8_t* entry = fip + tvn_fip_ddr_entries_offset + n * tvn_ddr_entry_size;
            fip_layout::ddr d{get_u32_le(entry + tvn_ddr_entry_offset),
                              get_u32_le(entry + tvn_ddr_entry_length),
                              memcmp(entry, k_ddr_magic, sizeof k_ddr_magic) == 0};
            layout.payloads.push_back(d);
        }
        if (count > 0)
            layout.ddr_end = layout.payloads.back().at + layout.payloads.back().size;
        for (const fip_layout::ddr& d : layout.payloads)
            if (d.at < tvn_fip_size || d.at + d.size > layout.ddr_end)
                return k_code_fip_field;
        if (!tvn_range_ok(tvn_pkg_fip_offset, layout.ddr_end, total))
            return k_code_fip_field;
    }
    for (size_t k = 0; k < tvn_fip_stage_count; ++k) {
        const uint8_t* entry = fip + tvn_fip_entries_offset + k * tvn_fip_entry_size;
        const uint64_t offset = get_u64_le(entry + tvn_fip_entry_offset);
        const uint64_t size = get_u64_le(entry + tvn_fip_entry_length);
        const stage_word* kind = find_stage(get_u32_le(entry + tvn_fip_entry_uuid));
        if (size == 0 || kind == nullptr)
            continue;
        const uint64_t skip = kind->stage == k_bl30 ? k_bl30_skip : k_bl3x_skip;
        if (size < skip || offset > total ||
            !tvn_range_ok(tvn_pkg_fip_offset + offset, size, total))
            return k_code_fip_field;
        // The stage as bootmk3 placed it: a BL30 signer's image, or a BL3x
        // signature header of 656 bytes in front of the payload.
        const uint8_t* data = input.data() + tvn_pkg_fip_offset + offset;
        const bool marked =
            memcmp(data + tvn_bl3_sig_magic, k_sig_magic, sizeof k_sig_magic) == 0 &&
            (kind->stage == k_bl30 || get_u64_le(data + tvn_bl3_sig_payload_offset) == k_bl3x_skip);
        if (kind->stage != k_bl301 && !marked)
            return k_code_fip_field;
        layout.stages.push_back({kind, tvn_pkg_fip_offset + offset + skip, size - skip});
    }
    return 0;
}

// With "enable" the DDR payloads are encrypted in place: each must be whole
// AES blocks. Unencrypted, any size is carried as it is.
int check_ddr_encryptable(const fip_layout& layout) {
    for (const fip_layout::ddr& d : layout.payloads)
        if (d.encrypt && d.size % 16 != 0)
            return k_code_fip_field;
    return 0;
}

// AES-256-CBC with the key and a zero IV: over the whole buffer as one run,
// or (BL30) each 2048-byte chunk on its own.
int encrypt(std::vector<uint8_t>& data, size_t from, size_t n, const uint8_t* aes_key,
            bool chunked) {
    uint8_t material[tvn_aes_material_size] = {};
    tvn_wipe_guard wipe{material, sizeof material};
    memcpy(material, aes_key, tvn_aes_key_size);
    const size_t piece = chunked ? k_chunk : n;
    for (size_t done = 0; done < n; done += piece) {
        int rc = tvn_aes_cbc_buffer(data.data() + from + done, std::min(piece, n - done), material,
                                    tvn_aes_encrypt);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// The 512-byte stage prefix that carries a stage's load information from
// its info block into the signer's stage header.
std::vector<uint8_t> stage_prefix(const std::vector<uint8_t>& input, int stage) {
    const uint8_t* load = input.data() + tvn_pkg_fip_offset + tvn_fip_info_blocks_offset +
                          stage * tvn_fip_info_block_size + tvn_info_load;
    std::vector<uint8_t> prefix(tvn_stage_prefix_size, 0);
    put_u32_le(prefix.data(), tvn_stage_prefix_marker);
    put_u64_le(prefix.data() + 8, get_u64_le(load));
    put_u64_le(prefix.data() + 16, get_u64_le(load + 8));
    put_u64_le(prefix.data() + 24, get_u32_le(load + 24));
    put_u64_le(prefix.data() + 32, get_u64_le(load + 16));
    put_u64_le(prefix.data() + 40, get_u32_le(load + 28));
    return prefix;
}

// The run's key material: the package, and its AES key.
struct run_keys {
    const char* package = nullptr;
    uint8_t aes_key[tvn_aes_key_size] = {};
    ~run_keys() { tvn_wipe(aes_key, sizeof aes_key); }
};

// The stage's data as its signer takes them: BL31 and BL32 behind a stage
// prefix with their load information.
std::vector<uint8_t> stage_data(const std::vector<uint8_t>& input, const listed_stage& s) {
    std::vector<uint8_t> data;
    if (s.kind->stage == k_bl31 || s.kind->stage == k_bl32)
        data = stage_prefix(input, s.kind->stage);
    data.reserve(data.size() + s.data_size);
    data.insert(data.end(), input.begin() + static_cast<ptrdiff_t>(s.data_at),
                input.begin() + static_cast<ptrdiff_t>(s.data_at + s.data_size));
    return data;
}

int sign_bl30(const char* input_path, const std::vector<uint8_t>& input, const listed_stage& s,
              const run_keys& keys, std::vector<uint8_t>& out) {
    const std::vector<uint8_t> data = stage_data(input, s);
    const char* options[tvn_bl2_option_slots] = {};
    options[tvn_bl2_opt_input] = input_path; // named by the length message
    options[tvn_bl2_opt_tvnuserkey] = keys.package;
    std::vector<uint8_t> image;
    int rc = tvn_bl30_bl40_sig_bytes(options, tvn_stage_bl30, data, image);
    if (rc == 0)
        rc = encrypt(image, 0, image.size(), keys.aes_key, true);
    if (rc != 0)
        return rc;
    // Placed behind an unkeyed signature header, which the package drops.
    const char* bl3[tvn_bl3_option_slots] = {};
    bl3[tvn_bl3_opt_type] = "bl30";
    return tvn_bl3_sig_bytes_v3(bl3, image, out);
}

int sign_bl3x(const std::vector<uint8_t>& input, const listed_stage& s, const run_keys& keys,
              const char* aeskey, std::vector<uint8_t>& out) {
    const std::vector<uint8_t> data = stage_data(input, s);
    const char* options[tvn_bl3_option_slots] = {};
    options[tvn_bl3_opt_tvnuserkey] = keys.package;
    options[tvn_bl3_opt_type] = s.kind->word;
    options[tvn_bl3_opt_aes] = aeskey;
    return tvn_bl3_sig_bytes_v3(options, data, out);
}

// The USB BL2 that an unkeyed package carries, decompressed, or none.
int read_usb_bl2(const std::vector<uint8_t>& input, bool* found, std::vector<uint8_t>& usb) {
    *found = false;
    if (input.size() < tvn_usb_marker_size)
        return 0;
    const uint8_t* marker = input.data();
    if (memcmp(marker, k_usb_magic, 4) != 0 ||
        memcmp(marker + tvn_usb_marker_magic2, k_usb_magic, 4) != 0)
        return 0;
    const uint64_t header_at = get_u32_le(marker + tvn_usb_marker_at);
    if (header_at >= input.size())
        return 0;
    if (input.size() - header_at < tvn_lz4c_header_size)
        return k_code_usb;
    const uint8_t* header = input.data() + header_at;
    if (!tvn_lz4c_header_ok(header, tvn_lz4c_header_size))
        return 0;
    if (get_u32_le(header + tvn_lz4c_raw_size_offset) > tvn_usb_bl2_max ||
        tvn_lz4c_unpack(header, input.size() - header_at, usb) != 0)
        return k_code_usb;
    *found = true;
    return 0;
}

// Signs the USB BL2 as a BL2 area (older codes) and encrypts it.
int sign_usb_bl2(const std::vector<uint8_t>& usb, const run_keys& keys, std::vector<uint8_t>& out) {
    const char* options[tvn_bl2_option_slots] = {};
    options[tvn_bl2_opt_input] = "usb.bl2"; // never read: the image is in memory
    options[tvn_bl2_opt_tvnuserkey] = keys.package;
    int rc = tvn_bl2_sig_bytes(options, usb, out);
    return rc != 0 ? rc : encrypt(out, 0, out.size(), keys.aes_key, false);
}

int read_input(const char* path, std::vector<uint8_t>& input) {
    int rc = tvn_read_file(path, input);
    if (rc == tvn_read_cannot_open || rc == tvn_read_failed)
        return k_code_input_open;
    if (rc != tvn_read_ok || input.size() < tvn_pkg_ddr_offset)
        return k_code_input_short;
    return 0;
}

// The output's name, and the refusal of one that is an input.
int name_output(const char** options, tvn_boot_reassembly& record) {
    const char* input = options[tvn_bsig_opt_input];
    record.output = options[tvn_bsig_opt_output] != nullptr ? options[tvn_bsig_opt_output]
                                                            : std::string(input) + ".encrypt";
    for (int slot : {tvn_bsig_opt_input, tvn_bsig_opt_tvnuserkey, tvn_bsig_opt_userkey,
                     tvn_bsig_opt_rootkeymax})
        if (options[slot] != nullptr && tvn_exists(options[slot]))
            record.inputs.push_back(options[slot]);
    for (const std::string& in : record.inputs)
        if (tvn_same_file(record.output, in))
            return k_code_output;
    return tvn_boot_output_name_ok(record.output) ? 0 : k_code_output;
}

// The BL2 area re-signed, and encrypted with "enable".
int sign_bl2_area(const char* input_path, const std::vector<uint8_t>& input, const run_keys& keys,
                  const char* aeskey, std::vector<uint8_t>& area) {
    const char* options[tvn_bl2_option_slots] = {};
    options[tvn_bl2_opt_input] = input_path;
    options[tvn_bl2_opt_tvnuserkey] = keys.package;
    std::vector<uint8_t> bl2(input.begin(), input.begin() + tvn_bl2_area_size);
    int rc = tvn_bl2_sig_bytes_v3(options, bl2, area);
    if (rc != 0)
        return rc;
    // 0.10 encrypts the BL2 area in every run.
    if constexpr (!tvn_release_010)
        if (!enabled(aeskey))
            return 0;
    return encrypt(area, 0, area.size(), keys.aes_key, false);
}

// Every listed stage signed by its signer; BL301 is signed, but the
// package has no place for it.
int sign_stages(const char* input_path, const std::vector<uint8_t>& input, const fip_layout& layout,
                const run_keys& keys, const char* aeskey,
                std::vector<uint8_t> (&signed_stages)[tvn_fip_stage_count],
                tvn_boot_reassembly& record) {
    for (const listed_stage& s : layout.stages) {
        std::vector<uint8_t> out;
        int rc = s.kind->stage == k_bl30 ? sign_bl30(input_path, input, s, keys, out)
                                         : sign_bl3x(input, s, keys, aeskey, out);
        if (rc != 0)
            return rc;
        if (s.kind->stage != k_bl301) {
            signed_stages[s.kind->stage] = std::move(out);
            record.stages[s.kind->stage] = &signed_stages[s.kind->stage];
        }
    }
    return 0;
}

// The USB BL2 of the input, signed and encrypted, or none.
int sign_usb_part(const std::vector<uint8_t>& input, const run_keys& keys,
                  std::vector<uint8_t>& usb_signed, bool* has_usb) {
    std::vector<uint8_t> usb;
    int rc = read_usb_bl2(input, has_usb, usb);
    if (rc != 0 || !*has_usb)
        return rc;
    return sign_usb_bl2(usb, keys, usb_signed);
}

int boot_sig_file(const char** options) {
    int rc = tvn_key_blob_check(options[tvn_bsig_opt_tvnuserkey], 1);
    if (rc != 0)
        return rc;
    const char* input_path = options[tvn_bsig_opt_input];
    if (input_path == nullptr)
        return k_code_input_open;
    tvn_boot_reassembly record;
    rc = name_output(options, record);
    if (rc != 0)
        return rc;
    std::vector<uint8_t> input;
    rc = read_input(input_path, input);
    if (rc != 0)
        return rc;
    fip_layout layout;
    rc = read_layout(input, layout);
    if (rc == 0 && enabled(options[tvn_bsig_opt_aeskey]))
        rc = check_ddr_encryptable(layout);
    if (rc != 0)
        return rc;

    run_keys keys;
    keys.package = options[tvn_bsig_opt_tvnuserkey];
    const char* aeskey = options[tvn_bsig_opt_aeskey];
    // The package's AES key is its last 32 bytes; the BL2 signer checks its size.
    if (tvn_aes_key_read(keys.package, keys.aes_key) == tvn_aes_key_cannot_read)
        return k_code_input_open;
    rc = sign_bl2_area(input_path, input, keys, aeskey, record.bl2_area);
    if (rc != 0)
        return rc;
    std::vector<uint8_t> signed_stages[tvn_fip_stage_count];
    rc = sign_stages(input_path, input, layout, keys, aeskey, signed_stages, record);
    if (rc != 0)
        return rc;
    bool has_usb = false;
    std::vector<uint8_t> usb_signed;
    rc = sign_usb_part(input, keys, usb_signed, &has_usb);
    if (rc != 0)
        return rc;

    record.usb_bl2 = has_usb ? &usb_signed : nullptr;
    record.key_file = options[tvn_bsig_opt_tvnuserkey] != nullptr ? options[tvn_bsig_opt_tvnuserkey]
                                                                  : options[tvn_bsig_opt_userkey];
    record.input = &input;
    record.aeskey = aeskey;
    return tvn_boot_make_file_v3(record);
}

int run_handler(int argc, char** argv, const handler_codes& c, const char** options) {
    if (argc < k_min_argc)
        return c.too_few;
    if (tvn_parse_options(argc, argv, k_options, options) != 0)
        return -1;
    if (options[tvn_bsig_opt_tvnuserkey] != nullptr && argc < k_min_package_argc)
        return c.package_args;
    for (int slot = tvn_bsig_opt_input; slot <= tvn_bsig_opt_rootkeymax; ++slot) {
        if (options[slot] != nullptr && !tvn_exists(options[slot])) {
            printf("tvn log: error! Illegal [%s] %s\n", k_options[slot].name, options[slot]);
            return c.illegal;
        }
    }
    if (options[tvn_bsig_opt_input] == nullptr) {
        printf("tvn log: error! Please set input first!\n");
        return c.no_input;
    }
    return 0;
}

} // namespace

int tvn_boot_sig_file_v3(const char** options) {
    return boot_sig_file(options);
}

int tvn_boot_check_layout(const std::vector<uint8_t>& package) {
    fip_layout layout;
    return read_layout(package, layout);
}

int tvn_boot_read_usb_bl2(const std::vector<uint8_t>& package, bool* found,
                          std::vector<uint8_t>& usb) {
    return read_usb_bl2(package, found, usb);
}

int tvn_boot_make_file_v3(const tvn_boot_reassembly& r) {
    if (r.bl2_area.size() < tvn_bl2_area_size || r.input == nullptr ||
        r.input->size() < tvn_pkg_ddr_offset)
        return k_code_no_bl2_area;
    tvn_boot_key key;
    tvn_boot_key_load(r.key_file, key);
    // 0.10 encrypts the FIP block and the DDR payloads of every keyed package.
    bool encrypt_fip = key.keyed;
    if constexpr (!tvn_release_010)
        encrypt_fip = key.keyed && enabled(r.aeskey);
    // The road always names the output; there is no BL2 area file to name it after.
    if (r.output.empty())
        return k_code_output;
    const std::string& output = r.output;
    const std::vector<uint8_t>& input = *r.input;
    fip_layout layout;
    int rc = read_layout(input, layout);
    if (rc == 0 && encrypt_fip)
        rc = check_ddr_encryptable(layout);
    if (rc != 0)
        return rc;

    uint8_t fip[tvn_fip_size];
    tvn_wipe_guard wipe_fip{fip, sizeof fip};
    memcpy(fip, input.data() + tvn_pkg_fip_offset, tvn_fip_size);
    tvn_fip_put_toc(fip);

    // The BL2 area, the old FIP block's place and the DDR payloads as they
    // are; the stages start where the zero fill to 16 KiB ends.
    std::vector<uint8_t> package;
    size_t expected = tvn_pkg_fip_offset + layout.ddr_end + tvn_pkg_align + tvn_upg_block_size;
    for (const std::vector<uint8_t>* stage : r.stages)
        expected += stage != nullptr ? stage->size() : 0;
    package.reserve(expected); // the stages and the upgrade signature are appended
    package.assign(r.bl2_area.begin(), r.bl2_area.begin() + tvn_bl2_area_size);
    package.insert(package.end(), input.begin() + tvn_pkg_fip_offset,
                   input.begin() + static_cast<ptrdiff_t>(tvn_pkg_fip_offset + layout.ddr_end));
    const uint64_t running = (layout.ddr_end + tvn_pkg_align - 1) / tvn_pkg_align * tvn_pkg_align;
    package.resize(tvn_pkg_fip_offset + running, 0);

    tvn_stage_placement placement;
    for (size_t k = 0; k < tvn_fip_stage_count; ++k)
        placement.stages[k] = r.stages[k];
    placement.defaults = tvn_boot_sig_defaults;
    placement.keyed = key.keyed;
    placement.aes_key = encrypt_fip ? key.aes_key : nullptr;
    placement.check_marks = false;
    if (tvn_fip_place_stages(fip, placement, running, package) != 0)
        return k_code_fip_field;
    if (tvn_fip_protect(fip, key.keyed ? &key.rsa.ctx : nullptr,
                        encrypt_fip ? key.aes_key : nullptr) != 0)
        return k_code_fip_sign;
    if (encrypt_fip) {
        for (const fip_layout::ddr& d : layout.payloads) {
            if (!d.encrypt)
                continue;
            rc = encrypt(package, tvn_pkg_fip_offset + d.at, d.size, key.aes_key, false);
            if (rc != 0)
                return rc;
        }
    }
    memcpy(package.data() + tvn_pkg_fip_offset, fip, tvn_fip_size);

    tvn_uboot_args derive;
    if (!key.keyed && r.usb_bl2 != nullptr && r.usb_bl2->size() <= tvn_usb_bl2_max &&
        tvn_boot_append_usb(package, *r.usb_bl2) == 0)
        derive.usb_bl2 = r.usb_bl2;
    derive.package_path = output;
    derive.package = &package;
    derive.key_package = key.keyed ? r.key_file : nullptr;
    derive.inputs = r.inputs;
    return tvn_boot_package_commit(derive, k_code_output);
}

int tvn_boot_sig_v3(int argc, char** argv) {
    const char* options[tvn_bsig_option_slots] = {};
    int rc = run_handler(argc, argv, k_bootsig3_codes, options);
    return rc != 0 ? rc : tvn_boot_sig_file_v3(options);
}

int tvn_boot_sig(int argc, char** argv) {
    const char* options[tvn_bsig_option_slots] = {};
    int rc = run_handler(argc, argv, k_bootsig_codes, options);
    if (rc != 0)
        return rc;
    optind = 2;
    return tvn_boot_sig_v3(argc, argv);
}
