// libFuzzer target for lzma_decode, on inputs laid out as
// fuzz/lzma_fuzz_input.h says: the properties, an output count, LZMA data.
// Whatever it holds, the decoder must not crash, hang, read outside the data,
// or write outside the output count and the workspace. The data and the
// output area are heap blocks of exactly their size, and the workspace is
// fenced with poisoned words, so AddressSanitizer stops any stray access.
// It must also agree with the plain reference decoder on the result, on
// every byte of the output area and on every cell of the workspace.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/lzma_fuzz_input.h"
#include "loader/lzma_decode.h"
#include "loader/lzma_format.h"
#include "tests/lzma_reference.h"

namespace {

constexpr uint32_t MAX_LC_LP = 8;  // lc up to 8 stays reachable; 794 KB of cells at most
static_assert(MAX_LC_LP >= 8, "lp is cut, never lc");
constexpr size_t GUARD_WORDS = 64;
constexpr size_t MAX_CELLS = lzma_workspace_cells(MAX_LC_LP, 0);

uint32_t workspace[GUARD_WORDS + MAX_CELLS + GUARD_WORDS];
uint32_t reference_cells[MAX_CELLS];
constexpr uint8_t UNWRITTEN = 0xA5;  // both output areas start as this

}  // namespace

uint32_t *lzma_workspace() { return workspace + GUARD_WORDS; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < FUZZ_HEADER_SIZE)
        return 0;
    // Every byte gives valid properties: those of the byte below the limit.
    const LzmaProperties props = lzma_split_properties(data[FUZZ_PROPERTIES] % LZMA_PROPERTIES_LIMIT);
    const uint32_t lc = props.lc;
    uint32_t lp = props.lp;
    const uint32_t pb = props.pb;
    if (lc + lp > MAX_LC_LP)
        lp = MAX_LC_LP - lc;
    const uint32_t out_count = data[FUZZ_OUT_COUNT] | uint32_t{data[FUZZ_OUT_COUNT + 1]} << 8;

    // Only this call's cells are addressable.
    const uint32_t cell_bytes = lzma_workspace_bytes(lc, lp);
    ASAN_POISON_MEMORY_REGION(workspace, sizeof workspace);
    ASAN_UNPOISON_MEMORY_REGION(lzma_workspace(), cell_bytes);

    const std::unique_ptr<uint8_t[]> out(new uint8_t[out_count]);
    std::memset(out.get(), UNWRITTEN, out_count);
    LzmaParams params = {lc, lp, pb, nullptr};
    const uint8_t *in = data + FUZZ_HEADER_SIZE;
    const auto in_count = static_cast<uint32_t>(size - FUZZ_HEADER_SIZE);
    const LzmaResult result = lzma_decode(&params, in, in_count, out.get(), out_count);
    if (params.prob_base != lzma_workspace() ||
        (result != LzmaResult::ok && result != LzmaResult::data_error))
        __builtin_trap();

    const std::unique_ptr<uint8_t[]> ref_out(new uint8_t[out_count]);
    std::memset(ref_out.get(), UNWRITTEN, out_count);
    const LzmaResult ref = lzma_reference_decode(lc, lp, pb, reference_cells, in, in_count,
                                                 ref_out.get(), out_count);
    if (ref != result || std::memcmp(out.get(), ref_out.get(), out_count) != 0 ||
        std::memcmp(lzma_workspace(), reference_cells, cell_bytes) != 0)
        __builtin_trap();
    return 0;
}
