// Reading the board's RAM after a run: no engine is needed, only the RAM
// image and what the board put there before entry.
#include "board/board.h"

#include <algorithm>
#include <cstring>

#include "board/memory.h"

void fill_pattern(uint8_t *out, uint32_t from, uint32_t to) {
    for (uint32_t phys = from; phys < to; phys += 4) store_be32(out + (phys - from), pattern_word(phys));
}

namespace {

// Offset into RAM of a kseg0/kseg1 address range, if all of it is RAM.
std::optional<uint32_t> ram_offset(uint32_t address, uint64_t length, size_t ram_size) {
    if (address < KSEG0 || address >= KSEG2) return std::nullopt;
    const uint32_t phys = address - (address >= KSEG1 ? KSEG1 : KSEG0);
    if (phys + length > ram_size) return std::nullopt;
    return phys;
}

// What the board put at physical [from, to), both word-aligned, before entry:
// the pattern, with the loaded segments over it.
void fill_initial(const BoardRun &run, uint8_t *out, uint32_t from, uint32_t to) {
    fill_pattern(out, from, to);
    for (const ElfSegment &s : run.loaded) {
        const uint32_t s_from = s.vaddr - KSEG0, s_to = s_from + s.memsz;
        for (uint32_t p = std::max(s_from, from); p < std::min(s_to, to); ++p) {
            const uint32_t in_segment = p - s_from;
            out[p - from] = in_segment < s.bytes.size() ? s.bytes[in_segment] : 0;
        }
    }
}

}  // namespace

bool board_in_ram(uint32_t address, uint64_t length, uint32_t ram_mib) {
    return ram_offset(address, length, size_t{ram_mib} << 20).has_value();
}

std::span<const uint8_t> board_memory(const BoardRun &run, uint32_t address, uint32_t length) {
    const auto at = ram_offset(address, length, run.ram.size());
    if (!at) return {};
    return std::span<const uint8_t>(run.ram).subspan(*at, length);
}

std::optional<uint32_t> board_word(const BoardRun &run, uint32_t address) {
    const auto bytes = board_memory(run, address, 4);
    if (bytes.empty()) return std::nullopt;
    return load_be32(bytes.data());
}

std::vector<uint8_t> board_initial_memory(const BoardRun &run, uint32_t address, uint32_t length) {
    const auto at = ram_offset(address, length, run.ram.size());
    if (!at) return {};
    const uint32_t first_word = *at & ~3u, end_word = (*at + length + 3) & ~3u;
    std::vector<uint8_t> words(end_word - first_word);
    fill_initial(run, words.data(), first_word, end_word);
    const auto from = words.begin() + (*at - first_word);
    return std::vector<uint8_t>(from, from + length);
}

ChangedMemory board_changed(const BoardRun &run, std::span<const MemRange> allowed, size_t cap) {
    ChangedMemory changed;
    const uint32_t ram_size = static_cast<uint32_t>(run.ram.size());

    // The physical stretches to check: RAM less the allowed ranges.
    std::vector<std::pair<uint32_t, uint32_t>> skip;
    for (const MemRange &r : allowed) {
        if (r.end <= r.start || r.start < KSEG0 || r.start >= KSEG2) continue;
        const uint32_t seg = r.start >= KSEG1 ? KSEG1 : KSEG0;
        const uint32_t from = std::min(r.start - seg, ram_size);
        const uint32_t to = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{r.end} - seg, ram_size));
        if (from < to) skip.push_back({from, to});
    }
    std::sort(skip.begin(), skip.end());

    std::vector<uint8_t> expected;
    bool open = false;    // inside a run of differing bytes
    bool stored = false;  // and that run is one of the ranges kept
    const auto check = [&](uint32_t from, uint32_t to) {
        constexpr uint32_t CHUNK = 1 << 16;
        for (uint32_t chunk = from, end; chunk < to; chunk = end) {
            end = std::min(to, (chunk & ~(CHUNK - 1)) + CHUNK);
            const uint32_t first_word = chunk & ~3u;
            expected.resize(((end + 3) & ~3u) - first_word);
            fill_initial(run, expected.data(), first_word, first_word + static_cast<uint32_t>(expected.size()));
            const uint8_t *want = &expected[chunk - first_word];
            const uint8_t *have = &run.ram[chunk];
            if (std::memcmp(want, have, end - chunk) == 0) {
                open = false;
                continue;
            }
            // Word by word: a range goes on while each word holds a changed byte,
            // and begins and ends at changed bytes.
            for (uint32_t word = first_word; word < end; word += 4) {
                const uint32_t lo = std::max(word, chunk), hi = std::min(word + 4, end);
                uint32_t first = hi, last = hi;
                for (uint32_t p = lo; p < hi; ++p) {
                    if (want[p - chunk] == have[p - chunk]) continue;
                    if (first == hi) first = p;
                    last = p;
                }
                if (first == hi) {
                    open = false;
                } else if (!open) {
                    open = true;
                    ++changed.total;
                    stored = changed.ranges.size() < cap;
                    if (stored) changed.ranges.push_back({KSEG0 + first, KSEG0 + last + 1});
                } else if (stored) {
                    changed.ranges.back().end = KSEG0 + last + 1;
                }
            }
        }
        open = false;
    };
    uint32_t at = 0;
    for (const auto &[from, to] : skip) {
        if (from > at) check(at, from);
        at = std::max(at, to);
    }
    if (at < ram_size) check(at, ram_size);
    return changed;
}
