// The image file and the image's layout, for payloads that put the image
// size S on a multiple of 32, one above it, and on an odd size: every field of
// the file, cross-checked by readelf, and every placement rule of the link.

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lzma.h>

#include "image/lzma_stream.h"
#include "startup/memory_map.h"
#include "tests/image_test_support.h"

namespace {

// Builds images around payloads of chosen length and checks the resulting files byte by byte and
// against the toolchain's own reading of them. image_of builds the three sizes on first use and
// keeps them for the parameterised ImageFile tests, which compare headers, tables, padding and
// link-time addresses with values computed from the image size S and the symbol table's offset T.
// The last group builds from a raw kernel instead, cuts the payload out of the image and decodes
// it with liblzma to get the kernel back. File positions are this offset plus an address's
// distance from LOADER_LINK_ADDR.
constexpr uint32_t IMAGE_OFFSET = 0x1000;

struct BuiltImage {
    std::string out;                 // the image file's path
    std::vector<uint8_t> file;
    std::vector<uint8_t> stream;     // the payload as given
    std::map<std::string, uint32_t> map;
    uint32_t size;                   // S
    // File offset of the symbol table: the end of the image rounded up to 4. The string tables and
    // section headers follow at fixed distances from it.
    uint32_t symtab;                 // T
};

// Works for any non-zero step, not just powers of two: 33 to a step of 32 gives 64, and 64 stays
// 64. The sum must not pass the 32-bit range.
uint32_t round_up(uint32_t value, uint32_t to) { return (value + to - 1) / to * to; }

// An image that tests/image_file_images.sh built, with its payload beside it.
BuiltImage read_image(const std::string &name) {
    BuiltImage image;
    const std::string base = IMAGE_FILE_IMAGES + "/" + name;
    image.out = base + ".elf";
    image.file = read_bytes(image.out);
    image.stream = read_bytes(base + ".lzma");
    image.map = read_map(base + ".map");
    image.size = image.map.at("image_size");
    image.symtab = IMAGE_OFFSET + round_up(image.size, 4);
    return image;
}

// Images whose sizes are chosen by padding the sample kernel's stream (bytes
// behind a stream are the decoder's to ignore), built once at build time:
// the probe carries the stream alone and fixes where the payload starts.
enum class Size { multiple_of_32, one_above_32, odd };

const BuiltImage &image_of(Size kind) {
    static std::map<Size, BuiltImage> images;
    if (images.empty()) {
        const BuiltImage probe = read_image("probe");
        const uint32_t payload_offset = probe.map.at("payload_start") - LOADER_LINK_ADDR;
        const uint32_t aligned = round_up(payload_offset + static_cast<uint32_t>(probe.stream.size()), 32) + 32;
        const std::map<Size, std::pair<const char *, uint32_t>> sizes = {
            {Size::multiple_of_32, {"multiple_of_32", aligned}},
            {Size::one_above_32, {"one_above_32", aligned + 1}},
            {Size::odd, {"odd", aligned + 39}}};
        for (const auto &[k, named] : sizes) {
            images[k] = read_image(named.first);
            EXPECT_EQ(images[k].size, named.second) << named.first;
            EXPECT_TRUE(std::equal(probe.stream.begin(), probe.stream.end(), images[k].stream.begin()))
                << named.first << " does not carry the probe's stream";
        }
    }
    return images.at(kind);
}

// The digits are a minimum width: a larger value comes out longer, not cut. Eight hex digits and
// the NUL fit the buffer easily.
std::string hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", digits, value);
    return text;
}

class ImageFile : public testing::TestWithParam<Size> {
protected:
    // Members are initialised in the order they are declared, so image has to come before the
    // three that read from it.
    const BuiltImage &image = image_of(GetParam());
    const std::vector<uint8_t> &f = image.file;
    const uint32_t S = image.size;
    const uint32_t T = image.symtab;
};

TEST_P(ImageFile, FileHeader) {
    const std::vector<uint8_t> ident = {0x7F, 'E', 'L', 'F', 1, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 16), ident);
    // Pairs of file offset and expected 16-bit value. The header sizes 52, 32 and 40 and the
    // counts 1 and 5 here are what the offsets in the other tests are computed from.
    const std::vector<std::pair<size_t, uint32_t>> halves = {
        {16, 2}, {18, 8}, {40, 52}, {42, 32}, {44, 1}, {46, 40}, {48, 5}, {50, 4}};
    for (const auto &[at, value] : halves) EXPECT_EQ(be16(f, at), value) << "offset " << at;
    const std::vector<std::pair<size_t, uint32_t>> words = {
        {20, 1}, {24, 0x80060000}, {28, 52}, {32, T + 212}, {36, 0}};
    for (const auto &[at, value] : words) EXPECT_EQ(be32(f, at), value) << "offset " << at;
    // The section headers start at T + 212 and take five times 40 bytes, which makes T + 412.
    EXPECT_EQ(f.size(), T + 412);
}

TEST_P(ImageFile, ProgramHeader) {
    // S appears twice, as the size in the file and the size in memory, so the segment asks for no
    // zero-filled tail. The globals, stack and workspace lie outside it.
    const std::vector<uint32_t> expected = {1, 0x1000, 0x80060000, 0x80060000, S, S, 5, 0x1000};
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(be32(f, 52 + 4 * i), expected[i]) << "word " << i;
}

TEST_P(ImageFile, ZeroBytesAroundTheImage) {
    const auto all_zero = [&](size_t from, size_t to) {
        return std::all_of(f.begin() + static_cast<long>(from), f.begin() + static_cast<long>(to),
                           [](uint8_t b) { return b == 0; });
    };
    // The ELF header's 52 bytes and one program header of 32 end at 84; from there to the image is
    // filler.
    EXPECT_TRUE(all_zero(84, 0x1000));
    // The outer remainder turns the 4 that an aligned S would give into 0. For S one above a
    // multiple of 32 the result is 3.
    EXPECT_EQ(T - (0x1000 + S), (4 - S % 4) % 4);
    EXPECT_TRUE(all_zero(0x1000 + S, T));
    // Six symbols of 16 bytes and string tables of 81 and 33 bytes end at T + 210, so two bytes
    // bring the section headers to a multiple of 4.
    EXPECT_TRUE(all_zero(T + 210, T + 212));
}

TEST_P(ImageFile, TheImageIsTheLinkFromLinkAddressToPayloadEnd) {
    const std::string base = image.out.substr(0, image.out.size() - 4);
    const TempDir dir;
    const std::string raw_file = dir.path + "/image.bin";
    const CommandResult copy = run_command(shell_word(CROSS + "objcopy") + " -O binary -j .text -j .rodata -j .payload " +
                                           shell_word(base + ".link.elf") + " " + shell_word(raw_file));
    ASSERT_EQ(copy.status, 0) << copy.output;
    const std::vector<uint8_t> raw = read_bytes(raw_file);
    ASSERT_EQ(raw.size(), S);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), f.begin() + IMAGE_OFFSET));
    EXPECT_EQ(image.map.at("payload_end") - LOADER_LINK_ADDR, S);
}

TEST_P(ImageFile, SectionHeaders) {
    // The first word of each row is the name's offset in .shstrtab: 27 is where ".text" starts. In
    // the .symtab row, 3 is the index of its string table and 2 the index of the first global
    // symbol, after the two local ones.
    const std::vector<std::vector<uint32_t>> expected = {
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {27, 1, 6, 0x80060000, 0x1000, S, 0, 0, 1, 0},
        {1, 2, 0, 0, T, 96, 3, 2, 4, 16},
        {9, 3, 0, 0, T + 96, 81, 0, 0, 1, 0},
        {17, 3, 0, 0, T + 177, 33, 0, 0, 1, 0},
    };
    for (size_t i = 0; i < expected.size(); ++i)
        for (size_t w = 0; w < 10; ++w)
            EXPECT_EQ(be32(f, T + 212 + 40 * i + 4 * w), expected[i][w]) << "section " << i << " word " << w;
}

TEST_P(ImageFile, SymbolsAndStringTables) {
    struct Symbol {
        uint32_t name, value, size;
        uint8_t info, other;
        uint16_t shndx;
    };
    // The names are offsets into .strtab, such as 9 for the size symbol. That symbol has section
    // index 0xFFF1, meaning absolute: its value is S itself, not an address in the image.
    const std::vector<Symbol> expected = {
        {0, 0, 0, 0x00, 0, 0},
        {0, 0x80060000, 0, 0x03, 0, 1},
        {1, 0x80060000, 0, 0x10, 0, 1},
        {9, S, 0, 0x10, 0, 0xFFF1},
        {33, 0x80060000, 0, 0x10, 0, 1},
        {58, 0x80060000 + S, 0, 0x10, 0, 1},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        const size_t at = T + 16 * i;
        EXPECT_EQ(be32(f, at), expected[i].name) << "symbol " << i;
        EXPECT_EQ(be32(f, at + 4), expected[i].value) << "symbol " << i;
        EXPECT_EQ(be32(f, at + 8), expected[i].size) << "symbol " << i;
        EXPECT_EQ(f[at + 12], expected[i].info) << "symbol " << i;
        EXPECT_EQ(f[at + 13], expected[i].other) << "symbol " << i;
        EXPECT_EQ(be16(f, at + 14), expected[i].shndx) << "symbol " << i;
    }
    // The explicit length is needed because the text begins with a NUL and holds more; without it
    // the string would be empty.
    const std::string strtab("\0startup\0_binary_loader_bin_size\0_binary_loader_bin_start\0_binary_loader_bin_end\0", 81);
    const std::string shstrtab("\0.symtab\0.strtab\0.shstrtab\0.text\0", 33);
    EXPECT_EQ(std::string(f.begin() + T + 96, f.begin() + T + 177), strtab);
    EXPECT_EQ(std::string(f.begin() + T + 177, f.begin() + T + 210), shstrtab);
}

TEST_P(ImageFile, ReadelfAgrees) {
    const CommandResult r = run_command(shell_word(CROSS + "readelf") + " -W -h -S -l -s -d -n " + shell_word(image.out));
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string s = hex(S, 6), size5 = "0x" + hex(S, 5);
    const std::vector<std::string> lines = {
        R"(Type:\s+EXEC \(Executable file\))",
        R"(Machine:\s+MIPS R3000)",
        R"(Entry point address:\s+0x80060000)",
        R"(Flags:\s+0x0\n)",
        R"(Number of program headers:\s+1\n)",
        R"(Number of section headers:\s+5\n)",
        R"(Section header string table index:\s+4\n)",
        R"(\[ 1\] \.text\s+PROGBITS\s+80060000 001000 )" + s + R"( 00\s+AX\s+0\s+0\s+1\n)",
        R"(\[ 2\] \.symtab\s+SYMTAB\s+00000000 )" + hex(T, 6) + R"( 000060 10\s+3\s+2\s+4\n)",
        R"(\[ 3\] \.strtab\s+STRTAB\s+00000000 )" + hex(T + 96, 6) + R"( 000051 00\s+0\s+0\s+1\n)",
        R"(\[ 4\] \.shstrtab\s+STRTAB\s+00000000 )" + hex(T + 177, 6) + R"( 000021 00\s+0\s+0\s+1\n)",
        R"(LOAD\s+0x001000 0x80060000 0x80060000 )" + size5 + " " + size5 + R"( R E 0x1000\n)",
        R"(1: 80060000\s+0 SECTION LOCAL\s+DEFAULT\s+1 \.text\n)",
        R"(2: 80060000\s+0 NOTYPE\s+GLOBAL DEFAULT\s+1 startup\n)",
        R"(3: )" + hex(S, 8) + R"(\s+0 NOTYPE\s+GLOBAL DEFAULT\s+ABS _binary_loader_bin_size\n)",
        R"(4: 80060000\s+0 NOTYPE\s+GLOBAL DEFAULT\s+1 _binary_loader_bin_start\n)",
        R"(5: )" + hex(0x80060000 + S, 8) + R"(\s+0 NOTYPE\s+GLOBAL DEFAULT\s+1 _binary_loader_bin_end\n)",
        R"(\n   00     \.text \n)",
    };
    for (const std::string &line : lines) EXPECT_TRUE(std::regex_search(r.output, std::regex(line))) << line;
    EXPECT_TRUE(std::regex_search(r.output, std::regex(R"(There is no dynamic section)")));
    EXPECT_FALSE(std::regex_search(r.output, std::regex(R"(\[ 5\])")));
}

// The link-time values follow from S by the layout's rules.
TEST_P(ImageFile, MemoryMapFollowsTheImageSize) {
    const auto &m = image.map;
    EXPECT_EQ(m.at("startup"), LOADER_LINK_ADDR);
    EXPECT_EQ(m.at("payload_end"), LOADER_LINK_ADDR + S);
    EXPECT_EQ(m.at("GLOBALS_START"), round_up(LOADER_LINK_ADDR + S, 32));
    EXPECT_EQ(m.at("GLOBALS_END"), m.at("GLOBALS_START") + 32);
    // The stack has the 8192 bytes between the globals and STACK_TOP. It is used downwards from
    // there, so the workspace can begin at the same address without overlapping it.
    EXPECT_EQ(m.at("STACK_TOP"), m.at("GLOBALS_END") + 8192);
    EXPECT_EQ(m.at("LZMA_WORKSPACE_ADDR"), m.at("STACK_TOP"));

    // The eight words lie in the region, apart from each other, with
    // lzma_params taking four of them.
    std::vector<std::pair<uint32_t, uint32_t>> words;  // (address, words)
    for (const char *name : {"payload_left", "payload_next", "kernel_size", "kernel_load_addr"})
        words.push_back({m.at(name), 1});
    words.push_back({m.at("lzma_params"), 4});
    std::sort(words.begin(), words.end());
    // next is the end of the previous object, so a start below it means an overlap. Four single
    // words and one group of four fill 32 bytes, the whole region, so passing also means that no
    // gap is left.
    uint32_t next = m.at("GLOBALS_START");
    for (const auto &[address, count] : words) {
        EXPECT_GE(address, next);
        EXPECT_EQ(address % 4, 0u);
        next = address + 4 * count;
    }
    EXPECT_LE(next, m.at("GLOBALS_END"));
}

// Behind the code: print_end_marker, the messages each on a multiple of 4
// with zero bytes between, zero bytes up to payload_start, then the stream.
TEST_P(ImageFile, ReadOnlyDataAndPayloadPlacement) {
    const auto &m = image.map;
    const std::string base = image.out.substr(0, image.out.size() - 4);
    const CommandResult nm = run_command(shell_word(CROSS + "nm") + " -S -n " + shell_word(base + ".link.elf"));
    ASSERT_EQ(nm.status, 0) << nm.output;
    std::vector<std::pair<uint32_t, uint32_t>> objects;  // read-only objects: (address, size)
    std::istringstream lines(nm.output);
    std::string address, size, type, name;
    while (lines >> address) {
        std::string rest;
        std::getline(lines, rest);
        std::istringstream fields(rest);
        if (fields >> size >> type >> name && (type == "r" || type == "R"))
            objects.push_back({static_cast<uint32_t>(std::stoull(address, nullptr, 16)),
                               static_cast<uint32_t>(std::stoul(size, nullptr, 16))});
    }
    ASSERT_GE(objects.size(), 3u) << nm.output;  // print_end_marker and the messages
    EXPECT_EQ(objects.front().first, m.at("print_end_marker"));

    const auto byte_at = [&](uint32_t address) { return f.at(IMAGE_OFFSET + address - LOADER_LINK_ADDR); };
    EXPECT_EQ(byte_at(m.at("print_end_marker")), 0);
    for (size_t i = 0; i < objects.size(); ++i) {
        const auto [start, length] = objects[i];
        const uint32_t next = i + 1 < objects.size() ? objects[i + 1].first : m.at("payload_start");
        EXPECT_EQ(start % 4, 0u) << std::hex << start;
        EXPECT_EQ(byte_at(start + length - 1), 0) << "not NUL-terminated at " << std::hex << start;
        EXPECT_LT(next - (start + length), 4u) << std::hex << start;
        for (uint32_t a = start + length; a < next; ++a) EXPECT_EQ(byte_at(a), 0) << std::hex << a;
    }

    EXPECT_EQ(m.at("payload_start") % 4, 0u);
    EXPECT_EQ(m.at("payload_end") - m.at("payload_start"), image.stream.size());
    EXPECT_TRUE(std::equal(image.stream.begin(), image.stream.end(),
                           f.begin() + IMAGE_OFFSET + (m.at("payload_start") - LOADER_LINK_ADDR)));
}

std::string size_name(const testing::TestParamInfo<Size> &info) {
    // Indexed by the enumerator's value, so the order must match the declaration of Size.
    const char *const names[] = {"MultipleOf32", "OneAbove32", "Odd"};
    return names[static_cast<size_t>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Sizes, ImageFile,
                         testing::Values(Size::multiple_of_32, Size::one_above_32, Size::odd), size_name);

// Another payload moves everything behind the image end and nothing before.
TEST(ImageLayout, PayloadStartStaysAcrossPayloads) {
    const BuiltImage &a = image_of(Size::multiple_of_32), &b = image_of(Size::odd);
    EXPECT_EQ(a.map.at("payload_start"), b.map.at("payload_start"));
    EXPECT_EQ(a.map.at("run_loader"), b.map.at("run_loader"));
    // The two sizes differ by 39, more than the step of 32, so they round up to different
    // addresses.
    EXPECT_NE(a.map.at("GLOBALS_START"), b.map.at("GLOBALS_START"));
    EXPECT_NE(a.map.at("STACK_TOP"), b.map.at("STACK_TOP"));
}

// A kernel given as such is compressed to the exact size, with no end
// marker, with the default or the given settings; liblzma decodes it back.
struct PackCase {
    std::vector<std::string> options;
    uint8_t properties;
    uint32_t dict_size;
};

class ImagePayload : public testing::TestWithParam<PackCase> {};

TEST_P(ImagePayload, KernelIsCompressedToTheExactSize) {
    TempDir dir;
    std::vector<std::string> args = {"--kernel", SAMPLE_KERNEL, "--out", dir.path + "/k.elf",
                                     "--link-set", STAND_IN_LINK_SET};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    const CommandResult result = run_build(args);
    ASSERT_EQ(result.status, 0) << result.output;

    const std::vector<uint8_t> file = read_bytes(dir.path + "/k.elf");
    const auto map = read_map(dir.path + "/k.map");
    const std::vector<uint8_t> kernel = read_bytes(SAMPLE_KERNEL);
    const auto payload = file.begin() + IMAGE_OFFSET + (map.at("payload_start") - LOADER_LINK_ADDR);
    const std::vector<uint8_t> stream(payload, file.begin() + IMAGE_OFFSET + map.at("image_size"));
    const LzmaHeader header = *parse_lzma_header(stream);
    EXPECT_EQ(header.properties, GetParam().properties);
    EXPECT_EQ(header.dict_size, GetParam().dict_size);
    EXPECT_EQ(header.uncompressed_size, kernel.size());

    lzma_options_lzma options{};
    const LzmaSettings settings = split_properties(header.properties);
    options.lc = settings.lc;
    options.lp = settings.lp;
    options.pb = settings.pb;
    options.dict_size = header.dict_size;
    options.ext_flags = 0;  // an end marker would be an error
    options.ext_size_low = static_cast<uint32_t>(kernel.size());
    options.ext_size_high = 0;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    ASSERT_EQ(lzma_raw_decoder(&strm, filters), LZMA_OK);
    std::vector<uint8_t> decoded(kernel.size() + 16);
    strm.next_in = stream.data() + LZMA_HEADER_SIZE;
    strm.avail_in = stream.size() - LZMA_HEADER_SIZE;
    strm.next_out = decoded.data();
    strm.avail_out = decoded.size();
    EXPECT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
    decoded.resize(strm.total_out);
    lzma_end(&strm);
    EXPECT_EQ(decoded, kernel);
}

// The first row gives no options and so pins the defaults. The others follow the packing rule: (2
// * 5 + 0) * 9 + 3 = 93 = 0x5D and (4 * 5 + 4) * 9 + 0 = 216. The dictionary size is given once in
// decimal and once in hex.
INSTANTIATE_TEST_SUITE_P(Settings, ImagePayload,
                         testing::Values(PackCase{{}, 0x6D, 8u << 20},
                                         PackCase{{"--lc", "3", "--lp", "0", "--pb", "2", "--dict", "65536"}, 0x5D, 65536},
                                         PackCase{{"--lc", "0", "--lp", "4", "--pb", "4", "--dict", "0x1000"}, 216, 4096}));

}  // namespace
