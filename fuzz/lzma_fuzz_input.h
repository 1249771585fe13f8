// The fuzz target's input, as the target reads it and the seed writer
// writes it:
//   [properties byte] [output count, 2 bytes little-endian] [LZMA data ...]
#pragma once

#include <cstddef>

constexpr size_t FUZZ_PROPERTIES = 0;   // any byte: the target reduces it below the limit
constexpr size_t FUZZ_OUT_COUNT = 1;    // 2 bytes, little-endian
constexpr size_t FUZZ_HEADER_SIZE = 3;  // the LZMA data follows
