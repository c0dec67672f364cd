#include "tests/test_util.h"
#include "tool/keys/rsa_gen.h"
#include "tool/keys/rsa_key_file.h"
#include "tool/keys/rsa_layer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <regex>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t k_block = 552;
constexpr size_t k_count_field = 544;

uint32_t le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t words_of(const std::vector<uint8_t>& file, int block) {
    return le32(file.data() + block * k_block + k_count_field);
}

std::vector<uint8_t> block_of(const std::vector<uint8_t>& file, int block) {
    auto begin = file.begin() + block * static_cast<long>(k_block);
    return std::vector<uint8_t>(begin, begin + static_cast<long>(k_block));
}

// Upper-case hex of a block's value over its word count, most significant first.
std::string value_hex(const std::vector<uint8_t>& file, int block) {
    uint32_t words = words_of(file, block);
    std::vector<uint8_t> be;
    for (size_t i = words * 4; i-- > 0;)
        be.push_back(file[block * k_block + i]);
    std::string hex = tvn_hex(be);
    for (char& c : hex)
        c = static_cast<char>(toupper(c));
    return hex;
}

std::string c_string_at(const std::vector<uint8_t>& file, size_t off) {
    return std::string(reinterpret_cast<const char*>(file.data() + off));
}

std::string read_text(const std::string& path) {
    std::vector<uint8_t> b = tvn_read_bytes(path);
    return std::string(b.begin(), b.end());
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
        lines.push_back(line);
    return lines;
}

// One rsagen run per size, made once per build tree (4096 bits is slow)
// and shared by the tests of every process under a lock.
struct gen_run {
    int bits;
    const char* exp_arg;
    uint32_t exponent;
    std::string dir;
    std::string file(const char* name) const { return dir + "/" + name; }
};

const char* const k_gen_names[] = {"--ned",   "key.ned", "--nex",   "key.nex", "--nxd",
                                   "key.nxd", "--txt",   "key.txt", "--aes",   "key.aes"};

const gen_run& rsagen_run(int bits, const char* exp_arg, uint32_t exponent) {
    static std::map<int, gen_run> runs;
    auto it = runs.find(bits);
    if (it != runs.end())
        return it->second;
    std::string program = TVN_PROGRAM;
    struct stat st {};
    stat(program.c_str(), &st);
    std::string cache = program.substr(0, program.find_last_of('/')) + "/test_fixtures";
    mkdir(cache.c_str(), 0700);
    // Tied to this build of the program: a rebuilt writer makes new files.
    std::string dir = cache + "/rsagen_" + std::to_string(bits) + "_" +
                      std::to_string(static_cast<long long>(st.st_mtime)) + "_" +
                      std::to_string(static_cast<long long>(st.st_size));
    int lock = open((dir + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    EXPECT_GE(lock, 0);
    flock(lock, LOCK_EX);
    if (!tvn_file_exists(dir)) {
        std::string part = dir + ".part";
        tvn_shell("rm -rf '" + part + "'", cache);
        mkdir(part.c_str(), 0700);
        std::vector<std::string> args = {"--rsagen", "--keylen", std::to_string(bits), "--exp",
                                         exp_arg};
        args.insert(args.end(), std::begin(k_gen_names), std::end(k_gen_names));
        tvn_run_result r = tvn_run(args, part);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        rename(part.c_str(), dir.c_str());
    }
    flock(lock, LOCK_UN);
    close(lock);
    return runs.emplace(bits, gen_run{bits, exp_arg, exponent, dir}).first->second;
}

// Lenient reader of the fixed-width DER: prints the SEQUENCE length check,
// whether every INTEGER is minimally encoded, and the eight values in hex.
const char k_der_script[] = R"PY(
import base64, sys
lines = open(sys.argv[1]).read().split('\n')
b = lines.index('-----BEGIN RSA PRIVATE KEY-----')
e = lines.index('-----END RSA PRIVATE KEY-----')
body = lines[b + 1:e]
assert all(len(l) == 64 for l in body[:-1]) and 0 < len(body[-1]) <= 64
der = base64.b64decode(''.join(body))
assert der[0] == 0x30 and der[1] == 0x82
print('seqlen', int.from_bytes(der[2:4], 'big') == len(der) - 4)
assert der[4:7] == b'\x02\x01\x00'
off, minimal, values, starts = 7, True, [], []
for k in range(8):
    starts.append(off)
    assert der[off] == 2
    n = der[off + 1]
    off += 2
    if n & 0x80:
        m = n & 0x7F
        n = int.from_bytes(der[off:off + m], 'big')
        off += m
    v = der[off:off + n]
    off += n
    if len(v) > 1 and v[0] == 0 and v[1] < 0x80:
        minimal = False
    values.append(int.from_bytes(v, 'big'))
print('end', off == len(der))
print('minimal', minimal)
N, E, D, P, Q, DP, DQ, QP = values
print('consistent', N == P * Q and DP == D % (P - 1) and DQ == D % (Q - 1) and (QP * Q) % P == 1
      and pow(pow(12345, E, N), D, N) == 12345)
print('e_bytes', der[starts[1]:starts[1] + 5].hex())
for v in values:
    print('%X' % v)
)PY";

std::string strip_zeros(const std::string& hex) {
    size_t i = hex.find_first_not_of('0');
    return i == std::string::npos ? "0" : hex.substr(i);
}

class RsagenSizes : public ::testing::TestWithParam<std::tuple<int, const char*, uint32_t>> {
  protected:
    const gen_run& run() {
        auto [bits, exp_arg, exponent] = GetParam();
        return rsagen_run(bits, exp_arg, exponent);
    }
};

TEST_P(RsagenSizes, BlockFilesShareBlocksAndCarryTheirLabels) {
    const gen_run& g = run();
    std::vector<uint8_t> ned = tvn_read_bytes(g.file("key.ned"));
    std::vector<uint8_t> nex = tvn_read_bytes(g.file("key.nex"));
    std::vector<uint8_t> nxd = tvn_read_bytes(g.file("key.nxd"));
    ASSERT_EQ(ned.size(), 4680u);
    ASSERT_EQ(nex.size(), 4680u);
    ASSERT_EQ(nxd.size(), 4680u);
    uint32_t n_words = static_cast<uint32_t>(g.bits / 32);
    uint32_t want[8] = {n_words,     1,           n_words,     n_words / 2,
                        n_words / 2, n_words / 2, n_words / 2, n_words / 2};
    for (int b = 0; b < 8; ++b) {
        EXPECT_EQ(words_of(ned, b), want[b]) << b;
        EXPECT_EQ(le32(ned.data() + b * k_block + 548), 0u) << b;
    }
    EXPECT_EQ(le32(ned.data() + k_block), g.exponent);
    // N is shared; NEX keeps E; NXD keeps D to QP; one filler block
    // stands in every other place.
    std::vector<uint8_t> filler = block_of(nxd, 1);
    EXPECT_NE(filler, block_of(ned, 1));
    EXPECT_EQ(block_of(nex, 0), block_of(ned, 0));
    EXPECT_EQ(block_of(nxd, 0), block_of(ned, 0));
    EXPECT_EQ(block_of(nex, 1), block_of(ned, 1));
    for (int b = 2; b < 8; ++b) {
        EXPECT_EQ(block_of(nex, b), filler) << b;
        EXPECT_EQ(block_of(nxd, b), block_of(ned, b)) << b;
    }
    char label[64];
    snprintf(label, sizeof label, "@@@@RSA%04d#E%04X@tvn_rsa_key_all_NED@@@@", g.bits, g.exponent);
    EXPECT_EQ(c_string_at(ned, 4416), "key.ned");
    EXPECT_EQ(c_string_at(ned, 4416 + 8), label);
    snprintf(label, sizeof label, "@@@@RSA%04d#E%04X@tvn_rsa_key_pub_NEX@@@@", g.bits, g.exponent);
    EXPECT_EQ(c_string_at(nex, 4416), "key.nex");
    EXPECT_EQ(c_string_at(nex, 4416 + 8), label);
    snprintf(label, sizeof label, "@@@@RSA%04d@tvn_rsa_key_prv_NXD@@@@", g.bits);
    EXPECT_EQ(c_string_at(nxd, 4416), "key.nxd");
    EXPECT_EQ(c_string_at(nxd, 4416 + 8), label);
}

TEST_P(RsagenSizes, SecretFilesAre0600AndThePublicOneFollowsTheUmask) {
    const gen_run& g = run();
    mode_t mask = umask(0);
    umask(mask);
    for (const char* name : {"key.ned", "key.nxd", "key.txt", "key.aes", "key.ned.pem"}) {
        struct stat st {};
        ASSERT_EQ(stat(g.file(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    struct stat st {};
    ASSERT_EQ(stat(g.file("key.nex").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
    EXPECT_EQ(tvn_read_bytes(g.file("key.aes")).size(), 32u);
}

TEST_P(RsagenSizes, TxtLinesHoldTheBlockValues) {
    const gen_run& g = run();
    std::vector<uint8_t> ned = tvn_read_bytes(g.file("key.ned"));
    std::string text = read_text(g.file("key.txt"));
    std::vector<std::string> lines = lines_of(text);
    const char* names[8] = {"N", "E", "D", "P", "Q", "DP", "DQ", "QP"};
    ASSERT_GT(lines.size(), 8u);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(lines[k], std::string(names[k]) + " = " + value_hex(ned, k)) << k;
    char e_line[32];
    snprintf(e_line, sizeof e_line, "E = %08X", g.exponent);
    EXPECT_EQ(lines[1], e_line);
    std::string hashes(128, '#');
    std::string warning = "\n\n" + hashes +
                          "\n#\n#\tIMPORTANT: Please DO NOT try to modify any bit of key in this "
                          "file! Otherwise some uncorrectable error will come!\n#\n" +
                          hashes + "\n\n";
    size_t first = text.find(warning);
    ASSERT_NE(first, std::string::npos);
    std::string value_lines;
    for (int k = 0; k < 8; ++k)
        value_lines += lines[k] + "\n";
    EXPECT_EQ(text.substr(0, first), value_lines);
    // The C array of E, and the first row of N's.
    std::string e_array = "\nunsigned char key_E[] = {\n";
    for (int i = 3; i >= 0; --i) {
        char item[8];
        snprintf(item, sizeof item, "0x%02X,", (g.exponent >> (8 * i)) & 0xFF);
        e_array += item;
    }
    EXPECT_NE(text.find(e_array + "};\n"), std::string::npos);
    std::string n_hex = value_hex(ned, 0);
    std::string n_row = "\nunsigned char key_N[] = {\n";
    for (int i = 0; i < 16; ++i)
        n_row += "0x" + n_hex.substr(2 * i, 2) + ",";
    EXPECT_NE(text.find(n_row + "\n0x" + n_hex.substr(32, 2) + ","), std::string::npos);
    size_t second = text.find(warning, first + warning.size());
    ASSERT_NE(second, std::string::npos);
    char tail[256];
    std::regex date("created on \\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}\n$");
    snprintf(tail, sizeof tail, "FILE : key.txt\n\nTorvane RSA%04d[E=0x%X] key file\n\n", g.bits,
             g.exponent);
    std::string rest = text.substr(second + warning.size());
    EXPECT_EQ(rest.substr(0, strlen(tail)), tail);
    EXPECT_TRUE(std::regex_match(rest.substr(strlen(tail)), std::regex("created on \\d{4}/\\d{2}/"
                                                                       "\\d{2} \\d{2}:\\d{2}:\\d{"
                                                                       "2}\n")))
        << rest;
}

TEST_P(RsagenSizes, PemDerHoldsTheNedValues) {
    const gen_run& g = run();
    tvn_temp_dir tmp;
    tvn_write_text(tmp.file("der.py"), k_der_script);
    tvn_run_result r = tvn_shell("python3 der.py '" + g.file("key.ned.pem") + "'", tmp.path);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = lines_of(r.out);
    ASSERT_EQ(out.size(), 13u) << r.out;
    EXPECT_EQ(out[0], "seqlen True");
    EXPECT_EQ(out[1], "end True");
    EXPECT_EQ(out[3], "consistent True");
    char e_bytes[32];
    snprintf(e_bytes, sizeof e_bytes, "0203%06x", g.exponent);
    EXPECT_EQ(out[4], std::string("e_bytes ") + e_bytes);
    std::vector<uint8_t> ned = tvn_read_bytes(g.file("key.ned"));
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(out[5 + k], strip_zeros(value_hex(ned, k))) << k;
    // Only a key whose fixed widths happen to be minimal DER passes a strict parser.
    if (out[2] == "minimal True") {
        r = tvn_shell("openssl rsa -check -noout -in '" + g.file("key.ned.pem") + "'", tmp.path);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("RSA key ok"), std::string::npos);
    }

    std::string pem = read_text(g.file("key.ned.pem"));
    std::vector<uint8_t> aes = tvn_read_bytes(g.file("key.aes"));
    aes.resize(96, 0);
    std::string aes_text = Encrypt(aes.data(), aes.size());
    char help[128];
    snprintf(help, sizeof help, "Torvane RSA%04d[E=0x%X] and AES key file\nFile : key.ned.pem\n",
             g.bits, g.exponent);
    std::string want_tail = "-----END RSA PRIVATE KEY-----\n-----BEGIN AES KEY-----\n" +
                            aes_text.substr(0, 64) + "\n" + aes_text.substr(64) +
                            "\n-----END AES KEY-----\n-----BEGIN TORVANE HELP INFO-----\n" + help;
    EXPECT_NE(pem.find(want_tail), std::string::npos) << pem;
    EXPECT_EQ(pem.rfind("\n-----END TORVANE HELP INFO-----\n"), pem.size() - 33);
}

struct check_case {
    const char* file;
    int status; // exit status; 0 pass
    int code;
};

TEST_P(RsagenSizes, RsacheckPassesWholeKeysAndFailsPartialOnes) {
    const gen_run& g = run();
    tvn_temp_dir tmp;
    std::vector<uint8_t> ned = tvn_read_bytes(g.file("key.ned"));
    std::vector<uint8_t> package = ned;
    std::vector<uint8_t> rest = tvn_pattern(2264 + 32, 9);
    package.insert(package.end(), rest.begin(), rest.end());
    tvn_write_bytes(tmp.file("package"), package);
    tvn_write_bytes(tmp.file("cut1696"), std::vector<uint8_t>(ned.begin(), ned.begin() + 1696));
    tvn_write_bytes(tmp.file("cut1920"), std::vector<uint8_t>(ned.begin(), ned.begin() + 1920));
    std::string txt = read_text(g.file("key.txt"));
    // N changed: the CRT result no longer matches the public operation.
    size_t n_end = txt.find('\n');
    txt[n_end - 2] = txt[n_end - 2] == '1' ? '3' : '1';
    tvn_write_text(tmp.file("changed.txt"), txt);
    for (const char* name : {"key.ned", "key.nex", "key.nxd", "key.txt"})
        tvn_write_bytes(tmp.file(name), tvn_read_bytes(g.file(name)));

    struct {
        const char* option;
        const char* file;
        int code;
    } cases[] = {
        {"--rsakey", "key.ned", 0},        {"--rsakey", "key.txt", 0},
        {"--pemkey", nullptr, 0},          {"--rsakey", "package", 0},
        {"--rsakey", "cut1696", 0},        {"--rsakey", "cut1920", 0},
        {"--rsakey", "key.nex", 1087},     {"--rsakey", "key.nxd", 1087},
        {"--rsakey", "changed.txt", 1087},
    };
    for (const auto& c : cases) {
        std::string file = c.file != nullptr ? c.file : g.file("key.ned.pem");
        tvn_run_result r = tvn_run({"--rsacheck", c.option, file}, tmp.path);
        std::string want = "tvn log : verify key [" + file + "] ... " +
                           (c.code == 0 ? "pass!\n"
                                        : "fail!\ntvn_encrypt_kvl rsacheck fail[" +
                                              std::to_string(c.code) + "]!\n");
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.status, c.code & 0xFF) << file;
    }
}

TEST_P(RsagenSizes, KeyCheckOnTheTextFormWatchesTheCrtWidths) {
    const gen_run& g = run();
    for (const char* name : {"key.ned", "key.txt"}) {
        tvn_rsa_owner key;
        ASSERT_EQ(tvn_kv_load_rsa_key_file(&key.ctx, g.file(name).c_str()), 0);
        EXPECT_EQ(tvn_rsa_key_check(&key.ctx, 0), 0) << name;
        EXPECT_EQ(tvn_rsa_key_check(&key.ctx, 1), 0) << name;
        EXPECT_EQ(tvn_rsa_key_check(&key.ctx, 2), 0) << name;
    }
    // Sixteen more leading zeros on P: same value, one word more.
    std::string txt = read_text(g.file("key.txt"));
    txt.insert(txt.find("\nP = ") + 5, std::string(16, '0'));
    tvn_temp_dir tmp;
    tvn_write_text(tmp.file("p.txt"), txt);
    tvn_rsa_owner key;
    ASSERT_EQ(tvn_kv_load_rsa_key_file(&key.ctx, tmp.file("p.txt").c_str()), 0);
    EXPECT_EQ(tvn_rsa_key_verify(&key.ctx), 0);
    EXPECT_EQ(tvn_rsa_key_check(&key.ctx, 0), 1138);
}

INSTANTIATE_TEST_SUITE_P(Keys, RsagenSizes,
                         ::testing::Values(std::make_tuple(1024, "3", 3u),
                                           std::make_tuple(2048, "0x10001", 0x10001u),
                                           std::make_tuple(4096, "1374B", 0x1374Bu)),
                         [](const auto& info) {
                             return "Rsa" + std::to_string(std::get<0>(info.param));
                         });

// A key of E = 3 whose values fill their block fields, as rsagen keeps them.
void generate_fitting_key(mbedtls_rsa_context* rsa, unsigned bits) {
    mbedtls_ctr_drbg_context* drbg = nullptr;
    ASSERT_EQ(tvn_rsa_drbg(&drbg), 0);
    do {
        mbedtls_rsa_free(rsa);
        tvn_rsa_init(rsa);
        ASSERT_EQ(mbedtls_rsa_gen_key(rsa, mbedtls_ctr_drbg_random, drbg, bits, 3), 0);
    } while (!tvn_key_fits_block_form(rsa));
}

std::map<std::string, std::vector<uint8_t>> snapshot(const tvn_temp_dir& dir) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const std::string& name : dir.list())
        files[name] = tvn_read_bytes(dir.file(name));
    return files;
}

} // namespace

TEST(Rsagen, DefaultNamesShareOneTimeAndThePemHasNoAesSection) {
    tvn_temp_dir dir;
    tvn_run_result r = tvn_run({"--rsagen", "--keylen", "1024", "--exp", "3"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    std::vector<std::string> names = dir.list();
    ASSERT_EQ(names.size(), 6u);
    std::string t = names[0].substr(0, 14);
    std::vector<std::string> want = {t + ".tvn_aes_key.aes",
                                     t + ".tvn_rsa_key_all_NED.k1a",
                                     t + ".tvn_rsa_key_all_NED.k1a.pem",
                                     t + ".tvn_rsa_key_all_TXT.txt",
                                     t + ".tvn_rsa_key_prv_NXD.k1d",
                                     t + ".tvn_rsa_key_pub_NEX.k1e"};
    EXPECT_EQ(names, want);
    EXPECT_TRUE(std::regex_match(t, std::regex("20\\d{12}")));
    std::string pem = read_text(dir.file(want[2]));
    EXPECT_EQ(pem.find("AES KEY"), std::string::npos);
    std::string date = t.substr(0, 4) + "/" + t.substr(4, 2) + "/" + t.substr(6, 2) + " " +
                       t.substr(8, 2) + ":" + t.substr(10, 2) + ":" + t.substr(12, 2);
    EXPECT_NE(
        pem.find("-----BEGIN TORVANE HELP INFO-----\nTorvane RSA1024[E=0x3] key file\nFile : " +
                 want[2] + "\nDate : " + date + "\n-----END TORVANE HELP INFO-----\n"),
        std::string::npos);
    std::vector<uint8_t> ned = tvn_read_bytes(dir.file(want[1]));
    EXPECT_EQ(c_string_at(ned, 4416), want[1]);
    EXPECT_NE(read_text(dir.file(want[3])).find("FILE : " + want[3] + "\n"), std::string::npos);
    EXPECT_NE(read_text(dir.file(want[3])).find("created on " + date + "\n"), std::string::npos);
    r = tvn_run({"--rsacheck", "--rsakey", want[3], "--pemkey", want[2]}, dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
}

// Both numbers are read as leading numbers: what follows the digits, and
// white space before them, do not count.
TEST(Rsagen, NumbersAreLeadingNumbers) {
    tvn_temp_dir dir;
    tvn_run_result r = tvn_run({"--rsagen", "--keylen", " 2048x", "--exp", "10001h", "--ned",
                                "k.ned", "--nex", "k.nex", "--nxd", "k.nxd", "--txt", "k.txt"},
                               dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> ned = tvn_read_bytes(dir.file("k.ned"));
    ASSERT_EQ(ned.size(), 4680u);
    EXPECT_EQ(words_of(ned, 0), 64u);
    EXPECT_EQ(words_of(ned, 1), 1u);
    EXPECT_EQ(le32(ned.data() + k_block), 0x10001u);
    EXPECT_EQ(c_string_at(ned, 4416 + 6), "@@@@RSA2048#E10001@tvn_rsa_key_all_NED@@@@");
}

// Behind each value of a key block stands random filler: not all zero, and
// another in every run.
TEST(Rsagen, FillerBehindEachValueIsRandom) {
    tvn_temp_dir dir;
    std::vector<uint8_t> runs[2];
    for (int run = 0; run < 2; ++run) {
        std::string ned = "k" + std::to_string(run) + ".ned";
        ASSERT_EQ(tvn_run({"--rsagen", "--keylen", "1024", "--ned", ned, "--nex", ned + ".nex",
                           "--nxd", ned + ".nxd", "--txt", ned + ".txt", "--aes", ned + ".aes"},
                          dir.path)
                      .status,
                  0);
        runs[run] = tvn_read_bytes(dir.file(ned));
        ASSERT_EQ(runs[run].size(), 4680u);
    }
    for (int block = 0; block < 8; ++block) {
        SCOPED_TRACE(block);
        size_t from = block * k_block + words_of(runs[0], block) * 4;
        size_t to = block * k_block + k_count_field;
        ASSERT_EQ(words_of(runs[0], block), words_of(runs[1], block));
        ASSERT_LT(from, to);
        std::vector<uint8_t> a(runs[0].begin() + from, runs[0].begin() + to);
        std::vector<uint8_t> b(runs[1].begin() + from, runs[1].begin() + to);
        EXPECT_NE(a, std::vector<uint8_t>(a.size(), 0));
        EXPECT_NE(a, b);
    }
}

TEST(Rsagen, RefusalsTouchNothing) {
    struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--keylen", "3072"},
         "tvn log : Illegal RSA key size [3072]!\n\tRecommend key length :  1024, 2048 or 4096!\n"},
        {{"--keylen", "x2048"},
         "tvn log : Illegal RSA key size [0]!\n\tRecommend key length :  1024, 2048 or 4096!\n"},
        {{"--keylen", "-1024"},
         "tvn log : Illegal RSA key size [-1024]!\n\tRecommend key length :  1024, 2048 or "
         "4096!\n"},
        {{"--exp", "0x"},
         "tvn log : Illegal exponent for RSA key [0x0]!\n\t\t  Recommend RSA Exponet : [3] "
         "[0x10001]  [0x1374B]\n"},
        {{"--exp", "65537"},
         "tvn log : Illegal exponent for RSA key [0x65537]!\n\t\t  Recommend RSA Exponet : [3] "
         "[0x10001]  [0x1374B]\n"},
        {{"--keylen", "1024", "--nxd", "nodir/x.k1d"}, "File open error: nodir/x.k1d\n"},
        {{"--keylen", "1024", "--aes", "nodir/a.aes"}, "File open error: nodir/a.aes\n"},
        {{"--keylen", "1024", "--ned", "pemdir"}, "File open error: pemdir.pem\n"},
        {{"--keylen", "1024", "--ned", "same", "--nex", "same"}, "File open error: same\n"},
        {{"--keylen", "1024", "--ned", "k", "--txt", "./k.pem"}, "File open error: k.pem\n"},
        {{"--keylen", "1024", "--ned", "keep.ned", "--txt", "keep.ned"},
         "File open error: keep.ned\n"},
    };
    for (const auto& c : cases) {
        tvn_temp_dir dir;
        tvn_write_text(dir.file("keep.ned"), "an earlier key\n");
        mkdir(dir.file("pemdir.pem").c_str(), 0700);
        auto before = snapshot(dir);
        std::vector<std::string> args = {"--rsagen", "--nex", "keep.ned"};
        if (std::find(c.args.begin(), c.args.end(), "--nex") != c.args.end() ||
            std::find(c.args.begin(), c.args.end(), "--txt") != c.args.end())
            args = {"--rsagen"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        tvn_run_result r = tvn_run(args, dir.path);
        EXPECT_EQ(r.out, c.message + "tvn_encrypt_kvl rsagen fail[14383]!\n");
        EXPECT_EQ(r.status, 14383 & 0xFF);
        EXPECT_EQ(snapshot(dir), before) << c.message;
    }
}

TEST(Rsacheck, NoOptionGivesItsCodeSilently) {
    tvn_temp_dir dir;
    tvn_run_result r = tvn_run({"--rsacheck"}, dir.path);
    EXPECT_EQ(r.out, "tvn_encrypt_kvl rsacheck fail[13538]!\n");
    EXPECT_EQ(r.status, 13538 & 0xFF);
}

TEST(Rsacheck, BothOptionsReturnTheFirstFailure) {
    const gen_run& g = rsagen_run(1024, "3", 3);
    tvn_temp_dir dir;
    tvn_run_result r = tvn_run(
        {"--rsacheck", "--rsakey", g.file("key.nex"), "--pemkey", g.file("key.ned.pem")}, dir.path);
    EXPECT_EQ(r.out, "tvn log : verify key [" + g.file("key.nex") +
                         "] ... fail!\ntvn log : verify key [" + g.file("key.ned.pem") +
                         "] ... pass!\ntvn_encrypt_kvl rsacheck fail[1087]!\n");
    r = tvn_run({"--rsacheck", "--rsakey", g.file("key.ned"), "--pemkey", "missing.pem"}, dir.path);
    EXPECT_EQ(r.out, "tvn log : verify key [" + g.file("key.ned") +
                         "] ... pass!\ntvn log : verify key [missing.pem] ...load file fail!\n"
                         "tvn_encrypt_kvl rsacheck fail[-1]!\n");
    r = tvn_run({"--rsacheck", "--rsakey", "missing", "--pemkey", g.file("key.ned.pem")}, dir.path);
    EXPECT_EQ(r.out, "tvn log : verify key [missing] ...tvn log : load file fail!\n"
                     "tvn_encrypt_kvl rsacheck fail[-1]!\n");
}

TEST(Rsacheck, HostileKeyFilesFailCleanly) {
    const gen_run& g = rsagen_run(1024, "3", 3);
    std::vector<uint8_t> ned = tvn_read_bytes(g.file("key.ned"));
    std::string pem = read_text(g.file("key.ned.pem"));
    tvn_temp_dir dir;
    auto with_count = [&](size_t size, int block, uint32_t count) {
        std::vector<uint8_t> f = ned;
        f.resize(size);
        uint8_t* p = f.data() + block * k_block + k_count_field;
        for (int i = 0; i < 4; ++i)
            p[i] = static_cast<uint8_t>(count >> (8 * i));
        return f;
    };
    tvn_write_bytes(dir.file("n_ffffffff"), with_count(4680, 0, 0xFFFFFFFF));
    tvn_write_bytes(dir.file("n_256"), with_count(4680, 0, 256));
    tvn_write_bytes(dir.file("pkg_n_256"), with_count(6976, 0, 256));
    tvn_write_bytes(dir.file("short_d_ffffffff"), with_count(1696, 2, 0xFFFFFFFF));
    tvn_write_text(dir.file("empty.txt"), "N = \nE = \nD = \nP = \nQ = \nDP = \nDQ = \nQP = \n");
    tvn_write_text(dir.file("half.txt"), "N = 00C5\nE = 03\n");
    // A PEM cut inside its Base64 text; one whose value header announces
    // far more bytes than it has; one whose SEQUENCE length is huge (the
    // values are read within the decoded bytes only, so it still loads).
    size_t body = pem.find('\n') + 1;
    tvn_write_text(dir.file("cut.pem"), pem.substr(0, body + 200));
    std::string der_b64;
    {
        std::vector<std::string> lines = lines_of(pem);
        for (size_t i = 1; lines[i][0] != '-'; ++i)
            der_b64 += lines[i];
    }
    std::vector<uint8_t> der;
    Decrypt(der_b64.data(), der_b64.size(), der);
    std::vector<uint8_t> big = der;
    big[8] = 0x82;
    big.insert(big.begin() + 9, {0x08, 0x01});
    std::vector<uint8_t> seq = der;
    seq[2] = seq[3] = 0xFF;
    auto pem_of = [](const std::vector<uint8_t>& d) {
        return "-----BEGIN RSA PRIVATE KEY-----\n" + Encrypt(d.data(), d.size()) +
               "\n-----END RSA PRIVATE KEY-----\n";
    };
    tvn_write_text(dir.file("big.pem"), pem_of(big));
    tvn_write_text(dir.file("seq.pem"), pem_of(seq));
    tvn_write_text(dir.file("huge.pem"),
                   "-----BEGIN RSA PRIVATE KEY-----\n" + std::string(40000, 'A') + "\n");
    tvn_write_text(dir.file("aes_only.pem"), "-----BEGIN AES KEY-----\n" + std::string(64, 'A') +
                                                 "\n-----END AES KEY-----\n");
    tvn_write_text(dir.file("no_marker.pem"), "hello\n");
    struct {
        const char* option;
        const char* file;
        const char* tail; // after "tvn log : verify key [file] ..."
        int code;
    } cases[] = {
        {"--rsakey", "n_ffffffff", "tvn log : load file fail!\n", -1},
        {"--rsakey", "n_256", "tvn log : load file fail!\n", -1},
        {"--rsakey", "pkg_n_256", "tvn log : load file fail!\n", -1},
        {"--rsakey", "short_d_ffffffff", "tvn log : load file fail!\n", -1},
        {"--rsakey", "empty.txt", " fail!\n", 1054},
        {"--rsakey", "half.txt", "tvn log : load file fail!\n", -2},
        {"--pemkey", "cut.pem", "load file fail!\n", -1},
        {"--pemkey", "big.pem", "load file fail!\n", -1},
        {"--pemkey", "seq.pem", " pass!\n", 0},
        {"--pemkey", "huge.pem", "load file fail!\n", -1},
        {"--pemkey", "aes_only.pem", " fail!\n", 1061},
        {"--pemkey", "no_marker.pem", "load file fail!\n", -1},
    };
    for (const auto& c : cases) {
        tvn_run_result r = tvn_run({"--rsacheck", c.option, c.file}, dir.path);
        std::string fail_line =
            c.code == 0 ? "" : "tvn_encrypt_kvl rsacheck fail[" + std::to_string(c.code) + "]!\n";
        EXPECT_EQ(r.out,
                  std::string("tvn log : verify key [") + c.file + "] ..." + c.tail + fail_line);
        EXPECT_EQ(r.status, c.code & 0xFF) << c.file;
    }
}

TEST(KeyTests, CodesOfEmptyAndOddKeys) {
    EXPECT_EQ(tvn_rsa_key_verify(nullptr), 1054);
    EXPECT_EQ(tvn_rsa_key_check(nullptr, 0), 1101);
    tvn_rsa_owner empty;
    EXPECT_EQ(tvn_rsa_key_verify(&empty.ctx), 1061);
    EXPECT_EQ(tvn_rsa_key_check(&empty.ctx, 0), 1122);
    EXPECT_EQ(tvn_rsa_key_check(&empty.ctx, 1), 1165);
    EXPECT_EQ(tvn_rsa_key_check(&empty.ctx, 2), 0);
    EXPECT_EQ(tvn_rsa_key_check(&empty.ctx, 7), 0);
    empty.ctx.len = 8;
    EXPECT_EQ(tvn_rsa_key_check(&empty.ctx, 1), 1101);
    EXPECT_EQ(tvn_rsa_key_check(&empty.ctx, 2), 1101);
    EXPECT_EQ(tvn_rsa_key_check(&empty.ctx, 0), 1118);

    // N with E alone: no length, so no chunks to run, fails rather than divides by zero.
    tvn_rsa_owner e_only;
    ASSERT_EQ(mbedtls_mpi_lset(&e_only.ctx.E, 3), 0);
    EXPECT_EQ(tvn_rsa_key_verify(&e_only.ctx), 1054);

    // A 1536-bit key read from the text form: 192-byte chunks do not tile
    // the 512-byte test block.
    tvn_rsa_owner key;
    generate_fitting_key(&key.ctx, 1536);
    std::vector<uint8_t> blocks(4416);
    mbedtls_mpi* values[8];
    tvn_rsa_values(&key.ctx, values);
    for (int k = 0; k < 8; ++k)
        ASSERT_EQ(tvn_key_block_put(values[k], blocks.data() + k * 552), 0);
    tvn_temp_dir dir;
    FILE* f = fopen(dir.file("k.txt").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(tvn_rsa_gen_txt(blocks.data(), f), 0);
    fclose(f);
    tvn_rsa_owner loaded;
    ASSERT_EQ(tvn_kv_load_rsa_key_file(&loaded.ctx, dir.file("k.txt").c_str()), 0);
    EXPECT_EQ(loaded.ctx.len, 192u);
    EXPECT_EQ(tvn_rsa_key_verify(&loaded.ctx), 1054);
}

TEST(KeyTests, BlockFormFitIsRequiredOfAGeneratedKey) {
    tvn_rsa_owner key;
    generate_fitting_key(&key.ctx, 1024);
    // D four bytes shorter than N: its block would be read past its words.
    tvn_rsa_owner short_d;
    ASSERT_EQ(mbedtls_rsa_copy(&short_d.ctx, &key.ctx), 0);
    ASSERT_EQ(mbedtls_mpi_shift_r(&short_d.ctx.D, 32), 0);
    EXPECT_FALSE(tvn_key_fits_block_form(&short_d.ctx));
    tvn_rsa_owner short_qp;
    ASSERT_EQ(mbedtls_rsa_copy(&short_qp.ctx, &key.ctx), 0);
    ASSERT_EQ(mbedtls_mpi_shift_r(&short_qp.ctx.QP, 40), 0);
    EXPECT_FALSE(tvn_key_fits_block_form(&short_qp.ctx));
    // Three bytes shorter still fits.
    ASSERT_EQ(mbedtls_mpi_copy(&short_qp.ctx.QP, &key.ctx.QP), 0);
    size_t bits = mbedtls_mpi_bitlen(&short_qp.ctx.QP);
    size_t shift = bits - ((mbedtls_mpi_size(&key.ctx.N) / 2 - 3) * 8);
    ASSERT_EQ(mbedtls_mpi_shift_r(&short_qp.ctx.QP, shift), 0);
    EXPECT_TRUE(tvn_key_fits_block_form(&short_qp.ctx));
}

TEST(Rsagen, LongNameIsCutToFitTheTrailer) {
    tvn_temp_dir dir;
    std::string name(240, 'n');
    tvn_run_result r = tvn_run({"--rsagen", "--keylen", "1024", "--ned", name}, dir.path);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> ned = tvn_read_bytes(dir.file(name));
    ASSERT_EQ(ned.size(), 4680u);
    std::string label = "@@@@RSA1024#E10001@tvn_rsa_key_all_NED@@@@";
    size_t kept = 264 - 2 - label.size();
    EXPECT_EQ(c_string_at(ned, 4416), name.substr(0, kept));
    EXPECT_EQ(c_string_at(ned, 4416 + kept + 1), label);
    EXPECT_TRUE(tvn_file_exists(dir.file(name + ".pem")));
}
