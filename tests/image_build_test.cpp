// The image build's refusals and link failures: each names the file and the
// figure, and none leaves an output file behind or replaces an older one.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/lzma_stream.h"
#include "startup/memory_map.h"
#include "tests/image_test_support.h"

namespace {

// Runs the image build on inputs made to break one limit at a time and checks its exit status, its
// message and what is left on disk. A row of REFUSALS writes its input into a fresh TempDir and
// returns the arguments; the parameterised test adds --out and the link set, runs the build and
// expects status 2. Link failures take the opposite route: a good sample kernel with a faulty link
// set, and status 1. Two further tests cover an older image surviving a refusal and the largest
// kernel still accepted.
const std::string &STAND_IN = STAND_IN_LINK_SET;
// The properties byte packs (pb * 5 + lp) * 9 + lc: (2 * 5 + 2) * 9 + 1 = 109 = 0x6D.
constexpr uint8_t PROPERTIES_AT_HAND = 0x6D;  // lc 1, lp 2, pb 2

// A stream the loader takes: valid header, a few bytes of data.
std::vector<uint8_t> small_stream(uint8_t properties, uint64_t size, size_t body = 32) {
    // The dictionary field is 8 MiB and the body is zeros, not real compressed data, so this suits
    // only rows refused before anything decodes it. The total length is the 13-byte header plus
    // body: 45 bytes by default, 17 with a body of 4.
    return lzma_alone_stream(properties, 1u << 23, size, std::vector<uint8_t>(body, 0));
}

struct Refusal {
    // Becomes the gtest case name, so it must be unique and hold no blanks or punctuation.
    const char *name;
    // Writes the inputs into dir and returns the build's arguments (less --out).
    std::function<std::vector<std::string>(const std::string &dir)> inputs;
    // Each text is searched for on its own, so their order in the message does not matter. A
    // figure may be cut short where its last digits depend on the size of the loader, as in "would
    // be 2477".
    std::vector<std::string> expected;  // in the message; "@" stands for the directory
};

// The content is zeros because these rows turn on the size or on the encoder options, not on the
// data.
std::vector<std::string> kernel_of(const std::string &dir, size_t size) {
    write_bytes(dir + "/kernel.bin", std::vector<uint8_t>(size, 0));
    return {"--kernel", dir + "/kernel.bin"};
}

std::vector<std::string> payload_of(const std::string &dir, const std::vector<uint8_t> &stream) {
    write_bytes(dir + "/stream.lzma", stream);
    return {"--payload", dir + "/stream.lzma"};
}

// Sizes sit right at a limit where possible. 225 is the first invalid properties byte (9 * 5 * 5),
// and a size of 1 << 32 has a low half of 0. A body of KERNEL_ROOM plus the 13-byte header gives
// 24772621 bytes, over the payload limit; a body 13 bytes shorter just meets that limit, so the
// image check has to catch it once the loader's own bytes are added.
const std::vector<Refusal> REFUSALS = {
    {"EmptyKernel", [](auto &d) { return kernel_of(d, 0); }, {"kernel @/kernel.bin", "empty (0 bytes)"}},
    {"KernelAboveTheRoom", [](auto &d) { return kernel_of(d, KERNEL_ROOM + 1); },
     {"kernel @/kernel.bin", "24772609 bytes", "24772608 bytes of room"}},
    {"StreamShorterThanHeaderAndStartBytes",
     [](auto &d) { return payload_of(d, small_stream(PROPERTIES_AT_HAND, 100, 4)); },
     {"payload @/stream.lzma", "17 bytes", "(18)"}},
    {"PropertiesByte225", [](auto &d) { return payload_of(d, small_stream(225, 100)); },
     {"payload @/stream.lzma", "properties byte 225"}},
    {"PropertiesByte255", [](auto &d) { return payload_of(d, small_stream(255, 100)); },
     {"payload @/stream.lzma", "properties byte 255"}},
    {"SizeZero", [](auto &d) { return payload_of(d, small_stream(PROPERTIES_AT_HAND, 0)); },
     {"payload @/stream.lzma", "uncompressed size of 0 bytes"}},
    {"SizeZeroInTheLowHalf",
     [](auto &d) { return payload_of(d, small_stream(PROPERTIES_AT_HAND, uint64_t{1} << 32)); },
     {"payload @/stream.lzma", "uncompressed size of 0 bytes"}},
    {"SizeAboveTheRoom",
     [](auto &d) { return payload_of(d, small_stream(PROPERTIES_AT_HAND, KERNEL_ROOM + 1)); },
     {"payload @/stream.lzma", "size of 24772609 bytes", "24772608 bytes of room"}},
    {"SizeAllOnes", [](auto &d) { return payload_of(d, small_stream(PROPERTIES_AT_HAND, UINT64_MAX)); },
     {"payload @/stream.lzma", "size of 4294967295 bytes", "all ones", "24772608 bytes of room"}},
    {"PayloadAboveTheRoom",
     [](auto &d) { return payload_of(d, small_stream(PROPERTIES_AT_HAND, 100, KERNEL_ROOM)); },
     {"payload @/stream.lzma", "24772621 bytes", "24772608 bytes of room"}},
    {"ImageAboveTheRoom",
     [](auto &d) { return payload_of(d, small_stream(PROPERTIES_AT_HAND, 100, KERNEL_ROOM - LZMA_HEADER_SIZE)); },
     {"image @/out.elf", "would be 2477", "24772608 bytes of room"}},
    {"WorkspacePastTheRamForLc8Lp4", [](auto &d) { return payload_of(d, small_stream(8 + 9 * 4, 100)); },
     {"image @/out.elf", "lc 8 + lp 4", "physical 0x02403F18", "32 MiB of RAM (0x02000000)"}},
    {"WorkspacePastASmallerRam",
     [](auto &d) {
         // The stream itself is acceptable; only the smaller RAM makes the workspace run past the
         // end.
         auto args = payload_of(d, small_stream(PROPERTIES_AT_HAND, 100));
         args.insert(args.end(), {"--ram-mib", "24"});
         return args;
     },
     {"image @/out.elf", "lc 1 + lp 2", "physical 0x0180", "24 MiB of RAM (0x01800000)"}},
    {"LcOutOfRange",
     [](auto &d) {
         auto args = kernel_of(d, 64);
         args.insert(args.end(), {"--lc", "9"});
         return args;
     },
     {"lc 9", "from 0 to 8"}},
    {"LcPlusLpBeyondTheEncoder",
     [](auto &d) {
         auto args = kernel_of(d, 64);
         // Both values are in range alone; their sum, 5, is what the encoder cannot take.
         args.insert(args.end(), {"--lc", "3", "--lp", "2"});
         return args;
     },
     {"kernel @/kernel.bin", "lc 3 lp 2", "lc + lp up to 4"}},
};

// Replaces the first "@" only, so an expected text may name the directory once.
std::string expand(std::string text, const std::string &dir) {
    const size_t at = text.find('@');
    if (at != std::string::npos) text.replace(at, 1, dir);
    return text;
}

class ImageBuildRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(ImageBuildRefusal, NamesFileAndFigureAndLeavesNoOutput) {
    TempDir dir;
    const std::string out = dir.path + "/out.elf";
    std::vector<std::string> args = GetParam().inputs(dir.path);
    args.insert(args.end(), {"--out", out, "--link-set", STAND_IN});
    // Listed after the inputs are written and before the build runs, so the later comparison shows
    // just what the build left.
    const std::vector<std::string> inputs_only = list_dir(dir.path);

    const CommandResult result = run_build(args);
    // Status 2 means a refusal; a failed link gives 1.
    EXPECT_EQ(result.status, 2) << result.output;
    EXPECT_NE(result.output.find("build-image: refused: "), std::string::npos) << result.output;
    for (const std::string &text : GetParam().expected)
        EXPECT_NE(result.output.find(expand(text, dir.path)), std::string::npos)
            << "missing \"" << expand(text, dir.path) << "\" in:\n" << result.output;
    EXPECT_EQ(list_dir(dir.path), inputs_only);  // no image, map, link or work directory
}

INSTANTIATE_TEST_SUITE_P(Cases, ImageBuildRefusal, testing::ValuesIn(REFUSALS),
                         [](const testing::TestParamInfo<Refusal> &info) { return info.param.name; });

TEST(ImageBuild, RefusalKeepsTheOlderImage) {
    TempDir dir;
    const std::string out = dir.path + "/loader.elf";
    // Must succeed, or there would be no older image and map to compare with.
    ASSERT_EQ(run_build({"--kernel", SAMPLE_KERNEL, "--out", out, "--link-set", STAND_IN}).status, 0);
    const std::vector<uint8_t> before = read_bytes(out), map_before = read_bytes(dir.path + "/loader.map");

    write_bytes(dir.path + "/empty.bin", {});
    EXPECT_EQ(run_build({"--kernel", dir.path + "/empty.bin", "--out", out, "--link-set", STAND_IN}).status, 2);
    EXPECT_EQ(read_bytes(out), before);
    EXPECT_EQ(read_bytes(dir.path + "/loader.map"), map_before);
}

// The largest kernel that fits: its last byte lands at LOADER_LINK_ADDR - 1.
TEST(ImageBuild, KernelFillingTheRoomIsTaken) {
    TempDir dir;
    // Zeros compress to very little, so the image stays far below its own limit and only the
    // kernel's size is tested.
    write_bytes(dir.path + "/kernel.bin", std::vector<uint8_t>(KERNEL_ROOM, 0));
    const CommandResult result = run_build(
        {"--kernel", dir.path + "/kernel.bin", "--out", dir.path + "/out.elf", "--link-set", STAND_IN});
    ASSERT_EQ(result.status, 0) << result.output;
    const auto map = read_map(dir.path + "/out.map");
    const std::vector<uint8_t> file = read_bytes(dir.path + "/out.elf");
    // File offset of the LZMA header. The uncompressed size follows the properties byte and the
    // 4-byte dictionary size, hence + 5 for its low half and + 9 for its high half.
    const size_t header = 0x1000 + (map.at("payload_start") - LOADER_LINK_ADDR);
    EXPECT_EQ(be32(file, header + 5), 0x00007A01u);  // 24,772,608 = 0x017A0000, little-endian
    EXPECT_EQ(be32(file, header + 9), 0u);
}

// Main flows that break one layout rule each: the link itself fails.
struct LinkFailure {
    // Names the fixture's link set and also serves as the gtest case name.
    const char *fixture;
    const char *expected;
};

class ImageLinkFailure : public testing::TestWithParam<LinkFailure> {};

TEST_P(ImageLinkFailure, FailsTheLinkAndLeavesNoOutput) {
    TempDir dir;
    const CommandResult result =
        run_build({"--kernel", SAMPLE_KERNEL, "--out", dir.path + "/out.elf", "--link-set",
                   fixture_link_set(GetParam().fixture)});
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find(GetParam().expected), std::string::npos) << result.output;
    // The test puts no input of its own here, so the directory must be empty, not merely
    // unchanged.
    EXPECT_TRUE(list_dir(dir.path).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ImageLinkFailure,
    testing::Values(LinkFailure{"writable_data", "unplaced orphan section `.data.fixture_word'"},
                    LinkFailure{"gp_relative", "unplaced orphan section `.sbss.fixture_word'"},
                    LinkFailure{"foreign_section", "unplaced orphan section `.vectors'"},
                    LinkFailure{"too_many_globals", "more zero-initialised data than the eight globals"}),
    [](const testing::TestParamInfo<LinkFailure> &info) { return std::string(info.param.fixture); });

}  // namespace
