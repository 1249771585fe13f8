// One-call LZMA decoding: the whole input and the whole output lie in memory,
// the output area is the only history, and the probability cells live in the
// workspace. The stream is hostile: every reach-back is checked before a byte
// is copied, and input is never read past its end.
#include "loader/lzma_decode.h"

#include "startup/memory_map.h"

// Every layer folds into the one symbol loop, so that range, code and the
// input and output positions stay in registers.
#define LZMA_INLINE [[gnu::always_inline]] inline

namespace {

// ---- probability workspace --------------------------------------------------

constexpr uint32_t PROB_BITS = 11;                 // probabilities lie below 2^11
constexpr uint32_t PROB_INIT = 1u << (PROB_BITS - 1);  // 1024: both bit values even
constexpr uint32_t PROB_MOVE_BITS = 5;             // adaptation speed

constexpr uint32_t STATES = 12;
constexpr uint32_t LIT_STATES = 7;                 // states 0..6 follow a literal
constexpr uint32_t POS_STATES_MAX = 1u << 4;       // room for pb up to 4

// Each length coder: LenChoice and LenChoice2 side by side, a 3-bit tree per
// posState for lengths 2..9 and one for 10..17, one 8-bit tree for 18..273.
constexpr uint32_t LEN_LOW_BITS = 3;
constexpr uint32_t LEN_MID_BITS = 3;
constexpr uint32_t LEN_HIGH_BITS = 8;
constexpr uint32_t MATCH_LEN_MIN = 2;
static_assert(LEN_MID_BITS == LEN_LOW_BITS);  // each choice moves the range by 8
constexpr uint32_t LEN_CHOICE = 0;
constexpr uint32_t LEN_LOW = 2;
constexpr uint32_t LEN_MID = LEN_LOW + POS_STATES_MAX * (1u << LEN_LOW_BITS);
constexpr uint32_t LEN_HIGH = LEN_MID + POS_STATES_MAX * (1u << LEN_MID_BITS);
constexpr uint32_t LEN_CODER_SIZE = LEN_HIGH + (1u << LEN_HIGH_BITS);
static_assert(LEN_CODER_SIZE == 514);

// Distances: a 6-bit slot per lenState (length 2, 3, 4, 5 and longer); slots
// 0..3 are the distance itself, 4..13 add a reverse tree of slot/2 - 1 bits,
// 14..63 add direct bits and a 4-bit reverse tree.
constexpr uint32_t LEN_STATES = 4;
constexpr uint32_t POS_SLOT_BITS = 6;
constexpr uint32_t DIST_MODEL_START = 4;
constexpr uint32_t DIST_MODEL_END = 14;
constexpr uint32_t ALIGN_BITS = 4;
// Slot s of 4..13 uses 2^(s/2 - 1) - 1 cells; the two slots of each width
// 1..5 together fill 2 * (2^6 - 2 - 5) = 2^7 - 14 cells.
constexpr uint32_t FULL_DISTANCES = 1u << (DIST_MODEL_END / 2);
constexpr uint32_t SPEC_POS_SIZE = FULL_DISTANCES - DIST_MODEL_END;
constexpr uint32_t END_MARKER = 0xFFFFFFFFu;       // the distance that ends the stream

// Cell groups, one behind the other from prob_base.
constexpr uint32_t IS_MATCH = 0;
constexpr uint32_t IS_REP = IS_MATCH + STATES * POS_STATES_MAX;
constexpr uint32_t IS_REP_G0 = IS_REP + STATES;
constexpr uint32_t IS_REP_G1 = IS_REP_G0 + STATES;
constexpr uint32_t IS_REP_G2 = IS_REP_G1 + STATES;
constexpr uint32_t IS_REP0_LONG = IS_REP_G2 + STATES;
constexpr uint32_t POS_SLOT = IS_REP0_LONG + STATES * POS_STATES_MAX;
constexpr uint32_t SPEC_POS = POS_SLOT + LEN_STATES * (1u << POS_SLOT_BITS);
constexpr uint32_t ALIGN = SPEC_POS + SPEC_POS_SIZE;
constexpr uint32_t LEN_CODER = ALIGN + (1u << ALIGN_BITS);
constexpr uint32_t REP_LEN_CODER = LEN_CODER + LEN_CODER_SIZE;
constexpr uint32_t LITERAL = REP_LEN_CODER + LEN_CODER_SIZE;
static_assert(IS_REP_G2 == IS_REP + 3 * STATES);  // walked as one run
// A literal coder: the plain 8-bit tree, then one tree per match bit value.
// A node reaching LIT_TREE_SIZE holds the whole byte.
constexpr uint32_t LIT_TREE_SIZE = 1u << 8;
constexpr uint32_t LITERAL_CODER_SIZE = 3 * LIT_TREE_SIZE;
static_assert(LITERAL == 1846 && LITERAL_CODER_SIZE == 768);

// ---- output / history -------------------------------------------------------

// The output area is the dictionary: base[0, pos) is written and is all the
// history there is; pos never passes count.
struct Output {
    uint8_t *base;
    uint32_t pos;
    uint32_t count;
    uint32_t prev;  // base[pos - 1], or 0 while nothing is out
};

LZMA_INLINE void out_put(Output &out, uint32_t byte)
{
    out.base[out.pos++] = static_cast<uint8_t>(byte);
    out.prev = byte;
}

// Repeats len bytes from dist behind pos, cut at count. False when dist
// reaches before the first byte, with nothing written. Called only while
// pos < count, so at least one byte goes out.
LZMA_INLINE bool out_repeat(Output &out, uint32_t dist, uint32_t len)
{
    if (dist > out.pos)
        return false;
    const uint32_t left = out.count - out.pos;
    if (len > left)
        len = left;
    uint8_t *dst = out.base + out.pos;
    const uint8_t *src = dst - dist;
    out.pos += len;
    // Byte by byte: a dist below len reads bytes this copy has just written.
    for (; len != 0; --len)
        *dst++ = *src++;
    out.prev = dst[-1];
    return true;
}

// ---- range decoder ----------------------------------------------------------

constexpr uint32_t RC_TOP = 1u << 24;  // below it the range takes another byte
constexpr uint32_t RC_INIT_BYTES = 5;  // the first falls out of the 32-bit code

struct RangeDecoder {
    uint32_t range;
    uint32_t code;
    const uint8_t *in;      // next input byte
    const uint8_t *in_end;  // one past the last
};

LZMA_INLINE bool rc_init(RangeDecoder &rc, const uint8_t *in, const uint8_t *in_end)
{
    rc.range = 0xFFFFFFFFu;
    rc.code = 0;
    for (uint32_t i = 0; i < RC_INIT_BYTES; ++i) {
        if (in == in_end)
            return false;
        rc.code = (rc.code << 8) | *in++;
    }
    rc.in = in;
    rc.in_end = in_end;
    return true;
}

// False when a byte is needed and the input has ended.
LZMA_INLINE bool rc_normalize(RangeDecoder &rc)
{
    if (rc.range < RC_TOP) {
        if (rc.in == rc.in_end)
            return false;
        rc.range <<= 8;
        rc.code = (rc.code << 8) | *rc.in++;
    }
    return true;
}

// One bit with the adaptive probability *prob.
LZMA_INLINE bool rc_bit(RangeDecoder &rc, uint32_t *prob, uint32_t &bit)
{
    if (!rc_normalize(rc))
        return false;
    const uint32_t bound = (rc.range >> PROB_BITS) * *prob;
    if (rc.code < bound) {
        rc.range = bound;
        *prob += ((1u << PROB_BITS) - *prob) >> PROB_MOVE_BITS;
        bit = 0;
    } else {
        rc.range -= bound;
        rc.code -= bound;
        *prob -= *prob >> PROB_MOVE_BITS;
        bit = 1;
    }
    return true;
}

// One step down a tree: node becomes node * 2 + bit(cells[node]).
LZMA_INLINE bool rc_node(RangeDecoder &rc, uint32_t *cells, uint32_t &node)
{
    uint32_t bit;
    if (!rc_bit(rc, cells + node, bit))
        return false;
    node = node * 2 + bit;
    return true;
}

// value = n bits, most significant first; cells[1 .. 2^n).
LZMA_INLINE bool rc_bittree(RangeDecoder &rc, uint32_t *cells, uint32_t bits, uint32_t &value)
{
    uint32_t node = 1;
    for (uint32_t i = 0; i < bits; ++i)
        if (!rc_node(rc, cells, node))
            return false;
    value = node - (1u << bits);
    return true;
}

// value += n bits, least significant first; cells[1 .. 2^n).
LZMA_INLINE bool rc_bittree_reverse(RangeDecoder &rc, uint32_t *cells, uint32_t bits,
                                    uint32_t &value)
{
    uint32_t node = 1;
    for (uint32_t i = 0; i < bits; ++i) {
        uint32_t bit;
        if (!rc_bit(rc, cells + node, bit))
            return false;
        node = node * 2 + bit;
        value += bit << i;
    }
    return true;
}

// value = value * 2^n + n equiprobable bits, most significant first.
LZMA_INLINE bool rc_direct(RangeDecoder &rc, uint32_t bits, uint32_t &value)
{
    do {
        if (!rc_normalize(rc))
            return false;
        rc.range >>= 1;
        // Without a branch: these bits are as good as random.
        const uint32_t bit = rc.code >= rc.range;
        rc.code -= rc.range & (0u - bit);
        value = value * 2 + bit;
    } while (--bits != 0);
    return true;
}

// ---- LZMA symbols -----------------------------------------------------------

// Between symbols: state < STATES; once pos >= 1, rep0..rep3 are all at most
// pos (each was checked against a smaller pos or is the start value 1), so
// only the symbol at pos 0 can reach before the first byte with a rep.

// Symbols after IsMatch 1, by the run of 1 bits from IsRep on.
constexpr uint32_t KIND_MATCH = 0;
constexpr uint32_t KIND_REP0 = 1;
constexpr uint32_t KIND_REP2 = 3;
constexpr uint32_t KIND_REP3 = 4;

LZMA_INLINE uint32_t state_after_literal(uint32_t state)
{
    return state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
}

LZMA_INLINE bool lzma_literal(RangeDecoder &rc, uint32_t *probs, Output &out, uint32_t state,
                              uint32_t rep0, uint32_t lc, uint32_t lp_mask)
{
    const uint32_t coder = ((out.pos & lp_mask) << lc) + (out.prev >> (8 - lc));
    uint32_t *cells = probs + LITERAL + coder * LITERAL_CODER_SIZE;
    uint32_t node = 1;
    if (state < LIT_STATES) {
        do
            if (!rc_node(rc, cells, node))
                return false;
        while (node < LIT_TREE_SIZE);
    } else {
        // After a match or repeat, against the byte rep0 behind (pos >= 1
        // here): each bit uses the tree of its match bit while all bits
        // before it equalled theirs, the plain tree from the first that did
        // not. `tree` is LIT_TREE_SIZE while they agree, 0 after; match_bit
        // and the decoded bit are compared at that same bit position.
        uint32_t match = out.base[out.pos - rep0];
        uint32_t tree = LIT_TREE_SIZE;
        do {
            match <<= 1;
            const uint32_t match_bit = match & LIT_TREE_SIZE;
            if (!rc_node(rc, cells + tree + (match_bit & tree), node))
                return false;
            tree &= ~((node << 8) ^ match_bit);
        } while (node < LIT_TREE_SIZE);
    }
    out_put(out, node - LIT_TREE_SIZE);
    return true;
}

// A length of 2..273 from the length coder at cells. The run of 1 bits
// across LenChoice and LenChoice2 picks the range: LenLow, LenMid or LenHigh.
LZMA_INLINE bool lzma_len(RangeDecoder &rc, uint32_t *cells, uint32_t pos_state, uint32_t &len)
{
    uint32_t choices = 0;
    uint32_t bit;
    do {
        if (!rc_bit(rc, cells + LEN_CHOICE + choices, bit))
            return false;
        choices += bit;
    } while (bit != 0 && choices < 2);
    uint32_t *tree = cells + LEN_HIGH;
    uint32_t bits = LEN_HIGH_BITS;
    if (choices < 2) {
        tree = cells + LEN_LOW + choices * (LEN_MID - LEN_LOW) + pos_state * (1u << LEN_LOW_BITS);
        bits = LEN_LOW_BITS;
    }
    if (!rc_bittree(rc, tree, bits, len))
        return false;
    len += MATCH_LEN_MIN + choices * (1u << LEN_LOW_BITS);
    return true;
}

// The distance of a match of length len; END_MARKER ends the stream.
LZMA_INLINE bool lzma_distance(RangeDecoder &rc, uint32_t *probs, uint32_t len, uint32_t &dist)
{
    uint32_t len_state = len - MATCH_LEN_MIN;
    if (len_state >= LEN_STATES)
        len_state = LEN_STATES - 1;
    uint32_t slot;
    if (!rc_bittree(rc, probs + POS_SLOT + (len_state << POS_SLOT_BITS), POS_SLOT_BITS, slot))
        return false;
    if (slot < DIST_MODEL_START) {
        dist = slot;
        return true;
    }
    // The slot's two top bits, then `bits` more: all in a reverse tree below
    // DIST_MODEL_END, else direct bits and the aligned low four.
    uint32_t bits = (slot >> 1) - 1;
    uint32_t *tree;
    if (slot < DIST_MODEL_END) {
        dist = (2 | (slot & 1)) << bits;
        tree = probs + SPEC_POS + dist - slot - 1;
    } else {
        dist = 2 | (slot & 1);
        if (!rc_direct(rc, bits - ALIGN_BITS, dist))
            return false;
        dist <<= ALIGN_BITS;
        tree = probs + ALIGN;
        bits = ALIGN_BITS;
    }
    return rc_bittree_reverse(rc, tree, bits, dist);
}

}  // namespace

LzmaResult lzma_decode(LzmaParams *params, const uint8_t *in, uint32_t in_count,
                       uint8_t *out_base, uint32_t out_count)
{
    uint32_t *const probs = lzma_workspace();
    params->prob_base = probs;
    const uint32_t lc = params->lc;
    const uint32_t lp_mask = (1u << params->lp) - 1;
    const uint32_t pb_mask = (1u << params->pb) - 1;

    const uint32_t cells = LITERAL + (LITERAL_CODER_SIZE << (lc + params->lp));
    for (uint32_t i = 0; i < cells; ++i)
        probs[i] = PROB_INIT;

    RangeDecoder rc;
    if (!rc_init(rc, in, in + in_count))
        return LzmaResult::data_error;

    Output out = {out_base, 0, out_count, 0};
    uint32_t state = 0;
    uint32_t rep0 = 1, rep1 = 1, rep2 = 1, rep3 = 1;

    while (out.pos < out.count) {
        const uint32_t pos_state = out.pos & pb_mask;
        uint32_t bit;
        if (!rc_bit(rc, probs + IS_MATCH + state * POS_STATES_MAX + pos_state, bit))
            return LzmaResult::data_error;
        if (bit == 0) {
            if (!lzma_literal(rc, probs, out, state, rep0, lc, lp_mask))
                return LzmaResult::data_error;
            state = state_after_literal(state);
            continue;
        }

        // The run of 1 bits across IsRep, IsRepG0, IsRepG1, IsRepG2 names
        // the symbol: none a match, 1 a repeat of rep0, 2..4 of rep1..rep3.
        uint32_t kind = 0;
        do {
            if (!rc_bit(rc, probs + IS_REP + kind * STATES + state, bit))
                return LzmaResult::data_error;
            kind += bit;
        } while (bit != 0 && kind < KIND_REP3);
        if (kind == KIND_MATCH) {
            // Its distance, the new rep0, follows the length.
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            state = state < LIT_STATES ? 7 : 10;
        } else {
            if (kind == KIND_REP0) {
                if (!rc_bit(rc, probs + IS_REP0_LONG + state * POS_STATES_MAX + pos_state, bit))
                    return LzmaResult::data_error;
                if (bit == 0) {
                    // A short repeat: one byte from rep0. By the invariant
                    // above, rep0 > pos only at pos 0.
                    state = state < LIT_STATES ? 9 : 11;
                    if (!out_repeat(out, rep0, 1))
                        return LzmaResult::data_error;
                    continue;
                }
            } else {
                // The repeated distance moves to the front.
                uint32_t dist = rep1;
                if (kind >= KIND_REP2) {
                    dist = rep2;
                    if (kind == KIND_REP3) {
                        dist = rep3;
                        rep3 = rep2;
                    }
                    rep2 = rep1;
                }
                rep1 = rep0;
                rep0 = dist;
            }
            state = state < LIT_STATES ? 8 : 11;
        }

        uint32_t len;
        const uint32_t len_coder = kind == KIND_MATCH ? LEN_CODER : REP_LEN_CODER;
        if (!lzma_len(rc, probs + len_coder, pos_state, len))
            return LzmaResult::data_error;
        if (kind == KIND_MATCH) {
            uint32_t dist;
            if (!lzma_distance(rc, probs, len, dist))
                return LzmaResult::data_error;
            if (dist == END_MARKER)
                break;
            rep0 = dist + 1;
        }
        if (!out_repeat(out, rep0, len))
            return LzmaResult::data_error;
    }

    // The last bit may have left the range short: the byte that would refill
    // it must exist, though it is not taken.
    if (rc.range < RC_TOP && rc.in == rc.in_end)
        return LzmaResult::data_error;
    return LzmaResult::ok;
}
