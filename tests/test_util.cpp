/*
 * Runs programs as child processes and supplies the tests with temporary directories, file
 * contents, repeatable data and expected messages. Both tvn_run_program, which tvn_run calls, and
 * tvn_shell build an argument list for run_argv, which waits for the child and then reads its
 * captured output. Expected messages pass their codes through tvn_release_code, so tests can name
 * codes as the routines return them. The file helpers report no errors: a file that cannot be read
 * gives empty contents.
 */
#include "tests/test_util.h"
#include "tool/release.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mbedtls/sha256.h>

tvn_temp_dir::tvn_temp_dir() {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/tvn_test_XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path = buf.data();
}

tvn_temp_dir::~tvn_temp_dir() {
    std::string cmd = "rm -rf '" + path + "'";
    int rc = system(cmd.c_str());
    (void)rc;
}

std::vector<std::string> tvn_temp_dir::list() const {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    // A directory that cannot be opened looks the same as an empty one.
    if (d == nullptr)
        return names;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

static tvn_run_result run_argv(const std::vector<std::string>& argv, const char* file,
                               const std::string& cwd) {
    // Output goes to files rather than pipes, so a child can write freely while the parent only
    // waits; a full pipe would block both.
    char out_templ[] = "/tmp/tvn_out_XXXXXX";
    char err_templ[] = "/tmp/tvn_err_XXXXXX";
    int out_fd = mkstemp(out_templ);
    int err_fd = mkstemp(err_templ);
    tvn_run_result result;
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        // chdir comes before execv, so a relative program path is looked up from cwd. _exit ends
        // the child without flushing stdio buffers copied from the parent, which would print them
        // twice.
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(file, args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(out_fd);
    close(err_fd);
    // A child killed by a signal gives -1, which no exit status from 0 to 255 can equal.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = slurp(out_templ);
    result.err = slurp(err_templ);
    unlink(out_templ);
    unlink(err_templ);
    return result;
}

tvn_run_result tvn_run(const std::vector<std::string>& args, const std::string& cwd,
                       const char* argv0) {
    return tvn_run_program(TVN_PROGRAM, args, cwd, argv0);
}

tvn_run_result tvn_run_program(const char* program, const std::vector<std::string>& args,
                               const std::string& cwd, const char* argv0) {
    std::vector<std::string> argv;
    argv.emplace_back(argv0 ? argv0 : "tvn_encrypt_kvl");
    argv.insert(argv.end(), args.begin(), args.end());
    return run_argv(argv, program, cwd);
}

tvn_run_result tvn_shell(const std::string& command, const std::string& cwd) {
    return run_argv({"/bin/sh", "-c", command}, "/bin/sh", cwd);
}

std::vector<uint8_t> tvn_read_bytes(const std::string& path) {
    std::string s = slurp(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

void tvn_write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

void tvn_write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool tvn_file_exists(const std::string& path) {
    // Directories count as existing; a symbolic link counts only when its target exists.
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<uint8_t> tvn_pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    // A xorshift generator never leaves state 0; adding 1 gives seed 0 the start state 1, whose
    // first byte is 0x21. Equal seeds give equal bytes, and a shorter run is the start of a longer
    // one.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return v;
}

std::string tvn_hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string tvn_hex(const std::vector<uint8_t>& v) {
    return tvn_hex(v.data(), v.size());
}

std::vector<uint8_t> tvn_sha256(const uint8_t* p, size_t n) {
    std::vector<uint8_t> d(32);
    // The last argument 0 selects SHA-256; 1 would give SHA-224.
    mbedtls_sha256_ret(p, n, d.data(), 0);
    return d;
}

std::string tvn_fail_line(const std::string& word, int code, const std::string& program) {
    return program + " " + word + " fail[" + std::to_string(tvn_release_code(code)) + "]!\n";
}

std::string tvn_release_text(const std::string& text) {
    // The failure line and the messages that print a code.
    static const std::regex code(R"((fail\[|BL2 check=|ERR = |Ln = |Ln=)(-?[0-9]+))");
    std::string out;
    auto last = text.cbegin();
    // Text between matches is copied as it is and only group 2, the number, is replaced: "a
    // fail[12]!" gives "a fail[", the new number and "]!". Numbers without one of the prefixes,
    // such as chk3=0x0, stay.
    for (std::sregex_iterator it(text.begin(), text.end(), code), end; it != end; ++it) {
        out.append(last, (*it)[0].first);
        out += (*it)[1].str() + std::to_string(tvn_release_code(std::stoi((*it)[2].str())));
        last = (*it)[0].second;
    }
    out.append(last, text.cend());
    return out;
}

std::string tvn_testdata_dir() {
    return TVN_TESTDATA_DIR;
}
