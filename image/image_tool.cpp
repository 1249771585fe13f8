// Host tool of the image build (driven by image/build-image.sh):
//   pack   compresses a raw kernel into the payload stream
//   check  tests a ready payload stream against what the loader can take
//   wrap   turns the raw image into the image file
// Every refusal names the file and the figure and exits with status 2; the
// tool writes its output only once nothing is left to refuse.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "image/elf_image.h"
#include "image/lzma_stream.h"
#include "startup/memory_map.h"

namespace {

constexpr int EXIT_REFUSED = 2;
constexpr uint32_t KSEG0_BASE = 0x80000000u;
constexpr uint32_t MIB = 1u << 20;

[[noreturn]] void refuse(const std::string &message) {
    std::fprintf(stderr, "build-image: refused: %s\n", message.c_str());
    std::exit(EXIT_REFUSED);
}

// For trouble with files or arguments: EXIT_FAILURE keeps it apart from the status of a refusal.
[[noreturn]] void fail(const std::string &message) {
    std::fprintf(stderr, "build-image: %s\n", message.c_str());
    std::exit(EXIT_FAILURE);
}

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path + ": " + std::strerror(errno));
    // Stream-buffer iterators take each byte as it is; istream_iterator would skip bytes that look
    // like white space.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Bytes may still sit in the stream's buffer, so they are flushed before the test. A failed
    // open or write leaves the stream in a failed state, so this one test covers those as well.
    if (!out.flush()) fail("cannot write " + path);
}

// --name value pairs after the subcommand.
struct Options {
    std::map<std::string, std::string> values;

    // Starts at 2, behind the program and the subcommand. "--lc 3" is stored as values["lc"] =
    // "3"; a repeated name keeps its last value, and a name that no subcommand asks for has no
    // effect.
    Options(int argc, char **argv) {
        for (int i = 2; i < argc; i += 2) {
            if (std::strncmp(argv[i], "--", 2) != 0 || i + 1 >= argc)
                fail(std::string("bad argument ") + argv[i]);
            values[argv[i] + 2] = argv[i + 1];
        }
    }
    std::string text(const std::string &name) const {
        auto it = values.find(name);
        if (it == values.end()) fail("missing --" + name);
        return it->second;
    }
    // For optional settings: a missing one gives fallback, which is not tested against max.
    uint64_t number(const std::string &name, uint64_t fallback, uint64_t max) const {
        auto it = values.find(name);
        if (it == values.end()) return fallback;
        char *end = nullptr;
        errno = 0;
        // Base 0 takes decimal, 0x hexadecimal and octal with a leading 0, so 010 is 8. errno is
        // cleared beforehand because strtoull sets it on overflow but does not reset it. "-1"
        // wraps to 2^64 - 1 and then fails the test against max.
        const unsigned long long value = std::strtoull(it->second.c_str(), &end, 0);
        if (it->second.empty() || *end != '\0' || errno != 0 || value > max)
            refuse(name + " " + it->second + " is not a number from 0 to " + std::to_string(max));
        return value;
    }
};

int pack(const Options &options) {
    const std::string kernel_path = options.text("kernel");
    LzmaSettings settings;
    // The limits passed to number keep the casts in these four settings from losing bits. An
    // option left out keeps the default of LzmaSettings.
    settings.lc = static_cast<uint32_t>(options.number("lc", settings.lc, 8));
    settings.lp = static_cast<uint32_t>(options.number("lp", settings.lp, 4));
    settings.pb = static_cast<uint32_t>(options.number("pb", settings.pb, 4));
    settings.dict_size = static_cast<uint32_t>(options.number("dict", settings.dict_size, UINT32_MAX));

    const std::vector<uint8_t> kernel = read_file(kernel_path);
    if (kernel.empty()) refuse("kernel " + kernel_path + " is empty (0 bytes)");
    if (kernel.size() > KERNEL_ROOM)
        refuse("kernel " + kernel_path + " is " + std::to_string(kernel.size()) +
               " bytes, more than the " + std::to_string(KERNEL_ROOM) +
               " bytes of room below the loader");

    std::string error;
    const std::vector<uint8_t> stream = lzma_pack(kernel, settings, &error);
    // An empty stream signals failure, with the reason in error. --out is looked up only after
    // this, so a refused kernel leaves an existing output file untouched.
    if (stream.empty())
        refuse("kernel " + kernel_path + ": lc " + std::to_string(settings.lc) + " lp " +
               std::to_string(settings.lp) + " pb " + std::to_string(settings.pb) + " dict " +
               std::to_string(settings.dict_size) + ": " + error);
    write_file(options.text("out"), stream);
    return 0;
}

int check(const Options &options) {
    const std::string path = options.text("stream");
    const std::vector<uint8_t> stream = read_file(path);
    constexpr uint32_t shortest = LZMA_HEADER_SIZE + LZMA_RC_INIT_SIZE;
    // Has to precede the parse, whose result is dereferenced without a test of its own.
    if (stream.size() < shortest)
        refuse("payload " + path + " is " + std::to_string(stream.size()) + " bytes, shorter than the " +
               std::to_string(LZMA_HEADER_SIZE) + "-byte header and the " +
               std::to_string(LZMA_RC_INIT_SIZE) + " range-decoder start bytes (" +
               std::to_string(shortest) + ")");
    const LzmaHeader header = *parse_lzma_header(stream);
    if (header.properties >= LZMA_PROPERTIES_LIMIT)
        refuse("payload " + path + " has the properties byte " + std::to_string(header.properties) +
               ", not below " + std::to_string(LZMA_PROPERTIES_LIMIT));
    // The loader takes the low half of the size and ignores the high half.
    const auto kernel_size = static_cast<uint32_t>(header.uncompressed_size);
    // A field of 0x100000000 has a low half of 0 and is refused here. An all-ones field becomes
    // 0xFFFFFFFF and goes on to the room test, which has its own wording for it.
    if (kernel_size == 0)
        refuse("payload " + path + " declares an uncompressed size of 0 bytes (low 32 bits)");
    if (kernel_size > KERNEL_ROOM)
        refuse("payload " + path + " declares an uncompressed size of " + std::to_string(kernel_size) +
               " bytes (low 32 bits" +
               (header.uncompressed_size == UINT64_MAX ? ", all ones: length not declared" : "") +
               "), more than the " + std::to_string(KERNEL_ROOM) + " bytes of room below the loader");
    return 0;
}

// The stream is read only for its properties byte, which sets the size of the workspace; the file
// is built from the image alone. The stream must have passed check beforehand, since that is where
// its length and properties byte are tested.
int wrap(const Options &options) {
    const std::string name = options.text("name");
    const std::vector<uint8_t> image = read_file(options.text("image"));
    if (image.size() > KERNEL_ROOM)
        refuse("image " + name + " would be " + std::to_string(image.size()) + " bytes, more than the " +
               std::to_string(KERNEL_ROOM) + " bytes of room below the loader");

    const std::vector<uint8_t> stream = read_file(options.text("stream"));
    const LzmaSettings settings = split_properties(parse_lzma_header(stream)->properties);
    const uint64_t workspace = options.number("workspace-addr", 0, UINT32_MAX);
    const uint64_t ram_mib = options.number("ram-mib", 32, 512);
    // Taking off KSEG0_BASE turns a kseg0 address into a physical one. Below the base the unsigned
    // subtraction wraps, so the next line tests workspace itself first; that also refuses a
    // missing --workspace-addr, whose fallback is 0. An end exactly at the top of RAM passes, as
    // it is one past the last byte.
    const uint64_t workspace_end = workspace - KSEG0_BASE + lzma_workspace_bytes(settings.lc, settings.lp);
    if (workspace < KSEG0_BASE || workspace_end > ram_mib * MIB)
        refuse("image " + name + ": the LZMA workspace for lc " + std::to_string(settings.lc) + " + lp " +
               std::to_string(settings.lp) + " would end at physical " + hex(workspace_end) +
               ", past the board's " + std::to_string(ram_mib) + " MiB of RAM (" + hex(ram_mib * MIB) +
               ")");

    write_file(options.text("out"), wrap_elf_image(image, KERNEL_LOAD_ADDR));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    // Parsed before the subcommand is looked at, so a malformed pair ends in fail even with an
    // unknown command. Without arguments the loop does not run and the usage line is printed.
    const Options options(argc, argv);
    if (command == "pack") return pack(options);
    if (command == "check") return check(options);
    if (command == "wrap") return wrap(options);
    std::fprintf(stderr, "usage: image_tool pack|check|wrap --option value...\n");
    return EXIT_FAILURE;
}
