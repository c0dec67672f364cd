// Commands interrupted by signals or stopped by resource limits, outputs
// at symlinks, and key options naming huge files.
#include "tests/sign_test_util.h"
#include "tests/test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// How a run of the program ended.
struct run_end {
    bool signalled = false;
    int code = -1; // the signal or the exit status
};

// Runs the program in dir and sends it `sig` after `delay_ms`.
run_end run_and_signal(const std::vector<std::string>& args, const std::string& dir, int sig,
                       int delay_ms) {
    // The child becomes the program, while the parent keeps its pid to signal it and then collect
    // it. Exit status 127 is kept for a child that could not change directory or start the
    // program, and the tests expect 0 from a run that was not signalled, so it fails them.
    pid_t pid = fork();
    if (pid == 0) {
        // All three standard streams go to the null device, so the program's output does not mix
        // with the test's and a read of its input ends at once.
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        // storage owns the strings and argv only points into them, so storage must be complete
        // before the first pointer is taken; growing it later could move the strings. Its first
        // element is the name the program sees as its own, while TVN_PROGRAM is the path that is
        // run.
        std::vector<std::string> storage = {"tvn_encrypt_kvl"};
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : storage)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        execv(TVN_PROGRAM, argv.data());
        // Reached only when execv fails. _exit is used since exit would flush stdio buffers copied
        // from the test process and run its exit handlers a second time.
        _exit(127);
    }
    // The delay runs from the fork, so it includes the program's start-up. A short delay can hit
    // the child before it has opened a file.
    usleep(static_cast<useconds_t>(delay_ms) * 1000);
    // A child that has already finished stays a zombie until waitpid, so its pid cannot have
    // passed to another process and the late signal does nothing.
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    run_end end;
    // True only when the signal itself ended the process. A program that catches the signal and
    // then exits by itself counts as not signalled, and its exit status is what the tests see.
    end.signalled = WIFSIGNALED(status);
    end.code = end.signalled ? WTERMSIG(status) : WEXITSTATUS(status);
    return end;
}

struct signal_moment {
    int sig;
    int delay_ms;
};

// The delays run from 5 ms to 1.6 s so that signals land at start-up, during the work, during the
// writing or after the end, on fast and slow machines alike. Each test accepts both outcomes for
// every row, so no row depends on exact timing.
const signal_moment k_moments[] = {{SIGTERM, 5},  {SIGINT, 40},   {SIGTERM, 120}, {SIGINT, 250},
                                   {SIGHUP, 400}, {SIGTERM, 700}, {SIGINT, 1100}, {SIGTERM, 1600}};

// bl30enc of a large stage: the output name holds the old file or the whole
// new one, and no temporary file is left, whenever the signal comes.
TEST(Interruption, Bl30encLeavesTheOldOutputOrTheWholeNewOne) {
    tvn_temp_dir dir;
    {
        // 48 MB of zeros, written sparse.
        int fd = open(dir.file("bl30.bin").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // 48 << 20 is 50331648 bytes. The file has no data blocks yet reads as zeros, which gives
        // the command long work without the cost of writing the input.
        ASSERT_EQ(ftruncate(fd, 48 << 20), 0);
        close(fd);
    }
    tvn_write_bytes(dir.file("aes.key"), tvn_pattern(32, 5));
    const std::vector<std::string> args = {"--bl30enc", "--input",  "bl30.bin", "--aeskey",
                                           "aes.key",   "--output", "out.bin"};
    // An undisturbed run gives the reference output. Later outputs are compared with it byte by
    // byte, so the command must give the same bytes for the same input and key.
    ASSERT_EQ(tvn_run(args, dir.path).status, 0);
    const std::vector<uint8_t> whole = tvn_read_bytes(dir.file("out.bin"));
    const std::vector<uint8_t> old = tvn_pattern(1000, 6);
    const std::vector<std::string> names = {"aes.key", "bl30.bin", "out.bin"};
    int interrupted = 0;
    for (const signal_moment& m : k_moments) {
        SCOPED_TRACE(std::to_string(m.sig) + " after " + std::to_string(m.delay_ms) + " ms");
        // Put back before every signal, since a run that finished in an earlier round has left the
        // new output under this name.
        tvn_write_bytes(dir.file("out.bin"), old);
        run_end end = run_and_signal(args, dir.path, m.sig, m.delay_ms);
        if (end.signalled) {
            EXPECT_EQ(end.code, m.sig);
            ++interrupted;
        } else {
            // A run that outlives its signal must have succeeded. Cleaning up in a handler and
            // then exiting with an error status would fail here: an interrupted program has to die
            // by the signal.
            EXPECT_EQ(end.code, 0);
        }
        // The whole listing is compared, so a temporary file under whatever name is noticed, also
        // after a run that was killed.
        EXPECT_EQ(dir.list(), names);
        std::vector<uint8_t> now = tvn_read_bytes(dir.file("out.bin"));
        // The size is printed on failure because it tells a cut-off output from one of full length
        // with wrong bytes.
        EXPECT_TRUE(now == old || now == whole) << now.size();
    }
    // Without this the test would pass even if every run ended before its signal and nothing had
    // been interrupted.
    EXPECT_GT(interrupted, 0);
}

// rsagen 4096: the six names hold the old key set or all hold the new one.
TEST(Interruption, RsagenLeavesTheOldKeySetOrTheWholeNewOne) {
    tvn_temp_dir dir;
    // Six names for five output options: k.ned.pem is not asked for by name but comes with --ned.
    const std::vector<std::string> names = {"k.aes", "k.ned", "k.ned.pem",
                                            "k.nex", "k.nxd", "k.txt"};
    const std::vector<std::string> args = {"--rsagen", "--keylen", "4096",  "--ned", "k.ned",
                                           "--nex",    "k.nex",    "--nxd", "k.nxd", "--txt",
                                           "k.txt",    "--aes",    "k.aes"};
    for (const signal_moment& m : k_moments) {
        SCOPED_TRACE(std::to_string(m.sig) + " after " + std::to_string(m.delay_ms) + " ms");
        // Each old text carries its own file name, so every file can be recognised as old by
        // itself and a mixed set can be counted.
        for (const std::string& name : names)
            tvn_write_text(dir.file(name), "old " + name);
        run_end end = run_and_signal(args, dir.path, m.sig, m.delay_ms);
        EXPECT_EQ(end.code, end.signalled ? m.sig : 0);
        EXPECT_EQ(dir.list(), names);
        int old_names = 0;
        for (const std::string& name : names) {
            std::vector<uint8_t> b = tvn_read_bytes(dir.file(name));
            // The comparison adds 1 for each file that still has its old text. A result of 3, say,
            // would mean that the signal came between the replacements and left halves of two key
            // sets.
            old_names += std::string(b.begin(), b.end()) == "old " + name;
        }
        EXPECT_TRUE(old_names == 0 || old_names == 6) << old_names;
        if (old_names == 0) {
            // Zero old names only says that the old texts are gone. The size shows that k.ned is a
            // full key file: eight blocks of 552 bytes and a 264-byte trailer make 4680.
            EXPECT_EQ(tvn_read_bytes(dir.file("k.ned")).size(), 4680u);
        }
    }
}

// A file-size limit fails the write: the command's code and failure line,
// not a silent death, and nothing left behind.
TEST(Interruption, FileSizeLimitIsAFailedWrite) {
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("bl30.bin"), tvn_pattern(1 << 20, 7));
    tvn_write_bytes(dir.file("aes.key"), tvn_pattern(32, 5));
    tvn_write_text(dir.file("out.bin"), "old");
    const std::string program = TVN_PROGRAM;
    // The limit is 64 blocks, 32 or 64 KB depending on the shell, far below the 1 MB input.
    // Crossing it raises SIGXFSZ, which kills a process by default, so the failure line appears
    // only if the program survives that signal and sees the write fail. With exec the status is
    // the program's own and not the shell's.
    tvn_run_result r =
        tvn_shell("ulimit -f 64; exec " + program +
                      " --bl30enc --input bl30.bin --aeskey aes.key --output out.bin",
                  dir.path);
    // An exit status keeps only the low eight bits: 7106 - 27 * 256 = 194. The printed line has
    // the full code.
    EXPECT_EQ(r.status, 7106 & 0xFF);
    EXPECT_EQ(r.out, program + " bl30enc fail[7106]!\n");
    // Two blocks are at most 2 KB, less than the 4680 bytes of a NED file, so even a small key set
    // cannot be written.
    r = tvn_shell("ulimit -f 2; exec " + program + " --rsagen --keylen 1024 --ned k.ned", dir.path);
    EXPECT_EQ(r.status, 14383 & 0xFF);
    EXPECT_EQ(r.out, program + " rsagen fail[14383]!\n");
    // Neither k.ned nor a temporary file may show up, and out.bin must still have its old text.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"aes.key", "bl30.bin", "out.bin"}));
    std::vector<uint8_t> out = tvn_read_bytes(dir.file("out.bin"));
    EXPECT_EQ(std::string(out.begin(), out.end()), "old");
}

// One kind of link target. The target is the exact text put into the link, so a relative one is
// resolved from the directory that holds the link.
struct link_row {
    const char* name;
    const char* target;
    bool refused;
};

// Found by googletest through the argument's namespace, so it must stay beside the struct. Without
// it a failure prints the row as raw bytes.
void PrintTo(const link_row& c, std::ostream* os) {
    *os << c.name;
}

class OutputLink : public ::testing::TestWithParam<link_row> {};

// --output naming a symlink: only a link to a regular file is replaced
// (the link becomes the output); any other is refused with the command's
// "cannot create the output" code, the link and its target unchanged.
TEST_P(OutputLink, OnlyALinkToARegularFileIsReplaced) {
    const link_row& c = GetParam();
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("bl2.bin"), tvn_pattern(65536, 1));
    tvn_write_bytes(dir.file("aes.key"), tvn_pattern(32, 2));
    tvn_write_text(dir.file("target"), "target\n");
    // A plain open for writing blocks on a FIFO that has no reader, so a program that opened it
    // that way would hang here instead of refusing.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink(c.target, dir.file("out").c_str()), 0);
    struct command {
        std::vector<std::string> args;
        int code;
    } commands[] = {
        {{"--bl2sig", "--input", "bl2.bin", "--output", "out"}, 16646},
        {{"--bl2enc", "--input", "bl2.bin", "--aeskey", "aes.key", "--output", "out"}, 7106},
    };
    for (const command& cmd : commands) {
        SCOPED_TRACE(cmd.args[0]);
        // unlink removes the link and not its target. The link is made anew for each command
        // because an accepted one turns it into a regular file, and the next command would then
        // not meet a link at all.
        unlink(dir.file("out").c_str());
        ASSERT_EQ(symlink(c.target, dir.file("out").c_str()), 0);
        tvn_run_result r = tvn_run(cmd.args, dir.path);
        std::vector<uint8_t> target = tvn_read_bytes(dir.file("target"));
        // Holds for the accepted row too: the link is replaced, not written through, so the file
        // it pointed to keeps its text.
        EXPECT_EQ(std::string(target.begin(), target.end()), "target\n");
        struct stat st;
        // lstat describes the link itself. stat would follow it, and would fail for the dangling
        // one.
        ASSERT_EQ(lstat(dir.file("out").c_str(), &st), 0);
        if (c.refused) {
            EXPECT_EQ(r.status, cmd.code & 0xFF);
            EXPECT_EQ(r.out, "tvn_encrypt_kvl " + cmd.args[0].substr(2) + " fail[" +
                                 std::to_string(cmd.code) + "]!\n");
            ASSERT_TRUE(S_ISLNK(st.st_mode));
            char buf[256] = {};
            // readlink adds no terminating zero, so the buffer starts zeroed and its last byte is
            // held back.
            ASSERT_GT(readlink(dir.file("out").c_str(), buf, sizeof buf - 1), 0);
            EXPECT_STREQ(buf, c.target);
        } else {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_TRUE(S_ISREG(st.st_mode));
        }
        // The same six names are expected for every row. For the dangling link this also shows
        // that the program did not create "nowhere" through it.
        EXPECT_EQ(dir.list(),
                  (std::vector<std::string>{"aes.key", "bl2.bin", "fifo", "out", "sub", "target"}));
    }
}

// The row names become part of the test names, which allow only letters, digits and underscores;
// hence dev_null beside the real path in the target.
INSTANTIATE_TEST_SUITE_P(
    Targets, OutputLink,
    ::testing::Values(link_row{"fifo", "fifo", true}, link_row{"dev_null", "/dev/null", true},
                      link_row{"directory", "sub", true}, link_row{"dangling", "nowhere", true},
                      link_row{"regular_file", "target", false}),
    [](const ::testing::TestParamInfo<link_row>& info) { return std::string(info.param.name); });

// One command line in which a single option names the huge file. The message is what the command
// prints before its failure line, empty when there is none.
struct huge_key_row {
    const char* name;
    std::vector<std::string> args; // "huge" names the 1.5 GB file
    int code;
    const char* message;
};

void PrintTo(const huge_key_row& c, std::ostream* os) {
    *os << c.name;
}

class HugeKeyFile : public ::testing::TestWithParam<huge_key_row> {};

// Every key option given a sparse 1.5 GB file fails with the code its
// reader gives, at once and without the memory the file would take.
TEST_P(HugeKeyFile, FailsFastWithItsCode) {
    const huge_key_row& c = GetParam();
    tvn_temp_dir dir;
    // The rows also name root.ned, user.ned and keymax.bin. These must be good files, so that the
    // huge one is the only reason to fail.
    tvn_make_key_chain(dir, 1024, 1024);
    tvn_write_bytes(dir.file("bl2.bin"), tvn_pattern(5000, 1));
    {
        int fd = open(dir.file("huge").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 1500000000), 0);
        close(fd);
    }
    // The directory as it was, the huge file by its size only.
    std::vector<std::string> before = dir.list();
    // Runs parallel to the name list. The huge file gets an empty element so that the indexes
    // still agree in the comparison below.
    std::vector<std::vector<uint8_t>> contents;
    for (const std::string& name : before)
        contents.push_back(name == "huge" ? std::vector<uint8_t>{}
                                          : tvn_read_bytes(dir.file(name)));
    auto start = std::chrono::steady_clock::now();
    tvn_run_result run = tvn_run(c.args, dir.path);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 1.0);
    // For a code of -1 the status is 255, while the line still prints -1.
    EXPECT_EQ(run.status, c.code & 0xFF);
    EXPECT_EQ(run.out, std::string(c.message) + "tvn_encrypt_kvl " + c.args[0].substr(2) +
                           " fail[" + std::to_string(c.code) + "]!\n");
    // Also shows that no o.bin or o.pkg was made. It is an ASSERT because the loop below reads
    // each listed file by name.
    ASSERT_EQ(dir.list(), before);
    for (size_t i = 0; i < before.size(); ++i) {
        if (before[i] != "huge") {
            EXPECT_EQ(tvn_read_bytes(dir.file(before[i])), contents[i]) << before[i];
        }
    }
    struct stat st;
    ASSERT_EQ(stat(dir.file("huge").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1500000000);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow memory does not fit under the limit.
#else
    std::string line = std::string("ulimit -v 1000000; exec ") + TVN_PROGRAM;
    // The arguments are joined without quoting, so a row must not use blanks or characters special
    // to the shell.
    for (const std::string& a : c.args)
        line += " " + a;
    // The limit is 1000000 KB of address space, less than the file's 1.5 GB, so loading or mapping
    // it whole cannot work. The code must be the same as without the limit.
    tvn_run_result r = tvn_shell(line, dir.path);
    EXPECT_EQ(r.status, c.code & 0xFF);
    EXPECT_EQ(r.out, std::string(c.message) + TVN_PROGRAM + " " + c.args[0].substr(2) + " fail[" +
                         std::to_string(c.code) + "]!\n");
#endif
}

// Codes 3421 and 3454 are also what the key lookup tests expect, for a signing key that is not a
// whole key and for one the matrix does not list.
INSTANTIATE_TEST_SUITE_P(
    Options, HugeKeyFile,
    ::testing::Values(huge_key_row{"rsacheck_rsakey",
                                   {"--rsacheck", "--rsakey", "huge"},
                                   1054,
                                   "tvn log : verify key [huge] ... fail!\n"},
                      huge_key_row{"rsacheck_pemkey",
                                   {"--rsacheck", "--pemkey", "huge"},
                                   -1,
                                   "tvn log : verify key [huge] ...load file fail!\n"},
                      huge_key_row{"keysig_skey",
                                   {"--keysig", "--rkey1", "root.ned", "--ukey1", "user.ned",
                                    "--skey", "huge", "--output", "o.bin"},
                                   3421,
                                   ""},
                      huge_key_row{"keysig_rkey1",
                                   {"--keysig", "--rkey1", "huge", "--ukey1", "user.ned", "--skey",
                                    "root.ned", "--output", "o.bin"},
                                   3454,
                                   ""},
                      huge_key_row{"keysig_rkey2",
                                   {"--keysig", "--rkey1", "root.ned", "--rkey2", "huge", "--ukey1",
                                    "user.ned", "--skey", "root.ned", "--output", "o.bin"},
                                   -1,
                                   ""},
                      huge_key_row{"keysig_ukey1",
                                   {"--keysig", "--rkey1", "root.ned", "--ukey1", "huge", "--skey",
                                    "root.ned", "--output", "o.bin"},
                                   -1,
                                   ""},
                      huge_key_row{"keybnd_ukey",
                                   {"--keybnd", "--ukey", "huge", "--rootkeymax", "keymax.bin",
                                    "--output", "o.pkg"},
                                   6546,
                                   ""},
                      huge_key_row{"keybnd_rootkeymax",
                                   {"--keybnd", "--ukey", "user.ned", "--rootkeymax", "huge",
                                    "--output", "o.pkg"},
                                   6546,
                                   ""},
                      huge_key_row{"keybnd_aeskey",
                                   {"--keybnd", "--ukey", "user.ned", "--rootkeymax", "keymax.bin",
                                    "--aeskey", "huge", "--output", "o.pkg"},
                                   6546,
                                   ""},
                      huge_key_row{"bl2sig_tvnuserkey",
                                   {"--bl2sig", "--input", "bl2.bin", "--tvnuserkey", "huge",
                                    "--output", "o.bin"},
                                   16676,
                                   ""},
                      huge_key_row{"bl2sig_userkey",
                                   {"--bl2sig", "--input", "bl2.bin", "--userkey", "huge",
                                    "--keymax", "keymax.bin", "--output", "o.bin"},
                                   16731,
                                   ""},
                      huge_key_row{"bl2sig_keymax",
                                   {"--bl2sig", "--input", "bl2.bin", "--userkey", "user.ned",
                                    "--keymax", "huge", "--output", "o.bin"},
                                   16702,
                                   ""}),
    [](const ::testing::TestParamInfo<huge_key_row>& info) {
        return std::string(info.param.name);
    });

} // namespace
