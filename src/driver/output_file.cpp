// Opening the output: open without truncating, lock, examine, then truncate.
#include "output_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "tavrenox/run_error.hpp"
#include "wave/wave_header.hpp"

namespace tavrenox {

namespace {

[[noreturn]] void raise_cannot_open(const char* path) {
    throw RunError{"Unable to open " + std::string(path) + " for output\n"};
}

[[noreturn]] void refuse(const char* path, const char* reason) {
    throw RunError{"Error: Output file " + std::string(path) + " " + reason + "; refusing to overwrite it\n"};
}

// What a run may overwrite: nothing yet, a wave file, or what an earlier run left behind (its
// 44-byte placeholder, perhaps followed by samples, when it failed or was killed).
bool holds_replaceable_bytes(int descriptor, off_t size) {
    if (size == 0) return true;
    std::array<unsigned char, wave_header_bytes> start{};
    const std::size_t wanted = static_cast<std::size_t>(std::min<off_t>(size, wave_header_bytes));
    std::size_t got = 0;
    while (got < wanted) {
        const ssize_t step = pread(descriptor, start.data() + got, wanted - got, static_cast<off_t>(got));
        if (step < 0 && errno == EINTR) continue;
        // Opened for writing only (the file's permissions allow no reading): nothing can be
        // examined, and the file is written as it always was.
        if (step < 0 && errno == EBADF) return true;
        if (step <= 0) break;
        got += static_cast<std::size_t>(step);
    }
    if (got >= 4 && std::memcmp(start.data(), "RIFF", 4) == 0) return true;
    return got == start.size() && std::all_of(start.begin(), start.end(), [](unsigned char b) { return b == 0; });
}

// A descriptor closed when it goes out of scope, unless handed on.
struct OpenDescriptor {
    int descriptor = -1;
    explicit OpenDescriptor(int opened) : descriptor(opened) {}
    OpenDescriptor(const OpenDescriptor&) = delete;
    OpenDescriptor& operator=(const OpenDescriptor&) = delete;
    ~OpenDescriptor() {
        if (descriptor >= 0) close(descriptor);
    }
};

int open_descriptor(const char* path) {
    struct stat status {};
    const bool regular_or_missing = stat(path, &status) != 0 || S_ISREG(status.st_mode);
    // A regular file is opened for reading too, so that its first bytes can be examined. A pipe
    // never is: a run holding its read end would neither see its reader go nor fail when there is
    // none, and would block once the pipe is full.
    int descriptor = -1;
    if (regular_or_missing) descriptor = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor < 0) descriptor = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    return descriptor;
}

// Writes the placeholder's zero bytes at the start of the file, then cuts the file after them.
bool overwrite_with_placeholder(int descriptor) {
    const std::array<unsigned char, wave_header_bytes> zeros{};
    return pwrite(descriptor, zeros.data(), zeros.size(), 0) == static_cast<ssize_t>(zeros.size()) &&
           ftruncate(descriptor, static_cast<off_t>(zeros.size())) == 0;
}

}  // namespace

std::FILE* open_output_file(const char* path) {
    OpenDescriptor output{open_descriptor(path)};
    struct stat status {};
    if (output.descriptor < 0 || fstat(output.descriptor, &status) != 0) raise_cannot_open(path);
    if (S_ISREG(status.st_mode)) {
        // The lock comes before the truncation: a second run must not empty the file the first is
        // still writing. A file system without locks is written unlocked, as before.
        if (flock(output.descriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            refuse(path, "is being written by another run");
        // Examined once the lock is held: the size is the one left by whoever wrote it last.
        if (fstat(output.descriptor, &status) != 0) raise_cannot_open(path);
        if (!holds_replaceable_bytes(output.descriptor, status.st_size)) refuse(path, "is not a WAV file");
        // The unfinished-output mark goes over the old header before the old samples are cut
        // off: a run stopped at any moment leaves the old file, or the mark with a prefix of the
        // old samples, or the mark alone, never an empty file. Where the mark cannot be written,
        // the file is emptied as before, and writing the placeholder reports the failure.
        if (!overwrite_with_placeholder(output.descriptor) && ftruncate(output.descriptor, 0) != 0)
            raise_cannot_open(path);
    }
    std::FILE* file = fdopen(output.descriptor, "wb");
    if (file == nullptr) raise_cannot_open(path);
    output.descriptor = -1;  // closed with the stream from now on
    return file;
}

bool output_could_be_opened(const char* path) {
    struct stat status {};
    if (stat(path, &status) == 0) return !S_ISDIR(status.st_mode) && access(path, W_OK) == 0;
    if (errno != ENOENT) return false;
    // A new file: its folder must take it.
    std::string folder(path);
    const std::size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos) folder.assign(1, '.');
    else folder.resize(slash == 0 ? 1 : slash);
    return access(folder.c_str(), W_OK | X_OK) == 0;
}

}  // namespace tavrenox
