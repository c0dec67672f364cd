// Small file routines that the command workers share: copy, append, pad,
// extend, duplicate, SHA-256 of a byte range or a whole file, and the hex
// dump of diagnostics. They stream through fixed buffers; each returns 0 or
// one of its own result codes, which callers pass up unchanged.
#pragma once

#include "tool/common/fileio.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr size_t tvn_sha256_size = 32;

// Copies n bytes from the source's position to the destination's position;
// both are left behind the bytes copied.
// 1829: a stream absent or n <= 0; 1837: fewer than n bytes behind the
// source's position, or a read or write failed.
int tvn_file_copy(FILE* source, FILE* destination, int64_t n);

// Appends the whole source file to the end of the destination file.
// 1883: a path absent or missing, not a regular file, of 2 GiB or more, or
// not openable (source "rb", destination "rb+"), or the destination's close
// failed; otherwise the codes of tvn_file_copy (an empty source gives 1829).
int tvn_file_append(const char* source_path, const char* destination_path);

// Appends n copies of fill at the end of the stream (n = 0 writes nothing).
// 1920: stream absent, n < 0, or a write failed.
int tvn_file_pad(FILE* f, int64_t n, uint8_t fill);

// Extends the file to `size` bytes with fill bytes.
// 1975: path absent; 1984: stat fails;
// 1989: not a regular file, not openable for update, or a write or close
// failed; 2001: the file is already longer than size (left unchanged).
int tvn_file_boom(const char* path, int64_t size, uint8_t fill);

// Copies a whole file. The destination is written through a temporary file
// and a rename, so it stays as it was when the copy fails. When `size` is
// given it receives the source's size (also when the copy then fails).
// 7089: source path absent, missing or of 2 GiB or more; 7106: the source
// cannot be opened or read (not a regular file), the destination is absent,
// names the source itself, or cannot be written.
int tvn_file_duplicate(const char* source_path, const char* destination_path, int64_t* size,
                       bool secret = false);

// As tvn_file_duplicate, but the copy stays pending in `set` for the caller
// to change before it commits (or drops) it; *copy is its stream, at 0.
int tvn_file_duplicate_pending(const char* source_path, const char* destination_path,
                               tvn_output_set& set, bool secret, FILE** copy, int64_t* size);

// SHA-256 of n bytes from the stream's position (n = 0: up to the end). The
// stream's position is the same afterwards, on success and failure.
// 7026: stream absent; 7046: the length is not a multiple of 16, n < 0, n
// runs past the end, or a read failed.
int tvn_file_sha2(FILE* f, uint8_t digest[tvn_sha256_size], int64_t n);

// SHA-256 of a whole file (whose size must be a multiple of 16).
// 1229: path or output absent, missing, not a regular file, of 2 GiB or more
// or not openable; otherwise the codes of tvn_file_sha2.
int tvn_file_sha2_kvl(const char* path, uint8_t digest[tvn_sha256_size]);

// SHA-256 of a buffer; 0, or the crypto library's error.
int tvn_sha256(const uint8_t* data, size_t n, uint8_t digest[tvn_sha256_size]);

// Prints the bytes as "0x%02X," items (0.10: "%02X"), sixteen to a line, on
// standard output.
void tvn_u8_printf(const uint8_t* bytes, size_t count);

// Plain allocation wrappers of the C allocator.
void* boot_malloc(int size);
void boot_free(void* block);
