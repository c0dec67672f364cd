/*
 * Checks the command line front end: choice of the command, help and usage texts, failure lines
 * and exit statuses. Most tests start the built program in an empty temporary directory and
 * compare its output byte for byte, with the build time masked. Others call the dispatcher inside
 * the test process, or exec the program with a hand-made argument vector, to reach cases a shell
 * cannot produce. Expected texts and codes differ between the two releases and are chosen through
 * tvn_release_010 and the release helpers.
 */
#include "tests/test_util.h"
#include "tool/handlers.h"
#include "tool/release.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One command's usage: the command word, the line shown behind the program name, and the option
// lines below it. The order of the table is the order of the full help, and tests refer to entries
// by index.
struct usage_text {
    const char* word;
    const char* head;
    const char* text;
};

// The usage texts as users and scripts see them, byte for byte.
const usage_text k_usage_texts[6] = {
    {"rsagen",
     "--rsagen --keylen len --exp exp --ned rkey --nex puk --nxd prk --txt tkey --aes akey",
     "\t\tkeylen        : RSA key length:1024,2048,4096\n"
     "\t\texp           : Exponent of RSA:3,0x10001,0x1374B\n"
     "\t\tned           : RSA key file name\n"
     "\t\tnex           : RSA PUK file name\n"
     "\t\tnxd           : RSA PRVK file name\n"
     "\t\ttxt           : RSA key file with text format\n"
     "\t\taes           : AES key file without IV,KV series used only\n"},
    {"keysig",
     "--keysig --rkey1 rsakey [--rkey2 ..][--rkey3 ..][--rkey4 ..] --ukey1 rsakey --skey rsakey "
     "--output sig-rsa-key",
     "\t\trkey1[2,3,4]  : root RSA public key for create keymax\n"
     "\t\tukey1         : user RSA public key for create keymax\n"
     "\t\tskey          : root RSA private key for signature keymax\n"
     "\t\toutput        : signatured keymax\n"},
    {"keybnd", "--keybnd --ukey file --rootkeymax file [--aeskey file] --output file",
     "\t\tukey       : user RSA key to be used for secure boot\n"
     "\t\trootkeymax : signatured keymax for secure boot\n"
     "\t\taeskey     : AES key to be used for secure boot\n"
     "\t\toutput     : keys package for secure boot\n"},
    {"bootsig", "--bootsig --input file --tvnuserkey file --output file ",
     "\t\tinput       : uboot image to be processed for normal or secure boot\n"
     "\t\ttvnuserkey  : torvane key package for secure boot\n"
     "\t\toutput      : signatured and encrypted uboot image\n"},
    {"imgsig", "--imgsig --input file --tvnuserkey file --output file",
     "\t\tinput      : image to be processed for secure boot\n"
     "\t\ttvnuserkey : torvane key package for secure boot\n"
     "\t\toutput     : signatured and encrypted kernel image\n"},
    {"binsig", "--binsig --input file --tvnuserkey file --output file",
     "\t\tinput\t   : binary file to be processed for secure boot\n"
     "\t\ttvnuserkey : torvane key package for secure boot\n"
     "\t\toutput\t   : signatured and encrypted binary file\n"},
};

// Holds the placeholder that mask_build_time puts in, so it matches only output that went through
// that function.
constexpr const char* k_version_line =
    tvn_release_010 ? "\n\tTORVANE-P19A-P19B-VZ4-SIG-module : Ver-0.10 Built on DATE TIME\n"
                    : "\n\tTORVANE-P19A-P19B-SIG-module : Ver-0.12 Built on DATE TIME\n";

// The build date and time are the only bytes that change between builds.
std::string mask_build_time(const std::string& out) {
    // Matches the layout of the compiler's date and time strings, in which a day below 10 is
    // padded with a space. Output in another form stays unmasked and fails the comparison.
    static const std::regex stamp("Built on [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} "
                                  "[0-9]{2}:[0-9]{2}:[0-9]{2}\n");
    return std::regex_replace(out, stamp, "Built on DATE TIME\n",
                              std::regex_constants::format_first_only);
}

std::string full_help(const std::string& program) {
    std::string s = k_version_line;
    for (const usage_text& u : k_usage_texts)
        s += "\n\t" + program + " " + u.head + "\n" + u.text;
    return s;
}

// A single usage ends with one more newline than the same entry has inside the full help.
std::string one_usage(const std::string& program, int index) {
    const usage_text& u = k_usage_texts[index];
    return std::string(k_version_line) + "\n\t" + program + " " + u.head + "\n" + u.text + "\n";
}

// Runs the program with exactly this argument vector (possibly empty).
std::string run_exact_argv(const std::vector<const char*>& argv, int* status) {
    // A pipe carries the child's standard output. The child runs with null standard input and
    // error and an empty environment, so the caller's settings cannot influence it.
    int fds[2];
    if (pipe(fds) != 0)
        return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 2);
        std::vector<char*> args;
        for (const char* a : argv)
            args.push_back(const_cast<char*>(a));
        // execve needs a null pointer at the end. For an empty vector this is the only element, so
        // the program starts without even a name.
        args.push_back(nullptr);
        char* env[] = {nullptr};
        execve(TVN_PROGRAM, args.data(), env);
        // Reached only when execve fails. _exit skips the exit handlers and stdio buffers
        // inherited from the test process, which would otherwise run or be written twice.
        _exit(127);
    }
    // The parent has to close its write end, or the read loop below would never see the end of the
    // stream.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    // The output is drained before waitpid; a child blocked on a full pipe would otherwise never
    // exit.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int raw = 0;
    waitpid(pid, &raw, 0);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

} // namespace

// A process status has only eight bits. 7223 is 28 * 256 + 55 and becomes 55, while 256 and
// -0x7100 have a zero low byte and must become 1, so that a failure cannot look like success.
TEST(ExitStatus, LowByteButNeverZeroForAFailure) {
    struct {
        int result;
        int status;
    } cases[] = {{0, 0}, {7223, 55}, {-1, 255}, {256, 1}, {-256, 1}, {1, 1}, {-0x7100, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(tvn_exit_status(c.result), c.status) << c.result;
}

TEST(FrontEnd, FailingCommandReportsItsCode) {
    tvn_temp_dir dir;
    tvn_run_result r = tvn_run({"--vqrproc"}, dir.path);
    EXPECT_EQ(r.out, tvn_fail_line("vqrproc", 16543));
    EXPECT_EQ(r.status, 16543 & 0xFF);
}

// Unknown words still show the full help with status 0. After --help only the first option counts,
// it needs its dashes, and a shortened one picks the first usage that it begins: --b gives bootsig
// at index 3, ahead of binsig at index 5.
TEST(FrontEnd, HelpTexts) {
    const std::string all = full_help("tvn_encrypt_kvl");
    struct {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{}, all},
        {{"--help"}, all},
        {{"--hel"}, all},
        {{"--h"}, all},
        {{"--nosuch"}, all},
        {{"--help", "keysig"}, all},
        {{"--help", "--keysig"}, one_usage("tvn_encrypt_kvl", 1)},
        {{"--help", "--keybnd"}, one_usage("tvn_encrypt_kvl", 2)},
        {{"--help", "--b"}, one_usage("tvn_encrypt_kvl", 3)},
        {{"--help", "--key"}, one_usage("tvn_encrypt_kvl", 1)},
        {{"--help", "--binsig", "--rsagen"}, one_usage("tvn_encrypt_kvl", 5)},
        {{"--help", "--nosuch"}, all},
    };
    tvn_temp_dir dir;
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args)
            label += a + " ";
        tvn_run_result r = tvn_run(c.args, dir.path);
        EXPECT_EQ(r.status, 0) << label;
        EXPECT_EQ(mask_build_time(r.out), c.expected) << label;
    }
    // Showing help must not create any file.
    EXPECT_EQ(dir.list(), std::vector<std::string>{});
}

// 0.12 shows the date and time of this build; 0.10 those of its own.
TEST(FrontEnd, VersionLineCarriesTheBuildDateAndTime) {
    const char* version_line[2] = {
        "^\n\tTORVANE-P19A-P19B-SIG-module : Ver-0.12 Built on [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} "
        "[0-9]{2}:[0-9]{2}:[0-9]{2}\n\n\t",
        "^\n\tTORVANE-P19A-P19B-VZ4-SIG-module : Ver-0\\.10 Built on Feb 21 2019 14:40:02\n\n\t",
    };
    tvn_temp_dir dir;
    tvn_run_result r = tvn_run({"--help"}, dir.path);
    EXPECT_TRUE(std::regex_search(r.out, std::regex(version_line[tvn_release_010])));
    EXPECT_EQ(r.status, 0);
}

// The name comes from the argument vector exactly as given, path included, in usage texts as well
// as in failure lines.
TEST(FrontEnd, HelpUsesTheProgramNameAsInvoked) {
    tvn_temp_dir dir;
    tvn_run_result r = tvn_run({"--help", "--imgsig"}, dir.path, "/opt/x/signer");
    EXPECT_EQ(mask_build_time(r.out), one_usage("/opt/x/signer", 4));
    r = tvn_run({"--vqr"}, dir.path, "/opt/x/signer");
    EXPECT_EQ(r.out, tvn_fail_line("vqrproc", 16543, "/opt/x/signer"));
}

// The first argument selects a command word (by exact word or by the first
// word in table order that it begins), seen through the failure line; what
// selects no command shows the help and exits 0.
TEST(FrontEnd, DispatchTable) {
    // The commands run without their options, so each fails early with its own code and thereby
    // tells which one was chosen. Order decides among shared beginnings: --bl2e reaches bl2enc
    // rather than bl2enc3, and --b reaches binsig here although the help resolves it to bootsig.
    // The status is the low byte of the code, as in 7391 - 28 * 256 = 223.
    struct {
        const char* first;
        const char* out; // failure line, or nullptr for the full help
        int status;
        const char* diagnostic; // expected on standard error, or nullptr
    } cases[] = {
        {"--bl2e", "tvn_encrypt_kvl bl2enc fail[7223]!\n", 55, nullptr},
        {"--bl2enc3", "tvn_encrypt_kvl bl2enc3 fail[7223]!\n", 55, nullptr},
        {"--bl30e", "tvn_encrypt_kvl bl30enc fail[7391]!\n", 223, nullptr},
        {"--bl40enc", "tvn_encrypt_kvl bl40enc fail[7391]!\n", 223, nullptr},
        {"--bl30", "tvn_encrypt_kvl bl30sig fail[18196]!\n", 20, nullptr},
        {"--bl4", "tvn_encrypt_kvl bl40sig fail[18241]!\n", 65, nullptr},
        {"--bl2", "tvn_encrypt_kvl bl2sig fail[18089]!\n", 169, nullptr},
        {"--bin2", "tvn_encrypt_kvl bin2hex fail[4890]!\n", 26, nullptr},
        {"--bin", "tvn log: error! Illegal key [(null)]\ntvn_encrypt_kvl binsig fail[13425]!\n",
         113, nullptr},
        {"--b", "tvn log: error! Illegal key [(null)]\ntvn_encrypt_kvl binsig fail[13425]!\n", 113,
         nullptr},
        {"--k", "tvn_encrypt_kvl keysig fail[5891]!\n", 3, nullptr},
        {"--keysig", "tvn_encrypt_kvl keysig fail[5891]!\n", 3, nullptr},
        {"--keysig3", "tvn_encrypt_kvl keysig3 fail[5948]!\n", 60, nullptr},
        {"--bootsig", "tvn_encrypt_kvl bootsig fail[12064]!\n", 32, nullptr},
        {"--sigchk", "tvn log : illegal file (null)\ntvn_encrypt_kvl sigchk fail[21001]!\n", 9,
         nullptr},
        {"--h", nullptr, 0, nullptr},
        {"--sigchk=yes", nullptr, 0, "doesn't allow an argument"},
        {"--nosuch", nullptr, 0, "unrecognized option"},
        {"sigchk", nullptr, 0, nullptr},
        {"-x", nullptr, 0, "invalid option"},
        {"-", nullptr, 0, nullptr},
        {"--", nullptr, 0, nullptr},
    };
    tvn_temp_dir dir;
    for (const auto& c : cases) {
        tvn_run_result r = tvn_run({c.first}, dir.path);
        EXPECT_EQ(r.status, c.status) << c.first;
        if (c.out != nullptr)
            EXPECT_EQ(r.out, tvn_release_text(c.out)) << c.first;
        else
            EXPECT_EQ(mask_build_time(r.out), full_help("tvn_encrypt_kvl")) << c.first;
        // Only malformed or unknown options may write to standard error; in the other cases it has
        // to stay empty.
        if (c.diagnostic != nullptr)
            EXPECT_NE(r.err.find(c.diagnostic), std::string::npos) << c.first << ": " << r.err;
        else
            EXPECT_EQ(r.err, "") << c.first;
    }
    EXPECT_EQ(dir.list(), std::vector<std::string>{});
}

// Under POSIXLY_CORRECT the C library would stop at the plain word and never
// see --input; the tool clears it, so the command runs as without it.
TEST(FrontEnd, PosixlyCorrectChangesNothing) {
    tvn_temp_dir dir;
    tvn_write_bytes(dir.file("img"), tvn_pattern(65536, 1));
    tvn_write_bytes(dir.file("k"), tvn_pattern(32, 2));
    // The assignment in front of the command sets the variable for this one run and leaves the
    // test process untouched.
    tvn_run_result r = tvn_shell(std::string("POSIXLY_CORRECT=1 '") + TVN_PROGRAM +
                                     "' --bl2enc plain --input img --aeskey k",
                                 dir.path);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(tvn_read_bytes(dir.file("img.enc")).size(), 65536u);
}

// With a count of 0 there is no program name to print, so the help must fall back to
// tvn_encrypt_kvl without touching argv[0].
TEST(FrontEnd, EmptyArgumentVectorInProcess) {
    char* argv[] = {nullptr};
    testing::internal::CaptureStdout();
    int rc = tvn_dispatch(0, argv);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(mask_build_time(out), full_help("tvn_encrypt_kvl"));

    testing::internal::CaptureStdout();
    rc = tvn_show_help(0, argv);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(mask_build_time(out), full_help("tvn_encrypt_kvl"));
}

TEST(FrontEnd, EmptyArgumentVectorExec) {
    int status = -1;
    std::string out = run_exact_argv({}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(mask_build_time(out), full_help("tvn_encrypt_kvl"));
}

// Option parsers keep their position between calls. Without a reset the second or third dispatch
// would miss its argument, so the first command is repeated after a different one.
TEST(FrontEnd, DispatchRunsAgainInOneProcess) {
    const char* words[][2] = {{"tool", "--vqrproc"}, {"tool", "--bl4"}, {"tool", "--vqrproc"}};
    const char* expected[] = {"tool vqrproc fail[16543]!\n", "tool bl40sig fail[18241]!\n",
                              "tool vqrproc fail[16543]!\n"};
    const int codes[] = {16543, 18241, 16543};
    for (int i = 0; i < 3; ++i) {
        char* argv[] = {const_cast<char*>(words[i][0]), const_cast<char*>(words[i][1]), nullptr};
        testing::internal::CaptureStdout();
        int rc = tvn_dispatch(2, argv);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), tvn_release_text(expected[i]));
        EXPECT_EQ(rc, tvn_release_code(codes[i]));
    }
}
