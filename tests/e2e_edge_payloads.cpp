// Writes the decoder's edge streams as payloads for the end-to-end images:
//   e2e_edge_payloads DIR
// leaves DIR/NAME.lzma for each, the LZMA header (the stream's output
// count as the size) before its data. tests/e2e_images.sh builds an image
// around each.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "tests/lzma_edge_streams.h"
#include "tests/test_files.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: e2e_edge_payloads DIR\n");
        return 1;
    }
    constexpr uint32_t DICT_SIZE = 1u << 16;  // never read by the loader
    for (const LzmaStreamSource &source : lzma_edge_streams()) {
        const LzmaStream s = source.make();
        const Bytes file = lzma_file_bytes({s.props, DICT_SIZE, s.size, s.data});
        const std::string path = std::string(argv[1]) + "/" + source.name + ".lzma";
        try {
            write_bytes(path, file);
        } catch (const std::runtime_error &error) {
            std::fprintf(stderr, "e2e_edge_payloads: %s\n", error.what());
            return 1;
        }
    }
    return 0;
}
