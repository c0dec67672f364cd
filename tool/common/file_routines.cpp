/*
 * Copies, extends and hashes file contents piece by piece over stdio streams, using the checked
 * open, read, write and output-set helpers. The functions that take paths check and open the
 * files, then hand the streams on: appending ends in tvn_file_copy, and hashing by path ends in
 * tvn_file_sha2. Appending, padding and extending change the target in place, while duplicating
 * writes a pending output that reaches its final name only when its tvn_output_set is committed.
 * No state is kept between calls except the streams' positions, which copying advances and hashing
 * restores.
 */
#include "tool/common/file_routines.h"

#include "tool/common/secret.h"

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <mbedtls/sha256.h>

namespace {

constexpr size_t k_piece_size = 1024;  // copies and fills
constexpr size_t k_hash_piece = 65536; // hashing

constexpr int k_copy_absent = 1829;
constexpr int k_copy_short = 1837;
constexpr int k_append_failed = 1883;
constexpr int k_pad_failed = 1920;
constexpr int k_boom_absent = 1975;
constexpr int k_boom_missing = 1984;
constexpr int k_boom_open = 1989;
constexpr int k_boom_longer = 2001;
constexpr int k_sha2_kvl_failed = 1229;
constexpr int k_sha2_absent = 7026;
constexpr int k_sha2_length = 7046;
constexpr int k_duplicate_source = 7089;
constexpr int k_duplicate_open = 7106;

// Size of an open regular file below 2 GiB; -1 for anything else
// (a directory opens for reading but yields no bytes).
int64_t regular_size(FILE* f) {
    struct stat st;
    // The open stream is examined, not a path, so the answer holds for the very file that will be
    // read. A size equal to tvn_max_file_size still passes.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > tvn_max_file_size)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

// Writes n copies of fill at the stream's position; 0 or -1.
int write_fill(FILE* f, int64_t n, uint8_t fill) {
    uint8_t piece[k_piece_size];
    std::fill(piece, piece + sizeof piece, fill);
    while (n > 0) {
        // The minimum is taken in 64 bits before narrowing. With n = 2500 the writes are 1024,
        // 1024 and 452 bytes.
        size_t count = static_cast<size_t>(std::min<int64_t>(n, sizeof piece));
        if (tvn_write_exact(f, piece, count) != 0)
            return -1;
        n -= static_cast<int64_t>(count);
    }
    return 0;
}

// Copies everything from the source's position to its end; 0 or -1.
int copy_to_end(FILE* source, FILE* destination) {
    uint8_t piece[k_piece_size];
    tvn_wipe_guard wipe{piece, sizeof piece};
    for (;;) {
        size_t got = fread(piece, 1, sizeof piece, source);
        if (got > 0 && tvn_write_exact(destination, piece, got) != 0)
            return -1;
        // A short fread means end of file or an error, and only ferror tells them apart. A source
        // of exactly 2048 bytes takes a third read that returns 0.
        if (got < sizeof piece)
            return ferror(source) ? -1 : 0;
    }
}

// Removes the pending output that was added last, with its temporary file.
void drop_last_output(tvn_output_set& set) {
    if (set.outputs.empty())
        return;
    tvn_output& out = *set.outputs.back();
    // The stream is closed before its file is unlinked, and pop_back comes last because `out`
    // refers into the element it destroys.
    out.file.reset();
    tvn_temp_file_remove(out.temp_path);
    set.outputs.pop_back();
}

// Puts a stream back where it was when the scope ends.
struct position_keeper {
    FILE* f;
    off_t pos;
    ~position_keeper() {
        // A position of -1 means ftello failed, so there is nothing to go back to.
        if (pos >= 0)
            fseeko(f, pos, SEEK_SET);
    }
};

} // namespace

int tvn_file_copy(FILE* source, FILE* destination, int64_t n) {
    if (source == nullptr || destination == nullptr || n <= 0)
        return k_copy_absent;
    int64_t remaining = tvn_stream_remaining(source);
    // Checked before the first write, so a source that is too short leaves the destination
    // unchanged. The -1 of a failed measurement lands here too, since n is at least 1.
    if (remaining < n)
        return k_copy_short;
    uint8_t piece[k_piece_size];
    tvn_wipe_guard wipe{piece, sizeof piece};
    while (n > 0) {
        size_t count = static_cast<size_t>(std::min<int64_t>(n, sizeof piece));
        if (tvn_read_exact(source, piece, count) != 0 ||
            tvn_write_exact(destination, piece, count) != 0)
            return k_copy_short;
        n -= static_cast<int64_t>(count);
    }
    return 0;
}

int tvn_file_append(const char* source_path, const char* destination_path) {
    if (source_path == nullptr || destination_path == nullptr || !tvn_exists(destination_path) ||
        !tvn_exists(source_path))
        return k_append_failed;
    tvn_file_ptr source = tvn_open(source_path, "rb");
    if (!source)
        return k_append_failed;
    tvn_file_ptr destination = tvn_open(destination_path, "rb+");
    if (!destination)
        return k_append_failed;
    // The size is fixed before anything is written, so the copy is bounded even if both paths name
    // one file.
    int64_t size = regular_size(source.get());
    if (size < 0 || fseeko(destination.get(), 0, SEEK_END) != 0)
        return k_append_failed;
    int rc = tvn_file_copy(source.get(), destination.get(), size);
    if (rc != 0)
        return rc;
    return tvn_close_checked(destination) == 0 ? 0 : k_append_failed;
}

// Leaves the stream open and unflushed at its new end, so an error in bytes still buffered shows
// only at the caller's flush or close.
int tvn_file_pad(FILE* f, int64_t n, uint8_t fill) {
    if (f == nullptr || n < 0 || fseeko(f, 0, SEEK_END) != 0)
        return k_pad_failed;
    return write_fill(f, n, fill) == 0 ? 0 : k_pad_failed;
}

int tvn_file_boom(const char* path, int64_t size, uint8_t fill) {
    if (path == nullptr)
        return k_boom_absent;
    if (!tvn_exists(path))
        return k_boom_missing;
    tvn_file_ptr f = tvn_open(path, "rb+");
    if (!f)
        return k_boom_open;
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode))
        return k_boom_open;
    int64_t length = static_cast<int64_t>(st.st_size);
    // A negative size also ends here, as no file is shorter than 0 bytes.
    if (length > size)
        return k_boom_longer;
    if (length == size)
        return 0;
    // Only the difference is written: a file of 100 bytes extended to 256 gets 156 fill bytes.
    if (fseeko(f.get(), 0, SEEK_END) != 0 || write_fill(f.get(), size - length, fill) != 0)
        return k_boom_open;
    return tvn_close_checked(f) == 0 ? 0 : k_boom_open;
}

int tvn_file_duplicate_pending(const char* source_path, const char* destination_path,
                               tvn_output_set& set, bool secret, FILE** copy, int64_t* size) {
    if (copy != nullptr)
        *copy = nullptr;
    struct stat st;
    if (source_path == nullptr || stat(source_path, &st) != 0)
        return k_duplicate_source;
    // Set before the limit is tested, so the caller learns the size of a source refused as too
    // large.
    if (size != nullptr)
        *size = static_cast<int64_t>(st.st_size);
    if (st.st_size > tvn_max_file_size)
        return k_duplicate_source;
    // The source is opened first: nothing is created for a source that
    // cannot be read.
    tvn_file_ptr source = tvn_open(source_path, "rb");
    // Repeats the type and size checks on the opened file, because the path may have come to name
    // another file since stat.
    if (!source || regular_size(source.get()) < 0)
        return k_duplicate_open;
    // Compares device and inode, so a link to the source is refused as well. A destination that
    // does not exist yet never matches.
    if (destination_path == nullptr || tvn_same_file(source_path, destination_path))
        return k_duplicate_open;
    FILE* out = tvn_output_create(set, destination_path, secret);
    if (out == nullptr)
        return k_duplicate_open;
    // The flush brings out write errors while the copy can still be dropped, and the seek lets the
    // caller start reading or writing at 0.
    if (copy_to_end(source.get(), out) != 0 || fflush(out) != 0 || fseeko(out, 0, SEEK_SET) != 0) {
        drop_last_output(set);
        return k_duplicate_open;
    }
    if (copy != nullptr)
        *copy = out;
    return 0;
}

int tvn_file_duplicate(const char* source_path, const char* destination_path, int64_t* size,
                       bool secret) {
    tvn_output_set set;
    int rc = tvn_file_duplicate_pending(source_path, destination_path, set, secret, nullptr, size);
    if (rc != 0)
        return rc;
    return tvn_outputs_commit(set) == 0 ? 0 : k_duplicate_open;
}

int tvn_file_sha2(FILE* f, uint8_t digest[tvn_sha256_size], int64_t n) {
    if (f == nullptr || digest == nullptr)
        return k_sha2_absent;
    // Declared before the first seek, so every later return puts the position back.
    position_keeper keep{f, ftello(f)};
    if (keep.pos < 0)
        return k_sha2_length;
    int64_t remaining = tvn_stream_remaining(f);
    if (remaining < 0 || n < 0 || n > remaining)
        return k_sha2_length;
    int64_t length = n != 0 ? n : remaining;
    if (length % 16 != 0)
        return k_sha2_length;

    // A length of 100000 is read as 65536 and then 34464 bytes. A length of 0 skips the loop and
    // gives the digest of empty input.
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<int64_t>(length, k_hash_piece)));
    mbedtls_sha256_context ctx;
    mbedtls_sha256_init(&ctx);
    // The 0 selects SHA-256 rather than SHA-224. From here failures go into rc instead of
    // returning, so that the context is always freed and the buffer wiped.
    int rc = mbedtls_sha256_starts_ret(&ctx, 0) == 0 ? 0 : k_sha2_length;
    while (rc == 0 && length > 0) {
        size_t count = static_cast<size_t>(std::min<int64_t>(length, k_hash_piece));
        // A file that shrank under us ends the digest with a failure.
        if (tvn_read_exact(f, piece.data(), count) != 0 ||
            mbedtls_sha256_update_ret(&ctx, piece.data(), count) != 0)
            rc = k_sha2_length;
        length -= static_cast<int64_t>(count);
    }
    if (rc == 0 && mbedtls_sha256_finish_ret(&ctx, digest) != 0)
        rc = k_sha2_length;
    mbedtls_sha256_free(&ctx);
    tvn_wipe(piece);
    return rc;
}

int tvn_file_sha2_kvl(const char* path, uint8_t digest[tvn_sha256_size]) {
    if (path == nullptr || digest == nullptr || !tvn_exists(path))
        return k_sha2_kvl_failed;
    tvn_file_ptr f = tvn_open(path, "rb");
    if (!f)
        return k_sha2_kvl_failed;
    int64_t size = regular_size(f.get());
    if (size < 0)
        return k_sha2_kvl_failed;
    // An empty file passes 0, which means "to the end" and covers the same zero bytes.
    return tvn_file_sha2(f.get(), digest, size);
}

int tvn_sha256(const uint8_t* data, size_t n, uint8_t digest[tvn_sha256_size]) {
    return mbedtls_sha256_ret(data, n, digest, 0);
}

void tvn_u8_printf(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i)
        printf("0x%02X,%s", bytes[i], (i + 1) % 16 == 0 ? "\n" : " ");
}

void* boot_malloc(int size) {
    // Without this test a negative size would turn into a huge size_t.
    if (size < 0)
        return nullptr;
    return malloc(static_cast<size_t>(size));
}

void boot_free(void* block) {
    free(block);
}
