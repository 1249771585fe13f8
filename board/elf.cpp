/*
 * Turns an ELF32 big-endian MIPS executable into an ElfImage, or into a sentence saying why it was
 * refused. Both public parsers run the same template and differ only in whether the bytes come
 * from memory or from a file opened by path. Checks go from the ELF header to the program header
 * table, then to each loadable entry and the entry point; segment bytes are copied last. Offsets
 * and lengths are compared with the file size before each read, because the memory source does no
 * checking itself.
 */
#include "board/elf.h"

#include "image/input_file.h"
#include "image/elf32.h"

#include <algorithm>

namespace {

using namespace elf32;

uint16_t be16(const uint8_t *b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

// Each byte is widened before its shift, since a promoted int would be shifted into its sign bit
// by 24. Building words bytewise also makes host byte order and alignment irrelevant.
uint32_t be32(const uint8_t *b) {
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

// Where the parser takes bytes from: a file in memory, or an InputFile read a
// piece at a time, so that only the headers and the segments are ever read.
struct MemorySource {
    std::span<const uint8_t> file;
    uint64_t size() const { return file.size(); }
    // Performs no bounds check, so the caller must have tested at + length against size(). The
    // unused string only matches the call made in parse.
    bool read(uint64_t at, uint8_t *out, size_t length, std::string &) const {
        std::copy_n(file.begin() + static_cast<ptrdiff_t>(at), length, out);
        return true;
    }
};

std::string bytes_text(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// The program header fields needed later, held back until every entry has passed, so that segment
// bytes are read in a second pass.
struct LoadEntry {
    uint32_t offset, vaddr, filesz, memsz;
};

// Every test is made on the headers before any segment byte is read, so a
// refused file costs no more than its headers, whatever size it claims.
template <class Source>
std::optional<ElfImage> parse(const Source &source, std::string &error) {
    const uint64_t size = source.size();
    if (size < EHDR_SIZE) {
        error = "not an ELF file (" + bytes_text(size) + ", less than the " + std::to_string(EHDR_SIZE) +
                "-byte ELF header)";
        return std::nullopt;
    }
    uint8_t header[EHDR_SIZE];
    if (!source.read(0, header, EHDR_SIZE, error)) return std::nullopt;
    if (header[0] != 0x7F || header[1] != 'E' || header[2] != 'L' || header[3] != 'F') {
        error = "not an ELF file (no ELF magic number)";
        return std::nullopt;
    }
    if (header[4] != ELFCLASS32) {
        error = "not a 32-bit ELF file (class " + std::to_string(header[4]) + ")";
        return std::nullopt;
    }
    if (header[5] != ELFDATA2MSB) {
        error = "not a big-endian ELF file (data encoding " + std::to_string(header[5]) + ")";
        return std::nullopt;
    }
    // Multi-byte fields can be read as big-endian from here only because the encoding byte was
    // tested above.
    const uint16_t type = be16(header + 16);
    const uint16_t machine = be16(header + 18);
    if (machine != EM_MIPS) {
        error = "not a MIPS ELF file (machine " + std::to_string(machine) + ")";
        return std::nullopt;
    }
    if (type != ET_EXEC) {
        error = "not an executable ELF file (type " + std::to_string(type) + ")";
        return std::nullopt;
    }

    const uint32_t entry = be32(header + 24);
    const uint32_t phoff = be32(header + 28);
    const uint16_t phentsize = be16(header + 42);
    const uint16_t phnum = be16(header + 44);
    // Larger entries are accepted: the loop steps by phentsize and reads the first PHDR_SIZE bytes
    // of each. With no entries the size is irrelevant, and the file is refused later for having no
    // loadable segment.
    if (phnum != 0 && phentsize < PHDR_SIZE) {
        error = "program header entries too small for one (e_phentsize " + std::to_string(phentsize) +
                ", at least " + std::to_string(PHDR_SIZE) + ")";
        return std::nullopt;
    }
    const uint64_t table_size = uint64_t{phnum} * phentsize;
    // Testing phoff first keeps size - phoff from wrapping. In a 100-byte file, two 32-byte
    // entries at offset 60 need 64 bytes where 40 remain, so they are refused.
    if (phnum != 0 && (phoff > size || table_size > size - phoff)) {
        error = "program header table (" + std::to_string(phnum) + (phnum == 1 ? " entry" : " entries") + " of " +
                bytes_text(phentsize) + " at offset " + std::to_string(phoff) + ") lies outside the file (" +
                bytes_text(size) + ")";
        return std::nullopt;
    }

    std::vector<LoadEntry> loads;
    uint64_t load_bytes = 0;
    for (uint32_t i = 0; i < phnum; ++i) {
        uint8_t ph[PHDR_SIZE];
        if (!source.read(phoff + uint64_t{i} * phentsize, ph, PHDR_SIZE, error)) return std::nullopt;
        // Other entry types are passed over before their ranges are looked at, yet still counted,
        // so a segment number in a message is its index in the table.
        if (be32(ph) != PT_LOAD) continue;
        // The physical address at offset 12 is left out, as placement goes by the virtual address.
        const LoadEntry e{be32(ph + 4), be32(ph + 8), be32(ph + 16), be32(ph + 20)};
        const std::string segment = "segment " + std::to_string(i);
        if (e.offset > size || e.filesz > size - e.offset) {
            error = segment + " (" + bytes_text(e.filesz) + " at offset " + std::to_string(e.offset) +
                    ") lies outside the file (" + bytes_text(size) + ")";
            return std::nullopt;
        }
        // Memory beyond the file bytes is the zero-filled tail: 0x100 file bytes in 0x180 of
        // memory leave 0x80 zeros. The reverse would have no meaning.
        if (e.filesz > e.memsz) {
            error = segment + " holds more file bytes than memory (" + std::to_string(e.filesz) + " > " +
                    std::to_string(e.memsz) + ")";
            return std::nullopt;
        }
        // Such an entry has no file bytes either, by the test above. Dropping it keeps the promise
        // that no ElfImage segment is empty.
        if (e.memsz == 0) continue;
        // The sum is taken in 64 bits, and ending exactly at the top is allowed: 0xFFFFF000 plus
        // 0x1000 passes.
        if (uint64_t{e.vaddr} + e.memsz > 0x100000000ull) {
            error = segment + " wraps past the end of the address space (" + bytes_text(e.memsz) + " at " +
                    hex_word(e.vaddr) + ")";
            return std::nullopt;
        }
        load_bytes += e.memsz;
        // Overlapping segments count in full each time. As filesz never exceeds memsz, this also
        // limits what the second pass allocates.
        if (load_bytes > MAX_LOAD_BYTES) {
            error = "the loadable segments need more than the board's largest RAM (" + bytes_text(load_bytes) +
                    ", at most " + std::to_string(MAX_LOAD_BYTES) + ")";
            return std::nullopt;
        }
        loads.push_back(e);
    }
    if (loads.empty()) {
        error = "no loadable segment (PT_LOAD)";
        return std::nullopt;
    }
    const bool entry_inside = std::any_of(loads.begin(), loads.end(), [&](const LoadEntry &e) {
        // Comparing the distance from vaddr avoids a 32-bit end address, which would be 0 for a
        // segment reaching the top. An entry point in the zero-filled tail counts as inside.
        return entry >= e.vaddr && entry - e.vaddr < e.memsz;
    });
    if (!entry_inside) {
        error = "entry point " + hex_word(entry) + " lies outside the loadable segments";
        return std::nullopt;
    }

    ElfImage image;
    image.entry = entry;
    for (const LoadEntry &e : loads) {
        ElfSegment s{e.vaddr, e.memsz, std::vector<uint8_t>(e.filesz)};
        if (!source.read(e.offset, s.bytes.data(), s.bytes.size(), error)) return std::nullopt;
        image.segments.push_back(std::move(s));
    }
    return image;
}

}  // namespace

// The segments get their own copies of the bytes, so the span need only stay valid during the
// call.
std::optional<ElfImage> parse_elf(std::span<const uint8_t> file, std::string &error) {
    return parse(MemorySource{file}, error);
}

std::optional<ElfImage> read_elf_file(const std::string &path, std::string &error) {
    std::optional<ElfImage> image;
    if (const auto file = InputFile::open(path, error)) image = parse(*file, error);
    // Failures to open and to parse both arrive here, so the path is prefixed once.
    if (!image) error = path + ": " + error;
    return image;
}

uint32_t elf_base(const ElfImage &image) {
    // Segments stand in file order, so the lowest need not be first. An image without segments
    // would yield this starting value, but parse never returns one.
    uint32_t base = UINT32_MAX;
    for (const ElfSegment &s : image.segments) base = std::min(base, s.vaddr);
    return base;
}
