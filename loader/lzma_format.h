// The numbers of the LZMA "alone" format that more than one side needs: the
// header in front of the data, the properties byte, the range decoder's start
// and the size of the probability workspace. Freestanding and constexpr, for
// the board's loader and the host's tools and tests alike.
#pragma once

#include <stdint.h>

// ---- header -----------------------------------------------------------------

// 13 bytes in front of the LZMA data; multi-byte fields are little-endian.
constexpr uint32_t LZMA_HEADER_PROPERTIES = 0;  // 1 byte: lc + 9 * (lp + 5 * pb)
constexpr uint32_t LZMA_HEADER_DICT_SIZE = 1;   // 4 bytes
constexpr uint32_t LZMA_HEADER_SIZE_LOW = 5;    // 4 bytes: the uncompressed size's low half
constexpr uint32_t LZMA_HEADER_SIZE_HIGH = 9;   // 4 bytes: and its high half
constexpr uint32_t LZMA_HEADER_SIZE = 13;
static_assert(LZMA_HEADER_DICT_SIZE == LZMA_HEADER_PROPERTIES + 1 &&
              LZMA_HEADER_SIZE_LOW == LZMA_HEADER_DICT_SIZE + 4 &&
              LZMA_HEADER_SIZE_HIGH == LZMA_HEADER_SIZE_LOW + 4 &&
              LZMA_HEADER_SIZE == LZMA_HEADER_SIZE_HIGH + 4);

// The fields as they stand, none of them checked. (The loader itself reads
// its payload's header field by field, without this record.)
struct LzmaHeader {
    uint8_t properties;
    uint32_t dict_size;
    uint64_t uncompressed_size;
};

constexpr LzmaHeader lzma_header_read(const uint8_t *in)
{
    LzmaHeader h = {in[LZMA_HEADER_PROPERTIES], 0, 0};
    for (uint32_t i = 0; i < 4; ++i)
        h.dict_size |= uint32_t{in[LZMA_HEADER_DICT_SIZE + i]} << (8 * i);
    for (uint32_t i = 0; i < 8; ++i)
        h.uncompressed_size |= uint64_t{in[LZMA_HEADER_SIZE_LOW + i]} << (8 * i);
    return h;
}

// Writes the LZMA_HEADER_SIZE bytes at out.
constexpr void lzma_header_write(const LzmaHeader &h, uint8_t *out)
{
    out[LZMA_HEADER_PROPERTIES] = h.properties;
    for (uint32_t i = 0; i < 4; ++i)
        out[LZMA_HEADER_DICT_SIZE + i] = static_cast<uint8_t>(h.dict_size >> (8 * i));
    for (uint32_t i = 0; i < 8; ++i)
        out[LZMA_HEADER_SIZE_LOW + i] = static_cast<uint8_t>(h.uncompressed_size >> (8 * i));
}

// ---- properties byte --------------------------------------------------------

// The byte is lc + LZMA_LC_LIMIT * (lp + LZMA_LP_LIMIT * pb), each field below
// its limit, so every byte below LZMA_PROPERTIES_LIMIT (225) is valid.
constexpr uint32_t LZMA_LC_LIMIT = 9;  // literal context bits, 0..8
constexpr uint32_t LZMA_LP_LIMIT = 5;  // literal position bits, 0..4
constexpr uint32_t LZMA_PB_LIMIT = 5;  // position bits, 0..4
constexpr uint32_t LZMA_LP_UNIT = LZMA_LC_LIMIT;                  // 9: one lp in the byte
constexpr uint32_t LZMA_PB_UNIT = LZMA_LP_UNIT * LZMA_LP_LIMIT;   // 45: one pb
constexpr uint32_t LZMA_PROPERTIES_LIMIT = LZMA_PB_UNIT * LZMA_PB_LIMIT;
static_assert(LZMA_PROPERTIES_LIMIT == 225);

struct LzmaProperties {
    uint32_t lc, lp, pb;
};

// The fields of a byte below LZMA_PROPERTIES_LIMIT.
constexpr LzmaProperties lzma_split_properties(uint32_t byte)
{
    return {byte % LZMA_LC_LIMIT, byte % LZMA_PB_UNIT / LZMA_LP_UNIT, byte / LZMA_PB_UNIT};
}

constexpr uint32_t lzma_properties_byte(LzmaProperties p)
{
    return p.lc + LZMA_LP_UNIT * p.lp + LZMA_PB_UNIT * p.pb;
}

// ---- range decoder ----------------------------------------------------------

// The data opens with the range decoder's code: 5 bytes, the first of which
// falls out of the 32-bit code.
constexpr uint32_t LZMA_RC_INIT_SIZE = 5;

// The shortest stream there is: the header and the start bytes.
constexpr uint32_t LZMA_STREAM_MIN_SIZE = LZMA_HEADER_SIZE + LZMA_RC_INIT_SIZE;

// ---- probability workspace --------------------------------------------------

// 32-bit cells: the 1846 of every stream (the state's bits, distances and
// the two length coders) and then one literal coder of 768 (3 trees of 256)
// for each of the 2^(lc + lp) literal contexts.
constexpr uint32_t LZMA_BASE_CELLS = 1846;
constexpr uint32_t LZMA_LITERAL_CODER_CELLS = 768;

// At most 3,147,574 cells (lc 8, lp 4).
constexpr uint32_t lzma_workspace_cells(uint32_t lc, uint32_t lp)
{
    return LZMA_BASE_CELLS + (LZMA_LITERAL_CODER_CELLS << (lc + lp));
}

constexpr uint32_t lzma_workspace_cells(LzmaProperties p) { return lzma_workspace_cells(p.lc, p.lp); }

// At most 12,590,296 bytes.
constexpr uint32_t lzma_workspace_bytes(uint32_t lc, uint32_t lp)
{
    return sizeof(uint32_t) * lzma_workspace_cells(lc, lp);
}

constexpr uint32_t lzma_workspace_bytes(LzmaProperties p) { return lzma_workspace_bytes(p.lc, p.lp); }
