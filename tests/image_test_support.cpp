/*
 * Drives the image build for the tests and reads back what it left on disk. A build command is put
 * together from words that shell_word quotes one by one, then run_command starts it through the
 * shell and collects exit status and output; TempDir removes its tree the same way. The other
 * helpers turn directory listings, map files and big-endian fields into plain values, or lay out
 * an LZMA-alone stream in memory.
 */
#include "tests/image_test_support.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "loader/lzma_format.h"

const std::string CROSS = IMAGE_TEST_CROSS_PREFIX;
const std::string BUILD = IMAGE_TEST_BUILD_DIR;
// Uses BUILD, so it has to stay below it: globals of one file are initialised from top to bottom.
// Initialisers of globals in other files can't rely on these strings being ready.
const std::string BOARD_SIDE = BUILD + "/board-side";
const std::string SAMPLE_KERNEL = BOARD_SIDE + "/image/sample_kernel.bin";
const std::string STAND_IN_LINK_SET = BOARD_SIDE + "/tests/board_side/link-set-stand-in.txt";
const std::string IMAGE_FILE_IMAGES = IMAGE_TEST_IMAGE_FILE_IMAGES;

std::string fixture_link_set(const std::string &fixture) {
    return BOARD_SIDE + "/tests/board_side/link-set-fixture-" + fixture + ".txt";
}

CommandResult run_command(const std::string &command) {
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
    std::string output;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Inside single quotes the shell treats only the closing quote specially, so that is the one
// character to escape: it's becomes 'it'\''s'. Empty text becomes '' and still counts as a word.
std::string shell_word(const std::string &text) {
    std::string word = "'";
    for (const char c : text) {
        if (c == '\'')
            word += "'\\''";  // close, an escaped quote, reopen
        else
            word += c;
    }
    word += '\'';
    return word;
}

CommandResult run_build(const std::vector<std::string> &args) {
    std::vector<std::string> words = {std::string(IMAGE_TEST_SOURCE_DIR) + "/image/build-image.sh", "--build", BUILD};
    words.insert(words.end(), args.begin(), args.end());
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "..." + std::string here.
    std::string command = "CROSS_COMPILE=";
    command += shell_word(CROSS);
    for (const std::string &word : words) {
        command += ' ';
        command += shell_word(word);
    }
    return run_command(command);
}

TempDir::TempDir() : path(testing::TempDir() + "image_test.XXXXXX") {
    // mkdtemp replaces the six X in place, so path holds the real name afterwards. When this
    // throws, the destructor doesn't run and nothing is removed.
    if (mkdtemp(path.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
}

TempDir::~TempDir() { run_command("rm -rf " + shell_word(path)); }

std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    // A directory that can't be opened looks the same to the caller as an empty one.
    if (d == nullptr) return names;
    while (const dirent *entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
}

std::map<std::string, uint32_t> read_map(const std::string &path) {
    std::map<std::string, uint32_t> values;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        // Base 0 takes the radix from the prefix: 0x10 is 16, 010 is 8. A line without = is
        // skipped, a repeated key keeps its last value, and text that isn't a number makes stoul
        // throw.
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = static_cast<uint32_t>(std::stoul(line.substr(eq + 1), nullptr, 0));
    }
    return values;
}

std::vector<uint8_t> lzma_alone_stream(uint8_t properties, uint32_t dict_size, uint64_t size,
                                       const std::vector<uint8_t> &body) {
    std::vector<uint8_t> stream(LZMA_HEADER_SIZE + body.size());
    lzma_header_write({properties, dict_size, size}, stream.data());
    std::copy(body.begin(), body.end(), stream.begin() + LZMA_HEADER_SIZE);
    return stream;
}

uint16_t be16(const std::vector<uint8_t> &bytes, size_t at) {
    // at() throws when the field runs past the end, and be32 inherits that check.
    return static_cast<uint16_t>(bytes.at(at) << 8 | bytes.at(at + 1));
}

uint32_t be32(const std::vector<uint8_t> &bytes, size_t at) {
    return uint32_t{be16(bytes, at)} << 16 | be16(bytes, at + 2);
}
