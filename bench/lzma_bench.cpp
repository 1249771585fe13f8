// Decoding speed of lzma_decode beside liblzma's decoder on one corpus, and
// the decoder on the emulated board: instructions per output byte, code size,
// the loader's code size and the stack a boot uses.
//
//   lzma_bench [--runs N] [KERNEL]
//
// Without KERNEL the corpus is the cross toolchain's shared libraries, about
// 6.7 MB of big-endian MIPS code. It is compressed as the image build does,
// by the image tool's packer with its defaults (lc 1, lp 2, pb 2, an 8 MiB
// dictionary, the exact size declared and no end marker). Every run's output
// is checked byte for byte against the corpus.
//
// On the board the corpus becomes an image (image/build-image.sh) that boots
// to the hand-off. The decode is counted from lzma_decode's first instruction
// to the one its call returns to (the workspace fill included): a first boot,
// cut short after the entry, reads the return address there; a second, whole
// boot snapshots both points and checks the kernel region against the corpus.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "image/input_file.h"
#include "image/lzma_stream.h"
#include "startup/memory_map.h"
#include "tests/lzma_support.h"

namespace {

// The target's C library and GCC's own, where the cross compiler has them.
const char *const CORPUS_DIRS[] = {BENCH_MIPS_LIBC_DIR, BENCH_MIPS_GCC_LIB_DIR};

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
        const Bytes file = read_bytes(path);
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

struct LinkSymbol {
    uint32_t value = 0;
    uint32_t size = 0;  // 0 where nm gives none
};

// Every defined symbol of a link by its demangled name, from nm (which
// widens addresses to 64 bits; the low 32 are the address).
std::map<std::string, LinkSymbol> read_symbols(const std::filesystem::path &link_elf)
{
    std::map<std::string, LinkSymbol> symbols;
    const std::string nm = run_tool(BENCH_CROSS_PREFIX "nm -S -C --defined-only '" + link_elf.string() + "'");
    for (size_t at = 0; at < nm.size();) {
        const size_t eol = std::min(nm.find('\n', at), nm.size());
        const std::string line = nm.substr(at, eol - at);
        at = eol + 1;
        // "value [size] type name": the type is the first field of one letter.
        std::istringstream fields(line);
        std::string value, size, type;
        fields >> value >> size;
        if (size.size() == 1) {
            type = size;
            size = "0";
        } else {
            fields >> type;
        }
        std::string name;
        std::getline(fields >> std::ws, name);
        if (type.size() != 1 || name.empty())
            continue;
        symbols[name] = {static_cast<uint32_t>(std::stoull(value, nullptr, 16)),
                         static_cast<uint32_t>(std::stoull(size, nullptr, 16))};
    }
    return symbols;
}

// Builds the corpus image, boots it and prints the board's figures.
bool print_board_figures(const Corpus &corpus)
{
    namespace fs = std::filesystem;
    const fs::path work = fs::path(BENCH_BUILD_DIR) / "bench" / "decode";
    fs::create_directories(work);
    const fs::path kernel = work / "kernel.bin";
    std::ofstream out(kernel, std::ios::binary);
    out.write(reinterpret_cast<const char *>(corpus.raw.data()), static_cast<std::streamsize>(corpus.raw.size()));
    if (out.close(), !out) {
        std::fprintf(stderr, "lzma_bench: %s: cannot write the corpus (%s)\n", kernel.c_str(), std::strerror(errno));
        return false;
    }
    const fs::path image_file = work / "loader.elf";
    const std::string build = std::string("CROSS_COMPILE='" BENCH_CROSS_PREFIX "' '" BENCH_SOURCE_DIR) + "/image/build-image.sh' --build '" +
                              BENCH_BUILD_DIR + "' --ram-mib 64 --kernel '" + kernel.string() +
                              "' --out '" + image_file.string() + "' >/dev/null";
    std::printf("\nboard (emulated 24Kc), the corpus as an image\n");
    if (std::system(build.c_str()) != 0) {
        std::printf("  the image build failed: %s\n", build.c_str());
        return false;
    }
    const auto symbols = read_symbols(work / "loader.link.elf");
    const auto decoder = std::find_if(symbols.begin(), symbols.end(),
                                      [](const auto &s) { return s.first.starts_with("lzma_decode("); });
    const auto at = [&](const char *name) {
        const auto found = symbols.find(name);
        return found == symbols.end() ? 0 : found->second.value;
    };
    std::string error;
    auto image = read_elf_file(image_file.string(), error);
    if (!image) {
        std::fprintf(stderr, "lzma_bench: %s\n", error.c_str());
        return false;
    }
    if (decoder == symbols.end()) {
        std::fprintf(stderr, "lzma_bench: %s: no lzma_decode among its symbols\n", (work / "loader.link.elf").c_str());
        return false;
    }

    BoardConfig config;
    config.image = std::move(*image);
    config.ram_mib = 64;
    // Enough for start-up's copy of any image, not for the decode.
    config.budget = 16 * uint64_t{at("payload_end") - at("startup")} + 1'000'000;
    config.snapshots = {{decoder->second.value, {}}};
    const BoardRun to_entry = board_boot(config);
    if (!to_entry.snapshots.at(0).reached) {
        std::printf("  lzma_decode not reached: %s\n", describe_run(to_entry).c_str());
        return false;
    }
    const uint32_t return_address = to_entry.snapshots[0].regs.gpr[31];

    config.budget = DEFAULT_BUDGET;
    config.snapshots.push_back({return_address, {}});
    config.snapshots.push_back({at("run_loader"), {}});
    config.stack = MemRange{at("GLOBALS_END"), at("STACK_TOP")};
    const BoardRun run = board_boot(config);
    const auto decoded = board_memory(run, KERNEL_LOAD_ADDR, static_cast<uint32_t>(corpus.raw.size()));
    if (run.stop.end != RunEnd::hand_off || !run.snapshots.at(1).reached ||
        !std::equal(decoded.begin(), decoded.end(), corpus.raw.begin(), corpus.raw.end())) {
        std::printf("  no good boot: %s\n", describe_run(run).c_str());
        return false;
    }
    const uint64_t decode = run.snapshots[1].instructions - run.snapshots[0].instructions;
    std::printf("  decode: %llu instructions, %.2f per output byte (lzma_decode's entry to its return)\n",
                static_cast<unsigned long long>(decode),
                static_cast<double>(decode) / static_cast<double>(corpus.raw.size()));
    std::printf("  boot to the hand-off: %llu instructions, %.2f per output byte, start-up %llu of them\n",
                static_cast<unsigned long long>(run.stop.instructions),
                static_cast<double>(run.stop.instructions) / static_cast<double>(corpus.raw.size()),
                static_cast<unsigned long long>(run.snapshots.at(2).instructions));
    std::printf("  code: lzma_decode %u bytes, the loader %u bytes (startup up to print_end_marker)\n",
                decoder->second.size, at("print_end_marker") - at("startup"));
    std::printf("  stack high-water of the boot: %u bytes\n",
                run.stack_low ? at("STACK_TOP") - *run.stack_low : 0);
    return true;
}

int bench(int argc, char **argv)
{
    int runs = 9;
    std::optional<std::string> kernel;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            kernel = argv[i];
    }

    Corpus corpus;
    if (kernel && kernel->empty()) {
        std::fprintf(stderr, "lzma_bench: the kernel is an empty name\n");
        return 1;
    }
    if (!kernel) {
        size_t files = 0;
        corpus.raw = default_corpus(files);
        corpus.name = std::to_string(files) + " MIPS shared libraries";
    } else {
        // No larger than the loader takes, so the board can boot it too.
        std::string error;
        auto raw = read_input_file(*kernel, KERNEL_ROOM, error);
        if (!raw) {
            std::fprintf(stderr, "lzma_bench: %s\n", error.c_str());
            return 1;
        }
        corpus.raw = std::move(*raw);
        corpus.name = *kernel;
    }
    if (corpus.raw.empty()) {
        std::fprintf(stderr, "lzma_bench: %s: empty (0 bytes)\n", corpus.name.c_str());
        return 1;
    }
    if (corpus.raw.size() > KERNEL_ROOM) {
        std::fprintf(stderr, "lzma_bench: %s: too large (%zu bytes, at most %u)\n", corpus.name.c_str(),
                     corpus.raw.size(), KERNEL_ROOM);
        return 1;
    }
    std::string error;
    const std::vector<uint8_t> stream = lzma_pack(corpus.raw, LzmaSettings{}, &error);
    if (stream.empty()) {
        std::fprintf(stderr, "lzma_bench: %s: cannot compress it (%s)\n", corpus.name.c_str(), error.c_str());
        return 1;
    }
    corpus.packed = lzma_file_parse(stream);
    const LzmaProperties props = corpus.packed.props;
    workspace_reserve(lzma_workspace_cells(props));

    std::printf("corpus: %s, %zu bytes, compressed %zu bytes (lc %u, lp %u, pb %u)\n",
                corpus.name.c_str(), corpus.raw.size(), corpus.packed.data.size(), props.lc, props.lp,
                props.pb);
    std::vector<double> mb_per_s;
    if (!measure(corpus, runs, mb_per_s))
        return 1;
    std::printf("\nhost, median of %d runs, MB/s of output\n", runs);
    for (size_t d = 0; d < std::size(DECODERS); ++d)
        std::printf("  %-12s %8.1f\n", DECODERS[d].name, mb_per_s[d]);
    std::printf("  ratio %s/%s: %.3f\n", DECODERS[0].name, DECODERS[1].name,
                mb_per_s[0] / mb_per_s[1]);
    return print_board_figures(corpus) ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    // The corpus is read through the standard library, which reports a
    // missing directory or file by throwing: one line, and no abort.
    try {
        return bench(argc, argv);
    } catch (const std::filesystem::filesystem_error &e) {
        std::fprintf(stderr, "lzma_bench: %s: cannot read the corpus (%s)\n", e.path1().c_str(),
                     e.code().message().c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "lzma_bench: %s\n", e.what());
    }
    return 1;
}
