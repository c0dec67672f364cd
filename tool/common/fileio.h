// Checked file access, outputs written through a temporary file and a
// rename, and work files with unpredictable names.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct tvn_file_closer {
    void operator()(FILE* f) const {
        if (f != nullptr)
            fclose(f);
    }
};
using tvn_file_ptr = std::unique_ptr<FILE, tvn_file_closer>;

// Files of 2 GiB or more are refused as bad input everywhere.
constexpr int64_t tvn_max_file_size = (int64_t{1} << 31) - 1;

// Opens like fopen (a read never blocks in open: FIFOs included); the
// owner closes it. Null on failure.
tvn_file_ptr tvn_open(const std::string& path, const char* mode);

// Closes a stream that was written and reports any write, flush or close
// failure. The owner is empty afterwards.
int tvn_close_checked(tvn_file_ptr& f);

// 1 when the path exists (stat succeeds), else 0.
bool tvn_exists(const char* path);

// Size of an existing path: 0 and *size set, or -1 (missing, not regular).
int tvn_file_size(const std::string& path, int64_t* size);

// Results of tvn_read_file.
enum : int {
    tvn_read_ok = 0,
    tvn_read_cannot_open = 1, // missing, not a regular file, unreadable
    tvn_read_too_large = 2,   // 2 GiB or more, or more than max_size
    tvn_read_failed = 3,      // a read error
};

// Reads a whole regular file into out (replacing its contents).
int tvn_read_file(const std::string& path, std::vector<uint8_t>& out,
                  int64_t max_size = tvn_max_file_size);

// Reads the first min(file size, max_bytes) bytes of a regular file into out
// (replacing its contents), so that a huge file costs no more than the bytes
// asked for; *file_size (when given) receives the file's size. The results
// of tvn_read_file; tvn_read_too_large only for a file of 2 GiB or more.
int tvn_read_file_prefix(const std::string& path, std::vector<uint8_t>& out, size_t max_bytes,
                         int64_t* file_size = nullptr);

// Reads exactly n bytes from the stream's position; 0 or -1.
int tvn_read_exact(FILE* f, void* buf, size_t n);

// Writes exactly n bytes; 0 or -1.
int tvn_write_exact(FILE* f, const void* buf, size_t n);

// Bytes from the stream's position to its end (position restored); -1 on error.
int64_t tvn_stream_remaining(FILE* f);

// True when both paths exist and name the same file (device and inode).
bool tvn_same_file(const std::string& a, const std::string& b);

// Directory part of a path ("." when it has none).
std::string tvn_dir_of(const std::string& path);

// One pending output: written to `temp_path`, renamed to `path` on commit.
// The temporary file is 0600 until the commit gives it `final_mode`.
struct tvn_output {
    std::string path;
    std::string temp_path;
    tvn_file_ptr file;
    unsigned final_mode = 0600;
};

// The outputs of one command. Nothing appears at the final names until
// tvn_outputs_commit succeeds; destroying the set without a commit removes
// every temporary file it made and leaves the final names untouched.
struct tvn_output_set {
    std::vector<std::unique_ptr<tvn_output>> outputs;
    tvn_output_set() = default;
    tvn_output_set(const tvn_output_set&) = delete;
    tvn_output_set& operator=(const tvn_output_set&) = delete;
    ~tvn_output_set();
};

// Creates a temporary file for the output `path` in the same directory
// (O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600) and returns its stream, opened
// for reading and writing; a secret output's stream is unbuffered. The
// output's final mode is 0600 when `secret`, else 0666 less the umask.
// Null when it cannot be created, and when nothing but a regular file may
// stand at `path`: a directory, device, FIFO or socket there, or a symlink
// to anything but a regular file (dangling included), is refused; a symlink
// to a regular file is replaced by the output.
FILE* tvn_output_create(tvn_output_set& set, const std::string& path, bool secret);

// Flushes, syncs and closes every pending output, gives each its final mode
// and renames each over its final name, all or nothing: a file replaced at
// an earlier name is kept (as a hard link beside it) until the last rename
// has succeeded, and when any rename fails every name is put back as it
// stood. Signals that end the process wait until the renames are done or
// undone. 0 on success, -1 when any step fails (then the temporary files
// still pending are removed).
int tvn_outputs_commit(tvn_output_set& set);

// Writes one whole buffer as an output through a temporary file and a rename.
int tvn_write_output_file(const std::string& path, const void* data, size_t n, bool secret);

// A work file: an unpredictable name in the directory of `near`, created
// O_CREAT | O_EXCL | O_NOFOLLOW with mode 0600, removed when the owner goes.
struct tvn_work_file {
    std::string path;
    tvn_file_ptr file;
    tvn_work_file() = default;
    tvn_work_file(const tvn_work_file&) = delete;
    tvn_work_file& operator=(const tvn_work_file&) = delete;
    ~tvn_work_file();
};

// 0 on success (wf.path and wf.file set), -1 when it cannot be created.
int tvn_work_file_create(tvn_work_file& wf, const std::string& near);

// Removes a temporary file that this process created (an output's or a work
// file's) and forgets it; the path is cleared.
void tvn_temp_file_remove(std::string& path);

// Called once by main: SIGINT, SIGTERM and SIGHUP (unless ignored when the
// program started) first remove every temporary file still pending, then
// end the process as the signal would have; SIGXFSZ is ignored, so that a
// file-size limit fails the write instead of killing the command silently.
void tvn_signals_init();
