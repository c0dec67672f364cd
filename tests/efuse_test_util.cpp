#include "tests/efuse_test_util.h"

#include "tests/rsa_block_test_util.h"

#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void write_mode(const std::string& path, const std::vector<uint8_t>& bytes, mode_t mode) {
    std::string tmp = path + ".part";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0 || fchmod(fd, mode) != 0 ||
        write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        close(fd) != 0)
        throw std::runtime_error("cannot write " + path);
    if (rename(tmp.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot rename " + path);
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& b, size_t at, size_t n) {
    return std::vector<uint8_t>(b.begin() + at, b.begin() + at + n);
}

} // namespace

const tvn_fixture_key& tvn_internal_test_key() {
    static const tvn_fixture_key& key = []() -> const tvn_fixture_key& {
        const tvn_fixture_key& k = tvn_fixture_rsa_key(2048, 0x10001, 12);
        std::string path = TVN_TEST_INTERNAL_KEY_FILE;
        std::string lock_path = path + ".lock";
        int lock = open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
        if (lock < 0 || flock(lock, LOCK_EX) != 0)
            throw std::runtime_error("cannot lock " + lock_path);
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            write_mode(path, tvn_read_bytes(k.ned), 0600);
        flock(lock, LOCK_UN);
        close(lock);
        return k;
    }();
    return key;
}

const tvn_fixture_key& tvn_other_internal_key() {
    return tvn_fixture_rsa_key(2048, 0x10001, 13);
}

tvn_run_result tvn_run_with_internal_key(const std::vector<std::string>& args,
                                         const std::string& cwd) {
    tvn_internal_test_key();
    return tvn_run_program(TVN_TEST_PROGRAM, args, cwd);
}

tvn_run_result tvn_run_with_cwd_key(const std::vector<std::string>& args, const std::string& cwd) {
    return tvn_run_program(TVN_CWDKEY_PROGRAM, args, cwd);
}

void tvn_put_cwd_key(const std::string& dir, const std::vector<uint8_t>& bytes, mode_t mode) {
    write_mode(dir + "/internal_key", bytes, mode);
}

std::vector<uint8_t> tvn_independent_restore(const std::vector<uint8_t>& file,
                                             const std::string& key_file, const std::string& dir,
                                             std::vector<uint8_t>* block) {
    if (file.size() < 1024 || file.size() % 512 != 0)
        return {};
    std::vector<uint8_t> cb = tvn_python_raw_public(key_file, slice(file, 0, 512), dir);
    if (block != nullptr)
        *block = cb;
    if (cb.size() != 512)
        return {};
    const size_t p = file.size() - 512;
    std::vector<uint8_t> payload = slice(file, p, 512);
    std::vector<uint8_t> rest = slice(file, 512, p - 512);
    payload.insert(payload.end(), rest.begin(), rest.end());
    tvn_write_bytes(dir + "/indep.enc", payload);
    tvn_run_result r =
        tvn_shell("openssl enc -d -aes-256-cbc -nopad -K " + tvn_hex(cb.data() + 64, 32) + " -iv " +
                      tvn_hex(cb.data() + 96, 16) + " -in indep.enc -out indep.dec",
                  dir);
    std::vector<uint8_t> plain;
    if (r.status == 0)
        plain = tvn_read_bytes(dir + "/indep.dec");
    tvn_shell("rm -f indep.enc indep.dec", dir);
    return plain;
}
