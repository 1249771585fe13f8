// The loader's other ends on the real image: the properties halt, the size
// refusal and the data-error halt, corrupted payloads and the decoder's edge
// streams, none of which may fault, run away or write outside the loader's own
// regions. Each payload is also decoded on the host by the board's form of the
// decoder: the board must end the same way and hand over the same kernel.

#include <gtest/gtest.h>

#include "startup/memory_map.h"
#include "tests/e2e_support.h"
#include "tests/lzma_edge_streams.h"

namespace {

struct Halt {
    const char *name;
    const char *image;
    std::vector<PayloadPatch> patches;
    LoaderEnd end;
};

void PrintTo(const Halt &h, std::ostream *os) { *os << h.name; }

class E2eHalt : public testing::TestWithParam<Halt> {};

TEST_P(E2eHalt, PrintsWhyAndStopsWithoutTheHandOff) {
    const LoaderImage image = with_payload_bytes(e2e_image(GetParam().image), GetParam().patches);
    EXPECT_EQ(host_decode(image).end, GetParam().end) << "on the host";
    expect_loader_boot(image, boot_loader(image), GetParam().end);
}

INSTANTIATE_TEST_SUITE_P(Payloads, E2eHalt, testing::Values(
    Halt{"properties_225", "sample", {{LZMA_HEADER_PROPERTIES, {225}}}, LoaderEnd::bad_properties},
    Halt{"properties_255", "sample", {{LZMA_HEADER_PROPERTIES, {255}}}, LoaderEnd::bad_properties},
    // Refused before decoding: the kernel would not fit below the loader.
    Halt{"size_0", "sample", {{LZMA_HEADER_SIZE_LOW, le32(0)}}, LoaderEnd::bad_size},
    Halt{"size_room_plus_1", "sample", {{LZMA_HEADER_SIZE_LOW, le32(KERNEL_ROOM + 1)}}, LoaderEnd::bad_size},
    Halt{"size_all_ones", "sample", {{LZMA_HEADER_SIZE_LOW, le32(0xFFFFFFFF)}, {LZMA_HEADER_SIZE_HIGH, le32(0xFFFFFFFF)}}, LoaderEnd::bad_size},
    // Size bytes 00 00 00 01 are 16 MiB, not 1: the stream runs out first.
    Halt{"size_16_mib", "sample", {{LZMA_HEADER_SIZE_LOW, {0, 0, 0, 1}}}, LoaderEnd::data_error},
    Halt{"reach_back", "reach_back", {}, LoaderEnd::data_error},
    Halt{"truncated", "cut_half", {}, LoaderEnd::data_error}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- corrupted payloads --------------------------------------------------------

constexpr uint64_t CORRUPTION_BUDGET = 200'000'000;  // some hundred times a good boot of the mixed kernel
constexpr size_t SPREAD = 48;  // flips over the rest of the stream

struct Corruption {
    std::string name;
    std::string image;
    std::optional<size_t> flip;    // which of the flips below, if any
    std::optional<LoaderEnd> end;  // where it is certain
};

void PrintTo(const Corruption &c, std::ostream *os) { *os << c.name; }

// Boots a payload the host has decoded: the board must end as the host did
// and, at a hand-off, hold the host's kernel.
LoaderBoot boot_as_on_the_host(const LoaderImage &image, const HostDecode &host) {
    BootSetup setup;
    setup.budget = CORRUPTION_BUDGET;
    LoaderBoot boot = boot_loader(image, setup);
    expect_loader_boot(image, boot, host.end);
    expect_kernel_as_host(boot.run, host);
    return boot;
}

// Flip n: the first LZMA_STREAM_MIN_SIZE (the header and the start bytes) are
// those bytes in turn, the rest spread evenly over the stream behind them; the
// bit is the offset's low three bits.
size_t flip_offset(size_t n, size_t stream) {
    if (n < LZMA_STREAM_MIN_SIZE) return n;
    return LZMA_STREAM_MIN_SIZE + (n - LZMA_STREAM_MIN_SIZE) * (stream - LZMA_STREAM_MIN_SIZE) / SPREAD;
}

std::vector<Corruption> corruptions() {
    std::vector<Corruption> cases;
    for (size_t n = 0; n < LZMA_STREAM_MIN_SIZE + SPREAD; ++n)
        cases.push_back({"flip_" + std::to_string(n), "mixed", n, std::nullopt});
    // Cut well before its end the stream runs dry; one byte short it may not.
    for (const char *cut : {"header", "early", "half", "end64", "end8"})
        cases.push_back({std::string("cut_") + cut, std::string("cut_") + cut, std::nullopt, LoaderEnd::data_error});
    cases.push_back({"cut_end1", "cut_end1", std::nullopt, std::nullopt});
    return cases;
}

class E2eCorruption : public testing::TestWithParam<Corruption> {};

TEST_P(E2eCorruption, EndsInTheHaltOrAHandOffInsideItsRegions) {
    const Corruption &c = GetParam();
    LoaderImage image = e2e_image(c.image);
    if (c.flip) {
        const size_t at = flip_offset(*c.flip, image.bytes().size() - image.payload_offset());
        image = with_payload_bit_flipped(image, at, at % 8);
    }
    const HostDecode host = host_decode(image);
    if (c.end) {
        EXPECT_EQ(host.end, *c.end) << "on the host";
    }
    const LoaderBoot boot = boot_as_on_the_host(image, host);
    // A cut stream that still decodes has decoded the whole kernel.
    if (!c.flip && boot.run.stop.end == RunEnd::hand_off) expect_kernel_loaded(image, boot.run);
}

INSTANTIATE_TEST_SUITE_P(Payloads, E2eCorruption, testing::ValuesIn(corruptions()),
                         [](const auto &info) { return info.param.name; });

// ---- the decoder's edge streams --------------------------------------------------

// The image edge_NAME carries the stream as its payload, built at build time.
class E2eEdgeStream : public testing::TestWithParam<LzmaStreamSource> {};

TEST_P(E2eEdgeStream, EndsAsOnTheHostWithTheSameKernel) {
    const LzmaStream s = GetParam().make();
    const LoaderImage &image = e2e_image(std::string("edge_") + GetParam().name);
    const Bytes payload(image.bytes().begin() + static_cast<ptrdiff_t>(image.payload_offset()), image.bytes().end());
    ASSERT_GE(payload.size(), LZMA_HEADER_SIZE);
    EXPECT_EQ(Bytes(payload.begin() + LZMA_HEADER_SIZE, payload.end()), s.data) << "the image carries another stream";
    EXPECT_EQ(payload_header(image).kernel_size, s.size);

    const HostDecode host = host_decode(image);
    EXPECT_EQ(host.end, s.intact == LzmaResult::ok ? LoaderEnd::hand_off : LoaderEnd::data_error) << "on the host";
    if (host.end == LoaderEnd::hand_off && !s.expected.empty()) {
        EXPECT_EQ(host.kernel, s.expected);
    }
    boot_as_on_the_host(image, host);
}

INSTANTIATE_TEST_SUITE_P(Payloads, E2eEdgeStream, testing::ValuesIn(lzma_edge_streams()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
