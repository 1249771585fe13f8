// One-call LZMA decoding into a flat output area that is its own history.
#pragma once

#include <stdint.h>

#include "loader/lzma_format.h"
#include "startup/memory_map.h"

// Four consecutive words: the image's globals region holds this record as is.
struct LzmaParams {
    uint32_t lc;           // literal context bits, 0..8
    uint32_t lp;           // literal position bits, 0..4
    uint32_t pb;           // position bits, 0..4
    uint32_t *prob_base;   // set by lzma_decode to the workspace
};

enum class LzmaResult : uint32_t { ok = 0, data_error = 1 };

// Decodes in[0..in_count) into out[0..out_count); stops at out_count or the
// end marker. Sets params->prob_base to lzma_workspace() and fills the
// lzma_workspace_cells(lc, lp) cells there before the first input byte.
// The caller answers for what is not tested: lc <= 8, lp <= 4, pb <= 4; the
// input bytes exist; out[0..out_count) may be written (an out_count of all
// ones writes until the end marker); the cells may be written; and none of
// input, output and cells overlap.
LzmaResult lzma_decode(LzmaParams *params, const uint8_t *in, uint32_t in_count,
                       uint8_t *out, uint32_t out_count);

#if defined(__mips__)
// The workspace lies above the stack, from the linker script's address on.
inline uint32_t *lzma_workspace() { return LZMA_WORKSPACE_ADDR; }
#else
// The host program supplies the probability workspace (a test's guarded buffer).
uint32_t *lzma_workspace();
#endif
