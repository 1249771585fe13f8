// A small LZMA encoder that writes exactly the symbols it is told to, for
// streams no real encoder would make: repeats at position 0, reach-backs past
// the first byte, early end markers. It keeps the decoder's model (state,
// reach-backs, probabilities) and the output a decoder should write.
#pragma once

#include <cstdint>
#include <vector>

class LzmaSymbolEncoder {
public:
    LzmaSymbolEncoder(uint32_t lc, uint32_t lp, uint32_t pb);

    void literal(uint8_t byte);
    // A match whose reach-back is `rep0` (1 = the byte just written).
    void match(uint32_t rep0, uint32_t len);
    void short_rep();
    // Repeat of rep0..rep3 (index 0..3) with a length.
    void rep(uint32_t index, uint32_t len);
    void end_marker();

    // A decoder's range after the last symbol, which it normalises only before
    // the next bit: below 2^24 it needs one more byte.
    uint32_t range() const { return decoder_range_; }
    // What a decoder writes for the symbols so far, as long as they are valid.
    const std::vector<uint8_t> &expected() const { return expected_; }
    // Flushes the range encoder and returns the LZMA data.
    std::vector<uint8_t> finish();

private:
    void encode_bit(uint32_t &prob, uint32_t bit);
    void encode_direct(uint32_t value, uint32_t bits);
    void encode_tree(uint32_t base, uint32_t bits, uint32_t value);
    void encode_tree_reverse(uint32_t base, uint32_t bits, uint32_t value);
    void encode_len(uint32_t coder, uint32_t len);
    void encode_distance(uint32_t len, uint32_t distance);
    void normalize();
    void shift_low();
    void copy(uint32_t len);
    uint32_t pos_state() const;

    uint32_t lc_, lp_, pb_;
    std::vector<uint32_t> probs_;
    uint32_t state_ = 0;
    uint32_t reps_[4] = {1, 1, 1, 1};
    std::vector<uint8_t> expected_;
    bool valid_ = true;  // false once a symbol reached outside the history

    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
    uint32_t decoder_range_ = 0xFFFFFFFFu;
    uint8_t cache_ = 0;
    uint64_t cache_size_ = 1;
    std::vector<uint8_t> bytes_;
};

// 300 literals, then a symbol of every kind: a far and a near match, a short
// repeat, repeats of rep0..rep3, a literal against a match byte, a match.
void encode_every_symbol(LzmaSymbolEncoder &e);
