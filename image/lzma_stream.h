// The payload's LZMA-alone stream on the image tool's side: its settings, its
// header as read from a file, and the compressor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loader/lzma_format.h"

// Defaults: the image build's, which the bench packs its corpus with too.
struct LzmaSettings {
    uint32_t lc = 1;
    uint32_t lp = 2;
    uint32_t pb = 2;
    uint32_t dict_size = 8u << 20;
};

// Reads the header fields; nothing is checked but that LZMA_HEADER_SIZE bytes
// are there.
std::optional<LzmaHeader> parse_lzma_header(const std::vector<uint8_t> &stream);

// Splits a properties byte below LZMA_PROPERTIES_LIMIT.
LzmaSettings split_properties(uint8_t properties);

// The exact length as the uncompressed size, no end marker. Returns the
// stream, or an empty vector with *error set when liblzma refuses.
std::vector<uint8_t> lzma_pack(const std::vector<uint8_t> &data, const LzmaSettings &settings,
                               std::string *error);
