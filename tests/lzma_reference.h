// A plain, slow LZMA decoder kept beside lzma_decode to check it against:
// each primitive as simple as it can be written, every cell indexed from its
// group's start, no shortcuts. The differential test and the fuzz target
// require both to agree on the result, every output byte and every cell.
#pragma once

#include <stdint.h>

#include "loader/lzma_decode.h"

// Same contract as lzma_decode, but on the caller's workspace `cells`, which
// must hold 1846 + 768 << (lc + lp) cells; they are all set to 1024 first.
LzmaResult lzma_reference_decode(uint32_t lc, uint32_t lp, uint32_t pb, uint32_t *cells,
                                 const uint8_t *in, uint32_t in_count, uint8_t *out,
                                 uint32_t out_count);
