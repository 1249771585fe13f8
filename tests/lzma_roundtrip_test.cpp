// Streams from reference encoders decode to what went in.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>

#include "tests/lzma_support.h"

void PrintTo(LzmaProperties p, std::ostream *os) { *os << p.lc << '/' << p.lp << '/' << p.pb; }

namespace {

struct Fixture {
    const char *name;
    Bytes (*make)();
};

const Fixture FIXTURES[] = {
    {"text", [] { return fixture_text(48 * 1024); }},
    {"random", [] { return fixture_random(8 * 1024, 99); }},
    {"runs", [] { return fixture_runs(48 * 1024); }},
    {"mips", [] { return fixture_mips_code(128 * 1024); }},
};

// The corners of each property, the image's 1/2/2, and a few between.
const LzmaProperties PROPS[] = {
    {0, 0, 0}, {1, 2, 2}, {3, 0, 2}, {4, 0, 4}, {0, 4, 4}, {0, 4, 0},
    {8, 0, 0}, {5, 3, 1}, {8, 4, 0}, {8, 4, 4},
};

void PrintTo(const Fixture &f, std::ostream *os) { *os << f.name; }

using Case = std::tuple<Fixture, LzmaProperties, bool>;

class LzmaRoundTrip : public testing::TestWithParam<Case> {};

TEST_P(LzmaRoundTrip, DecodesToTheOriginal)
{
    const auto &[fixture, props, end_marker] = GetParam();
    const Bytes raw = fixture.make();
    const LzmaFile file = compress_reference(raw, props, end_marker);
    const auto size = static_cast<uint32_t>(raw.size());

    // End by count; an end marker behind it stays unread.
    const GuardedRun run = guarded_decode(file.data, props, size);
    ASSERT_EQ(run.result, LzmaResult::ok);
    EXPECT_TRUE(run.out == raw);
    EXPECT_TRUE(run.out_guards);
    EXPECT_TRUE(run.work_guards);
    EXPECT_EQ(run.params.prob_base, workspace_cells());

    // A second call over the probabilities the first one left decodes the same.
    LzmaParams params = lzma_params_of(props);
    Bytes again(raw.size());
    ASSERT_EQ(lzma_decode(&params, file.data.data(), static_cast<uint32_t>(file.data.size()),
                          again.data(), size),
              LzmaResult::ok);
    EXPECT_TRUE(again == raw);

    // Bytes behind the data are ignored.
    Bytes padded = file.data;
    padded.insert(padded.end(), 32, 0xFF);
    const GuardedRun padded_run = guarded_decode(padded, props, size);
    EXPECT_EQ(padded_run.result, LzmaResult::ok);
    EXPECT_TRUE(padded_run.out == raw);

    if (end_marker) {
        // An undeclared size (all ones): only the marker ends decoding.
        const GuardedRun open = guarded_decode(file.data, props, 0xFFFFFFFFu, raw.size());
        EXPECT_EQ(open.result, LzmaResult::ok);
        EXPECT_TRUE(open.out == raw);
        EXPECT_TRUE(open.out_guards);
    }
}

std::string case_name(const testing::TestParamInfo<Case> &info)
{
    const auto &[fixture, props, end_marker] = info.param;
    return std::string(fixture.name) + "_lc" + std::to_string(props.lc) + "lp" +
           std::to_string(props.lp) + "pb" + std::to_string(props.pb) +
           (end_marker ? "_marker" : "_sized");
}

INSTANTIATE_TEST_SUITE_P(All, LzmaRoundTrip,
                         testing::Combine(testing::ValuesIn(FIXTURES), testing::ValuesIn(PROPS),
                                          testing::Bool()),
                         case_name);

}  // namespace
