// Streams that reach the decoder's edges: every slot kind, direct bits at
// the boundary of the range, a code driven up to the range, repeats before
// any output. The differential test decodes them and their corruptions; the
// fuzz seeds start from them.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "loader/lzma_decode.h"
#include "tests/lzma_support.h"

struct LzmaStream {
    LzmaProperties props;
    Bytes data;
    Bytes expected;  // what the intact stream decodes to; empty: not known
    uint32_t size;   // its output count
    LzmaResult intact = LzmaResult::ok;
};

struct LzmaStreamSource {
    const char *name;
    LzmaStream (*make)();
};

// Its name in test output.
inline void PrintTo(const LzmaStreamSource &s, std::ostream *os) { *os << s.name; }

// The symbol encoder's edge streams, in a fixed order.
const std::vector<LzmaStreamSource> &lzma_edge_streams();
