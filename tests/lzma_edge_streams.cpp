#include "tests/lzma_edge_streams.h"

#include "tests/lzma_symbol_encoder.h"

namespace {

LzmaStream symbol_stream(LzmaProperties props, void (*symbols)(LzmaSymbolEncoder &),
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
LzmaStream code_reaches_range()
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

}  // namespace

const std::vector<LzmaStreamSource> &lzma_edge_streams()
{
    static const std::vector<LzmaStreamSource> streams = {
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
    return streams;
}
