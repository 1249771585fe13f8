// One-call LZMA decoding: the whole input and the whole output lie in memory,
// the output area is the only history, and the probability cells live in the
// workspace. The stream is hostile: every reach-back is checked before a byte
// is copied, and input is never read past its end.
//
// Boot time is almost all decoding, so the symbol loop is written for few
// instructions per bit on the board: every layer folds into it, range, code,
// the input pointer and the output position stay in registers, tree nodes are
// carried as byte offsets of their cells, and matches copy a word at a time.
//
// The figures in these comments are `make bench` on its default corpus (6.7 MB
// of MIPS code, lc 1, lp 2, pb 2): instructions of the board's decode, 328.1 M
// as the code stands, bytes of the loader's code, 5,324 of at most 5,360, and
// the host's speed beside liblzma's. Each is what that one change gained or
// cost when it was made.
#include "loader/lzma_decode.h"

#define LZMA_INLINE [[gnu::always_inline]] inline

namespace {

// An empty asm that claims to change x: GCC can no longer tell what it
// holds, so it keeps it as computed, in a register, instead of folding it
// into each use or building it again inside a loop.
template <typename T>
LZMA_INLINE void keep_in_register(T &x)
{
    asm("" : "+r"(x));
}

// The board counts instructions, the host time: a literal's bits take
// branches on the board and none on the host. The host's form on the board:
// 434.6 M instructions against 328.1 M, and 7,464 bytes of loader code, far
// past the limit. The board's form on the host: 76 MB/s against 79-80, 1.19-
// 1.20 times liblzma against 1.24-1.25 (the branch-free plain literal gained
// 5.8 %, the matched one 5.6 %). LZMA_BRANCHY_LITERALS gives a host build
// the board's form, so that the tests and the fuzzer run it too.
#if defined(__mips__) || defined(LZMA_BRANCHY_LITERALS)
constexpr bool BRANCHY_LITERALS = true;
#else
constexpr bool BRANCHY_LITERALS = false;
#endif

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
static_assert(LITERAL == LZMA_BASE_CELLS && LITERAL_CODER_SIZE == LZMA_LITERAL_CODER_CELLS);

// Tree nodes travel as the byte offset of their cell from the tree's start
// (node n at CELL * n), so that stepping down a tree is one add.
constexpr uint32_t CELL = sizeof(uint32_t);
constexpr uint32_t NODE_ROOT = 1 * CELL;

LZMA_INLINE uint32_t &cell_at(uint32_t *cells, uint32_t offset)
{
    return *reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(cells) + offset);
}

// ---- output / history -------------------------------------------------------

// The output area is the dictionary: base[0, pos) is written and is all the
// history there is.

// A word at any byte address (lwl/lwr, swl/swr on the board).
struct [[gnu::packed]] UnalignedWord {
    uint32_t value;
};

// Repeats len bytes from dist behind pos; the caller has checked
// 1 <= dist <= pos and cut len to the room left, at least 1. Returns the
// last byte.
LZMA_INLINE uint32_t out_copy(uint8_t *base, uint32_t pos, uint32_t dist, uint32_t len)
{
    uint8_t *dst = base + pos;
    const uint8_t *src = dst - dist;
    uint8_t *const end = dst + len;
    // Four bytes at a time while the word read lies wholly behind the
    // output, that is 4 bytes back or more, and four are left; then byte by
    // byte, which is also how a copy repeats bytes it has itself just
    // written. Every output byte is stored once, in ascending order.
    // The corpus copies 6.0 M bytes. The 0..3 bytes behind the words in a
    // byte loop of their own: -0.64 M instructions, -56 bytes. Tried and
    // dropped: the last 1..3 bytes as one overlapping word (-0.4 instructions
    // an output byte, but it stores bytes twice), a copy to an end pointer
    // (it wraps for an output count of all ones), and on the host 8-byte
    // words (no gain).
    if (dist >= CELL) {
        uint8_t *const words_end = end - (len & (CELL - 1));
        while (dst != words_end) {
            reinterpret_cast<UnalignedWord *>(dst)->value =
                reinterpret_cast<const UnalignedWord *>(src)->value;
            src += CELL;
            dst += CELL;
        }
    }
    while (dst != end)
        *dst++ = *src++;
    return end[-1];
}

// ---- range decoder ----------------------------------------------------------

constexpr uint32_t RC_TOP_BITS = 24;
constexpr uint32_t RC_TOP = 1u << RC_TOP_BITS;  // below it the range takes another byte

struct RangeDecoder {
    uint32_t range;
    uint32_t code;
    const uint8_t *in;      // next input byte
    const uint8_t *in_end;  // one past the last
    uint32_t prob_one;      // 2^PROB_BITS, held in a register
};

// False when a byte is needed and the input has ended.
LZMA_INLINE bool rc_normalize(RangeDecoder &rc)
{
    // The top byte tested by a shift: no register held for the constant.
    uint32_t top = rc.range >> RC_TOP_BITS;
    keep_in_register(top);
    if (__builtin_expect(top == 0, 0)) {
        if (rc.in == rc.in_end)
            return false;
        rc.range <<= 8;
        rc.code = (rc.code << 8) | *rc.in++;
    }
    return true;
}

LZMA_INLINE uint32_t rc_bound(const RangeDecoder &rc, uint32_t prob)
{
    return (rc.range >> PROB_BITS) * prob;
}

// The two outcomes of a bit whose cell held prob: code below bound is a 0.
LZMA_INLINE void rc_zero(RangeDecoder &rc, uint32_t &cell, uint32_t prob, uint32_t bound)
{
    rc.range = bound;
    cell = prob + ((rc.prob_one - prob) >> PROB_MOVE_BITS);
}

LZMA_INLINE void rc_one(RangeDecoder &rc, uint32_t &cell, uint32_t prob, uint32_t bound)
{
    rc.range -= bound;
    rc.code -= bound;
    cell = prob - (prob >> PROB_MOVE_BITS);
}

// One bit with the adaptive probability in cell: node (a byte offset) becomes
// node * 2 + bit * CELL. (A matched literal's bit spells the same steps out,
// to leave its walk from inside each outcome.)
LZMA_INLINE bool rc_node(RangeDecoder &rc, uint32_t &cell, uint32_t &node)
{
    if (!rc_normalize(rc))
        return false;
    const uint32_t prob = cell;
    const uint32_t bound = rc_bound(rc, prob);
    node += node;
    if (rc.code < bound) {
        rc_zero(rc, cell, prob, bound);
    } else {
        rc_one(rc, cell, prob, bound);
        node += CELL;
    }
    return true;
}

// A bit with probability prob and without a branch, for bits as good as
// random: all ones for a 1 bit, else 0; updated is prob adapted. The caller
// has normalised.
LZMA_INLINE uint32_t rc_mask(RangeDecoder &rc, uint32_t prob, uint32_t &updated)
{
    const uint32_t bound = rc_bound(rc, prob);
    const uint32_t one = 0u - static_cast<uint32_t>(rc.code >= bound);
    const uint32_t rest = rc.range - bound;
    rc.range = one != 0 ? rest : bound;
    rc.code -= bound & one;
    // Both updates as prob - (x >> 5), arithmetic: for a 0 bit x = prob -
    // 2^11 + 31 rounds the negative step up.
    const uint32_t x = prob - (~one & (rc.prob_one - ((1u << PROB_MOVE_BITS) - 1)));
    updated = prob - static_cast<uint32_t>(static_cast<int32_t>(x) >> PROB_MOVE_BITS);
    return one;
}

// a where mask is 0, b where it is all ones.
LZMA_INLINE uint32_t select(uint32_t mask, uint32_t a, uint32_t b)
{
    return a ^ ((a ^ b) & mask);
}

// rc_node without a branch: prob holds node's cell, and both children's
// cells are loaded while the bit is decoded, so that neither a mispredicted
// branch nor the next load lies on the path from bit to bit. The children
// of a last node are read but not used; they lie within the tree's coder.
LZMA_INLINE bool rc_node_ahead(RangeDecoder &rc, uint32_t *cells, uint32_t &node, uint32_t &prob)
{
    if (!rc_normalize(rc))
        return false;
    const uint32_t left = cell_at(cells, node * 2);
    const uint32_t right = cell_at(cells, node * 2 + CELL);
    const uint32_t one = rc_mask(rc, prob, cell_at(cells, node));
    node = node * 2 + (one & CELL);
    prob = select(one, left, right);
    return true;
}

// One bit with a single cell: bit becomes 0 or 1.
LZMA_INLINE bool rc_bit(RangeDecoder &rc, uint32_t &cell, uint32_t &bit)
{
    uint32_t node = 0;
    if (!rc_node(rc, cell, node))
        return false;
    bit = node / CELL;
    return true;
}

// The rest of a tree of bits, most significant first, two bits a turn: node
// runs on to CELL << n, where it holds the value plus 2^n (as an offset). An
// even number of bits, none or more, must be left. One loop test a pair:
// -3.42 M instructions for the slot tree, -5.38 M for the length trees
// (with the older distances' shift as a pointer walk).
// Trees unrolled in full gain a little more for far too many bytes (slots
// -1.6 M for 584 bytes, literals -0.6 M for 988).
LZMA_INLINE bool rc_bittree_pairs(RangeDecoder &rc, uint32_t *cells, uint32_t node_end,
                                  uint32_t &node)
{
    // The tree's start in one register: a cell is then one add away.
    keep_in_register(cells);
    while (node < node_end)
        if (!rc_node(rc, cell_at(cells, node), node) || !rc_node(rc, cell_at(cells, node), node))
            return false;
    return true;
}

// value += n bits of a reverse tree, least significant first.
LZMA_INLINE bool rc_bittree_reverse(RangeDecoder &rc, uint32_t *cells, uint32_t bits,
                                    uint32_t &value)
{
    uint32_t node = NODE_ROOT;
    const uint32_t bit_end = 1u << bits;
    for (uint32_t bit = 1; bit != bit_end; bit += bit) {
        const uint32_t before = node;
        if (!rc_node(rc, cell_at(cells, node), node))
            return false;
        if (node != before + before)
            value += bit;
    }
    return true;
}

// value = value * 2^bits + that many equiprobable bits, most significant
// first; bits is 2..26 (slot / 2 - 1 for the slots 14..63, less the 4
// aligned bits).
LZMA_INLINE bool rc_direct(RangeDecoder &rc, uint32_t bits, uint32_t &value)
{
    // In runs: each takes the bits that come before the range needs a byte
    // again, 1..8. When the range's low `run` bits are 0, the run's halvings
    // are exact, and its bits are one division: min(code / (range >> run),
    // 2^run - 1), that many times range >> run off code; this is what the
    // bit-by-bit rule gives for any code, code at or above the range (all
    // ones) included. A refill leaves the low 8 bits 0, so the test mostly
    // passes after one; else the run goes bit by bit. On the corpus: 333,689
    // divisions and 182,618 runs bit by bit, for 282,595 distances.
    // Tried and slower on the board: every run bit by bit (+3.75 M
    // instructions, for 92 bytes less); the bit loop ending on a count, not
    // on its marker bit (+0.13 M); and beside the division, the bits on a
    // count with the clamp as a branch (+0.74 M).
    do {
        if (!rc_normalize(rc))
            return false;
        // The bits before the range drops below 2^24 again: it is at least
        // 2^24 here, so 31 - clz >= 24.
        uint32_t run = (31 - RC_TOP_BITS + 1) - static_cast<uint32_t>(__builtin_clz(rc.range));
        if (run > bits)
            run = bits;
        bits -= run;
        const uint32_t most = (1u << run) - 1;
        if ((rc.range & most) == 0) {
            const uint32_t step = rc.range >> run;
            uint32_t taken = rc.code / step;
            if (taken > most)  // code at or above the range: every bit a 1
                taken = most;
            rc.range = step;
            rc.code -= taken * step;
            value = (value << run) + taken;
        } else {
            // Collects the complement of each bit, the cheaper one to have:
            // the bit is 0 while code stays below the halved range. A marker
            // bit above them reaches the sign bit with the last, which ends
            // the loop without a count.
            constexpr uint32_t SIGN = 1u << 31;
            int32_t zeros = static_cast<int32_t>(SIGN >> run);
            do {
                rc.range >>= 1;
                // Without a branch: these bits are as good as random.
                const uint32_t zero = rc.code < rc.range;
                const uint32_t less = rc.code - rc.range;
                rc.code = zero ? rc.code : less;
                zeros = static_cast<int32_t>(static_cast<uint32_t>(zeros) * 2 + zero);
            } while (zeros >= 0);
            value = (value << run) + most - (static_cast<uint32_t>(zeros) - SIGN);
        }
    } while (bits != 0);
    return true;
}

// ---- LZMA symbols -----------------------------------------------------------

// Between symbols: state < STATES; once pos >= 1, rep0..rep3 are all at most
// pos (each was checked against a smaller pos or is the start value 1), so
// only the symbol at pos 0 can reach before the first byte with a rep.

// Symbols after IsMatch 1, by the run of 1 bits from IsRep on.
constexpr uint32_t KIND_MATCH = 0;
constexpr uint32_t KIND_REP0 = 1;
constexpr uint32_t KIND_REP3 = 4;

// The state travels as the byte offset of its row of IsMatch cells, and
// posState as the byte offset of its cell in a row: an IsMatch or IsRep0Long
// cell is then two adds away.
constexpr uint32_t STATE_ROW = POS_STATES_MAX * CELL;

constexpr uint32_t state_row(uint32_t state)
{
    return state * STATE_ROW;
}

// What the loop needs of a state, each one step from its row offset: whether
// the symbol before was a literal,
LZMA_INLINE bool state_after_literal(uint32_t row)
{
    return row < state_row(LIT_STATES);
}

// its cells in the groups of one cell per state (IsRep's at [IS_REP], and
// so on to IsRepG2),
LZMA_INLINE uint32_t *state_cells(uint32_t *probs, uint32_t row)
{
    return &cell_at(probs, row / (STATE_ROW / CELL));
}

// and the byte offset of its entry in a row of next states.
LZMA_INLINE uint32_t state_entry(uint32_t row)
{
    return row / (STATE_ROW / sizeof(uint16_t));
}

// The state after each kind of symbol, by the state before it: one load
// from a table whose address stays in a register (-4.25 M instructions
// against comparisons, together with plain literals in pairs).
enum NextState : uint32_t { AFTER_LITERAL, AFTER_MATCH, AFTER_REP, AFTER_SHORT_REP, NEXT_STATE_KINDS };

struct NextStateTable {
    uint16_t row[NEXT_STATE_KINDS][STATES];
};

constexpr NextStateTable next_state_table()
{
    NextStateTable table{};
    for (uint32_t state = 0; state < STATES; ++state) {
        const bool after_literal = state < LIT_STATES;
        const uint32_t literal = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
        table.row[AFTER_LITERAL][state] = static_cast<uint16_t>(state_row(literal));
        table.row[AFTER_MATCH][state] = static_cast<uint16_t>(state_row(after_literal ? 7 : 10));
        table.row[AFTER_REP][state] = static_cast<uint16_t>(state_row(after_literal ? 8 : 11));
        table.row[AFTER_SHORT_REP][state] = static_cast<uint16_t>(state_row(after_literal ? 9 : 11));
    }
    return table;
}

constexpr NextStateTable NEXT_STATE = next_state_table();

// The column of NEXT_STATE for a state.
LZMA_INLINE const uint16_t *next_states(const uint16_t *table, uint32_t state)
{
    static_assert(sizeof table[0] == sizeof(uint16_t));
    return reinterpret_cast<const uint16_t *>(reinterpret_cast<const uint8_t *>(table) +
                                              state_entry(state));
}

// A literal's tree from the root, leaving node at CELL * (256 + the byte);
// match is the byte rep0 behind when matched. With branches for the board,
// where instructions count; the host's form, without, follows.
constexpr uint32_t LIT_NODE_END = CELL * LIT_TREE_SIZE;

LZMA_INLINE bool literal_with_branches(RangeDecoder &rc, uint32_t *cells, bool matched,
                                       uint32_t match, uint32_t &node)
{
    constexpr uint32_t NODE_END = LIT_NODE_END;
    if (matched) {
        // Each bit uses the tree of its match bit (cell 256 + 256 * match
        // bit + node) while all bits before it equalled theirs; from the
        // first that differs, the plain tree. The match byte is shifted so
        // that its next bit sits at NODE_END.
        uint32_t *match_cells = cells + LIT_TREE_SIZE;
        keep_in_register(match_cells);
        match *= CELL;
        for (;;) {
            match += match;
            const uint32_t match_bit = match & NODE_END;
            uint32_t &cell = cell_at(match_cells, match_bit + node);
            if (!rc_normalize(rc))
                return false;
            const uint32_t prob = cell;
            const uint32_t bound = rc_bound(rc, prob);
            node += node;
            // rc_node's steps, leaving from the outcome that differs from
            // its match bit: a 0 against 1, a 1 against 0 (-1.63 M against
            // a computed stop value; without an early exit +11.5 M).
            if (rc.code < bound) {
                rc_zero(rc, cell, prob, bound);
                if (match_bit != 0)
                    break;
            } else {
                rc_one(rc, cell, prob, bound);
                node += CELL;
                if (match_bit == 0)
                    break;
            }
            if (node >= NODE_END)
                return true;
        }
        // The plain tree takes the rest in pairs: after an odd number of
        // bits (node = CELL << done + the bits, 29 - done zeros above it),
        // one on its own first (-2.10 M against bit by bit).
        static_assert(CELL == 4 && LIT_TREE_SIZE == 1u << 8);
        if ((__builtin_clz(node) & 1) == 0 && !rc_node(rc, cell_at(cells, node), node))
            return false;
    }
    return rc_bittree_pairs(rc, cells, NODE_END, node);
}

// The host's literal: all eight bits in line and without a branch, since a
// literal's bits are the least predictable of the stream.
LZMA_INLINE bool literal_without_branches(RangeDecoder &rc, uint32_t *cells, bool matched,
                                          uint32_t match, uint32_t &node)
{
    constexpr uint32_t NODE_END = LIT_NODE_END;
    constexpr uint32_t BITS = 8;
    if (!matched) {
        uint32_t prob = cell_at(cells, node);
#pragma GCC unroll 8
        for (uint32_t i = 0; i < BITS; ++i)
            if (!rc_node_ahead(rc, cells, node, prob))
                return false;
        return true;
    }
    // Matched: offset is NODE_END while the bits so far equal their match
    // bits, and 0 from the first that differs, so that the cell of a bit
    // is offset + match bit + node in either tree. The cells of both
    // possible next bits are loaded while a bit is decoded; the last
    // bit's lie within the coder, since no match bit is left for them.
    uint32_t offset = NODE_END;
    match = match * CELL * 2;
    uint32_t match_bit = match & offset;
    uint32_t at = offset + match_bit + node;
    uint32_t prob = cell_at(cells, at);
#pragma GCC unroll 8
    for (uint32_t i = 0; i < BITS; ++i) {
        if (!rc_normalize(rc))
            return false;
        match += match;
        const uint32_t offset0 = offset & ~match_bit;
        const uint32_t offset1 = offset & match_bit;
        const uint32_t at0 = offset0 + (match & offset0) + node * 2;
        const uint32_t at1 = offset1 + (match & offset1) + node * 2 + CELL;
        const uint32_t prob0 = cell_at(cells, at0);
        const uint32_t prob1 = cell_at(cells, at1);
        const uint32_t one = rc_mask(rc, prob, cell_at(cells, at));
        node = node * 2 + (one & CELL);
        offset = select(one, offset0, offset1);
        match_bit = match & offset;
        at = select(one, at0, at1);
        prob = select(one, prob0, prob1);
    }
    return true;
}

// The byte of a literal, from the coder at cells; match is the byte rep0
// behind while the symbol before was a match or repeat, else none.
LZMA_INLINE bool lzma_literal(RangeDecoder &rc, uint32_t *cells, bool matched, uint32_t match,
                              uint32_t &byte)
{
    uint32_t node = NODE_ROOT;
    if (!(BRANCHY_LITERALS ? literal_with_branches(rc, cells, matched, match, node)
                           : literal_without_branches(rc, cells, matched, match, node)))
        return false;
    byte = node / CELL - LIT_TREE_SIZE;
    return true;
}

// A length of 2..273 from the length coder at cells. The run of 1 bits
// across LenChoice and LenChoice2 picks the range: LenLow, LenMid or LenHigh.
// pos_state is a byte offset, CELL apart.
LZMA_INLINE bool lzma_len(RangeDecoder &rc, uint32_t *cells, uint32_t pos_state, uint32_t &len)
{
    uint32_t choices;
    if (!rc_bit(rc, cells[LEN_CHOICE], choices))
        return false;
    if (choices != 0) {
        uint32_t bit;
        if (!rc_bit(rc, cells[LEN_CHOICE + 1], bit))
            return false;
        choices += bit;
    }
    // The tree's node ends at its value + 2^bits; base takes that off and
    // adds the range's first length.
    constexpr uint32_t HIGH_FIRST = MATCH_LEN_MIN + 2 * (1u << LEN_LOW_BITS);
    uint32_t *tree = cells + LEN_HIGH;
    uint32_t node_end = CELL << LEN_HIGH_BITS;
    uint32_t base = HIGH_FIRST - (1u << LEN_HIGH_BITS);
    uint32_t node = NODE_ROOT;
    if (choices < 2) {
        tree = &cell_at(cells + LEN_LOW + choices * (LEN_MID - LEN_LOW),
                        pos_state * (1u << LEN_LOW_BITS));
        node_end = CELL << LEN_LOW_BITS;
        base = MATCH_LEN_MIN + choices * (1u << LEN_LOW_BITS) - (1u << LEN_LOW_BITS);
        // Three bits: the first on its own, then a pair.
        static_assert(LEN_LOW_BITS % 2 == 1 && LEN_HIGH_BITS % 2 == 0);
        if (!rc_node(rc, cell_at(tree, node), node))
            return false;
    }
    if (!rc_bittree_pairs(rc, tree, node_end, node))
        return false;
    len = node / CELL + base;
    return true;
}

// The distance of a match of length len; END_MARKER ends the stream.
LZMA_INLINE bool lzma_distance(RangeDecoder &rc, uint32_t *probs, uint32_t len, uint32_t &dist)
{
    uint32_t len_state = len - MATCH_LEN_MIN;
    if (len_state >= LEN_STATES)
        len_state = LEN_STATES - 1;
    constexpr uint32_t SLOT_END = CELL << POS_SLOT_BITS;
    static_assert(POS_SLOT_BITS % 2 == 0);
    uint32_t node = NODE_ROOT;
    if (!rc_bittree_pairs(rc, probs + POS_SLOT + (len_state << POS_SLOT_BITS), SLOT_END, node))
        return false;
    const uint32_t slot = (node - SLOT_END) / CELL;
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

// rep0 goes in front of the older distances (rep1, rep2, rep3): slots 0 ..
// last - 1 move one back, and the distance in slot `last` is dropped.
LZMA_INLINE void push_front(uint32_t *older, uint32_t last, uint32_t rep0)
{
    for (uint32_t *to = older + last; to != older; --to)
        *to = to[-1];
    older[0] = rep0;
}

// A repeat of the older distance in slot `at`: returns it, the new rep0,
// and rep0 and the distances in front of it move one back.
LZMA_INLINE uint32_t rep_to_front(uint32_t *older, uint32_t at, uint32_t rep0)
{
    const uint32_t dist = older[at];
    push_front(older, at, rep0);
    return dist;
}

}  // namespace

LzmaResult lzma_decode(LzmaParams *params, const uint8_t *in, uint32_t in_count,
                       uint8_t *out, uint32_t out_count)
{
    uint32_t *const probs = lzma_workspace();
    params->prob_base = probs;
    const uint32_t lc = params->lc;
    const uint32_t lp = params->lp;
    const uint32_t pb_mask = ((1u << params->pb) - 1) * CELL;

    const uint32_t cells = lzma_workspace_cells(lc, lp);
    for (uint32_t i = 0; i < cells; ++i)
        probs[i] = PROB_INIT;

    RangeDecoder rc = {0xFFFFFFFFu, 0, in, in + in_count, 1u << PROB_BITS};
    // Built once, not inside each loop.
    keep_in_register(rc.prob_one);
    for (uint32_t i = 0; i < LZMA_RC_INIT_SIZE; ++i) {
        if (rc.in == rc.in_end)
            return LzmaResult::data_error;
        rc.code = (rc.code << 8) | *rc.in++;
    }

    // The literal coder's number, ((pos AND (2^lp - 1)) << lc) + (prev >>
    // (8 - lc)), is pos * 256 + prev masked and shifted right by 8 - lc.
    // Masking off the bits the shift drops as well turns shift and scaling
    // to the coder's bytes into one multiply by 3072 / 2^(8 - lc).
    const uint32_t lit_mask = ((LIT_TREE_SIZE << lp) - 1) & (~0u << (8 - lc));
    const uint32_t lit_scale = (LITERAL_CODER_SIZE * CELL) >> (8 - lc);
    uint32_t *const lit_probs = probs + LITERAL;

    // The table's address in a register for the whole loop.
    const uint16_t *next_state = NEXT_STATE.row[0];
    keep_in_register(next_state);

    uint32_t pos = 0;
    uint32_t prev = 0;  // out[pos - 1], or 0 while nothing is out
    uint32_t state = 0;
    // rep0 stays in a register; the older three are taken only by matches
    // and repeats, and live in memory so that the bit loops keep theirs
    // (-1.8 M instructions).
    uint32_t rep0 = 1;
    uint32_t older[3] = {1, 1, 1};  // rep1, rep2, rep3

    while (pos < out_count) {
        const uint32_t pos_state = (pos * CELL) & pb_mask;
        uint32_t bit;
        // The IsMatch and IsRep0Long cells of the state and posState.
        uint32_t *const pos_cells = &cell_at(probs, state + pos_state);
        if (!rc_bit(rc, pos_cells[IS_MATCH], bit))
            return LzmaResult::data_error;
        // A literal: one byte from the coder of pos and prev.
        if (bit == 0) {
            const uint32_t coder = (((pos << 8) | prev) & lit_mask) * lit_scale;
            // After a match or repeat pos >= 1, and rep0 <= pos.
            const bool matched = !state_after_literal(state);
            const uint32_t match = matched ? out[pos - rep0] : 0;
            if (!lzma_literal(rc, &cell_at(lit_probs, coder), matched, match, prev))
                return LzmaResult::data_error;
            out[pos++] = static_cast<uint8_t>(prev);
            state = next_states(next_state, state)[AFTER_LITERAL * STATES];
            continue;
        }

        // Else a match or a repeat. The run of 1 bits across IsRep, IsRepG0,
        // IsRepG1, IsRepG2 names the kind: none a match, 1 a repeat of rep0,
        // 2..4 of rep1..rep3. IsRep and IsRepG0, the most frequent, outside
        // the loop. From kind_cells, the state's cell in each group is a
        // fixed offset on. The walk stays in line: in a helper of its own
        // GCC no longer carries the kind each exit knows into the tests
        // below (+1.0 to +2.0 M instructions, 20 to 80 bytes).
        uint32_t *const kind_cells = state_cells(probs, state);
        uint32_t kind;
        if (!rc_bit(rc, kind_cells[IS_REP], kind))
            return LzmaResult::data_error;
        if (kind != KIND_MATCH) {
            if (!rc_bit(rc, kind_cells[IS_REP_G0], bit))
                return LzmaResult::data_error;
            kind += bit;
        }
        if (kind > KIND_REP0) {
            do {
                if (!rc_bit(rc, kind_cells[IS_REP + kind * STATES], bit))
                    return LzmaResult::data_error;
                kind += bit;
            } while (bit != 0 && kind < KIND_REP3);
        }
        if (kind == KIND_MATCH) {
            // A match: its distance, the new rep0, follows the length.
            push_front(older, 2, rep0);
            state = next_states(next_state, state)[AFTER_MATCH * STATES];
        } else {
            // A repeat: of rep0, one byte or a length; of an older one, a
            // length.
            if (kind == KIND_REP0) {
                if (!rc_bit(rc, pos_cells[IS_REP0_LONG], bit))
                    return LzmaResult::data_error;
                if (bit == 0) {
                    // A short repeat: one byte from rep0. By the invariant
                    // above, rep0 > pos only at pos 0.
                    state = next_states(next_state, state)[AFTER_SHORT_REP * STATES];
                    if (pos == 0)
                        return LzmaResult::data_error;
                    prev = out[pos - rep0];
                    out[pos++] = static_cast<uint8_t>(prev);
                    continue;
                }
            } else {
                rep0 = rep_to_front(older, kind - KIND_REP0 - 1, rep0);
            }
            state = next_states(next_state, state)[AFTER_REP * STATES];
        }

        // Match and repeat alike: the length, a match's distance, the copy.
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
        if (rep0 > pos)
            return LzmaResult::data_error;
        const uint32_t left = out_count - pos;
        if (len > left)
            len = left;
        prev = out_copy(out, pos, rep0, len);
        pos += len;
    }

    // The last bit may have left the range short: the byte that would refill
    // it must exist, though it is not taken.
    if (rc.range < RC_TOP && rc.in == rc.in_end)
        return LzmaResult::data_error;
    return LzmaResult::ok;
}
