// A whole boot of the loader on the emulated board: the image built around
// the bench corpus (or KERNEL) with image/build-image.sh, booted to the
// hand-off, with the instructions it took, the stack it used and the code
// it is.
//
//   boot_bench [KERNEL]
//
// Without KERNEL the corpus is lzma_bench's: every *.so* file directly in the
// cross toolchain's library directories, in byte order of the paths, one
// behind the other.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "board/board.h"
#include "startup/memory_map.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Read only when no KERNEL is given. directory_iterator throws if one of these directories does
// not exist, so that default run needs the cross toolchain installed.
const char *const CORPUS_DIRS[] = {"/usr/mips-linux-gnu/lib", "/usr/lib/gcc-cross/mips-linux-gnu/12"};

Bytes read_all(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Bytes bench_corpus() {
    std::vector<fs::path> paths;
    for (const char *dir : CORPUS_DIRS)
        for (const fs::directory_entry &e : fs::directory_iterator(dir))
            if (e.is_regular_file() && !e.is_symlink() && e.path().filename().string().find(".so") != std::string::npos)
                paths.push_back(e.path());
    // directory_iterator yields entries in an unspecified order; sorting keeps the corpus, and so
    // every figure, the same from run to run.
    std::sort(paths.begin(), paths.end());
    Bytes corpus;
    for (const fs::path &path : paths) {
        const Bytes file = read_all(path);
        corpus.insert(corpus.end(), file.begin(), file.end());
    }
    return corpus;
}

// Parses name=value lines and skips those without '='. Base 0 lets stoul take both 0x-prefixed and
// decimal values; a value that is no number throws, and a repeated name keeps its last value.
std::map<std::string, uint32_t> read_link_values(const fs::path &path) {
    std::map<std::string, uint32_t> values;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (const size_t eq = line.find('='); eq != std::string::npos)
            values[line.substr(0, eq)] = static_cast<uint32_t>(std::stoul(line.substr(eq + 1), nullptr, 0));
    return values;
}

std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n), text;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits still to come are a multiple of three: 1234567 gets one
        // at i = 1 (6 left) and i = 4 (3 left), giving 1,234,567. The i > 0 test keeps 123 from
        // becoming ,123.
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    const fs::path work = fs::path(BENCH_BUILD_DIR) / "bench" / "boot";
    fs::create_directories(work);
    fs::path kernel = argc > 1 ? fs::path(argv[1]) : work / "corpus.bin";
    if (argc <= 1) {
        const Bytes corpus = bench_corpus();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before read_all and the image build open it.
        std::ofstream(kernel, std::ios::binary).write(reinterpret_cast<const char *>(corpus.data()),
                                                      static_cast<std::streamsize>(corpus.size()));
    }
    const Bytes raw = read_all(kernel);
    const fs::path image_file = work / "loader.elf";
    const std::string command = std::string(BENCH_SOURCE_DIR) + "/image/build-image.sh --build " + BENCH_BUILD_DIR +
                                " --ram-mib 64 --kernel '" + kernel.string() + "' --out '" + image_file.string() +
                                "' >/dev/null";
    if (std::system(command.c_str()) != 0) {
        std::printf("boot_bench: the image build failed: %s\n", command.c_str());
        return 1;
    }
    const auto link = read_link_values(work / "loader.map");

    std::string error;
    auto image = read_elf_file(image_file.string(), error);
    if (!image) {
        std::printf("boot_bench: %s\n", error.c_str());
        return 1;
    }
    BoardConfig config;
    config.image = std::move(*image);
    // The board notes the lowest address written in this range, which becomes run.stack_low; the
    // end is exclusive.
    config.stack = MemRange{link.at("GLOBALS_END"), link.at("STACK_TOP")};
    // Reaching run_loader marks the end of start-up. The empty list asks for no memory copies,
    // just registers and the instruction count.
    config.snapshots = {{link.at("run_loader"), {}}};
    // The time covers all of board_boot, including filling the RAM with its pattern and opening
    // the engine, not the emulated instructions alone.
    const auto start = std::chrono::steady_clock::now();
    const BoardRun run = board_boot(config);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

    std::printf("\nboot on the emulated board: %s, %s bytes, image %s bytes\n", kernel.c_str(),
                grouped(raw.size()).c_str(), grouped(link.at("image_size")).c_str());
    if (run.stop.end != RunEnd::hand_off) {
        std::printf("  no hand-off: %s\n", describe_run(run).c_str());
        return 1;
    }
    // The span is empty if the range does not fit in RAM; the four-iterator std::equal also
    // compares lengths, so that counts as a difference too.
    const auto decoded = board_memory(run, KERNEL_LOAD_ADDR, static_cast<uint32_t>(raw.size()));
    if (!std::equal(decoded.begin(), decoded.end(), raw.begin(), raw.end())) {
        std::printf("  the kernel region differs from the kernel\n");
        return 1;
    }
    const uint64_t total = run.stop.instructions;
    const uint64_t startup = run.snapshots.at(0).instructions;
    // The stack grows down, so its depth is the distance from the top to the lowest write: a top
    // of 0x80001000 and a low of 0x80000F00 give 256 bytes. Without any write in the range it is
    // 0.
    const uint32_t stack = run.stack_low ? link.at("STACK_TOP") - *run.stack_low : 0;
    std::printf("  instructions to the hand-off  %15s\n", grouped(total).c_str());
    std::printf("    of which start-up            %15s\n", grouped(startup).c_str());
    std::printf("  per output byte               %15.2f\n", static_cast<double>(total) / static_cast<double>(raw.size()));
    std::printf("  stack high-water              %9u bytes of %u\n", stack, STACK_SIZE);
    // A difference of two link addresses, so it holds only while the link places startup first and
    // print_end_marker behind the code to be counted.
    std::printf("  code size                     %9u bytes (before print_end_marker)\n",
                link.at("print_end_marker") - link.at("startup"));
    std::printf("  emulator                      %9.2f s, %.1f M instructions/s\n", took.count(),
                static_cast<double>(total) / took.count() / 1e6);
    return 0;
}
