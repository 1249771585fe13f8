#include "image/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const char *file_type(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
}

std::string reason(const char *what) { return std::string(what) + " (" + std::strerror(errno) + ")"; }

}  // namespace

std::optional<InputFile> InputFile::open(const std::string &path, std::string &error, const char **type) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = reason("cannot open");
        return std::nullopt;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        error = reason("cannot read");
    } else if (!S_ISREG(st.st_mode)) {
        error = std::string("not a regular file (") + file_type(st.st_mode) + ")";
        if (type != nullptr) *type = file_type(st.st_mode);
    } else {
        return InputFile(fd, static_cast<uint64_t>(st.st_size));
    }
    close(fd);
    return std::nullopt;
}

InputFile::~InputFile() {
    if (fd_ >= 0) close(fd_);
}

bool InputFile::read(uint64_t at, uint8_t *out, size_t length, std::string &error) const {
    while (length > 0) {
        const ssize_t got = pread(fd_, out, length, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = reason("cannot read");
            return false;
        }
        if (got == 0) {  // it shrank since its size was taken
            error = "cannot read (the file ends at " + std::to_string(at) + " bytes)";
            return false;
        }
        out += got;
        at += static_cast<uint64_t>(got);
        length -= static_cast<size_t>(got);
    }
    return true;
}

std::optional<std::vector<uint8_t>> read_input_file(const std::string &path, uint64_t max_size, std::string &error) {
    auto file = InputFile::open(path, error);
    std::optional<std::vector<uint8_t>> bytes;
    if (file && file->size() > max_size) {
        error = "too large (" + std::to_string(file->size()) + " bytes, at most " + std::to_string(max_size) + ")";
    } else if (file) {
        bytes.emplace(file->size());
        if (!file->read(0, bytes->data(), bytes->size(), error)) bytes.reset();
    }
    if (!bytes) error = path + ": " + error;
    return bytes;
}
