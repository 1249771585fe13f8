// Decoding speed of lzma_decode beside liblzma's decoder on one corpus, and
// the decoder's code size on the board.
//
//   lzma_bench [--runs N] [KERNEL]
//
// Without KERNEL the corpus is the cross toolchain's shared libraries, about
// 6.7 MB of big-endian MIPS code. It is compressed as the image build does:
// lc 1, lp 2, pb 2, an 8 MiB dictionary, the exact size declared and no end
// marker. Every run's output is checked byte for byte against the corpus.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/lzma_support.h"

namespace {

constexpr LzmaProps IMAGE_PROPS = {1, 2, 2};
constexpr uint32_t IMAGE_DICT_SIZE = 8u << 20;
const char *const CORPUS_DIRS[] = {"/usr/mips-linux-gnu/lib", "/usr/lib/gcc-cross/mips-linux-gnu/12"};

struct Corpus {
    std::string name;
    Bytes raw;
    LzmaFile packed;
};

// Every regular file named *.so* directly in CORPUS_DIRS, in byte order of
// the paths, one behind the other.
Bytes default_corpus(size_t &files)
{
    std::vector<std::string> paths;
    for (const char *dir : CORPUS_DIRS)
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            if (entry.is_regular_file() && !entry.is_symlink() &&
                entry.path().filename().string().find(".so") != std::string::npos)
                paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    Bytes raw;
    for (const auto &path : paths) {
        const Bytes file = read_file(path);
        raw.insert(raw.end(), file.begin(), file.end());
    }
    files = paths.size();
    return raw;
}

// ---- decoders under test ------------------------------------------------------

bool decode_ours(const LzmaFile &file, uint8_t *out, size_t size)
{
    LzmaParams params = lzma_params_of(file.props);
    return lzma_decode(&params, file.data.data(), static_cast<uint32_t>(file.data.size()), out,
                       static_cast<uint32_t>(size)) == LzmaResult::ok;
}

struct Decoder {
    const char *name;
    bool (*decode)(const LzmaFile &, uint8_t *, size_t);
};

const Decoder DECODERS[] = {
    {"lzma_decode", decode_ours},
    {"liblzma", decompress_liblzma},
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Median MB/s of output for each decoder, runs interleaved so that both meet
// the same machine load; false when an output differs from the corpus.
bool measure(const Corpus &corpus, int runs, std::vector<double> &mb_per_s)
{
    Bytes out(corpus.raw.size());
    std::vector<std::vector<double>> rates(std::size(DECODERS));
    for (int run = 0; run < runs; ++run) {
        for (size_t d = 0; d < std::size(DECODERS); ++d) {
            std::fill(out.begin(), out.end(), 0);
            const auto start = std::chrono::steady_clock::now();
            const bool ok = DECODERS[d].decode(corpus.packed, out.data(), out.size());
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            if (!ok || out != corpus.raw) {
                std::printf("%s: output differs from the corpus\n", DECODERS[d].name);
                return false;
            }
            rates[d].push_back(static_cast<double>(out.size()) / 1e6 / took.count());
        }
    }
    mb_per_s.clear();
    for (const auto &r : rates)
        mb_per_s.push_back(median(r));
    return true;
}

// ---- the board side -----------------------------------------------------------

std::string run_tool(const std::string &command)
{
    std::string output;
    if (FILE *pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
        std::array<char, 256> buf;
        while (fgets(buf.data(), static_cast<int>(buf.size()), pipe) != nullptr)
            output += buf.data();
        pclose(pipe);
    }
    return output;
}

// The decoder's code on the board, from the board-side library.
void print_board_figures()
{
    const std::string lib = BOARD_LZMA_LIB;
    std::printf("\nboard (%s)\n", lib.c_str());
    if (!std::filesystem::exists(lib)) {
        std::printf("  board-side library not built\n");
        return;
    }
    std::printf("%s", run_tool("mips-linux-gnu-size -t " + lib).c_str());
    std::printf("%s", run_tool("mips-linux-gnu-nm --size-sort -S -t d " + lib).c_str());
    // Instructions per output byte on the emulated board belong here.
}

}  // namespace

int main(int argc, char **argv)
{
    int runs = 9;
    std::string kernel;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            kernel = argv[i];
    }

    Corpus corpus;
    if (kernel.empty()) {
        size_t files = 0;
        corpus.raw = default_corpus(files);
        corpus.name = std::to_string(files) + " MIPS shared libraries";
    } else {
        corpus.raw = read_file(kernel);
        corpus.name = kernel;
    }
    if (corpus.raw.empty() || corpus.raw.size() > 0xFFFFFFFFu) {
        std::printf("corpus is empty or too large\n");
        return 1;
    }
    corpus.packed = compress_liblzma(corpus.raw, IMAGE_PROPS, false, IMAGE_DICT_SIZE);
    workspace_reserve(lzma_workspace_cells(IMAGE_PROPS));

    std::printf("corpus: %s, %zu bytes, compressed %zu bytes (lc 1, lp 2, pb 2)\n",
                corpus.name.c_str(), corpus.raw.size(), corpus.packed.data.size());
    std::vector<double> mb_per_s;
    if (!measure(corpus, runs, mb_per_s))
        return 1;
    std::printf("\nhost, median of %d runs, MB/s of output\n", runs);
    for (size_t d = 0; d < std::size(DECODERS); ++d)
        std::printf("  %-12s %8.1f\n", DECODERS[d].name, mb_per_s[d]);
    std::printf("  ratio %s/%s: %.3f\n", DECODERS[0].name, DECODERS[1].name,
                mb_per_s[0] / mb_per_s[1]);
    print_board_figures();
    return 0;
}
