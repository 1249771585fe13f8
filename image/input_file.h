// Opening an input file the careful way: without blocking (a FIFO with no
// writer would hang the open) and only when it is a regular file, so that its
// size is known before anything is read and no more than that is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class InputFile {
public:
    // On refusal sets error to what is wrong, e.g. "not a regular file (a
    // directory)", and, when the file is there but not a regular one, type to
    // what it is ("a directory").
    static std::optional<InputFile> open(const std::string &path, std::string &error,
                                         const char **type = nullptr);

    InputFile(InputFile &&other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    InputFile &operator=(InputFile &&) = delete;
    ~InputFile();

    uint64_t size() const { return size_; }
    // Reads exactly length bytes at offset at, or sets error.
    bool read(uint64_t at, uint8_t *out, size_t length, std::string &error) const;

private:
    InputFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
    int fd_;
    uint64_t size_;
};

// The whole of a regular file of at most max_size bytes. On refusal sets error
// to "PATH: what is wrong (figure)".
std::optional<std::vector<uint8_t>> read_input_file(const std::string &path, uint64_t max_size, std::string &error);
