// lzma_decode against the plain reference decoder on valid streams and on
// deterministic corruptions of them, where no encoder's decoder can say what
// is right: the result, every byte of the output area (written or not) and
// every cell of the workspace must match.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/lzma_edge_streams.h"
#include "tests/lzma_reference.h"
#include "tests/lzma_support.h"

namespace {

using Stream = LzmaStream;
using Source = LzmaStreamSource;

Stream reference_stream(const Bytes &raw, LzmaProperties props, bool end_marker)
{
    return {props, compress_reference(raw, props, end_marker).data, raw,
            static_cast<uint32_t>(raw.size())};
}

// liblzma's streams, then the edge streams.
std::vector<Source> sources()
{
    // The digits in a name are lc, lp and pb: text_122 has {1, 2, 2}. A source carries a function
    // and not the stream, so the compressing happens inside the test that uses it.
    std::vector<Source> all = {
        {"text_122", [] { return reference_stream(fixture_text(16 * 1024), {1, 2, 2}, false); }},
        {"mips_000", [] { return reference_stream(fixture_mips_code(24 * 1024), {0, 0, 0}, true); }},
        {"runs_302", [] { return reference_stream(fixture_runs(8 * 1024), {3, 0, 2}, true); }},
        {"random_404", [] { return reference_stream(fixture_random(2048, 7), {4, 0, 4}, false); }},
        {"text_800", [] { return reference_stream(fixture_text(4096), {8, 0, 0}, true); }},
    };
    for (const Source &s : lzma_edge_streams())
        all.push_back(s);
    return all;
}

struct Case {
    std::string name;
    Bytes data;
    uint32_t out_count;
};

// Data handed to add is tried twice, with the stream's own count and with 40 more, so that
// decoding is also pushed past the stream's real end. The stream must have at least 8 bytes, which
// the caller asserts: the code below reads d[4] and subtracts from n without checks.
std::vector<Case> mutations(const Stream &s)
{
    const Bytes &d = s.data;
    const auto n = static_cast<uint32_t>(d.size());
    std::vector<Case> cases;
    const auto add = [&](std::string name, Bytes data) {
        cases.push_back({name, data, s.size});
        cases.push_back({name + ", count past the end", data, s.size + 40});
    };
    const auto with = [&](uint32_t at, uint8_t value) {
        Bytes m = d;
        if (at < m.size())
            m[at] = value;
        return m;
    };
    // The seed depends on the stream's length alone, so each run makes the same cases and a
    // failure can be repeated. The draws form one sequence: a new one in the middle changes the
    // random cases after it.
    Lcg rng{0x1234567u + n};

    add("intact", d);
    cases.push_back({"count cut", d, s.size / 2 + 1});
    cases.push_back({"count 0", d, 0});
    for (const uint8_t first : {0x00, 0xFF})
        add("first byte " + std::to_string(first), with(0, first));

    // The code against the full range: equal, just below, far above half.
    const uint8_t code_tops[][4] = {
        {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFE}, {0xFF, 0x00, 0x00, 0x00},
        {0x80, 0x00, 0x00, 0x00}, {0xFF, 0xFF, d[3], d[4]}};
    for (const auto &top : code_tops) {
        Bytes m = d;
        // Bytes 1 to 4 are the initial code, high byte first. The full range is 0xFFFFFFFF and the
        // first even-odds bit splits it at 0x7FFFFC00, so a code of 0x80000000 lies just inside
        // the upper part.
        std::copy(top, top + 4, m.begin() + 1);
        add("code " + std::to_string(top[0]) + "," + std::to_string(top[1]) + "," +
                std::to_string(top[2]) + "," + std::to_string(top[3]),
            m);
    }

    for (const uint32_t keep : {0u, 4u, 5u, 6u, 7u, n / 4, n / 2, 3 * n / 4, n - 2, n - 1}) {
        if (keep < n)
            add("first " + std::to_string(keep) + " bytes",
                Bytes(d.begin(), d.begin() + keep));
    }
    Bytes longer = d;
    for (int i = 0; i < 9; ++i)
        longer.push_back(static_cast<uint8_t>(rng.next()));
    add("bytes appended", longer);

    for (int i = 0; i < 16; ++i) {
        // Starts at 1 because decoding ignores the value of byte 0, which has its own cases above.
        const uint32_t at = 1 + rng.below(n - 1);
        const uint32_t bit = rng.below(8);
        add("bit " + std::to_string(bit) + " of byte " + std::to_string(at) + " flipped",
            with(at, static_cast<uint8_t>(d[at] ^ (1u << bit))));
    }
    for (const uint8_t value : {0x00, 0xFF}) {
        for (int i = 0; i < 6; ++i) {
            const uint32_t at = 1 + rng.below(n - 1);
            add("byte " + std::to_string(at) + " set to " + std::to_string(value),
                with(at, value));
        }
    }
    for (int i = 0; i < 4; ++i) {
        // Leaves the initial code intact, so that decoding begins well formed and goes astray only
        // once it gets to the random part.
        const uint32_t from = LZMA_RC_INIT_SIZE + rng.below(n - LZMA_RC_INIT_SIZE);
        Bytes m = d;
        for (uint32_t j = from; j < n; ++j)
            m[j] = static_cast<uint8_t>(rng.next());
        add("random from byte " + std::to_string(from), m);
    }
    for (int i = 0; i < 2; ++i) {
        Bytes m(n);
        for (auto &b : m)
            b = static_cast<uint8_t>(rng.next());
        add("random bytes", m);
    }
    return cases;
}

class LzmaDifferential : public testing::TestWithParam<Source> {};

TEST_P(LzmaDifferential, MatchesTheReference)
{
    const Stream s = GetParam().make();
    ASSERT_GE(s.data.size(), 8u);
    const uint32_t cells = lzma_workspace_cells(s.props);
    // One buffer serves the whole test, since the reference resets the cells on each call.
    std::vector<uint32_t> ref_cells(cells);

    // The reference itself decodes the intact stream right.
    Bytes decoded(s.size, CANARY);
    ASSERT_EQ(lzma_reference_decode(s.props.lc, s.props.lp, s.props.pb, ref_cells.data(),
                                    s.data.data(), static_cast<uint32_t>(s.data.size()),
                                    decoded.data(), s.size),
              s.intact);
    // Streams that fail, or whose output isn't known, are held to their result alone.
    if (s.intact == LzmaResult::ok && !s.expected.empty()) {
        ASSERT_TRUE(decoded == s.expected);
    }

    for (const Case &c : mutations(s)) {
        SCOPED_TRACE(c.name + ", count " + std::to_string(c.out_count));
        const size_t room = size_t{c.out_count} + 32;  // a stray write past the count shows
        const GuardedRun run = guarded_decode(c.data, s.props, c.out_count, room);
        // Filled with the same canary as the guarded run's area, so that bytes neither decoder
        // wrote compare equal and a stray write by one of them stands out.
        Bytes ref_out(room, CANARY);
        const LzmaResult ref = lzma_reference_decode(
            s.props.lc, s.props.lp, s.props.pb, ref_cells.data(), c.data.data(),
            static_cast<uint32_t>(c.data.size()), ref_out.data(), c.out_count);

        EXPECT_EQ(run.result, ref);
        EXPECT_TRUE(run.out_guards);
        EXPECT_TRUE(run.work_guards);
        const auto out_diff = std::mismatch(run.out.begin(), run.out.end(), ref_out.begin());
        // Comparing positions instead of a flag puts the index of the first difference into the
        // failure message.
        EXPECT_EQ(out_diff.first - run.out.begin(), run.out.end() - run.out.begin())
            << "first differing output byte";
        // The workspace is shared and holds the cells of the latest guarded_decode, so it has to
        // be compared before the next case overwrites it. The cells must agree after a data_error
        // too, which shows that both decoders stopped at the same point.
        const uint32_t *work = workspace_cells();
        const auto cell_diff = std::mismatch(work, work + cells, ref_cells.begin());
        EXPECT_EQ(cell_diff.first - work, cells) << "first differing cell";
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, LzmaDifferential, testing::ValuesIn(sources()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
