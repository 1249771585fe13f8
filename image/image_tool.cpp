// Host tool of the image build (driven by image/build-image.sh):
//   pack   compresses a raw kernel into the payload stream
//   check  tests a ready payload stream against what the loader can take
//   wrap   turns the raw image into the image file
// Every refusal names the file and the figure and exits with status 2, every
// failure (a file that cannot be opened, read or written) with 1; nothing
// escapes as an abort. An input is read only once it is known to be a
// regular file no larger than it may be. The output must be a new file, and
// is written only once nothing is left to refuse.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "image/elf_image.h"
#include "image/input_file.h"
#include "image/lzma_stream.h"
#include "startup/memory_map.h"

namespace {

constexpr int EXIT_REFUSED = 2;
constexpr uint32_t KSEG0_BASE = 0x80000000u;
constexpr uint32_t MIB = 1u << 20;
// The dictionary sizes liblzma's encoder takes: LZMA_DICT_SIZE_MIN up to
// 1.5 GiB (lzma12.h).
constexpr uint32_t DICT_SIZE_MIN = 4096;
constexpr uint32_t DICT_SIZE_MAX = (1u << 30) + (1u << 29);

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

// Opens a regular file: its type is known before a byte is read.
InputFile open_input(const std::string &name, const std::string &path) {
    std::string error;
    const char *type = nullptr;
    auto file = InputFile::open(path, error, &type);
    if (!file && type != nullptr) refuse(name + " is " + type + ", not a regular file");
    if (!file) fail(name + ": " + error);
    return std::move(*file);
}

// All of an input, whose size is known to be acceptable.
std::vector<uint8_t> read_whole(const std::string &name, const InputFile &file) {
    std::vector<uint8_t> bytes(static_cast<size_t>(file.size()));
    std::string error;
    if (!file.read(0, bytes.data(), bytes.size(), error)) fail(name + ": " + error);
    return bytes;
}

// Reads a regular file of at most limit bytes: its type and size are known
// before a byte is read or anything is allocated.
std::vector<uint8_t> read_input(const std::string &role, const std::string &path, uint64_t limit) {
    const std::string name = role + " " + path;
    const InputFile file = open_input(name, path);
    if (file.size() > limit)
        refuse(name + " is " + std::to_string(file.size()) + " bytes, more than the " + std::to_string(limit) +
               " bytes of room below the loader");
    return read_whole(name, file);
}

// Writes a new file: the tool never replaces one, so an output that names an
// input, or anything else, is refused before the work starts (see
// refuse_existing) and again when the file is made.
void refuse_existing(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) refuse(path + ": exists; the output must be a new file");
}

void write_output(const std::string &path, const std::vector<uint8_t> &bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) refuse_existing(path);
    if (fd < 0) fail(path + ": cannot create (" + std::strerror(errno) + ")");
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const std::string reason = std::strerror(errno);
            unlink(path.c_str());
            fail(path + ": cannot write (" + reason + ")");
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0) {
        const std::string reason = std::strerror(errno);
        unlink(path.c_str());
        fail(path + ": cannot write (" + reason + ")");
    }
}

[[noreturn]] void usage(const std::string &problem) {
    std::fprintf(stderr, "image_tool: %s\nusage: image_tool pack|check|wrap --option value...\n", problem.c_str());
    std::exit(EXIT_REFUSED);
}

// --name value pairs after the subcommand; a value is taken as it is, so a
// path that starts with '-' is still a path.
struct Options {
    std::map<std::string, std::string> values;

    // known: the command's option names, space-separated; an unknown or a
    // repeated one is refused, not ignored.
    Options(int argc, char **argv, const std::string &known) {
        for (int i = 2; i < argc; i += 2) {
            if (std::strncmp(argv[i], "--", 2) != 0 || i + 1 >= argc)
                usage(std::string("bad argument ") + argv[i]);
            const std::string name = argv[i] + 2;
            if ((" " + known + " ").find(" " + name + " ") == std::string::npos || name.empty())
                usage(std::string("unknown option ") + argv[i] + " for " + argv[1]);
            if (!values.emplace(name, argv[i + 1]).second) usage(std::string(argv[i]) + " given twice");
        }
    }
    bool has(const std::string &name) const { return values.count(name) != 0; }
    std::string text(const std::string &name) const {
        auto it = values.find(name);
        if (it == values.end()) usage("missing --" + name);
        return it->second;
    }
    uint64_t number(const std::string &name, uint64_t fallback, uint64_t max) const {
        auto it = values.find(name);
        if (it == values.end()) return fallback;
        const std::string &text = it->second;
        // Decimal, or hexadecimal after 0x: a leading 0 is no octal prefix.
        const bool is_hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        const char *digits = text.c_str() + (is_hex ? 2 : 0);
        char *end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(digits, &end, is_hex ? 16 : 10);
        if (!std::isxdigit(static_cast<unsigned char>(*digits)) || *end != '\0' || errno != 0 || value > max)
            refuse(name + " " + text + " is not a number from 0 to " + std::to_string(max));
        return value;
    }
};

int pack(const Options &options) {
    const std::string kernel_path = options.text("kernel");
    const std::string out = options.text("out");
    LzmaSettings settings;
    settings.lc = static_cast<uint32_t>(options.number("lc", settings.lc, 8));
    settings.lp = static_cast<uint32_t>(options.number("lp", settings.lp, 4));
    settings.pb = static_cast<uint32_t>(options.number("pb", settings.pb, 4));
    settings.dict_size = static_cast<uint32_t>(options.number("dict", settings.dict_size, UINT32_MAX));
    if (settings.dict_size < DICT_SIZE_MIN || settings.dict_size > DICT_SIZE_MAX)
        refuse("dict " + options.text("dict") + ": a dictionary of " + std::to_string(settings.dict_size) +
               " bytes is outside what liblzma encodes (" + std::to_string(DICT_SIZE_MIN) + " to " +
               std::to_string(DICT_SIZE_MAX) + " bytes)");
    refuse_existing(out);

    const std::vector<uint8_t> kernel = read_input("kernel", kernel_path, KERNEL_ROOM);
    if (kernel.empty()) refuse("kernel " + kernel_path + " is empty (0 bytes)");

    std::string error;
    const std::vector<uint8_t> stream = lzma_pack(kernel, settings, &error);
    if (stream.empty())
        refuse("kernel " + kernel_path + ": lc " + std::to_string(settings.lc) + " lp " +
               std::to_string(settings.lp) + " pb " + std::to_string(settings.pb) + " dict " +
               std::to_string(settings.dict_size) + ": " + error);
    write_output(out, stream);
    return 0;
}

// With --out, the stream that passed is written there: the build copies
// what it checked, from the one read.
int check(const Options &options) {
    const std::string path = options.text("stream");
    if (options.has("out")) refuse_existing(options.text("out"));
    const std::vector<uint8_t> stream = read_input("payload", path, KERNEL_ROOM);
    if (stream.size() < LZMA_STREAM_MIN_SIZE)
        refuse("payload " + path + " is " + std::to_string(stream.size()) + " bytes, shorter than the " +
               std::to_string(LZMA_HEADER_SIZE) + "-byte header and the " +
               std::to_string(LZMA_RC_INIT_SIZE) + " range-decoder start bytes (" +
               std::to_string(LZMA_STREAM_MIN_SIZE) + ")");
    const LzmaHeader header = *parse_lzma_header(stream);
    if (header.properties >= LZMA_PROPERTIES_LIMIT)
        refuse("payload " + path + " has the properties byte " + std::to_string(header.properties) +
               ", not below " + std::to_string(LZMA_PROPERTIES_LIMIT));
    // The loader takes the low half of the size and ignores the high half.
    const auto kernel_size = static_cast<uint32_t>(header.uncompressed_size);
    if (kernel_size == 0)
        refuse("payload " + path + " declares an uncompressed size of 0 bytes (low 32 bits)");
    if (kernel_size > KERNEL_ROOM)
        refuse("payload " + path + " declares an uncompressed size of " + std::to_string(kernel_size) +
               " bytes (low 32 bits" +
               (header.uncompressed_size == UINT64_MAX ? ", all ones: length not declared" : "") +
               "), more than the " + std::to_string(KERNEL_ROOM) + " bytes of room below the loader");
    if (options.has("out")) write_output(options.text("out"), stream);
    return 0;
}

int wrap(const Options &options) {
    const std::string name = options.text("name");
    const std::string out = options.text("out");
    refuse_existing(out);
    // The raw image is the build's own: a size past the room is told under
    // the image file's name, as the image that would be.
    const std::string image_path = options.text("image");
    const InputFile image_file = open_input("image " + image_path, image_path);
    if (image_file.size() > KERNEL_ROOM)
        refuse("image " + name + " would be " + std::to_string(image_file.size()) + " bytes, more than the " +
               std::to_string(KERNEL_ROOM) + " bytes of room below the loader");
    const std::vector<uint8_t> image = read_whole("image " + image_path, image_file);

    const std::vector<uint8_t> stream = read_input("payload", options.text("stream"), KERNEL_ROOM);
    const std::optional<LzmaHeader> header = parse_lzma_header(stream);
    if (!header) refuse("payload " + options.text("stream") + " is shorter than its header");
    const LzmaSettings settings = split_properties(header->properties);
    const uint64_t workspace = options.number("workspace-addr", 0, UINT32_MAX);
    const uint64_t ram_mib = options.number("ram-mib", 32, 512);
    if (workspace < KSEG0_BASE)
        refuse("image " + name + ": the LZMA workspace address " + hex(workspace) + " is below kseg0 (" +
               hex(KSEG0_BASE) + ")");
    const uint64_t workspace_end = workspace - KSEG0_BASE + lzma_workspace_bytes(settings.lc, settings.lp);
    if (workspace_end > ram_mib * MIB)
        refuse("image " + name + ": the LZMA workspace for lc " + std::to_string(settings.lc) + " + lp " +
               std::to_string(settings.lp) + " would end at physical " + hex(workspace_end) +
               ", past the board's " + std::to_string(ram_mib) + " MiB of RAM (" + hex(ram_mib * MIB) +
               ")");

    write_output(out, wrap_elf_image(image, KERNEL_LOAD_ADDR));
    return 0;
}

int run(int argc, char **argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command != "pack" && command != "check" && command != "wrap") usage("no such command: " + command);
    if (command == "pack") return pack(Options(argc, argv, "kernel out lc lp pb dict"));
    if (command == "check") return check(Options(argc, argv, "stream out"));
    return wrap(Options(argc, argv, "image stream name out workspace-addr ram-mib"));
}

}  // namespace

int main(int argc, char **argv) {
    // Stop with the script that started this, even when it is killed
    // without a chance to clean up: compressing a large kernel takes seconds.
    const pid_t parent = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) == 0 && getppid() != parent) return EXIT_FAILURE;
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        fail("out of memory");
    } catch (const std::exception &error) {
        fail(std::string("unexpected error: ") + error.what());
    } catch (...) {
        fail("unexpected error");
    }
}
