// What the board's engine and its readers of RAM after a run share: the
// address segments and the pattern that fills untouched RAM.
#pragma once

#include <cstdint>

constexpr uint32_t KSEG0 = 0x80000000u;
constexpr uint32_t KSEG1 = 0xA0000000u;
constexpr uint32_t KSEG2 = 0xC0000000u;

inline uint32_t load_be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

inline void store_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// pattern_word() over [from, to), both word-aligned physical addresses.
void fill_pattern(uint8_t *out, uint32_t from, uint32_t to);
