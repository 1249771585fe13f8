/*
 * Turns a list of symbol calls into LZMA data, as a decoder's mirror image. Each symbol call picks
 * probability cells from state_ and the output position and codes its bits through encode_bit or
 * encode_direct. Only then does it update state_, reps_ or expected_, because a decoder reads the
 * same cells before it knows the symbol. The bit coders narrow low_ and range_, and normalize
 * hands finished bytes to shift_low, which settles carries and fills bytes_. finish belongs once,
 * after the last symbol.
 */
#include "tests/lzma_symbol_encoder.h"

#include <bit>

namespace {

// The cell layout, written out independently of the decoder's derivation.
constexpr uint32_t IS_MATCH = 0, IS_REP = 192, IS_REP_G0 = 204, IS_REP_G1 = 216,
                   IS_REP_G2 = 228, IS_REP0_LONG = 240, POS_SLOT = 432, SPEC_POS = 688,
                   ALIGN = 802, LEN_CODER = 818, REP_LEN_CODER = 1332, LITERAL = 1846;
constexpr uint32_t TOP = 1u << 24;

}  // namespace

// Every cell starts at 1024, half of 2048, so both bit values are equally likely. With lc 3 and lp
// 0 there are 1846 + 768 * 8 = 7990 cells.
LzmaSymbolEncoder::LzmaSymbolEncoder(uint32_t lc, uint32_t lp, uint32_t pb)
    : lc_(lc), lp_(lp), pb_(pb), probs_(LITERAL + (768u << (lc + lp)), 1024)
{
}

// ---- range encoder ----------------------------------------------------------

void LzmaSymbolEncoder::shift_low()
{
    // A byte is held back in cache (with a run of 0xFF behind it) until it is
    // known whether a carry will still reach it.
    if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
        const auto carry = static_cast<uint8_t>(low_ >> 32);
        uint8_t byte = cache_;
        // With 0x12 in cache_, two 0xFF bytes behind it and a carry, this writes 13 00 00, as the
        // sum wraps in the cast. The very first byte comes from the initial cache_ of 0.
        do {
            bytes_.push_back(static_cast<uint8_t>(byte + carry));
            byte = 0xFF;
        } while (--cache_size_ != 0);
        cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    ++cache_size_;
    low_ = (low_ & 0x00FFFFFFu) << 8;
}

void LzmaSymbolEncoder::encode_bit(uint32_t &prob, uint32_t bit)
{
    // prob is the chance of a 0 in 2048ths. The full range with prob 1024 gives 0x1FFFFF * 1024 =
    // 0x7FFFFC00; a 0 then raises prob to 1056, a 1 lowers it to 992. The shifts by 5 keep prob
    // within 31 to 2017, so neither part is ever empty.
    const uint32_t bound = (range_ >> 11) * prob;
    if (bit == 0) {
        range_ = bound;
        prob += (2048 - prob) >> 5;
    } else {
        low_ += bound;
        range_ -= bound;
        prob -= prob >> 5;
    }
    normalize();
}

void LzmaSymbolEncoder::normalize()
{
    decoder_range_ = range_;
    while (range_ < TOP) {
        range_ <<= 8;
        shift_low();
    }
}

void LzmaSymbolEncoder::encode_direct(uint32_t value, uint32_t bits)
{
    while (bits-- != 0) {
        range_ >>= 1;
        if ((value >> bits) & 1)
            low_ += range_;
        normalize();
    }
}

void LzmaSymbolEncoder::encode_tree(uint32_t base, uint32_t bits, uint32_t value)
{
    uint32_t node = 1;
    while (bits-- != 0) {
        const uint32_t bit = (value >> bits) & 1;
        encode_bit(probs_[base + node], bit);
        node = node * 2 + bit;
    }
}

void LzmaSymbolEncoder::encode_tree_reverse(uint32_t base, uint32_t bits, uint32_t value)
{
    uint32_t node = 1;
    for (uint32_t i = 0; i < bits; ++i) {
        const uint32_t bit = (value >> i) & 1;
        encode_bit(probs_[base + node], bit);
        node = node * 2 + bit;
    }
}

std::vector<uint8_t> LzmaSymbolEncoder::finish()
{
    for (int i = 0; i < 5; ++i)
        shift_low();
    return bytes_;
}

// ---- symbols ----------------------------------------------------------------

uint32_t LzmaSymbolEncoder::pos_state() const
{
    return static_cast<uint32_t>(expected_.size()) & ((1u << pb_) - 1);
}

void LzmaSymbolEncoder::literal(uint8_t byte)
{
    const auto pos = static_cast<uint32_t>(expected_.size());
    encode_bit(probs_[IS_MATCH + state_ * 16 + pos_state()], 0);
    const uint32_t prev = pos != 0 ? expected_.back() : 0;
    const uint32_t coder = ((pos & ((1u << lp_) - 1)) << lc_) + (prev >> (8 - lc_));
    const uint32_t base = LITERAL + coder * 768;
    uint32_t node = 1;
    // States from 7 up mean that the last symbol was a copy. The byte at rep0 then selects between
    // two further trees until the first differing bit; the other two tests keep the index inside
    // expected_.
    bool matched = state_ >= 7 && valid_ && reps_[0] <= pos;
    const uint32_t match_byte = matched ? expected_[pos - reps_[0]] : 0;
    for (int i = 7; i >= 0; --i) {
        const uint32_t bit = (byte >> i) & 1;
        const uint32_t match_bit = (match_byte >> i) & 1;
        encode_bit(probs_[base + (matched ? 256 + match_bit * 256 : 0) + node], bit);
        node = node * 2 + bit;
        matched = matched && bit == match_bit;
    }
    expected_.push_back(byte);
    state_ = state_ < 4 ? 0 : state_ < 10 ? state_ - 3 : state_ - 6;
}

// len must be 2 to 273, since the subtraction wraps below 2. Length 17 becomes 15 and goes to the
// middle tree as 7; 273 becomes 271 and goes to the high tree as 255.
void LzmaSymbolEncoder::encode_len(uint32_t coder, uint32_t len)
{
    const uint32_t ps = pos_state();
    len -= 2;
    if (len < 8) {
        encode_bit(probs_[coder], 0);
        encode_tree(coder + 2 + ps * 8, 3, len);
    } else if (len < 16) {
        encode_bit(probs_[coder], 1);
        encode_bit(probs_[coder + 1], 0);
        encode_tree(coder + 130 + ps * 8, 3, len - 8);
    } else {
        encode_bit(probs_[coder], 1);
        encode_bit(probs_[coder + 1], 1);
        encode_tree(coder + 258, 8, len - 16);
    }
}

void LzmaSymbolEncoder::encode_distance(uint32_t len, uint32_t distance)
{
    const uint32_t len_state = len - 2 < 4 ? len - 2 : 3;
    uint32_t slot = distance;
    if (distance >= 4) {
        // Distance 300 has top bit 8 and a 0 below it, so slot 16. Seven bits remain above base
        // 256, and the rest, 44, goes out as 2 in three direct bits and 12 in the align tree.
        const auto top = static_cast<uint32_t>(31 - std::countl_zero(distance));
        slot = top * 2 + ((distance >> (top - 1)) & 1);
    }
    encode_tree(POS_SLOT + len_state * 64, 6, slot);
    if (slot < 4)
        return;
    const uint32_t bits = (slot >> 1) - 1;
    const uint32_t base = (2 | (slot & 1)) << bits;
    const uint32_t rest = distance - base;
    if (slot < 14) {
        // The - 1 makes up for trees starting at node 1: slot 4 uses cell 688 and slot 5 begins at
        // 689.
        encode_tree_reverse(SPEC_POS + base - slot - 1, bits, rest);
    } else {
        encode_direct(rest >> 4, bits - 4);
        encode_tree_reverse(ALIGN, 4, rest & 15);
    }
}

void LzmaSymbolEncoder::copy(uint32_t len)
{
    const uint32_t rep0 = reps_[0];
    if (!valid_ || rep0 > expected_.size()) {
        valid_ = false;
        return;
    }
    // Goes byte by byte because the source may overlap what is being written: rep0 1 repeats the
    // last byte len times.
    for (uint32_t i = 0; i < len; ++i)
        expected_.push_back(expected_[expected_.size() - rep0]);
}

void LzmaSymbolEncoder::match(uint32_t rep0, uint32_t len)
{
    encode_bit(probs_[IS_MATCH + state_ * 16 + pos_state()], 1);
    encode_bit(probs_[IS_REP + state_], 0);
    encode_len(LEN_CODER, len);
    encode_distance(len, rep0 - 1);
    reps_[3] = reps_[2];
    reps_[2] = reps_[1];
    reps_[1] = reps_[0];
    reps_[0] = rep0;
    state_ = state_ < 7 ? 7 : 10;
    copy(len);
}

void LzmaSymbolEncoder::short_rep()
{
    encode_bit(probs_[IS_MATCH + state_ * 16 + pos_state()], 1);
    encode_bit(probs_[IS_REP + state_], 1);
    encode_bit(probs_[IS_REP_G0 + state_], 0);
    encode_bit(probs_[IS_REP0_LONG + state_ * 16 + pos_state()], 0);
    state_ = state_ < 7 ? 9 : 11;
    if (expected_.empty())
        valid_ = false;
    copy(1);
}

void LzmaSymbolEncoder::rep(uint32_t index, uint32_t len)
{
    encode_bit(probs_[IS_MATCH + state_ * 16 + pos_state()], 1);
    encode_bit(probs_[IS_REP + state_], 1);
    if (index == 0) {
        encode_bit(probs_[IS_REP_G0 + state_], 0);
        encode_bit(probs_[IS_REP0_LONG + state_ * 16 + pos_state()], 1);
    } else {
        encode_bit(probs_[IS_REP_G0 + state_], 1);
        encode_bit(probs_[IS_REP_G1 + state_], index == 1 ? 0 : 1);
        if (index != 1)
            encode_bit(probs_[IS_REP_G2 + state_], index == 2 ? 0 : 1);
        // Saved first, as the shift below overwrites it; index 3 turns reps a, b, c, d into d, a,
        // b, c.
        const uint32_t rep = reps_[index];
        for (uint32_t i = index; i > 0; --i)
            reps_[i] = reps_[i - 1];
        reps_[0] = rep;
    }
    encode_len(REP_LEN_CODER, len);
    state_ = state_ < 7 ? 8 : 11;
    copy(len);
}

void LzmaSymbolEncoder::end_marker()
{
    encode_bit(probs_[IS_MATCH + state_ * 16 + pos_state()], 1);
    encode_bit(probs_[IS_REP + state_], 0);
    encode_len(LEN_CODER, 2);
    // Distance all ones is slot 63 with every further bit set. State, reps and output stay as they
    // were.
    encode_distance(2, 0xFFFFFFFFu);
}

void encode_every_symbol(LzmaSymbolEncoder &e)
{
    // 300 bytes of history let the reach-back of 290 land inside the output. The two matches leave
    // rep0 at 1 and rep1 at 290.
    for (uint32_t i = 0; i < 300; ++i)
        e.literal(static_cast<uint8_t>(i * 13 + (i >> 3)));
    e.match(290, 273);
    e.match(1, 2);
    e.short_rep();
    e.rep(1, 40);
    e.rep(3, 12);
    e.rep(2, 9);
    e.rep(0, 3);
    e.literal('#');
    e.match(16, 17);
}
