// The payload's LZMA-alone stream: its 13-byte header and the compressor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

constexpr uint32_t LZMA_HEADER_SIZE = 13;  // properties, dictionary size, 64-bit size
constexpr uint32_t LZMA_RC_INIT_SIZE = 5;  // the range decoder's start bytes
constexpr uint32_t LZMA_PROPERTIES_LIMIT = 9 * 5 * 5;  // lc < 9, lp < 5, pb < 5
constexpr uint32_t LZMA_LITERAL_CODER_CELLS = 0x300;  // one literal coder: 3 x 256 bits
// Every probability but the literal coders': is_match 192, is_rep 4 x 12,
// is_rep0_long 192, distance slots 256, special distances 114, align 16,
// and two length coders of 514 each.
constexpr uint32_t LZMA_BASE_CELLS = 1846;

struct LzmaSettings {
    uint32_t lc = 1;
    uint32_t lp = 2;
    uint32_t pb = 2;
    uint32_t dict_size = 8u << 20;
};

struct LzmaHeader {
    uint8_t properties;
    uint32_t dict_size;
    uint64_t uncompressed_size;
};

// Reads the header fields; nothing is checked but that 13 bytes are there.
std::optional<LzmaHeader> parse_lzma_header(const std::vector<uint8_t> &stream);

// Splits a properties byte below LZMA_PROPERTIES_LIMIT.
LzmaSettings split_properties(uint8_t properties);

// Bytes of the decoder's probability workspace for these literal settings.
uint64_t lzma_workspace_bytes(uint32_t lc, uint32_t lp);

// The exact length as the uncompressed size, no end marker. Returns the
// stream, or an empty vector with *error set when liblzma refuses.
std::vector<uint8_t> lzma_pack(const std::vector<uint8_t> &data, const LzmaSettings &settings,
                               std::string *error);
