// Writes the fuzz target's seed corpus: small streams from the reference
// encoders, from the symbol encoder and the edge streams, each behind the
// target's header (fuzz/lzma_fuzz_input.h: properties, output count).
//
//   lzma_fuzz_seeds DIR
#include <cstdio>
#include <fstream>
#include <string>

#include "fuzz/lzma_fuzz_input.h"
#include "tests/lzma_edge_streams.h"
#include "tests/lzma_support.h"
#include "tests/lzma_symbol_encoder.h"

namespace {

void write_seed(const std::string &dir, int &n, LzmaProperties props, size_t count,
                const Bytes &data)
{
    Bytes seed(FUZZ_HEADER_SIZE);
    seed[FUZZ_PROPERTIES] = static_cast<uint8_t>(lzma_properties_byte(props));
    seed[FUZZ_OUT_COUNT] = static_cast<uint8_t>(count & 0xFF);
    seed[FUZZ_OUT_COUNT + 1] = static_cast<uint8_t>(count >> 8 & 0xFF);
    seed.insert(seed.end(), data.begin(), data.end());
    std::ofstream(dir + "/seed-" + std::to_string(n++), std::ios::binary)
        .write(reinterpret_cast<const char *>(seed.data()), static_cast<std::streamsize>(seed.size()));
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    int n = 0;

    const Bytes fixtures[] = {fixture_text(2048), fixture_runs(2048), fixture_mips_code(3072),
                              fixture_random(256, 7)};
    const LzmaProperties props_list[] = {{0, 0, 0}, {1, 2, 2}, {3, 0, 2}, {0, 4, 4}, {8, 0, 0}};
    for (const Bytes &raw : fixtures)
        for (const LzmaProperties props : props_list)
            for (const bool marker : {false, true})
                write_seed(dir, n, props, raw.size(), compress_reference(raw, props, marker).data);

    // Every kind of symbol, then the end marker.
    LzmaSymbolEncoder e(1, 2, 2);
    encode_every_symbol(e);
    e.end_marker();
    write_seed(dir, n, {1, 2, 2}, 0xFFFF, e.finish());

    // The streams at the decoder's edges, with their own output counts.
    for (const LzmaStreamSource &source : lzma_edge_streams()) {
        const LzmaStream s = source.make();
        write_seed(dir, n, s.props, s.size, s.data);
    }
    return 0;
}
