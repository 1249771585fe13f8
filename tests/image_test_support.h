// Helpers of the image tests: running the build, reading what it wrote.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/test_files.h"

struct CommandResult {
    int status;          // the exit status, or -1 when the command did not exit
    std::string output;  // stdout and stderr together
};

// Runs a shell command line.
CommandResult run_command(const std::string &command);

// text as one shell word, quoted: blanks, quotes and $ pass unharmed.
std::string shell_word(const std::string &text);

// Runs image/build-image.sh of this tree against this build, with this
// build's cross tools, with the words of args.
CommandResult run_build(const std::vector<std::string> &args);

// A fresh empty directory under the test's temporary directory, removed
// with everything in it when the object goes.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
};

// The names in a directory, hidden ones included.
std::vector<std::string> list_dir(const std::string &dir);

// The key=value record beside an image file (BASE.map).
std::map<std::string, uint32_t> read_map(const std::string &path);

// An LZMA-alone header (little-endian fields) followed by body.
std::vector<uint8_t> lzma_alone_stream(uint8_t properties, uint32_t dict_size, uint64_t size,
                                       const std::vector<uint8_t> &body);

uint16_t be16(const std::vector<uint8_t> &bytes, size_t at);
uint32_t be32(const std::vector<uint8_t> &bytes, size_t at);

// Where the build put what the tests take; the build's own settings.
extern const std::string CROSS;               // the cross tools' prefix, e.g. "mips-linux-gnu-"
extern const std::string BUILD;               // the host build directory
extern const std::string BOARD_SIDE;          // its board side
extern const std::string SAMPLE_KERNEL;
extern const std::string STAND_IN_LINK_SET;   // start-up, the main flow's stand-in, the loader's globals
extern const std::string IMAGE_FILE_IMAGES;   // tests/image_file_images.sh's images
// The link set of a main flow that breaks one layout rule (writable_data, ...).
std::string fixture_link_set(const std::string &fixture);
