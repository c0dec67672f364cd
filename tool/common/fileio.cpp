#include "tool/common/fileio.h"

#include "tool/common/random.h"
#include "tool/common/secret.h"

#include <cerrno>
#include <cstring>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <new>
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

namespace {

// Reads min(size, max_bytes) bytes of a regular file of at most max_size.
int read_regular(const std::string& path, std::vector<uint8_t>& out, int64_t max_size,
                 size_t max_bytes, int64_t* file_size) {
    out.clear();
    tvn_file_ptr f = tvn_open(path, "rb");
    if (!f)
        return tvn_read_cannot_open;
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode))
        return tvn_read_cannot_open;
    if (file_size != nullptr)
        *file_size = static_cast<int64_t>(st.st_size);
    if (st.st_size > max_size || st.st_size > tvn_max_file_size)
        return tvn_read_too_large;
    // Unbuffered: key files pass through here, and no copy of them should
    // stay behind in a stdio buffer.
    setvbuf(f.get(), nullptr, _IONBF, 0);
    size_t size = static_cast<size_t>(st.st_size);
    bool whole = size <= max_bytes;
    out.resize(whole ? size : max_bytes);
    bool ok = out.empty() || fread(out.data(), 1, out.size(), f.get()) == out.size();
    // A file read whole must not have grown behind our back either.
    if (ok && whole && (fgetc(f.get()) != EOF || ferror(f.get())))
        ok = false;
    if (!ok) {
        tvn_wipe(out);
        out.clear();
        return tvn_read_failed;
    }
    return tvn_read_ok;
}

} // namespace

int tvn_read_file(const std::string& path, std::vector<uint8_t>& out, int64_t max_size) {
    return read_regular(path, out, max_size, SIZE_MAX, nullptr);
}

int tvn_read_file_prefix(const std::string& path, std::vector<uint8_t>& out, size_t max_bytes,
                         int64_t* file_size) {
    return read_regular(path, out, tvn_max_file_size, max_bytes, file_size);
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

namespace {

// Temporary files that a signal must not leave behind. The handler reads
// the table; it is changed only while those signals are blocked, so the
// handler never sees it half-changed.
// The table grows as a command makes more outputs (bin2hex makes thousands).
char** g_pending = nullptr;
size_t g_pending_slots = 0;
const int k_fatal_signals[] = {SIGHUP, SIGINT, SIGTERM};

sigset_t fatal_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : k_fatal_signals)
        sigaddset(&set, sig);
    return set;
}

// Holds the fatal signals back for its scope.
struct signal_hold {
    sigset_t old;
    signal_hold() {
        sigset_t set = fatal_signal_set();
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~signal_hold() { sigprocmask(SIG_SETMASK, &old, nullptr); }
    signal_hold(const signal_hold&) = delete;
    signal_hold& operator=(const signal_hold&) = delete;
};

// Both with the signals held.
int pending_add(const std::string& path) {
    char* name = strdup(path.c_str());
    if (name == nullptr)
        return -1;
    for (size_t i = 0; i < g_pending_slots; ++i) {
        if (g_pending[i] == nullptr) {
            g_pending[i] = name;
            return 0;
        }
    }
    size_t slots = g_pending_slots == 0 ? 64 : 2 * g_pending_slots;
    void* grown = realloc(g_pending, slots * sizeof(char*));
    if (grown == nullptr) {
        free(name);
        return -1;
    }
    g_pending = static_cast<char**>(grown);
    for (size_t i = g_pending_slots; i < slots; ++i)
        g_pending[i] = nullptr;
    g_pending[g_pending_slots] = name;
    g_pending_slots = slots;
    return 0;
}

void pending_forget(const std::string& path) {
    for (size_t i = 0; i < g_pending_slots; ++i) {
        if (g_pending[i] != nullptr && path == g_pending[i]) {
            char* name = g_pending[i];
            g_pending[i] = nullptr;
            free(name);
            return;
        }
    }
}

extern "C" void remove_pending_and_die(int sig) {
    for (size_t i = 0; i < g_pending_slots; ++i) {
        if (g_pending[i] != nullptr)
            unlink(g_pending[i]);
    }
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    _exit(128 + sig);
}

} // namespace

void tvn_signals_init() {
    struct sigaction act = {};
    act.sa_handler = remove_pending_and_die;
    act.sa_mask = fatal_signal_set();
    for (int sig : k_fatal_signals) {
        struct sigaction old = {};
        // A signal ignored by whoever started us (nohup) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &act, nullptr);
    }
    signal(SIGXFSZ, SIG_IGN);
}

void tvn_temp_file_remove(std::string& path) {
    if (path.empty())
        return;
    signal_hold hold;
    unlink(path.c_str());
    pending_forget(path);
    path.clear();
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
        // The name is had before the file exists: once it does, nothing may
        // fail for want of memory and leave it without an owner.
        std::string candidate = dir + "/." + base + suffix;
        signal_hold hold;
        int fd = open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        FILE* f = pending_add(candidate) == 0 ? fdopen(fd, "w+b") : nullptr;
        if (f == nullptr) {
            close(fd);
            unlink(candidate.c_str());
            pending_forget(candidate);
            return -1;
        }
        path_out.swap(candidate);
        file_out.reset(f);
        return 0;
    }
    return -1;
}

tvn_output_set::~tvn_output_set() {
    for (auto& out : outputs) {
        out->file.reset();
        tvn_temp_file_remove(out->temp_path);
    }
}

namespace {

// True when a rename onto `path` can be expected to succeed and is safe:
// the name fits, and nothing but a regular file, or a symlink to one (the
// rename replaces the link), stands there. A directory, device, FIFO or
// socket (say /dev/null), or a link to one or to nothing (/dev/stdout), is
// never replaced. The link is not followed to write through it: that would
// step around the kernel's guard of links in sticky directories.
bool final_name_ok(const std::string& path) {
    if (path.empty() || path.size() >= PATH_MAX)
        return false;
    std::string base = base_of(path);
    long name_max = pathconf(tvn_dir_of(path).c_str(), _PC_NAME_MAX);
    if (base.empty() || base.size() > static_cast<size_t>(name_max > 0 ? name_max : NAME_MAX))
        return false;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return true;
    if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0)
        return false;
    return S_ISREG(st.st_mode);
}

mode_t current_umask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

} // namespace

FILE* tvn_output_create(tvn_output_set& set, const std::string& path, bool secret) {
    if (!final_name_ok(path))
        return nullptr;
    // Room in the set first, so that the file, once made, is always owned.
    if (set.outputs.size() == set.outputs.capacity())
        set.outputs.reserve(2 * set.outputs.size() + 1);
    auto out = std::make_unique<tvn_output>();
    out->path = path;
    out->final_mode = secret ? 0600u : static_cast<unsigned>(0666 & ~current_umask());
    // Private to us until the commit, whatever the output holds meanwhile.
    if (create_unique(path, "tmp", 0600, out->temp_path, out->file) != 0)
        return nullptr;
    FILE* f = out->file.get();
    // A secret output goes straight to its file, so that no copy of it is
    // left behind in a freed stdio buffer.
    if (secret && setvbuf(f, nullptr, _IONBF, 0) != 0) {
        out->file.reset();
        tvn_temp_file_remove(out->temp_path);
        return nullptr;
    }
    set.outputs.push_back(std::move(out));
    return f;
}

namespace {

// What stood at one output name before its rename.
struct replaced_name {
    std::string keep;    // the old file under a name of our own, or empty
    bool linked = false; // kept as a hard link: the name still holds it too
    bool renamed = false;
};

// Keeps the file (or symlink) at `path`, if any, under a new name beside it:
// a hard link, so the name never stops holding the old file; where the file
// system has none, the old file is moved aside. 0, or -1 when it cannot be
// kept. The fatal signals are held while a kept name exists, so it needs no
// place in the table of pending files.
int keep_old_file(const std::string& path, replaced_name& r) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : -1;
    std::string base = base_of(path).substr(0, 64);
    std::string dir = tvn_dir_of(path);
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[32];
        snprintf(suffix, sizeof suffix, ".old-%08x%08x", tvn_random_u32(), tvn_random_u32());
        // Made before the kept name exists, so that a want of memory cannot
        // lose track of it.
        std::string candidate = dir + "/." + base + suffix;
        // Flags 0: a symlink is kept as the link itself.
        if (linkat(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), 0) == 0) {
            r.keep.swap(candidate);
            r.linked = true;
            return 0;
        }
        if (errno == EEXIST)
            continue;
        if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
            r.keep.swap(candidate);
            return 0;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// Puts every name back as it stood, the last renamed first (two outputs
// of one name then end with the older file too).
void put_names_back(tvn_output_set& set, std::vector<replaced_name>& names) {
    for (size_t i = names.size(); i-- > 0;) {
        replaced_name& r = names[i];
        const std::string& path = set.outputs[i]->path;
        // A name not renamed over still holds the old file (a rename of
        // one link onto another of the same file would do nothing). A
        // restore fails only when the directory itself fails; the old file
        // then stays under its kept name rather than being lost.
        if (!r.keep.empty() && r.linked && !r.renamed)
            unlink(r.keep.c_str());
        else if (!r.keep.empty())
            rename(r.keep.c_str(), path.c_str());
        else if (r.renamed)
            unlink(path.c_str());
    }
}

int sync_and_close(tvn_output& out) {
    if (out.closed)
        return final_name_ok(out.path) ? 0 : -1;
    if (!out.file || !final_name_ok(out.path))
        return -1;
    FILE* f = out.file.get();
    if (fflush(f) != 0 || ferror(f) || fsync(fileno(f)) != 0)
        return -1;
    // Where the file system keeps no modes (FAT) the output simply stays
    // private; that is no reason to fail the command.
    fchmod(fileno(f), static_cast<mode_t>(out.final_mode));
    return tvn_close_checked(out.file);
}

} // namespace

int tvn_output_close(tvn_output_set& set, FILE* f) {
    for (auto& out : set.outputs) {
        if (f == nullptr || out->file.get() != f)
            continue;
        if (sync_and_close(*out) != 0)
            return -1;
        out->closed = true;
        return 0;
    }
    return -1;
}

int tvn_outputs_commit(tvn_output_set& set) {
    for (auto& out : set.outputs) {
        if (sync_and_close(*out) != 0)
            return -1;
    }
    const size_t count = set.outputs.size();
    std::vector<replaced_name> names(count);
    signal_hold hold;
    for (size_t i = 0; i < count; ++i) {
        tvn_output& out = *set.outputs[i];
        // The last rename needs no way back: it either happens or not.
        bool ok = true;
        try {
            ok = i + 1 == count || keep_old_file(out.path, names[i]) == 0;
        } catch (const std::bad_alloc&) {
            ok = false; // memory for a kept name; nothing was made
        }
        if (ok && rename(out.temp_path.c_str(), out.path.c_str()) != 0)
            ok = false;
        if (!ok) {
            put_names_back(set, names);
            return -1;
        }
        names[i].renamed = true;
        pending_forget(out.temp_path);
        out.temp_path.clear();
    }
    for (const replaced_name& r : names) {
        if (!r.keep.empty())
            unlink(r.keep.c_str());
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
    tvn_temp_file_remove(path);
}

int tvn_work_file_create(tvn_work_file& wf, const std::string& near) {
    return create_unique(near, "work", 0600, wf.path, wf.file);
}
