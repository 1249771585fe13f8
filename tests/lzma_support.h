// Host-side support for the decoder's tests, fuzz seeds and benchmark:
// fixtures, reference streams from liblzma and lzma_alone, guarded memory, and
// the probability workspace that lzma_decode finds through lzma_workspace().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "loader/lzma_decode.h"
#include "loader/lzma_format.h"
#include "tests/test_files.h"

using Bytes = std::vector<uint8_t>;

LzmaParams lzma_params_of(LzmaProperties p);

// ---- fixtures -----------------------------------------------------------------

// A fixed generator, so every fixture and every seeded case is the same on
// every machine and run.
struct Lcg {
    uint32_t state;
    uint32_t next()
    {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    uint32_t below(uint32_t n) { return n == 0 ? 0 : next() % n; }
};

Bytes fixture_text(size_t size);                  // English-like words and lines
Bytes fixture_random(size_t size, uint32_t seed);  // incompressible
Bytes fixture_runs(size_t size);                  // runs of one byte, some past 273
Bytes fixture_mips_code(size_t size);             // big-endian MIPS code of the cross libc

// ---- reference streams ----------------------------------------------------------

// An LZMA "alone" file: the header (LZMA_HEADER_SIZE bytes), then the LZMA data.
struct LzmaFile {
    LzmaProperties props;
    uint32_t dict_size;
    uint64_t size;  // all ones: not declared, the data ends with the end marker
    Bytes data;
};
LzmaFile lzma_file_parse(const Bytes &bytes);
Bytes lzma_file_bytes(const LzmaFile &file);  // the header, then the data

// Compresses with liblzma's raw LZMA1 encoder behind a written header, which
// declares the exact size also when the end marker follows.
LzmaFile compress_liblzma(const Bytes &raw, LzmaProperties props, bool end_marker,
                          uint32_t dict_size = 1u << 23);
// Compresses with the lzma_alone tool, for lc + lp above liblzma's limit of 4.
LzmaFile compress_lzma_alone(const Bytes &raw, LzmaProperties props, bool end_marker);
// liblzma for lc + lp up to 4, otherwise lzma_alone.
LzmaFile compress_reference(const Bytes &raw, LzmaProperties props, bool end_marker);
// liblzma's decoder of raw LZMA1 data of a known size; false on any error.
bool decompress_liblzma(const LzmaFile &file, uint8_t *out, size_t size);

// ---- guarded memory -------------------------------------------------------------

// Input placed flush against an inaccessible page: a read past its end faults.
class GuardedInput {
public:
    explicit GuardedInput(const Bytes &bytes);
    ~GuardedInput();
    GuardedInput(const GuardedInput &) = delete;
    GuardedInput &operator=(const GuardedInput &) = delete;
    const uint8_t *data() const { return data_; }
    uint32_t size() const { return size_; }

private:
    uint8_t *map_ = nullptr;
    size_t map_size_ = 0;
    const uint8_t *data_ = nullptr;
    uint32_t size_ = 0;
};

// Unwritten output bytes hold CANARY; the guards around an area hold other
// values, so that a byte copied from before the area shows as written too.
constexpr uint8_t CANARY = 0xA5;
constexpr uint8_t GUARD_BYTE = 0x5A;
constexpr uint32_t CANARY_WORD = 0xA5A5A5A5u;

// Sizes the workspace to exactly `cells` cells between canary words and
// fills all of it with the canary.
void workspace_reserve(uint32_t cells);
uint32_t *workspace_cells();
bool workspace_guards_intact();

// One decode with every guard up: the input against a fault page, the output
// area of `room` bytes between canaries, the workspace sized to the props.
struct GuardedRun {
    LzmaResult result;
    Bytes out;          // the output area after the call (canary where unwritten)
    bool out_guards;    // the canaries before and behind the area held
    bool work_guards;   // the words around the workspace held
    LzmaParams params;  // as the call left it
};
GuardedRun guarded_decode(const Bytes &in, LzmaProperties props, uint32_t out_count, size_t room);
inline GuardedRun guarded_decode(const Bytes &in, LzmaProperties props, uint32_t out_count)
{
    return guarded_decode(in, props, out_count, out_count);
}
