// lzma_decode against the plain reference decoder on valid streams and on
// deterministic corruptions of them, where no encoder's decoder can say what
// is right: the result, every byte of the output area (written or not) and
// every cell of the workspace must match.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/lzma_reference.h"
#include "tests/lzma_support.h"
#include "tests/lzma_symbol_encoder.h"

namespace {

struct Stream {
    LzmaProps props;
    Bytes data;
    Bytes expected;  // what the intact stream decodes to; empty: not known
    uint32_t size;   // its output count
    LzmaResult intact = LzmaResult::ok;
};

struct Source {
    const char *name;
    Stream (*make)();
};

Stream reference_stream(const Bytes &raw, LzmaProps props, bool end_marker)
{
    return {props, compress_reference(raw, props, end_marker).data, raw,
            static_cast<uint32_t>(raw.size())};
}

Stream symbol_stream(LzmaProps props, void (*symbols)(LzmaSymbolEncoder &),
                     LzmaResult intact = LzmaResult::ok)
{
    LzmaSymbolEncoder e(props.lc, props.lp, props.pb);
    symbols(e);
    const Bytes expected = e.expected();
    return {props, e.finish(), expected, static_cast<uint32_t>(expected.size()), intact};
}

// Reach-backs across every slot kind: the small slots, each reverse tree,
// direct bits with the align tree, the first output byte exactly; repeats of
// all four distances and matched literals between them.
void far_and_near(LzmaSymbolEncoder &e)
{
    const Bytes text = fixture_text(3000);
    for (const uint8_t b : text)
        e.literal(b);
    const uint32_t reach_backs[] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97,
                                    128, 129, 200, 257, 700, 1500, 2900};
    uint32_t len = 2;
    for (const uint32_t r : reach_backs) {
        e.match(r, len);
        e.literal(static_cast<uint8_t>(r));
        len = len % 20 + 3;
    }
    e.rep(0, 5);
    e.rep(1, 10);
    e.short_rep();
    e.rep(2, 18);
    e.rep(3, 273);
    e.literal('x');
    const auto written = static_cast<uint32_t>(e.expected().size());
    e.match(written, 30);  // from the first output byte
    e.end_marker();
}

void every_symbol_then_marker(LzmaSymbolEncoder &e)
{
    encode_every_symbol(e);
    e.end_marker();
}

// A reach-back in the top slots, past anything written: the direct bits run
// long, then the copy fails.
void huge_reach_back(LzmaSymbolEncoder &e)
{
    for (uint32_t i = 0; i < 40; ++i)
        e.literal(static_cast<uint8_t>(i * 7));
    e.match(0xF0001234u, 5);
}

// A match whose distance ends in direct bits 1, 0, ..., 0 and align bits 0,
// and nothing but zero bits behind it: at that 1 the code equals half the
// range exactly, the boundary of a direct bit.
template <uint32_t HISTORY, uint32_t DISTANCE>
void code_at_half(LzmaSymbolEncoder &e)
{
    for (const uint8_t b : fixture_text(HISTORY))
        e.literal(b);
    e.match(DISTANCE + 1, 4);
    for (int i = 0; i < 3; ++i)
        e.literal(0);
}

// Valid matches, then the input raised so that at the first direct bit with
// an odd range the code is range - 1: that bit leaves the code equal to the
// new range, a state no encoder makes, and from there on every bit decodes
// as 1. The byte and the amount were found by tracing the reference once.
Stream code_reaches_range()
{
    LzmaSymbolEncoder e(0, 0, 0);
    const char words[] = "the quick brown fox jumps ";
    for (uint32_t i = 0; i < 232; ++i)
        e.literal(static_cast<uint8_t>(words[i % 26]));
    for (uint32_t j = 0; j < 9; ++j)
        e.match(129 + j * 37 % 120, 2 + j % 3);
    Bytes data = e.finish();
    constexpr size_t LAST_BYTE_TAKEN = 183;
    uint64_t add = 20357844;  // range - 1 - code, in units of that byte
    for (size_t i = LAST_BYTE_TAKEN + 1; i-- > 0 && add != 0;) {
        add += data[i];
        data[i] = static_cast<uint8_t>(add);
        add >>= 8;
    }
    return {{0, 0, 0}, data, {}, static_cast<uint32_t>(e.expected().size()), LzmaResult::ok};
}

// A repeat as the very first symbol: each kind fails at its own test.
void short_rep_first(LzmaSymbolEncoder &e)
{
    e.short_rep();
    for (const char c : "first")
        e.literal(static_cast<uint8_t>(c));
}

void rep_first(LzmaSymbolEncoder &e)
{
    e.rep(2, 5);
    for (const char c : "first")
        e.literal(static_cast<uint8_t>(c));
}

const Source SOURCES[] = {
    {"text_122", [] { return reference_stream(fixture_text(16 * 1024), {1, 2, 2}, false); }},
    {"mips_000", [] { return reference_stream(fixture_mips_code(24 * 1024), {0, 0, 0}, true); }},
    {"runs_302", [] { return reference_stream(fixture_runs(8 * 1024), {3, 0, 2}, true); }},
    {"random_404", [] { return reference_stream(fixture_random(2048, 7), {4, 0, 4}, false); }},
    {"text_800", [] { return reference_stream(fixture_text(4096), {8, 0, 0}, true); }},
    {"symbols_122", [] { return symbol_stream({1, 2, 2}, far_and_near); }},
    {"symbols_041", [] { return symbol_stream({0, 4, 1}, every_symbol_then_marker); }},
    {"far_122", [] { return symbol_stream({1, 2, 2}, huge_reach_back); }},
    {"half_slot14", [] { return symbol_stream({1, 2, 2}, code_at_half<300, 128 + 16>); }},
    {"half_slot20", [] { return symbol_stream({0, 0, 2}, code_at_half<2000, 1024 + 16 * 16>); }},
    {"half_slot25", [] { return symbol_stream({3, 0, 0}, code_at_half<7000, 6144 + 8 * 16>); }},
    {"half_slot63",
     [] { return symbol_stream({1, 2, 2}, code_at_half<50, 0xC1000000u>, LzmaResult::data_error); }},
    {"half_last_direct",
     [] { return symbol_stream({1, 2, 2}, code_at_half<50, 0xFFFFFFF0u>, LzmaResult::data_error); }},
    {"code_reaches_range", code_reaches_range},
    {"short_rep_first", [] { return symbol_stream({1, 2, 2}, short_rep_first, LzmaResult::data_error); }},
    {"rep_first", [] { return symbol_stream({0, 0, 0}, rep_first, LzmaResult::data_error); }},
};

void PrintTo(const Source &s, std::ostream *os) { *os << s.name; }

// A fixed-seed generator, so every run tries the same cases.
struct Lcg {
    uint32_t state;
    uint32_t next()
    {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    uint32_t below(uint32_t n) { return n == 0 ? 0 : next() % n; }
};

struct Case {
    std::string name;
    Bytes data;
    uint32_t out_count;
};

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
        const uint32_t from = 5 + rng.below(n - 5);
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
    std::vector<uint32_t> ref_cells(cells);

    // The reference itself decodes the intact stream right.
    Bytes decoded(s.size, CANARY);
    ASSERT_EQ(lzma_reference_decode(s.props.lc, s.props.lp, s.props.pb, ref_cells.data(),
                                    s.data.data(), static_cast<uint32_t>(s.data.size()),
                                    decoded.data(), s.size),
              s.intact);
    if (s.intact == LzmaResult::ok && !s.expected.empty()) {
        ASSERT_TRUE(decoded == s.expected);
    }

    for (const Case &c : mutations(s)) {
        SCOPED_TRACE(c.name + ", count " + std::to_string(c.out_count));
        const size_t room = size_t{c.out_count} + 32;  // a stray write past the count shows
        const GuardedRun run = guarded_decode(c.data, s.props, c.out_count, room);
        Bytes ref_out(room, CANARY);
        const LzmaResult ref = lzma_reference_decode(
            s.props.lc, s.props.lp, s.props.pb, ref_cells.data(), c.data.data(),
            static_cast<uint32_t>(c.data.size()), ref_out.data(), c.out_count);

        EXPECT_EQ(run.result, ref);
        EXPECT_TRUE(run.out_guards);
        EXPECT_TRUE(run.work_guards);
        const auto out_diff = std::mismatch(run.out.begin(), run.out.end(), ref_out.begin());
        EXPECT_EQ(out_diff.first - run.out.begin(), run.out.end() - run.out.begin())
            << "first differing output byte";
        const uint32_t *work = workspace_cells();
        const auto cell_diff = std::mismatch(work, work + cells, ref_cells.begin());
        EXPECT_EQ(cell_diff.first - work, cells) << "first differing cell";
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, LzmaDifferential, testing::ValuesIn(SOURCES),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
