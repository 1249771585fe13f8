// Whole boots of the real image on the emulated board that end in the
// hand-off: kernels from one byte to the whole room, the boot monitor's words,
// the coprocessor-0 values start-up meets, and the addresses it is entered at.

#include <gtest/gtest.h>

#include "startup/memory_map.h"
#include "tests/e2e_support.h"

namespace {

using Args = std::array<uint32_t, 4>;
constexpr Args ZEROS = {0, 0, 0, 0};
constexpr Args ALL_ONES = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
// Words that look like addresses in the loader's own memory and the kernel's.
constexpr Args LOADER_ADDRESSES = {LOADER_LINK_ADDR, KERNEL_LOAD_ADDR, LOADER_LINK_ADDR + 0x1000, LOADER_LINK_ADDR - 4};

constexpr uint32_t STATUS_ALL_WRITABLE = 0x1278FF17;  // every bit the 24Kc model holds
constexpr uint32_t CONFIG_K0_UNCACHED = 0x80008482, CONFIG_K0_0 = 0x80008480, CONFIG_K0_7 = 0x80008487;

struct GoodBoot {
    const char *name;
    const char *image;
    Args args;
    uint32_t status;
    uint32_t config;
    std::vector<PayloadPatch> patches;
};

void PrintTo(const GoodBoot &b, std::ostream *os) { *os << b.name; }

class E2eGoodBoot : public testing::TestWithParam<GoodBoot> {};

TEST_P(E2eGoodBoot, HandsTheDecodedKernelOverWithTheArguments) {
    const GoodBoot &p = GetParam();
    const LoaderImage image = with_payload_bytes(e2e_image(p.image), p.patches);
    BootSetup setup;
    setup.args = p.args;
    setup.status = p.status;
    setup.config = p.config;
    const LoaderBoot boot = boot_loader(image, setup);
    expect_loader_boot(image, boot, LoaderEnd::hand_off);
    expect_kernel_loaded(image, boot.run);
    RecordProperty("instructions", std::to_string(boot.run.stop.instructions));
    RecordProperty("stack_bytes", std::to_string(stack_used(image, boot.run)));
}

INSTANTIATE_TEST_SUITE_P(Kernels, E2eGoodBoot, testing::Values(
    // name                    image       a0..a3            Status at entry      Config at entry
    GoodBoot{"sample",         "sample",   DEFAULT_ARGS,     RESET_STATUS,        RESET_CONFIG, {}},
    GoodBoot{"status_zero",    "sample",   ZEROS,            0,                   CONFIG_K0_0, {}},
    GoodBoot{"status_all",     "sample",   ALL_ONES,         STATUS_ALL_WRITABLE, CONFIG_K0_7, {}},
    GoodBoot{"status_user",    "sample",   LOADER_ADDRESSES, 0x0000001F,          CONFIG_K0_UNCACHED, {}},
    GoodBoot{"one_byte",       "one_byte", LOADER_ADDRESSES, RESET_STATUS,        RESET_CONFIG, {}},
    GoodBoot{"text_100001",    "text",     ALL_ONES,         RESET_STATUS,        RESET_CONFIG, {}},
    GoodBoot{"mips_code",      "mips",     LOADER_ADDRESSES, RESET_STATUS,        RESET_CONFIG, {}},
    GoodBoot{"whole_room",     "room",     ZEROS,            RESET_STATUS,        RESET_CONFIG, {}},
    GoodBoot{"properties_224", "props224", DEFAULT_ARGS,     RESET_STATUS,        RESET_CONFIG, {}},
    // The stream's end marker comes 100 bytes before the declared size.
    GoodBoot{"end_marker",     "eos",      DEFAULT_ARGS,     RESET_STATUS,        RESET_CONFIG, {}},
    // The dictionary size and the high half of the size are never looked at.
    GoodBoot{"ignored_fields", "text",     DEFAULT_ARGS,     RESET_STATUS,        RESET_CONFIG, {{LZMA_HEADER_DICT_SIZE, le32(0xFFFFFFFF)}, {LZMA_HEADER_SIZE_HIGH, le32(0xFFFFFFFF)}}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- start-up's paths ----------------------------------------------------------

struct Entry {
    const char *name;
    uint32_t load_addr;
};

void PrintTo(const Entry &e, std::ostream *os) { *os << e.name; }

class E2eStartupPath : public testing::TestWithParam<Entry> {};

// At the link address start-up copies nothing and maintains no line; from
// anywhere else it makes the same link copy. The checks of every boot hold
// either way: only ra and the presence of the copy's lines differ.
TEST_P(E2eStartupPath, SameStateAtRunLoaderFromAnyRunAddress) {
    const LoaderImage &image = e2e_image("sample");
    BootSetup setup;
    setup.load_addr = GetParam().load_addr;
    const LoaderBoot boot = boot_loader(image, setup);
    EXPECT_EQ(boot.run.entry, GetParam().load_addr);
    expect_loader_boot(image, boot, LoaderEnd::hand_off);
    expect_kernel_loaded(image, boot.run);
}

INSTANTIATE_TEST_SUITE_P(LoadAddresses, E2eStartupPath, testing::Values(
    Entry{"load_address", KERNEL_LOAD_ADDR},
    Entry{"link_address", LOADER_LINK_ADDR},
    Entry{"below_link", 0x80100000},
    Entry{"above_link", 0x81D00000},
    Entry{"beyond_workspace", 0x82000000}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
