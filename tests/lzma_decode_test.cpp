// Hand-made streams for what round trips cannot show: the start, the bounds
// of reach-backs, the two ends, the final range test and truncated input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "tests/lzma_support.h"
#include "tests/lzma_symbol_encoder.h"

namespace {

constexpr LzmaProperties PROPS = {1, 2, 2};  // the image's
constexpr uint32_t OPEN = 0xFFFFFFFFu;  // undeclared size: only the end marker ends

using Symbols = std::function<void(LzmaSymbolEncoder &)>;

struct Encoded {
    Bytes data;
    Bytes expected;  // what the valid symbols write
    uint32_t range;  // after the last symbol
};

Encoded encode(const Symbols &symbols)
{
    LzmaSymbolEncoder encoder(PROPS.lc, PROPS.lp, PROPS.pb);
    symbols(encoder);
    // Range and output are copied before finish(), so they describe the encoder right after the
    // last symbol, whatever closing the stream does to it.
    const uint32_t range = encoder.range();
    const Bytes expected = encoder.expected();
    return {encoder.finish(), expected, range};
}

void literals(LzmaSymbolEncoder &e, const std::string &text)
{
    for (const char c : text)
        e.literal(static_cast<uint8_t>(c));
}

// Every guard held, the bytes written are the expected ones and everything
// behind them up to the end of the area is untouched.
void expect_written(const GuardedRun &run, const Bytes &expected)
{
    EXPECT_TRUE(run.out_guards);
    EXPECT_TRUE(run.work_guards);
    // A fatal failure here leaves the function, which keeps the iterator arithmetic below from
    // running past the output area.
    ASSERT_GE(run.out.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), run.out.begin()));
    const size_t wrong = static_cast<size_t>(
        std::find_if(run.out.begin() + static_cast<ptrdiff_t>(expected.size()), run.out.end(),
                     [](uint8_t b) { return b != CANARY; }) -
        run.out.begin());
    EXPECT_EQ(wrong, run.out.size()) << "byte written at " << wrong;
}

// ---- the start --------------------------------------------------------------------

TEST(LzmaStart, FewInputBytes)
{
    // Starting takes five bytes, so fewer fail whatever the count. In the last row the code is 0
    // and each even-odds bit halves the range: 0x7FFFFC00 after one, 0x00FFFC00 after eight. That
    // is below 2^24, so another byte is due before the literal's last bit, and there is none.
    struct {
        uint32_t in_size, out_count;
        LzmaResult result;
    } const cases[] = {
        {0, 0, LzmaResult::data_error},
        {1, 0, LzmaResult::data_error},
        {4, 0, LzmaResult::data_error},
        {4, 100, LzmaResult::data_error},
        {5, 0, LzmaResult::ok},                // no symbol; the full range needs no byte
        {5, 1, LzmaResult::data_error},        // the first literal runs out of input
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.in_size << " bytes, count " << c.out_count);
        const GuardedRun run = guarded_decode(Bytes(c.in_size, 0), PROPS, c.out_count);
        EXPECT_EQ(run.result, c.result);
        expect_written(run, {});
    }
}

TEST(LzmaStart, FirstByteIsIgnored)
{
    const Encoded stream = encode([](LzmaSymbolEncoder &e) {
        literals(e, "first byte");
        e.match(6, 5);
    });
    ASSERT_EQ(stream.data[0], 0);
    for (const int first : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
        SCOPED_TRACE(first);
        Bytes data = stream.data;
        data[0] = static_cast<uint8_t>(first);
        const auto count = static_cast<uint32_t>(stream.expected.size());
        const GuardedRun run = guarded_decode(data, PROPS, count);
        EXPECT_EQ(run.result, LzmaResult::ok);
        expect_written(run, stream.expected);
    }
}

// The workspace is sized, filled and placed whatever follows.
TEST(LzmaStart, WorkspaceExactlyFilled)
{
    // The cell count is 1846 + (768 << (lc + lp)) and pb has no part in it: {1, 2, 2} gives 1846 +
    // 6144 = 7990, {0, 0, 4} gives 1846 + 768 = 2614.
    struct {
        LzmaProperties props;
        uint32_t cells;
    } const cases[] = {{{1, 2, 2}, 7990}, {{0, 0, 4}, 2614}, {{8, 4, 4}, 3147574}};
    for (const auto &c : cases) {
        ASSERT_EQ(lzma_workspace_cells(c.props), c.cells);
        for (const uint32_t in_size : {5u, 4u}) {  // success, and an error before any byte
            SCOPED_TRACE(testing::Message() << c.cells << " cells, " << in_size << " bytes");
            const GuardedRun run = guarded_decode(Bytes(in_size, 0), c.props, 0);
            EXPECT_EQ(run.result, in_size == 5 ? LzmaResult::ok : LzmaResult::data_error);
            EXPECT_EQ(run.params.prob_base, workspace_cells());
            EXPECT_TRUE(run.work_guards);
            // Each cell must hold 1024, even odds on the 2048 scale, after the failing start too:
            // the fill may not depend on the input being long enough.
            EXPECT_EQ(std::count(workspace_cells(), workspace_cells() + c.cells, 1024u),
                      static_cast<ptrdiff_t>(c.cells));
        }
    }
}

// ---- symbols and their bounds -----------------------------------------------------

struct SymbolCase {
    const char *name;
    Symbols symbols;
    uint32_t out_count;  // 0: as many as the symbols write
    LzmaResult result;
    const char *written;  // nullptr: what the encoder expects, cut at the count
};

// Matches may overlap their own output: after abc, match(3, 4) copies a, b, c and then the a it
// has just written. A reach-back before the first output byte is an error, and that symbol writes
// nothing. The four repeat distances start at 1, so after a single x each of them copies x, while
// before any output even distance 1 reaches too far. A count that ends inside a copy cuts it, and
// the result is still ok.
const SymbolCase SYMBOL_CASES[] = {
    {"match to the first byte", [](auto &e) { literals(e, "abc"); e.match(3, 4); },
     0, LzmaResult::ok, "abcabca"},
    {"match one byte further", [](auto &e) { literals(e, "abc"); e.match(4, 4); },
     7, LzmaResult::data_error, "abc"},
    {"far match with direct bits", [](auto &e) {
         for (int i = 0; i < 300; ++i)
             e.literal(static_cast<uint8_t>(i * 7));
         // Coded as 299, which lies in slot 16 (256 to 383): seven more bits follow, three of them
         // direct and four from the align tree.
         e.match(300, 20);
     }, 0, LzmaResult::ok, nullptr},
    {"far match one byte further", [](auto &e) {
         for (int i = 0; i < 300; ++i)
             e.literal(static_cast<uint8_t>(i * 7));
         // The encoder's expected output holds just the 300 literals here, so the row has to state
         // its count itself: 300 + 20 = 320.
         e.match(301, 20);
     }, 320, LzmaResult::data_error, nullptr},
    {"short repeat first", [](auto &e) { e.short_rep(); }, 4, LzmaResult::data_error, ""},
    {"repeat 0 first", [](auto &e) { e.rep(0, 2); }, 4, LzmaResult::data_error, ""},
    {"repeat 1 first", [](auto &e) { e.rep(1, 2); }, 4, LzmaResult::data_error, ""},
    {"repeat 2 first", [](auto &e) { e.rep(2, 2); }, 4, LzmaResult::data_error, ""},
    {"repeat 3 first", [](auto &e) { e.rep(3, 2); }, 4, LzmaResult::data_error, ""},
    {"short repeat at 1", [](auto &e) { literals(e, "x"); e.short_rep(); },
     0, LzmaResult::ok, "xx"},
    {"repeat 0 at 1", [](auto &e) { literals(e, "x"); e.rep(0, 3); }, 0, LzmaResult::ok, "xxxx"},
    {"repeat 3 at 1", [](auto &e) { literals(e, "x"); e.rep(3, 3); }, 0, LzmaResult::ok, "xxxx"},
    {"longest match of the byte before", [](auto &e) { literals(e, "q"); e.match(1, 273); },
     0, LzmaResult::ok, nullptr},
    {"every repeat after distinct matches", [](auto &e) {
         literals(e, "0123456789");
         e.match(2, 2);
         e.match(3, 3);
         e.match(5, 4);
         e.match(7, 10);
         // The matches above leave the repeat distances 7, 5, 3, 2, latest first, and each repeat
         // moves its own to the front. rep 3 takes 2 and leaves 2, 7, 5, 3; rep 2 takes 5 and
         // leaves 5, 2, 7, 3; rep 1 takes 2 and leaves 2, 5, 7, 3. A wrong reordering would copy
         // from another distance.
         e.rep(3, 2);
         e.rep(2, 18);
         e.rep(1, 5);
         e.rep(0, 2);
         e.short_rep();
         literals(e, "!");  // decoded against the match byte
     }, 0, LzmaResult::ok, nullptr},
    {"count cuts a match", [](auto &e) { literals(e, "ab"); e.match(2, 10); literals(e, "z"); },
     5, LzmaResult::ok, "ababa"},
    {"count cuts a repeat", [](auto &e) { literals(e, "ab"); e.rep(0, 100); },
     7, LzmaResult::ok, "abbbbbb"},
    {"end marker early", [](auto &e) { literals(e, "hi"); e.end_marker(); },
     10, LzmaResult::ok, "hi"},
    {"end marker, size undeclared", [](auto &e) { literals(e, "hi"); e.end_marker(); },
     OPEN, LzmaResult::ok, "hi"},
    {"end marker right after a match",
     [](auto &e) { literals(e, "hi"); e.match(2, 6); e.end_marker(); },
     OPEN, LzmaResult::ok, "hihihihi"},
    {"end marker first", [](auto &e) { e.end_marker(); }, OPEN, LzmaResult::ok, ""},
    {"count reached before the marker", [](auto &e) { literals(e, "hi"); e.end_marker(); },
     2, LzmaResult::ok, "hi"},
};

// GoogleTest finds this by the argument's type and prints the name for a failing case instead of
// the struct's bytes.
void PrintTo(const SymbolCase &c, std::ostream *os) { *os << c.name; }

class LzmaSymbols : public testing::TestWithParam<SymbolCase> {};

TEST_P(LzmaSymbols, WriteOnlyWhatIsValid)
{
    const SymbolCase &c = GetParam();
    const Encoded stream = encode(c.symbols);
    const uint32_t count = c.out_count != 0 ? c.out_count
                                            : static_cast<uint32_t>(stream.expected.size());
    // An area for an undeclared size can't be allocated, so those cases get 64 bytes; the longest
    // of them writes 8. Otherwise the area ends right at the count.
    const size_t room = count == OPEN ? 64 : count;
    Bytes written = c.written != nullptr ? Bytes(c.written, c.written + strlen(c.written))
                                         : stream.expected;
    if (written.size() > count)
        written.resize(count);
    const GuardedRun run = guarded_decode(stream.data, PROPS, count, room);
    EXPECT_EQ(run.result, c.result);
    expect_written(run, written);
}

// GoogleTest wants parameter names of letters, digits and underscores, different from each other
// within the suite, so two cases that differ in punctuation alone would collide. The cast keeps
// isalnum's argument in its defined range where char is signed.
std::string symbol_case_name(const testing::TestParamInfo<SymbolCase> &info)
{
    std::string name = info.param.name;
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, LzmaSymbols, testing::ValuesIn(SYMBOL_CASES), symbol_case_name);

// ---- the end of the input ---------------------------------------------------------

// Literals of a fixed text until the range after the last one is below 2^24
// (want_short) or not: the two sides of the final range test.
Encoded literal_stream(bool want_short)
{
    const Bytes text = fixture_text(4096);
    // Each round encodes the first n bytes from scratch, so the shortest stream that fits is
    // returned.
    for (size_t n = 1; n < text.size(); ++n) {
        const Encoded stream = encode([&](LzmaSymbolEncoder &e) {
            for (size_t i = 0; i < n; ++i)
                e.literal(text[i]);
        });
        if ((stream.range < (1u << 24)) == want_short)
            return stream;
    }
    ADD_FAILURE() << "no such stream";
    return {};
}

TEST(LzmaEnd, FinalRangeTestNeedsOneMoreByte)
{
    // A range below 2^24 after the last symbol makes the decoder ask for one more byte before it
    // reports ok, although no symbol depends on that byte.
    const Encoded stream = literal_stream(true);
    const auto count = static_cast<uint32_t>(stream.expected.size());
    ASSERT_EQ(guarded_decode(stream.data, PROPS, count).result, LzmaResult::ok);

    // The last byte is never taken, but it must be there.
    Bytes cut(stream.data.begin(), stream.data.end() - 1);
    const GuardedRun short_run = guarded_decode(cut, PROPS, count);
    // The output is complete here and the run still fails: data_error alone doesn't mean that
    // output is missing.
    EXPECT_EQ(short_run.result, LzmaResult::data_error);
    expect_written(short_run, stream.expected);
    for (const uint8_t extra : {0x00, 0x5A, 0xFF}) {
        cut.push_back(extra);
        const GuardedRun run = guarded_decode(cut, PROPS, count);
        EXPECT_EQ(run.result, LzmaResult::ok);
        expect_written(run, stream.expected);
        cut.pop_back();
    }
}

TEST(LzmaEnd, FullRangeTakesEveryByte)
{
    // With the range at 2^24 or more, no further byte is due after the last symbol. The stream's
    // last byte is one the symbols need, so dropping it is an error.
    const Encoded stream = literal_stream(false);
    const auto count = static_cast<uint32_t>(stream.expected.size());
    EXPECT_EQ(guarded_decode(stream.data, PROPS, count).result, LzmaResult::ok);
    const Bytes cut(stream.data.begin(), stream.data.end() - 1);
    EXPECT_EQ(guarded_decode(cut, PROPS, count).result, LzmaResult::data_error);
}

// Cut anywhere, a stream fails without reading past its end (the input lies
// against a fault page) and writes only a correct prefix within the count.
TEST(LzmaEnd, TruncatedAnywhere)
{
    for (const bool marker : {false, true}) {
        const Encoded stream = encode([&](LzmaSymbolEncoder &e) {
            encode_every_symbol(e);
            if (marker)
                e.end_marker();
        });
        const auto size = static_cast<uint32_t>(stream.expected.size());
        // With the marker the count is left open, so that the marker alone can end the stream; the
        // output area is still just as large as the real output.
        const uint32_t count = marker ? OPEN : size;
        for (size_t len = 0; len < stream.data.size(); ++len) {
            SCOPED_TRACE(testing::Message() << (marker ? "marker, " : "") << len << " bytes");
            const Bytes cut(stream.data.begin(), stream.data.begin() + static_cast<ptrdiff_t>(len));
            const GuardedRun run = guarded_decode(cut, PROPS, count, size);
            EXPECT_EQ(run.result, LzmaResult::data_error);
            // How far a cut stream gets isn't known beforehand, so it is measured against the
            // intact output. The matching prefix then serves as the expected bytes, and
            // expect_written wants canaries behind it: a wrong byte would end the prefix and be
            // found there.
            const auto written = static_cast<size_t>(
                std::mismatch(run.out.begin(), run.out.end(), stream.expected.begin()).first -
                run.out.begin());
            expect_written(run, Bytes(stream.expected.begin(),
                                      stream.expected.begin() + static_cast<ptrdiff_t>(written)));
        }
        const GuardedRun whole = guarded_decode(stream.data, PROPS, count, size);
        EXPECT_EQ(whole.result, LzmaResult::ok);
        expect_written(whole, stream.expected);
    }
}

// Nothing tells the decoder that a stream without marker has ended: asked for
// more, it decodes on and fails only when a byte is missing.
TEST(LzmaEnd, CountBeyondTheStream)
{
    const Bytes raw = fixture_text(2000);
    const LzmaFile file = compress_liblzma(raw, PROPS, false);
    const GuardedRun run = guarded_decode(file.data, PROPS, 3000);
    EXPECT_EQ(run.result, LzmaResult::data_error);
    // Behind the first 2000 bytes the decoder may have written more before it ran out of input, so
    // expect_written, which wants canaries there, doesn't fit. The guards still show that nothing
    // went outside the 3000.
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), run.out.begin()));
    EXPECT_TRUE(run.out_guards);
}

}  // namespace
