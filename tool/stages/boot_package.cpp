// bootmk and bootmk3: assemble a boot package, and the FIP block routines
// that the bootsig reassembly shares.
#include "tool/stages/boot_package.h"

#include "tool/command_line.h"
#include "tool/common/bytes.h"
#include "tool/common/file_routines.h"
#include "tool/common/secret.h"
#include "tool/common/stage_aes.h"
#include "tool/handlers.h"
#include "tool/keys/key_record.h"
#include "tool/keys/rsa_key_file.h"
#include "tool/keys/rsa_layer.h"
#include "tool/release.h"
#include "tool/stages/bl3_sig.h"
#include "tool/stages/boot_derive.h"
#include "tool/stages/control_block.h"
#include "tool/stages/control_block_sig.h"
#include "tool/stages/upgrade_sig.h"

#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <sys/stat.h>

// Builds a boot package in memory and hands it to the commit step, and supplies the routines that
// fill and protect its FIP block. The BL2 area comes first, then a 16 KiB slot for the block, the
// DDR payloads and the stage data. A running offset, counted from the start of the FIP block, has
// to grow in step with the package bytes, because the table entries are written from it. The block
// is built in its own buffer, and its digest or signature comes after the last entry is written.
// Only then is it copied into its slot, and an unkeyed package may get a USB part at its end.
const tvn_load_info tvn_boot_make_defaults[tvn_fip_stage_count] = {
    {0x1100000, 0, 0, 0, 0},
    {0x10100000, 0x5000000, 0x5100000, 0x300000, 0x200000},
    {0x5300000, 0x5300000, 0x5300000, 0x2000000, 0x1400000},
    {0x1000000, 0, 0, 0, 0},
};

// Rows follow the stage order BL30 to BL33, as in the table above. A row is used when its stage is
// absent or its file has no stage header.
const tvn_load_info tvn_boot_sig_defaults[tvn_fip_stage_count] = {
    {0x1100000, 0, 0, 0, 0},
    {0x10100000, 0x10000000, 0x10100000, 0x200000, 0x100000},
    {0x5300000, 0x32000000, 0x32320000, 0x3200, 0x100},
    {0x1000000, 0, 0, 0, 0},
};

namespace {

// One UUID per info entry. The first four belong to the image entries of the same index and are
// cleared again for an absent stage; the fifth has no image entry, so it is written in every
// package.
const uint8_t k_info_uuids[tvn_fip_info_count][16] = {
    {0xf4, 0x1d, 0x14, 0x86, 0xcb, 0x95, 0xe6, 0x11, 0x84, 0x88, 0x84, 0x2b, 0x2b, 0x01, 0xca,
     0x38},
    {0x48, 0x56, 0xcc, 0xc2, 0xcc, 0x85, 0xe6, 0x11, 0xa5, 0x36, 0x3c, 0x97, 0x0e, 0x97, 0xa0,
     0xee},
    {0xca, 0xaf, 0xb0, 0x33, 0xce, 0x85, 0xe6, 0x11, 0x8c, 0x32, 0x00, 0x22, 0x19, 0xc7, 0x77,
     0x2f},
    {0x34, 0xa1, 0x48, 0xb8, 0xbc, 0x90, 0xe6, 0x11, 0x8f, 0xef, 0xa4, 0xba, 0xdb, 0x19, 0xde,
     0x03},
    {0x8e, 0x59, 0xd6, 0x5d, 0x5e, 0x8b, 0xe6, 0x11, 0xbc, 0xb5, 0xf0, 0xde, 0xf1, 0x83, 0x72,
     0x96},
};

constexpr uint8_t k_ddr_magic[4] = {'@', 'D', 'F', 'M'};
constexpr uint8_t k_usb_magic[4] = {'B', 'L', '2', 'U'};
constexpr uint8_t k_key_magic[4] = {'@', 'K', 'E', 'Y'};
constexpr uint8_t k_sig_magic[4] = {'@', 'T', 'V', 'N'};
constexpr uint8_t k_stage_header_magic[8] = {'B', 'L', '3', 'X', '-', 'H', 'D', 'R'};
const char* const k_stage_words[tvn_fip_stage_count] = {"bl30", "bl31", "bl32", "bl33"};
constexpr size_t k_usb_align = 16;

constexpr int k_code_no_bl2 = 19648;
constexpr int k_code_output = 19687;
constexpr int k_code_ddr_open = 19744;
constexpr int k_code_ddr_magic = 19832;
constexpr int k_code_ddr_digest = 19825;
constexpr int k_code_bl2_open = 1829;  // as the copy that takes the BL2 area
constexpr int k_code_bl2_short = 1837; // likewise
// Codes of this tool: a stage file that the package cannot take, and a
// FIP block signature that cannot be made or does not verify.
constexpr int k_code_stage = 19850;
constexpr int k_code_fip_sign = 19870;

// Rounds up to a multiple of `to`, which must not be zero: 0x4100 with 0x4000 gives 0x8000, while
// 0 and exact multiples stay as they are. The sum n + to - 1 must fit 64 bits.
uint64_t align_up(uint64_t n, uint64_t to) {
    return (n + to - 1) / to * to;
}

// The caller keeps k below 4. The tables touch without a gap: four image entries from 0x20 end at
// 0xC0, where the info entries begin.
uint8_t* image_entry(uint8_t* fip, size_t k) {
    return fip + tvn_fip_entries_offset + k * tvn_fip_entry_size;
}

// Five entries of 40 bytes from 0xC0 end at 0x188, where the info blocks begin.
uint8_t* info_entry(uint8_t* fip, size_t k) {
    return fip + tvn_fip_info_entries_offset + k * tvn_fip_entry_size;
}

// Five blocks of 0x468 bytes from 0x188 end at 0x1790, exactly at the DDR table's magic, so
// neither count nor size can grow without moving that table.
uint8_t* info_block(uint8_t* fip, size_t k) {
    return fip + tvn_fip_info_blocks_offset + k * tvn_fip_info_block_size;
}

// Fills 32 bytes, the same size that is copied straight out of a stage header when a file has one.
void put_load_info(uint8_t* p, const tvn_load_info& info) {
    put_u64_le(p, info.w1);
    put_u64_le(p + 8, info.w2);
    put_u64_le(p + 16, info.w3);
    put_u32_le(p + 24, info.w4);
    put_u32_le(p + 28, info.w5);
}

// The length is tested first because the later tests read inside the header. A file that fails one
// of them is taken to begin directly with its key prefix.
bool has_stage_header(const std::vector<uint8_t>& file) {
    return file.size() >= tvn_bl3_stage_header_size &&
           memcmp(file.data() + tvn_bl3_sh_magic, k_stage_header_magic,
                  sizeof k_stage_header_magic) == 0 &&
           get_u32_le(file.data() + tvn_bl3_sh_size) == tvn_bl3_stage_header_size &&
           get_u32_le(file.data() + tvn_bl3_sh_prefix) == tvn_stage_prefix_marker;
}

// Where the key prefix begins, and where the stage's data begin.
size_t key_prefix_at(const std::vector<uint8_t>& file) {
    return has_stage_header(file) ? tvn_bl3_stage_header_size : 0;
}

// For BL31 to BL33 the signature header stays in front of the payload and goes into the package
// with it. BL30 loses its header as well, so its data begin one header later.
size_t stage_skip(const std::vector<uint8_t>& file, int stage) {
    size_t skip = key_prefix_at(file) + tvn_key_prefix_size;
    return stage == tvn_boot_bl30 ? skip + tvn_bl3_sig_header_size : skip;
}

} // namespace

// Kept apart from tvn_fip_init because the reassembly starts from a copy of an existing block and
// must refresh these two fields without clearing the rest.
void tvn_fip_put_toc(uint8_t fip[tvn_fip_size]) {
    put_u32_le(fip + tvn_fip_toc_name_offset, tvn_fip_toc_name);
    put_u32_le(fip + tvn_fip_toc_serial_offset, tvn_fip_toc_serial);
}

// The clearing also sets the DDR count to 0 and leaves zeros in the fields that later steps write
// only under a condition, such as the key bits and the AES key.
void tvn_fip_init(uint8_t fip[tvn_fip_size]) {
    memset(fip, 0, tvn_fip_size);
    tvn_fip_put_toc(fip);
    memcpy(fip + tvn_fip_ddr_magic_offset, k_ddr_magic, sizeof k_ddr_magic);
}

// The blob is checked in full before the block, the payloads or *running change. Callers keep
// *running equal to tvn_fip_size plus payloads.size(), so that the stored offsets match where the
// payloads land.
int tvn_fip_add_ddr(uint8_t fip[tvn_fip_size], const std::vector<uint8_t>& blob, const char* name,
                    uint64_t* running, std::vector<uint8_t>& payloads) {
    // The count is also the index of the next free slot. Ten entries of 64 bytes from 0x17A0 end
    // at 0x1A20, and the limit keeps the write below inside that table.
    const uint16_t count = get_u16_le(fip + tvn_fip_ddr_count_offset);
    if (count >= tvn_ddr_max_entries)
        return k_code_ddr_magic;
    // The magic sits behind the 32-byte digest, so at least 36 bytes are needed before it may be
    // compared.
    const bool has_magic =
        blob.size() >= tvn_ddr_blob_header + sizeof k_ddr_magic &&
        memcmp(blob.data() + tvn_ddr_blob_header, k_ddr_magic, sizeof k_ddr_magic) == 0;
    // 0.10 leaves a blob without the magic out of the package, silently.
    if constexpr (tvn_release_010)
        if (!has_magic)
            return 0;
    // A blob of 50 bytes can show the magic and still lack a full header. Refusing it here keeps
    // the payload size below from wrapping around; exactly 96 bytes passes with an empty payload.
    if (blob.size() < tvn_ddr_blob_payload || !has_magic) {
        printf("tvn log : FW file %s magic error!\n", name);
        return k_code_ddr_magic;
    }
    uint8_t digest[tvn_sha256_size];
    if (tvn_sha256(blob.data() + tvn_ddr_blob_header, blob.size() - tvn_ddr_blob_header, digest) !=
        0)
        return k_code_ddr_digest;
    // The first 32 bytes of the blob hold the expected digest, which covers the header as well as
    // the payload.
    if (memcmp(digest, blob.data(), sizeof digest) != 0) {
        // So does it with a blob whose digest is wrong.
        if constexpr (tvn_release_010)
            return 0;
        printf("tvn log : FW file %s checksum error!\n", name);
        return k_code_ddr_digest;
    }
    const size_t payload_size = blob.size() - tvn_ddr_blob_payload;
    const uint64_t padded = align_up(payload_size, tvn_pkg_align);
    // The table stores 32-bit offsets and sizes.
    if (*running + padded > UINT32_MAX)
        return k_code_ddr_magic;
    // An index is kept, not a pointer, because the insertion may move the vector's storage.
    const size_t start = payloads.size();
    payloads.insert(payloads.end(), blob.begin() + tvn_ddr_blob_payload, blob.end());
    payloads.resize(start + padded, 0);

    uint8_t* entry = fip + tvn_fip_ddr_entries_offset + count * tvn_ddr_entry_size;
    // The header is copied first, since the next writes replace its offset, length and digest. Its
    // magic stays in the entry's first bytes, where the reassembly looks to decide whether a
    // payload gets encrypted.
    memcpy(entry, blob.data() + tvn_ddr_blob_header, tvn_ddr_entry_size);
    put_u32_le(entry + tvn_ddr_entry_offset, static_cast<uint32_t>(*running));
    put_u32_le(entry + tvn_ddr_entry_length, static_cast<uint32_t>(padded));
    // This digest covers the payload with its zero padding but not the header, so it differs from
    // the one that the blob carried.
    if (tvn_sha256(payloads.data() + start, padded, entry + tvn_ddr_entry_digest) != 0)
        return k_code_ddr_digest;
    // The count goes up last, so an entry whose digest failed is never counted.
    put_u16_le(fip + tvn_fip_ddr_count_offset, static_cast<uint16_t>(count + 1));
    *running += padded;
    return 0;
}

// Only the length matters without check_marks, because the signature header may then be encrypted
// and show no mark.
bool tvn_stage_file_ok(const std::vector<uint8_t>& file, int stage, bool check_marks) {
    const size_t prefix = key_prefix_at(file);
    const size_t sig_header = prefix + tvn_key_prefix_size;
    // Both lengths are needed: for BL31 to BL33 the skip ends at the signature header, yet the
    // mark that is compared below lies inside that header.
    if (file.size() < stage_skip(file, stage) ||
        file.size() < sig_header + tvn_bl3_sig_magic + sizeof k_sig_magic)
        return false;
    if (!check_marks)
        return true;
    const bool key_mark = memcmp(file.data() + prefix, k_key_magic, sizeof k_key_magic) == 0;
    // 0.10's BL3x signer encrypts every keyed stage from the signature
    // header on: only the plain key prefix shows a mark there.
    if constexpr (tvn_release_010)
        return key_mark;
    return key_mark && memcmp(file.data() + sig_header + tvn_bl3_sig_magic, k_sig_magic,
                              sizeof k_sig_magic) == 0;
}

// On entry the package must end at block offset `running`. The offset is passed by value, so the
// caller's copy does not move. A bad stage file can end the call after earlier stages were already
// appended.
int tvn_fip_place_stages(uint8_t fip[tvn_fip_size], const tvn_stage_placement& placement,
                         uint64_t running, std::vector<uint8_t>& package) {
    for (size_t k = 0; k < tvn_fip_info_count; ++k) {
        uint8_t* info = info_entry(fip, k);
        memcpy(info + tvn_fip_entry_uuid, k_info_uuids[k], 16);
        // The offset counts from the start of the block: for k = 1 it is 0x188 + 0x468 = 0x5F0.
        put_u64_le(info + tvn_fip_entry_offset,
                   tvn_fip_info_blocks_offset + k * tvn_fip_info_block_size);
        put_u64_le(info + tvn_fip_entry_length, tvn_fip_info_block_size);
        put_u64_le(info + 32, 0);
    }
    // Stage data follow one another without padding: a stage of 0x1230 bytes at 0x8000 puts the
    // next one at 0x9230.
    for (size_t k = 0; k < tvn_fip_stage_count; ++k) {
        const int stage = static_cast<int>(k);
        uint8_t* entry = image_entry(fip, k);
        uint8_t* block = info_block(fip, k);
        memcpy(entry + tvn_fip_entry_uuid, tvn_bl3_type_uuid(k_stage_words[k]), 16);
        put_u64_le(entry + tvn_fip_entry_offset, running);
        put_u64_le(entry + 32, 0);
        const std::vector<uint8_t>* file = placement.stages[k];
        if (file == nullptr) {
            // An absent stage keeps its UUID and gets the offset of whatever comes next; the zero
            // length is what marks it, and read_layout passes over such an entry.
            put_u64_le(entry + tvn_fip_entry_length, 0);
            put_load_info(block + tvn_info_load, placement.defaults[k]);
            // Only the info entry is cleared again. The info block keeps the default load
            // information just written.
            memset(info_entry(fip, k), 0, tvn_fip_entry_size);
            continue;
        }
        // Must come before the subtraction below, which relies on the file being at least as long
        // as its skip.
        if (!tvn_stage_file_ok(*file, stage, placement.check_marks))
            return -1;
        const size_t prefix = key_prefix_at(*file);
        const size_t skip = stage_skip(*file, stage);
        const uint64_t size = file->size() - skip;
        put_u64_le(entry + tvn_fip_entry_length, size);
        // The stage header's own load information wins over the defaults and is copied as raw
        // bytes.
        if (prefix != 0)
            memcpy(block + tvn_info_load, file->data() + tvn_bl3_sh_load, tvn_load_info_size);
        else
            put_load_info(block + tvn_info_load, placement.defaults[k]);
        // Depends on `keyed` alone: a reassembled package can be signed yet not encrypted, and
        // then has the key bits but no AES key.
        if (placement.keyed)
            put_u32_le(block + tvn_info_key_bits, tvn_info_key_bits_value);
        // A caller that passes a key here must pass it to tvn_fip_protect too, or the key would
        // stay readable in the block.
        if (placement.aes_key != nullptr)
            memcpy(block + tvn_info_aes_key, placement.aes_key, tvn_aes_key_size);
        // The verifier key comes from the key prefix, which is itself left out of the package, so
        // this is the copy that remains.
        memcpy(block + tvn_info_vkey, file->data() + prefix + tvn_key_prefix_vkey_offset,
               tvn_verifier_key_size);
        package.insert(package.end(), file->begin() + static_cast<ptrdiff_t>(skip), file->end());
        running += size;
    }
    return 0;
}

// Has to be the last step that touches the block: a later change would break the digest or
// signature, and an encrypted block can no longer be edited by field.
int tvn_fip_protect(uint8_t fip[tvn_fip_size], mbedtls_rsa_context* rsa, const uint8_t* aes_key) {
    if (rsa == nullptr)
        return tvn_sha256(fip + tvn_fip_signed_from, tvn_fip_digest_offset - tvn_fip_signed_from,
                          fip + tvn_fip_digest_offset) == 0
                   ? 0
                   : -1;
    const size_t length = rsa->len;
    if (length == 0 || length > 512)
        return -1;
    // The signature ends with the block, so its start depends on the key: 256 bytes begin at
    // 0x3F00 and 512 at 0x3E00, both well behind the DDR table's end at 0x1A20.
    const size_t sig_at = tvn_fip_size - length;
    uint8_t digest[tvn_sha256_size];
    if (tvn_sha256(fip + tvn_fip_signed_from, sig_at - tvn_fip_signed_from, digest) != 0 ||
        tvn_rsa_sign_sha256(rsa, digest, fip + sig_at) != 0)
        return -1;
    if (aes_key == nullptr)
        return 0;
    // The key fills the front of the material and the zeros behind it serve as the IV.
    uint8_t material[tvn_aes_material_size] = {};
    tvn_wipe_guard wipe{material, sizeof material};
    memcpy(material, aes_key, tvn_aes_key_size);
    // Encryption runs after signing and covers the signature too, so a reader has to decrypt the
    // block before it can verify it.
    return tvn_aes_cbc_buffer(fip, tvn_fip_size, material, tvn_aes_encrypt) == 0 ? 0 : -1;
}

// Compression goes into a separate buffer first, so a failure leaves the package alone. The marker
// then replaces the first 16 bytes of the BL2 area.
int tvn_boot_append_usb(std::vector<uint8_t>& package, const std::vector<uint8_t>& usb_bl2) {
    std::vector<uint8_t> part;
    if (package.size() < tvn_usb_marker_size || package.size() > UINT32_MAX ||
        tvn_lz4c_pack(usb_bl2.data(), usb_bl2.size(), true, part) != 0)
        return -1;
    part.resize(align_up(part.size(), k_usb_align), 0);
    // Taken before the insertion, while the package's end is still the place where the part will
    // begin.
    const uint32_t header_at = static_cast<uint32_t>(package.size());
    package.insert(package.end(), part.begin(), part.end());
    // Fetched after the insertion, which may have moved the storage.
    uint8_t* marker = package.data();
    memcpy(marker, k_usb_magic, sizeof k_usb_magic);
    put_u32_le(marker + tvn_usb_marker_at, header_at);
    // The stored size includes the padding: a part of 100 bytes is recorded as 112.
    put_u32_le(marker + tvn_usb_marker_length, static_cast<uint32_t>(part.size()));
    memcpy(marker + tvn_usb_marker_magic2, k_usb_magic, sizeof k_usb_magic);
    return 0;
}

tvn_boot_key::~tvn_boot_key() {
    tvn_wipe(aes_key, sizeof aes_key);
}

namespace {

// The last 32 bytes of a key file of `size` bytes, of which `head` holds the
// first ones: the key form needs no more than its head, so a large file is
// never read whole.
int read_aes_tail(const char* path, const std::vector<uint8_t>& head, int64_t size,
                  uint8_t aes_key[tvn_aes_key_size]) {
    if (size < static_cast<int64_t>(tvn_aes_key_size))
        return -1;
    // When the head is already the whole file, its tail is in memory and the file is not opened
    // again.
    if (static_cast<int64_t>(head.size()) == size) {
        memcpy(aes_key, head.data() + head.size() - tvn_aes_key_size, tvn_aes_key_size);
        return 0;
    }
    tvn_file_ptr f = tvn_open(path, "rb");
    // For a file of 100000 bytes the read starts at 99968.
    if (!f || fseeko(f.get(), size - static_cast<int64_t>(tvn_aes_key_size), SEEK_SET) != 0)
        return -1;
    return tvn_read_exact(f.get(), aes_key, tvn_aes_key_size);
}

} // namespace

// The AES key is gathered in a local buffer and handed over only once the RSA key has loaded. On
// failure `keyed` stays false and key.aes_key is not written, so callers need to look only at
// `keyed`.
void tvn_boot_key_load(const char* path, tvn_boot_key& key) {
    tvn_secret_bytes file;
    int64_t size = 0;
    uint8_t aes_key[tvn_aes_key_size];
    tvn_wipe_guard wipe_aes{aes_key, sizeof aes_key};
    if (path == nullptr || tvn_file_size(path, &size) != 0 || tvn_key_file_read(path, file) != 0 ||
        read_aes_tail(path, file.bytes, size, aes_key) != 0 ||
        tvn_kv_load_rsa_key_bytes(&key.rsa.ctx, file.bytes.data(), file.bytes.size()) != 0)
        return;
    memcpy(key.aes_key, aes_key, tvn_aes_key_size);
    key.keyed = true;
}

// lstat looks at the link itself, so a symlink passes whatever it points to. A failed lstat counts
// as nothing standing there; an empty path is refused.
bool tvn_boot_output_name_ok(const std::string& path) {
    struct stat st;
    return path.empty()
               ? false
               : lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
}

namespace {

// Slots of the option array of bootmk and bootmk3.
enum : int {
    k_opt_bl2 = 0,
    k_opt_bl30 = 1, // to k_opt_bl33 = 4, in stage order
    k_opt_bl3x = 5,
    k_opt_output = 6,
    k_opt_userkey = 7,
    k_opt_input = 8,
    k_opt_level = 9,
    k_opt_bl2usb = 10,
    k_opt_ddrfw0 = 11, // to ddrfw9 = 20
    k_option_slots = 21,
};

const struct option k_options[] = {
    {"bl2", required_argument, nullptr, '0'},    {"bl30", required_argument, nullptr, '1'},
    {"bl31", required_argument, nullptr, '2'},   {"bl32", required_argument, nullptr, '3'},
    {"bl33", required_argument, nullptr, '4'},   {"bl3x", required_argument, nullptr, '5'},
    {"output", required_argument, nullptr, '6'}, {"userkey", required_argument, nullptr, '7'},
    {"input", required_argument, nullptr, '8'},  {"level", required_argument, nullptr, '9'},
    {"bl2usb", required_argument, nullptr, 'a'}, {"ddrfw0", required_argument, nullptr, 'b'},
    {"ddrfw1", required_argument, nullptr, 'c'}, {"ddrfw2", required_argument, nullptr, 'd'},
    {"ddrfw3", required_argument, nullptr, 'e'}, {"ddrfw4", required_argument, nullptr, 'f'},
    {"ddrfw5", required_argument, nullptr, 'g'}, {"ddrfw6", required_argument, nullptr, 'h'},
    {"ddrfw7", required_argument, nullptr, 'i'}, {"ddrfw8", required_argument, nullptr, 'j'},
    {"ddrfw9", required_argument, nullptr, 'k'}, {nullptr, 0, nullptr, 0},
};

// A named file that does not exist counts as not given.
const char* given_file(const char** options, int slot) {
    const char* value = options[slot];
    return value != nullptr && tvn_exists(value) ? value : nullptr;
}

// The first 65536 bytes of the bl2 file.
int read_bl2_area(const char* path, std::vector<uint8_t>& area) {
    // A longer file is cut at 65536 bytes; a shorter one is refused, because the FIP block has to
    // begin exactly there.
    int rc = tvn_read_file_prefix(path, area, tvn_pkg_fip_offset);
    if (rc == tvn_read_cannot_open)
        return k_code_bl2_open;
    return rc == tvn_read_ok && area.size() == tvn_pkg_fip_offset ? 0 : k_code_bl2_short;
}

// Names are checked first, then the output is created, and the package is built wholly in memory
// before the commit.
int boot_make(const char** options) {
    const char* bl2 = given_file(options, k_opt_bl2);
    if (bl2 == nullptr)
        return k_code_no_bl2;
    tvn_boot_key key;
    // The key is loaded before the output is named, since the default suffix depends on whether it
    // loaded.
    tvn_boot_key_load(given_file(options, k_opt_userkey), key);
    const std::string output = options[k_opt_output] != nullptr
                                   ? options[k_opt_output]
                                   : std::string(bl2) + (key.keyed ? ".encrypt" : ".pkg");

    // Every file the command reads; the package may be none of them.
    tvn_uboot_args derive;
    for (int slot = 0; slot < k_option_slots; ++slot) {
        const char* file = given_file(options, slot);
        if (file != nullptr && slot != k_opt_bl3x && slot != k_opt_output && slot != k_opt_input &&
            slot != k_opt_level)
            derive.inputs.push_back(file);
    }
    // Compared before the output is created, so a run that names one of its own inputs as output
    // stops with nothing made.
    for (const std::string& input : derive.inputs)
        if (tvn_same_file(output, input))
            return k_code_output;
    if (!tvn_boot_output_name_ok(output))
        return k_code_output;
    // The package file is made before anything is read, so a place it
    // cannot be written to fails first; it appears only at the commit.
    tvn_output_set outputs;
    FILE* package_file = tvn_output_create(outputs, output, false);
    if (package_file == nullptr)
        return k_code_output;

    std::vector<uint8_t> package;
    int rc = read_bl2_area(bl2, package);
    if (rc != 0)
        return rc;

    uint8_t fip[tvn_fip_size];
    tvn_wipe_guard wipe_fip{fip, sizeof fip}; // holds the AES key before it is encrypted
    tvn_fip_init(fip);
    // Offsets count from the FIP block, which takes up the first 0x4000 bytes itself; the first
    // payload therefore lands at package offset 0x14000.
    uint64_t running = tvn_fip_size;
    std::vector<uint8_t> ddr_payloads;
    // Blobs are added in option order and gaps close up: with only ddrfw0 and ddrfw3 given, they
    // fill entries 0 and 1.
    for (int n = 0; n < static_cast<int>(tvn_ddr_max_entries); ++n) {
        const char* blob_path = given_file(options, k_opt_ddrfw0 + n);
        if (blob_path == nullptr)
            continue;
        std::vector<uint8_t> blob;
        if (tvn_read_file(blob_path, blob) != tvn_read_ok)
            return k_code_ddr_open;
        rc = tvn_fip_add_ddr(fip, blob, options[k_opt_ddrfw0 + n], &running, ddr_payloads);
        if (rc != 0)
            return rc;
    }

    // The placement holds pointers into this array, so it must live until the stages have been
    // placed.
    std::vector<uint8_t> stage_files[tvn_fip_stage_count];
    tvn_stage_placement placement;
    for (size_t k = 0; k < tvn_fip_stage_count; ++k) {
        const char* stage_path = given_file(options, k_opt_bl30 + static_cast<int>(k));
        if (stage_path == nullptr)
            continue;
        if (tvn_read_file(stage_path, stage_files[k]) != tvn_read_ok)
            return k_code_stage;
        placement.stages[k] = &stage_files[k];
    }
    placement.defaults = tvn_boot_make_defaults;
    placement.keyed = key.keyed;
    placement.aes_key = key.keyed ? key.aes_key : nullptr;

    // An upper estimate for the reserve: whole stage files are counted, though their prefixes are
    // not copied.
    size_t expected = tvn_pkg_ddr_offset + ddr_payloads.size() + tvn_upg_block_size;
    for (const std::vector<uint8_t>& file : stage_files)
        expected += file.size();
    package.reserve(expected); // the stages and the upgrade signature are appended
    package.resize(tvn_pkg_ddr_offset, 0);
    package.insert(package.end(), ddr_payloads.begin(), ddr_payloads.end());
    // The package now ends at block offset `running`, as the call needs: one payload padded to
    // 0x8000 makes `running` 0xC000 and the package 0x1C000 bytes long.
    if (tvn_fip_place_stages(fip, placement, running, package) != 0)
        return k_code_stage;
    if (tvn_fip_protect(fip, key.keyed ? &key.rsa.ctx : nullptr,
                        key.keyed ? key.aes_key : nullptr) != 0)
        return k_code_fip_sign;
    // The slot was only zero-filled until now, because the block is complete only after
    // protection.
    memcpy(package.data() + tvn_pkg_fip_offset, fip, tvn_fip_size);

    std::vector<uint8_t> usb_bl2;
    const char* usb_path = given_file(options, k_opt_bl2usb);
    int64_t usb_size = 0;
    // The USB part is optional: if the file is too large, unreadable or cannot be compressed, the
    // package is made without it and derive.usb_bl2 is not set.
    if (!key.keyed && usb_path != nullptr && tvn_file_size(usb_path, &usb_size) == 0 &&
        usb_size <= static_cast<int64_t>(tvn_usb_bl2_max) &&
        tvn_read_file(usb_path, usb_bl2, tvn_usb_bl2_max) == tvn_read_ok &&
        tvn_boot_append_usb(package, usb_bl2) == 0)
        derive.usb_bl2 = &usb_bl2;

    derive.package_path = output;
    // The commit gets pointers to local buffers, so they must stay in scope until it returns.
    derive.package = &package;
    derive.key_package = key.keyed ? options[k_opt_userkey] : nullptr;
    return tvn_boot_package_commit(derive, outputs, package_file, k_code_output);
}

} // namespace

int tvn_boot_make_v3(int argc, char** argv) {
    // Starts as all null, which is how an option that was not given is recognised later.
    const char* options[k_option_slots] = {};
    if (tvn_parse_options(argc, argv, k_options, options) != 0)
        return -1;
    return boot_make(options);
}

int tvn_boot_make(int argc, char** argv) {
    const char* options[k_option_slots] = {};
    if (tvn_parse_options(argc, argv, k_options, options) != 0)
        return -1;
    // The first parse only rejects bad arguments, and its results are dropped. It leaves optind
    // behind the options it read, so the index goes back to 2 for tvn_boot_make_v3 to parse the
    // same arguments again.
    optind = 2;
    return tvn_boot_make_v3(argc, argv);
}
