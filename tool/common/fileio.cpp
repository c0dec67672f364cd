#include "tool/common/fileio.h"

#include "tool/common/random.h"
#include "tool/common/secret.h"

#include <cerrno>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

tvn_file_ptr tvn_open(const std::string& path, const char* mode) {
    if (mode == nullptr)
        return nullptr;
    // Opened non-blocking, so that a FIFO given as an input cannot hang the
    // command in open(); blocking mode is restored before any read.
    int flags = O_NONBLOCK | O_CLOEXEC;
    if (strcmp(mode, "rb") == 0 || strcmp(mode, "r") == 0)
        flags |= O_RDONLY;
    else if (strcmp(mode, "rb+") == 0 || strcmp(mode, "r+b") == 0 || strcmp(mode, "r+") == 0)
        flags |= O_RDWR;
    else
        return tvn_file_ptr(fopen(path.c_str(), mode));
    int fd = open(path.c_str(), flags);
    if (fd < 0)
        return nullptr;
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, mode);
    if (f == nullptr)
        close(fd);
    return tvn_file_ptr(f);
}

int tvn_close_checked(tvn_file_ptr& f) {
    if (!f)
        return -1;
    FILE* raw = f.release();
    int rc = 0;
    if (fflush(raw) != 0 || ferror(raw))
        rc = -1;
    if (fclose(raw) != 0)
        rc = -1;
    return rc;
}

bool tvn_exists(const char* path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0;
}

int tvn_file_size(const std::string& path, int64_t* size) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    if (size != nullptr)
        *size = static_cast<int64_t>(st.st_size);
    return 0;
}

int tvn_read_file(const std::string& path, std::vector<uint8_t>& out, int64_t max_size) {
    out.clear();
    tvn_file_ptr f = tvn_open(path, "rb");
    if (!f)
        return tvn_read_cannot_open;
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode))
        return tvn_read_cannot_open;
    if (st.st_size > max_size || st.st_size > tvn_max_file_size)
        return tvn_read_too_large;
    // Unbuffered: key files pass through here, and no copy of them should
    // stay behind in a stdio buffer.
    setvbuf(f.get(), nullptr, _IONBF, 0);
    out.resize(static_cast<size_t>(st.st_size));
    bool ok = out.empty() || fread(out.data(), 1, out.size(), f.get()) == out.size();
    // The file must not have grown behind our back either.
    if (ok && (fgetc(f.get()) != EOF || ferror(f.get())))
        ok = false;
    if (!ok) {
        tvn_wipe(out);
        out.clear();
        return tvn_read_failed;
    }
    return tvn_read_ok;
}

int tvn_read_exact(FILE* f, void* buf, size_t n) {
    if (f == nullptr)
        return -1;
    if (n == 0)
        return 0;
    return fread(buf, 1, n, f) == n ? 0 : -1;
}

int tvn_write_exact(FILE* f, const void* buf, size_t n) {
    if (f == nullptr)
        return -1;
    if (n == 0)
        return 0;
    return fwrite(buf, 1, n, f) == n ? 0 : -1;
}

int64_t tvn_stream_remaining(FILE* f) {
    if (f == nullptr)
        return -1;
    off_t pos = ftello(f);
    if (pos < 0 || fseeko(f, 0, SEEK_END) != 0)
        return -1;
    off_t end = ftello(f);
    if (end < 0 || fseeko(f, pos, SEEK_SET) != 0)
        return -1;
    return end >= pos ? static_cast<int64_t>(end - pos) : 0;
}

bool tvn_same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string tvn_dir_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

static std::string base_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens a new file with an unpredictable name beside `near`. The name keeps
// a short prefix of the base name so that a stray file is recognisable,
// but never the whole of it (names have no length limit, NAME_MAX does).
static int create_unique(const std::string& near, const char* tag, mode_t mode,
                         std::string& path_out, tvn_file_ptr& file_out) {
    std::string base = base_of(near).substr(0, 64);
    std::string dir = tvn_dir_of(near);
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[32];
        snprintf(suffix, sizeof suffix, ".%s-%08x%08x", tag, tvn_random_u32(), tvn_random_u32());
        std::string candidate = dir + "/." + base + suffix;
        int fd = open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        FILE* f = fdopen(fd, "w+b");
        if (f == nullptr) {
            close(fd);
            unlink(candidate.c_str());
            return -1;
        }
        path_out = candidate;
        file_out.reset(f);
        return 0;
    }
    return -1;
}

tvn_output_set::~tvn_output_set() {
    for (auto& out : outputs) {
        out->file.reset();
        if (!out->temp_path.empty())
            unlink(out->temp_path.c_str());
    }
}

FILE* tvn_output_create(tvn_output_set& set, const std::string& path, bool secret) {
    if (path.empty())
        return nullptr;
    auto out = std::make_unique<tvn_output>();
    out->path = path;
    if (create_unique(path, "tmp", secret ? 0600 : 0666, out->temp_path, out->file) != 0)
        return nullptr;
    FILE* f = out->file.get();
    // A secret output goes straight to its file, so that no copy of it is
    // left behind in a freed stdio buffer.
    if (secret && setvbuf(f, nullptr, _IONBF, 0) != 0) {
        out->file.reset();
        unlink(out->temp_path.c_str());
        return nullptr;
    }
    set.outputs.push_back(std::move(out));
    return f;
}

// True when a rename onto `path` can be expected to succeed and is safe:
// the name fits, and nothing but a regular file or a symlink (which the
// rename replaces) stands there; a directory, device or FIFO (say
// /dev/null) is never replaced. Checked for every output before the first
// rename, so that one bad name does not leave the others renamed.
static bool final_name_ok(const std::string& path) {
    if (path.size() >= PATH_MAX)
        return false;
    std::string base = base_of(path);
    long name_max = pathconf(tvn_dir_of(path).c_str(), _PC_NAME_MAX);
    if (base.empty() || base.size() > static_cast<size_t>(name_max > 0 ? name_max : NAME_MAX))
        return false;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return false;
    return true;
}

static int sync_and_close(tvn_file_ptr& file) {
    FILE* f = file.get();
    if (fflush(f) != 0 || ferror(f) || fsync(fileno(f)) != 0)
        return -1;
    return tvn_close_checked(file);
}

int tvn_output_close(tvn_output_set& set, FILE* f) {
    for (auto& out : set.outputs) {
        if (f == nullptr || out->file.get() != f)
            continue;
        if (sync_and_close(out->file) != 0)
            return -1;
        out->closed = true;
        return 0;
    }
    return -1;
}

int tvn_outputs_commit(tvn_output_set& set) {
    for (auto& out : set.outputs) {
        if ((!out->file && !out->closed) || !final_name_ok(out->path))
            return -1;
        if (!out->closed && sync_and_close(out->file) != 0)
            return -1;
    }
    for (auto& out : set.outputs) {
        if (rename(out->temp_path.c_str(), out->path.c_str()) != 0)
            return -1;
        out->temp_path.clear();
    }
    set.outputs.clear();
    return 0;
}

int tvn_write_output_file(const std::string& path, const void* data, size_t n, bool secret) {
    tvn_output_set set;
    FILE* f = tvn_output_create(set, path, secret);
    if (f == nullptr || tvn_write_exact(f, data, n) != 0)
        return -1;
    return tvn_outputs_commit(set);
}

tvn_work_file::~tvn_work_file() {
    file.reset();
    if (!path.empty())
        unlink(path.c_str());
}

int tvn_work_file_create(tvn_work_file& wf, const std::string& near) {
    return create_unique(near, "work", 0600, wf.path, wf.file);
}
