// The reference decoder: one symbol at a time, a bit at a time. A data error
// anywhere unwinds as an exception, so no path can go on after one.
#include "tests/lzma_reference.h"

namespace {

// ---- workspace layout: group starts, in cells --------------------------------

constexpr uint32_t IS_MATCH = 0;
// The groups lie end to end. IS_MATCH takes 12 states times 16 position states, so this one starts
// at 192; it and the three after it hold one cell per state.
constexpr uint32_t IS_REP = 192;
constexpr uint32_t IS_REP_G0 = 204;
constexpr uint32_t IS_REP_G1 = 216;
constexpr uint32_t IS_REP_G2 = 228;
constexpr uint32_t IS_REP0_LONG = 240;
constexpr uint32_t POS_SLOT = 432;
// 114 cells for the trees of slots 4 to 13. distance() adds base - slot - 1, and nodes count from
// 1: slot 4 uses cell 688, slot 13 (base 96) ends at 688 + 82 + 31 = 801, just below ALIGN.
constexpr uint32_t SPEC_POS = 688;
constexpr uint32_t ALIGN = 802;
constexpr uint32_t LEN_CODER = 818;
constexpr uint32_t REP_LEN_CODER = 1332;
constexpr uint32_t LITERAL = 1846;
constexpr uint32_t LITERAL_CODER_CELLS = 768;

// Within a length coder.
constexpr uint32_t LEN_CHOICE = 0;
constexpr uint32_t LEN_CHOICE2 = 1;
constexpr uint32_t LEN_LOW = 2;
constexpr uint32_t LEN_MID = 130;
constexpr uint32_t LEN_HIGH = 258;

constexpr uint32_t TOP = 1u << 24;
constexpr uint32_t END_MARKER = 0xFFFFFFFFu;

struct DataError {};

// ---- range decoder -------------------------------------------------------------

struct RangeDecoder {
    const uint8_t *next;
    const uint8_t *end;
    uint32_t range = 0xFFFFFFFFu;
    uint32_t code = 0;

    uint8_t take()
    {
        if (next == end)
            throw DataError{};
        return *next++;
    }

    // One byte is enough: from a range of at least TOP, a single bit leaves more than 2^17, and
    // the shift by 8 lifts that over TOP again.
    void normalize()
    {
        if (range < TOP) {
            const uint8_t byte = take();
            range <<= 8;
            code = (code << 8) | byte;
        }
    }

    // A cell is the chance of a 0 in 2048ths. From 1024, a 0 moves it to 1056 and a 1 to 992. The
    // shift by 5 stops the drift at 31 and 2017, so neither part of the range becomes empty.
    uint32_t bit(uint32_t &p)
    {
        normalize();
        const uint32_t bound = (range >> 11) * p;
        if (code < bound) {
            range = bound;
            p += (2048 - p) >> 5;
            return 0;
        }
        range -= bound;
        code -= bound;
        p -= p >> 5;
        return 1;
    }

    uint32_t direct_bit()
    {
        normalize();
        range >>= 1;
        // The code can equal the halved range: range 0x02000001 with code 0x02000000 leaves both
        // at 0x01000000. The comparison must therefore include equality.
        if (code >= range) {
            code -= range;
            return 1;
        }
        return 0;
    }

    uint32_t tree(uint32_t *cells, uint32_t bits)
    {
        // The leading 1 marks the depth, so node 0 is not used. Bits 1, 1, 0 walk nodes 1, 3, 7 to
        // 14, and 14 - 8 gives 6.
        uint32_t node = 1;
        for (uint32_t i = 0; i < bits; i++)
            node = node * 2 + bit(cells[node]);
        return node - (1u << bits);
    }

    uint32_t reverse_tree(uint32_t *cells, uint32_t bits)
    {
        uint32_t node = 1;
        uint32_t value = 0;
        for (uint32_t i = 0; i < bits; i++) {
            const uint32_t b = bit(cells[node]);
            node = node * 2 + b;
            // The first bit is the lowest: 1, 1, 0 gives 3 here, where tree() gives 6.
            value |= b << i;
        }
        return value;
    }
};

// ---- symbols ---------------------------------------------------------------------

struct Decoder {
    uint32_t lc, lp, pb;
    uint32_t *cells;
    RangeDecoder rc;
    uint8_t *out;
    uint32_t out_count;
    uint32_t pos = 0;
    uint32_t state = 0;
    // Distances count from 1, the last byte written. Each is either still 1 or has passed the
    // check in copy().
    uint32_t rep0 = 1, rep1 = 1, rep2 = 1, rep3 = 1;
    uint8_t previous = 0;

    // Does not check for room: run() tests pos before each symbol, and copy() before each byte.
    void put(uint8_t byte)
    {
        out[pos] = byte;
        pos++;
        previous = byte;
    }

    uint8_t reach_back() const { return out[pos - rep0]; }

    void literal()
    {
        // With lc 1, lp 2, pos 6 and previous 0x80 this is (2 << 1) + 1 = coder 5. The initial
        // previous of 0 serves the first literal, which has no byte before it.
        const uint32_t coder = ((pos & ((1u << lp) - 1)) << lc) + (previous >> (8 - lc));
        uint32_t *c = cells + LITERAL + coder * LITERAL_CODER_CELLS;
        uint32_t node = 1;
        if (state >= 7) {
            uint32_t match_byte = reach_back();
            while (node < 256) {
                const uint32_t match_bit = (match_byte >> 7) & 1;
                match_byte <<= 1;
                // Cells 256 to 511 serve a match bit of 0, 512 to 767 a match bit of 1. After the
                // first differing bit the plain tree in the first 256 cells finishes the byte from
                // the same node.
                const uint32_t b = rc.bit(c[256 + match_bit * 256 + node]);
                node = node * 2 + b;
                if (b != match_bit)
                    break;
            }
        }
        while (node < 256)
            node = node * 2 + rc.bit(c[node]);
        put(static_cast<uint8_t>(node - 256));
        // States below 7 mean that the last symbol was a literal. 7, 8 and 9 go to 4, 5 and 6; 10
        // and 11 go to 4 and 5.
        if (state < 4)
            state = 0;
        else if (state < 10)
            state -= 3;
        else
            state -= 6;
    }

    // The three ranges are 2 to 9, 10 to 17 and 18 to 273; only the last shares its tree among all
    // position states.
    uint32_t length(uint32_t coder, uint32_t pos_state)
    {
        uint32_t *c = cells + coder;
        if (rc.bit(c[LEN_CHOICE]) == 0)
            return 2 + rc.tree(c + LEN_LOW + pos_state * 8, 3);
        if (rc.bit(c[LEN_CHOICE2]) == 0)
            return 10 + rc.tree(c + LEN_MID + pos_state * 8, 3);
        return 18 + rc.tree(c + LEN_HIGH, 8);
    }

    uint32_t distance(uint32_t len)
    {
        const uint32_t len_state = len - 2 < 3 ? len - 2 : 3;
        const uint32_t slot = rc.tree(cells + POS_SLOT + len_state * 64, 6);
        if (slot < 4)
            return slot;
        // Slot 7 gives k = 2 and base 12, so it covers 12 to 15. The result is the distance less
        // one.
        const uint32_t k = (slot >> 1) - 1;
        const uint32_t base = (2 + (slot & 1)) << k;
        if (slot < 14)
            return base + rc.reverse_tree(cells + SPEC_POS + base - slot - 1, k);
        uint32_t direct = 0;
        for (uint32_t i = 0; i < k - 4; i++)
            direct = direct * 2 + rc.direct_bit();
        // Slot 63 has base 0xC0000000 and 26 direct bits; with every bit set the sum is exactly
        // END_MARKER.
        return base + direct * 16 + rc.reverse_tree(cells + ALIGN, 4);
    }

    void copy(uint32_t len)
    {
        if (rep0 > pos)
            throw DataError{};
        // Byte by byte, because source and target may overlap: with rep0 = 1 the last byte is
        // repeated. A length beyond out_count is cut, not an error.
        for (uint32_t i = 0; i < len && pos < out_count; i++)
            put(reach_back());
    }

    // False at the end marker.
    bool symbol()
    {
        const uint32_t pos_state = pos & ((1u << pb) - 1);
        if (rc.bit(cells[IS_MATCH + state * 16 + pos_state]) == 0) {
            literal();
            return true;
        }
        if (rc.bit(cells[IS_REP + state]) == 0) {
            const uint32_t len = length(LEN_CODER, pos_state);
            const uint32_t dist = distance(len);
            // Tested before rep0 is set: the marker plus 1 wraps to 0, which copy() would let
            // through.
            if (dist == END_MARKER)
                return false;
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            rep0 = dist + 1;
            state = state < 7 ? 7 : 10;
            copy(len);
            return true;
        }
        if (rc.bit(cells[IS_REP_G0 + state]) == 0) {
            if (rc.bit(cells[IS_REP0_LONG + state * 16 + pos_state]) == 0) {
                // Enough of a check here, as rep0 cannot exceed pos once a byte is out.
                if (pos == 0)
                    throw DataError{};
                state = state < 7 ? 9 : 11;
                put(reach_back());
                return true;
            }
        } else if (rc.bit(cells[IS_REP_G1 + state]) == 0) {
            const uint32_t r = rep1;
            rep1 = rep0;
            rep0 = r;
        } else if (rc.bit(cells[IS_REP_G2 + state]) == 0) {
            // The chosen distance moves to the front: 10, 20, 30, 40 becomes 30, 10, 20, 40.
            const uint32_t r = rep2;
            rep2 = rep1;
            rep1 = rep0;
            rep0 = r;
        } else {
            const uint32_t r = rep3;
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            rep0 = r;
        }
        const uint32_t len = length(REP_LEN_CODER, pos_state);
        state = state < 7 ? 8 : 11;
        copy(len);
        return true;
    }

    void run()
    {
        rc.code = 0;
        // The first of the five bytes is shifted out of the 32-bit code, so its value has no
        // effect.
        for (int i = 0; i < 5; i++)
            rc.code = (rc.code << 8) | rc.take();
        // The count is tested first, so a marker behind the last byte stays unread.
        while (pos < out_count && symbol()) {
        }
        // A shift still due after the last symbol needs its byte to be present, though it is not
        // taken.
        if (rc.range < TOP && rc.next == rc.end)
            throw DataError{};
    }
};

}  // namespace

LzmaResult lzma_reference_decode(uint32_t lc, uint32_t lp, uint32_t pb, uint32_t *cells,
                                 const uint8_t *in, uint32_t in_count, uint8_t *out,
                                 uint32_t out_count)
{
    const uint32_t count = LITERAL + (LITERAL_CODER_CELLS << (lc + lp));
    for (uint32_t i = 0; i < count; i++)
        cells[i] = 1024;
    // Only the input pointers are given to the range decoder; range, code, pos, state and the
    // distances start from their defaults.
    Decoder d{lc, lp, pb, cells, {in, in + in_count}, out, out_count};
    try {
        d.run();
    } catch (const DataError &) {
        return LzmaResult::data_error;
    }
    return LzmaResult::ok;
}
