/*
 * Checks the file helpers for copying, appending, padding, extending, duplicating and hashing,
 * plus the SHA-256 wrapper, the hex dump and the boot allocation wrappers. A typical test fills
 * its own temporary directory with patterned files, calls a helper, and compares both the numeric
 * result and the bytes left on disk. The result numbers are exact expectations, so renumbering a
 * failure in the tool breaks these tests. Refused calls matter as much as successful ones:
 * positions, contents and directory listings are compared afterwards. Where output was written
 * through a stream, the stream is closed before the file is read back by path, because stdio may
 * still hold bytes.
 */
#include "tests/test_util.h"
#include "tool/common/file_routines.h"
#include "tool/release.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The mode decides what survives the open: "wb" and "wb+" empty the file, while "rb" and "rb+"
// need an existing one and keep its bytes. A failed fopen gives an empty pointer.
tvn_file_ptr open_file(const std::string& path, const char* mode) {
    return tvn_file_ptr(fopen(path.c_str(), mode));
}

// A stream on an existing file that can be measured but not read.
tvn_file_ptr open_write_only(const std::string& path) {
    // Without O_TRUNC the content stays, so the size can still be measured while every read fails.
    // fopen with "wb" would empty the file first, and fdopen with the same mode does not.
    int fd = open(path.c_str(), O_WRONLY);
    return tvn_file_ptr(fd < 0 ? nullptr : fdopen(fd, "wb"));
}

// The first vector is taken by value, so the caller's copy stays as it was and can be used for
// later comparisons.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string hex_of(const uint8_t* digest) {
    return tvn_hex(digest, tvn_sha256_size);
}

// SHA-256 of zero bytes, shared by the whole-file test on an empty file and the direct call with
// length 0.
constexpr const char* k_sha256_empty =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

} // namespace

// The copy starts at the source's current position and must be able to deliver the whole count.
// From 1000 in a 3000-byte file, 2000 bytes succeed and 2001 give 1837; zero and negative counts
// give 1829.
TEST(FileCopy, CountsAndPositions) {
    tvn_temp_dir dir;
    auto data = tvn_pattern(3000, 1);
    tvn_write_bytes(dir.file("src"), data);
    struct {
        int64_t skip;
        int64_t count;
        int result;
    } cases[] = {
        {0, 0, 1829},       {0, -5, 1829}, {0, 3000, 0},    {0, 3001, 1837}, {1000, 2000, 0},
        {1000, 2001, 1837}, {2999, 1, 0},  {3000, 1, 1837}, {5, 1029, 0},
    };
    for (const auto& c : cases) {
        auto src = open_file(dir.file("src"), "rb");
        auto dst = open_file(dir.file("dst"), "wb+");
        ASSERT_TRUE(src && dst);
        fseek(src.get(), static_cast<long>(c.skip), SEEK_SET);
        EXPECT_EQ(tvn_file_copy(src.get(), dst.get(), c.count), c.result)
            << c.skip << " " << c.count;
        // A refused copy must move neither stream and write nothing, so the expected advance is 0
        // rather than the number of bytes that were available. For skip 1000 and count 2001 the
        // source must still stand at 1000.
        int64_t copied = c.result == 0 ? c.count : 0;
        EXPECT_EQ(ftell(src.get()), c.skip + copied);
        EXPECT_EQ(ftell(dst.get()), copied);
        // Closing the stream flushes it; reading the file by path before that could miss buffered
        // bytes.
        dst.reset();
        auto got = tvn_read_bytes(dir.file("dst"));
        EXPECT_EQ(got, std::vector<uint8_t>(data.begin() + c.skip, data.begin() + c.skip + copied));
    }
}

// Absent streams share the result of a bad count, 1829, while streams that exist but cannot be
// read or written give 1837.
TEST(FileCopy, AbsentStreamsAndFailedReads) {
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("src"), tvn_pattern(64, 2));
    auto src = open_file(dir.file("src"), "rb");
    EXPECT_EQ(tvn_file_copy(nullptr, src.get(), 1), 1829);
    EXPECT_EQ(tvn_file_copy(src.get(), nullptr, 1), 1829);
    // A source that cannot be read fails instead of reporting success.
    auto unreadable = open_write_only(dir.file("src"));
    auto dst = open_file(dir.file("dst"), "wb");
    EXPECT_EQ(tvn_file_copy(unreadable.get(), dst.get(), 64), 1837);
    // A destination that cannot be written fails too.
    auto read_only = open_file(dir.file("src"), "rb");
    // Both streams are on the same file, but the second was opened for reading only, so the C
    // library refuses the write and the content is not at risk.
    EXPECT_EQ(tvn_file_copy(src.get(), read_only.get(), 64), 1837);
}

// One append succeeds first, then the refusals run against its result: the destination must stay
// at 100 + 2500 bytes through every case.
TEST(FileAppend, AppendsAndRefuses) {
    tvn_temp_dir dir;
    auto head = tvn_pattern(100, 3);
    auto tail = tvn_pattern(2500, 4);
    tvn_write_bytes(dir.file("dst"), head);
    tvn_write_bytes(dir.file("src"), tail);
    tvn_write_bytes(dir.file("empty"), {});
    mkdir(dir.file("sub").c_str(), 0700);

    EXPECT_EQ(tvn_file_append(dir.file("src").c_str(), dir.file("dst").c_str()), 0);
    EXPECT_EQ(tvn_read_bytes(dir.file("dst")), concat(head, tail));

    struct {
        const char* source;
        const char* destination;
        int result;
    } cases[] = {
        {"empty", "dst", 1829}, // an empty source copies nothing
        {"nosuch", "dst", 1883}, {"src", "nosuch", 1883},
        {"sub", "dst", 1883}, // a directory is no file to append
        {"src", "sub", 1883},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tvn_file_append(dir.file(c.source).c_str(), dir.file(c.destination).c_str()),
                  c.result)
            << c.source << " " << c.destination;
        // Compared after each case, so a refusal that had already written part of the source would
        // be caught at the row that did it.
        EXPECT_EQ(tvn_read_bytes(dir.file("dst")), concat(head, tail));
    }
    EXPECT_EQ(tvn_file_append(nullptr, dir.file("dst").c_str()), 1883);
    EXPECT_EQ(tvn_file_append(dir.file("src").c_str(), nullptr), 1883);
    // A missing destination is refused and must not be created as a side effect of opening it.
    EXPECT_FALSE(tvn_file_exists(dir.file("nosuch")));
}

TEST(FilePad, AppendsFillBytesAtTheEnd) {
    tvn_temp_dir dir;
    auto data = tvn_pattern(10, 5);
    tvn_write_bytes(dir.file("f"), data);
    auto f = open_file(dir.file("f"), "rb+");
    fseek(f.get(), 3, SEEK_SET); // the fill goes to the end, wherever the stream stands
    EXPECT_EQ(tvn_file_pad(f.get(), 3000, 0xA5), 0);
    // A zero count succeeds and adds nothing. The different fill value 0x11 would show in the
    // final comparison if this call or the refused one below wrote a byte.
    EXPECT_EQ(tvn_file_pad(f.get(), 0, 0x11), 0);
    EXPECT_EQ(tvn_file_pad(f.get(), -1, 0x11), 1920);
    EXPECT_EQ(tvn_file_pad(nullptr, 1, 0x11), 1920);
    // The file is read by path next, so the padded stream has to be flushed and closed first.
    f.reset();
    EXPECT_EQ(tvn_read_bytes(dir.file("f")), concat(data, std::vector<uint8_t>(3000, 0xA5)));

    auto read_only = open_file(dir.file("f"), "rb");
    EXPECT_EQ(tvn_file_pad(read_only.get(), 16, 0), 1920);
}

// The size argument is the wanted total, not an amount to add. A file already at that size
// succeeds unchanged, and a smaller size is refused with 2001 instead of cutting the file.
TEST(FileBoom, ExtendsToTheSize) {
    tvn_temp_dir dir;
    auto data = tvn_pattern(700, 6);
    tvn_write_bytes(dir.file("f"), data);
    mkdir(dir.file("sub").c_str(), 0700);

    EXPECT_EQ(tvn_file_boom(dir.file("f").c_str(), 700, 0xFF), 0);
    EXPECT_EQ(tvn_read_bytes(dir.file("f")), data);
    EXPECT_EQ(tvn_file_boom(dir.file("f").c_str(), 699, 0xFF), 2001);
    EXPECT_EQ(tvn_file_boom(dir.file("f").c_str(), -1, 0xFF), 2001);
    EXPECT_EQ(tvn_read_bytes(dir.file("f")), data);
    EXPECT_EQ(tvn_file_boom(nullptr, 10, 0), 1975);
    EXPECT_EQ(tvn_file_boom(dir.file("nosuch").c_str(), 10, 0), 1984);
    EXPECT_FALSE(tvn_file_exists(dir.file("nosuch")));
    // A directory has its own result, apart from the 1984 of a missing path.
    EXPECT_EQ(tvn_file_boom(dir.file("sub").c_str(), 10, 0), 1989);

    // From 700 to 2048 bytes the call has to add 1348 fill bytes behind the unchanged data.
    EXPECT_EQ(tvn_file_boom(dir.file("f").c_str(), 2048, 0x00), 0);
    EXPECT_EQ(tvn_read_bytes(dir.file("f")), concat(data, std::vector<uint8_t>(1348, 0x00)));
}

TEST(FileDuplicate, CopiesAndReportsTheSize) {
    tvn_temp_dir dir;
    auto data = tvn_pattern(5000, 7);
    tvn_write_bytes(dir.file("src"), data);
    tvn_write_bytes(dir.file("empty"), {});
    // Starts at a value no file size can have, so a call that forgot to store the size would be
    // noticed.
    int64_t size = -1;
    EXPECT_EQ(tvn_file_duplicate(dir.file("src").c_str(), dir.file("copy").c_str(), &size), 0);
    EXPECT_EQ(size, 5000);
    EXPECT_EQ(tvn_read_bytes(dir.file("copy")), data);

    // Over an existing file, and without a size output.
    tvn_write_bytes(dir.file("old"), tvn_pattern(9000, 8));
    // The old file is longer than the source, 9000 against 5000 bytes, so any tail left from it
    // would make the comparison fail.
    EXPECT_EQ(tvn_file_duplicate(dir.file("src").c_str(), dir.file("old").c_str(), nullptr), 0);
    EXPECT_EQ(tvn_read_bytes(dir.file("old")), data);

    EXPECT_EQ(tvn_file_duplicate(dir.file("empty").c_str(), dir.file("e2").c_str(), &size), 0);
    EXPECT_EQ(size, 0);
    EXPECT_TRUE(tvn_file_exists(dir.file("e2")));
    EXPECT_EQ(tvn_read_bytes(dir.file("e2")).size(), 0u);

    // Secret copies are private to the owner.
    EXPECT_EQ(tvn_file_duplicate(dir.file("src").c_str(), dir.file("s").c_str(), nullptr, true), 0);
    struct stat st;
    ASSERT_EQ(stat(dir.file("s").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The full listing also shows that no temporary file stays behind after the copies.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"copy", "e2", "empty", "old", "s", "src"}));
}

TEST(FileDuplicate, FailuresLeaveTheDestinationAlone) {
    tvn_temp_dir dir;
    auto data = tvn_pattern(3000, 9);
    auto old = tvn_pattern(100, 10);
    tvn_write_bytes(dir.file("src"), data);
    tvn_write_bytes(dir.file("dst"), old);
    mkdir(dir.file("sub").c_str(), 0700);
    // A hard link is a second name for the same file, which comparing path strings cannot detect.
    // Copying onto it must be refused, or the source could be destroyed.
    link(dir.file("src").c_str(), dir.file("hard").c_str());

    struct {
        std::string source;
        std::string destination;
        int result;
        int64_t size; // reported size, -1 when none is reported
    } cases[] = {
        {"nosuch", "dst", 7089, -1},      {"sub", "dst", 7106, -2}, // a directory fails on its read
        {"src", "src", 7106, 3000},       {"src", "./src", 7106, 3000}, {"src", "hard", 7106, 3000},
        {"src", "nodir/dst", 7106, 3000}, // the size is reported even then
        {"src", "sub", 7106, 3000},       // a directory is not replaced
    };
    for (const auto& c : cases) {
        // Reset for each case, so that an expected -1 proves the call stored nothing and not that
        // an earlier value was lucky.
        int64_t size = -1;
        EXPECT_EQ(
            tvn_file_duplicate(dir.file(c.source).c_str(), dir.file(c.destination).c_str(), &size),
            c.result)
            << c.source << " -> " << c.destination;
        // The value -2 marks a case whose reported size is left open; here that is the directory
        // used as source.
        if (c.size != -2) {
            EXPECT_EQ(size, c.size) << c.source << " -> " << c.destination;
        }
        EXPECT_EQ(tvn_read_bytes(dir.file("src")), data);
        EXPECT_EQ(tvn_read_bytes(dir.file("dst")), old);
    }
    EXPECT_EQ(tvn_file_duplicate(nullptr, dir.file("dst").c_str(), nullptr), 7089);
    EXPECT_EQ(tvn_file_duplicate(dir.file("src").c_str(), nullptr, nullptr), 7106);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"dst", "hard", "src", "sub"}));
    // Listing with -A also shows dot files, so neither a copy moved into the directory nor a
    // hidden temporary file can go unseen.
    EXPECT_EQ(tvn_shell("ls -A sub", dir.path).out, "");
}

// A count of 0 means up to the end of the file, so position 16 hashes 199984 bytes. The number of
// bytes hashed must be a multiple of 16 and lie within the file: count 17 fails, and so does
// position 1 with count 0, which leaves 199999. An empty range at the very end is valid.
TEST(FileSha2, DigestOfARangeKeepsThePosition) {
    tvn_temp_dir dir;
    auto data = tvn_pattern(200000, 11); // more than one 64 KB piece
    tvn_write_bytes(dir.file("f"), data);
    auto f = open_file(dir.file("f"), "rb");
    uint8_t digest[tvn_sha256_size];
    struct {
        int64_t position;
        int64_t count;
        int result;
        int64_t hashed; // bytes expected to be hashed
    } cases[] = {
        {0, 0, 0, 200000},   {0, 16, 0, 16},    {16, 0, 0, 199984},   {100, 131072, 0, 131072},
        {0, 17, 7046, 0},    {1, 0, 7046, 0},   {0, 200016, 7046, 0}, {0, -16, 7046, 0},
        {199984, 16, 0, 16}, {200000, 0, 0, 0},
    };
    for (const auto& c : cases) {
        fseek(f.get(), static_cast<long>(c.position), SEEK_SET);
        EXPECT_EQ(tvn_file_sha2(f.get(), digest, c.count), c.result)
            << c.position << " " << c.count;
        // Checked for failures as well as successes: the digest has to put the stream back where
        // the caller had it.
        EXPECT_EQ(ftell(f.get()), c.position);
        if (c.result == 0) {
            EXPECT_EQ(tvn_hex(digest, 32),
                      tvn_hex(tvn_sha256(data.data() + c.position, static_cast<size_t>(c.hashed))));
        }
    }
    EXPECT_EQ(tvn_file_sha2(nullptr, digest, 0), 7026);
}

// The file has 64 bytes and both requested lengths are multiples of 16, so only the failing read
// can produce 7046 here.
TEST(FileSha2, AFailedReadEndsTheDigest) {
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("f"), tvn_pattern(64, 12));
    auto f = open_write_only(dir.file("f"));
    ASSERT_TRUE(f);
    uint8_t digest[tvn_sha256_size];
    EXPECT_EQ(tvn_file_sha2(f.get(), digest, 0), 7046);
    EXPECT_EQ(tvn_file_sha2(f.get(), digest, 32), 7046);
    EXPECT_EQ(ftell(f.get()), 0);
}

TEST(FileSha2Kvl, WholeFiles) {
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("empty"), {});
    tvn_write_bytes(dir.file("odd"), tvn_pattern(17, 13));
    tvn_write_bytes(dir.file("f"), tvn_pattern(4096, 14));
    mkdir(dir.file("sub").c_str(), 0700);
    uint8_t digest[tvn_sha256_size];

    EXPECT_EQ(tvn_file_sha2_kvl(dir.file("empty").c_str(), digest), 0);
    EXPECT_EQ(hex_of(digest), k_sha256_empty);
    // The multiple-of-16 rule holds for whole files too: 17 bytes are refused.
    EXPECT_EQ(tvn_file_sha2_kvl(dir.file("odd").c_str(), digest), 7046);
    ASSERT_EQ(tvn_file_sha2_kvl(dir.file("f").c_str(), digest), 0);
    tvn_run_result r = tvn_shell("openssl dgst -sha256 -r f", dir.path);
    ASSERT_EQ(r.status, 0);
    // With -r openssl prints the digest before the file name, so the first 64 characters are the
    // hex digest.
    EXPECT_EQ(r.out.substr(0, 64), hex_of(digest));

    EXPECT_EQ(tvn_file_sha2_kvl(nullptr, digest), 1229);
    EXPECT_EQ(tvn_file_sha2_kvl(dir.file("f").c_str(), nullptr), 1229);
    EXPECT_EQ(tvn_file_sha2_kvl(dir.file("nosuch").c_str(), digest), 1229);
    EXPECT_EQ(tvn_file_sha2_kvl(dir.file("sub").c_str(), digest), 1229);
}

TEST(Sha256, KnownAnswers) {
    uint8_t digest[tvn_sha256_size];
    ASSERT_EQ(tvn_sha256(reinterpret_cast<const uint8_t*>("abc"), 3, digest), 0);
    EXPECT_EQ(hex_of(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A null pointer is accepted together with length 0.
    ASSERT_EQ(tvn_sha256(nullptr, 0, digest), 0);
    EXPECT_EQ(hex_of(digest), k_sha256_empty);
}

// 0.12 prints "0x%02X," items, 0.10 bare "%02X"; both sixteen to a line.
TEST(HexDump, SixteenItemsALine) {
    // Indexed by tvn_release_010, so the 0.12 form stands first. A full line ends in a newline
    // with no space before it, while a partial line keeps its trailing space and gets no newline.
    struct {
        const char* twenty; // 20 bytes: a full line, then four items
        const char* sixteen;
    } const release[2] = {
        {"0xA0, 0xAD, 0xBA, 0xC7, 0xD4, 0xE1, 0xEE, 0xFB, 0x08, 0x15, 0x22, 0x2F, "
         "0x3C, 0x49, 0x56, 0x63,\n0x70, 0x7D, 0x8A, 0x97, ",
         "0xA0, 0xAD, 0xBA, 0xC7, 0xD4, 0xE1, 0xEE, 0xFB, 0x08, 0x15, 0x22, 0x2F, "
         "0x3C, 0x49, 0x56, 0x63,\n"},
        {"A0 AD BA C7 D4 E1 EE FB 08 15 22 2F 3C 49 56 63\n70 7D 8A 97 ",
         "A0 AD BA C7 D4 E1 EE FB 08 15 22 2F 3C 49 56 63\n"},
    };
    std::vector<uint8_t> bytes(20);
    // The sum is cut to a byte: item 8 is 8 * 13 + 0xA0 = 0x108 and is stored as 0x08, which also
    // tests the leading zero.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 13 + 0xA0);
    testing::internal::CaptureStdout();
    tvn_u8_printf(bytes.data(), bytes.size());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, release[tvn_release_010].twenty);
    testing::internal::CaptureStdout();
    tvn_u8_printf(bytes.data(), 16);
    // Captured together with the 16-byte dump, so even a lone newline printed for zero bytes would
    // break the comparison.
    tvn_u8_printf(bytes.data(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), release[tvn_release_010].sixteen);
}

// A negative size yields null, and freeing null must be harmless.
TEST(BootAlloc, PlainWrappers) {
    void* p = boot_malloc(64);
    ASSERT_NE(p, nullptr);
    boot_free(p);
    EXPECT_EQ(boot_malloc(-8), nullptr);
    boot_free(nullptr);
}
