// Shared helpers of the tests: fresh directories, running the program,
// reading and writing files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct tvn_run_result {
    int status = -1; // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// A fresh temporary directory, removed with its contents at the end of scope.
struct tvn_temp_dir {
    std::string path;
    tvn_temp_dir();
    ~tvn_temp_dir();
    tvn_temp_dir(const tvn_temp_dir&) = delete;
    tvn_temp_dir& operator=(const tvn_temp_dir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
    // Names of the entries in the directory, sorted.
    std::vector<std::string> list() const;
};

// Runs the built program with the arguments (argv[0] is the program name
// "tvn_encrypt_kvl" unless `argv0` is given) in `cwd`, without standard input.
tvn_run_result tvn_run(const std::vector<std::string>& args, const std::string& cwd,
                       const char* argv0 = nullptr);
// The same with another build of the program (a test copy).
tvn_run_result tvn_run_program(const char* program, const std::vector<std::string>& args,
                               const std::string& cwd, const char* argv0 = nullptr);

// Runs a shell command line in `cwd` (for openssl and python3 checks).
tvn_run_result tvn_shell(const std::string& command, const std::string& cwd);

std::vector<uint8_t> tvn_read_bytes(const std::string& path);
void tvn_write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);
void tvn_write_text(const std::string& path, const std::string& text);
bool tvn_file_exists(const std::string& path);

// Deterministic pseudo-random test data.
std::vector<uint8_t> tvn_pattern(size_t n, uint32_t seed);

std::string tvn_hex(const uint8_t* p, size_t n);
std::string tvn_hex(const std::vector<uint8_t>& v);

// SHA-256 computed by the crypto library, for comparisons.
std::vector<uint8_t> tvn_sha256(const uint8_t* p, size_t n);

// The front end's failure line for a command word and a result code as the
// routines return it; this build prints the code as its release numbers it.
std::string tvn_fail_line(const std::string& word, int code,
                          const std::string& program = "tvn_encrypt_kvl");
// An expected output written with 0.12's codes, with each code that the
// tool prints ("fail[N]!", "BL2 check=N", "ERR = N", "Ln = N", "Ln=N")
// numbered as this build's release prints it.
std::string tvn_release_text(const std::string& text);

// Path of the shared test vectors, and whether they are present.
std::string tvn_testdata_dir();
