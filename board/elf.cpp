/*
 * Turns the bytes of an ELF file into the segments and entry point that the board loads.
 * read_elf_file reads the whole file and passes it to parse_elf, which checks the identification
 * bytes, then the header, then each program header, and stops at the first problem with a message
 * in error. Each offset taken from the file is checked against its size before it is followed,
 * because the big-endian readers check nothing themselves.
 */
#include "board/elf.h"

#include "image/elf32.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace {

using namespace elf32;

uint16_t be16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

uint32_t be32(std::span<const uint8_t> b, size_t at) {
    // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would run
    // into the sign bit.
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

}  // namespace

std::optional<ElfImage> parse_elf(std::span<const uint8_t> file, std::string &error) {
    if (file.size() < EHDR_SIZE || file[0] != 0x7F || file[1] != 'E' || file[2] != 'L' || file[3] != 'F') {
        error = "not an ELF file";
        return std::nullopt;
    }
    if (file[4] != ELFCLASS32) {
        error = "not a 32-bit ELF file (class " + std::to_string(file[4]) + ")";
        return std::nullopt;
    }
    if (file[5] != ELFDATA2MSB) {
        error = "not a big-endian ELF file (data encoding " + std::to_string(file[5]) + ")";
        return std::nullopt;
    }
    // Multi-byte fields are read only after the data encoding is known to be big-endian, which
    // be16 and be32 assume.
    const uint16_t type = be16(file, 16);
    const uint16_t machine = be16(file, 18);
    if (machine != EM_MIPS) {
        error = "not a MIPS ELF file (machine " + std::to_string(machine) + ")";
        return std::nullopt;
    }
    if (type != ET_EXEC) {
        error = "not an executable ELF file (type " + std::to_string(type) + ")";
        return std::nullopt;
    }

    const uint32_t phoff = be32(file, 28);
    const uint16_t phentsize = be16(file, 42);
    const uint16_t phnum = be16(file, 44);
    // Testing phoff first keeps the subtraction from wrapping, and the product is taken in 64
    // bits. A count of zero skips the test and ends below as no loadable segment.
    if (phnum != 0 && (phentsize < PHDR_SIZE || phoff > file.size() ||
                       uint64_t{phnum} * phentsize > file.size() - phoff)) {
        error = "program header table lies outside the file";
        return std::nullopt;
    }

    ElfImage image;
    image.entry = be32(file, 24);
    for (uint32_t i = 0; i < phnum; ++i) {
        // Steps by the file's own entry size, which may be larger than PHDR_SIZE.
        const size_t ph = phoff + size_t{i} * phentsize;
        if (be32(file, ph) != PT_LOAD) continue;
        const uint32_t offset = be32(file, ph + 4);
        const uint32_t vaddr = be32(file, ph + 8);
        const uint32_t filesz = be32(file, ph + 16);
        const uint32_t memsz = be32(file, ph + 20);
        // Written without offset + filesz, which could wrap in 32 bits. In a 100-byte file, offset
        // 90 with filesz 20 fails because 20 > 10.
        if (offset > file.size() || filesz > file.size() - offset) {
            error = "segment " + std::to_string(i) + " lies outside the file";
            return std::nullopt;
        }
        if (filesz > memsz) {
            error = "segment " + std::to_string(i) + " holds more file bytes than memory";
            return std::nullopt;
        }
        if (memsz == 0) continue;
        // Ending exactly at the top is allowed: 0xFFFFF000 with 0x1000 bytes passes, with 0x1001
        // it does not.
        if (uint64_t{vaddr} + memsz > 0x100000000ull) {
            error = "segment " + std::to_string(i) + " wraps past the end of the address space";
            return std::nullopt;
        }
        image.segments.push_back({vaddr, memsz, {file.begin() + offset, file.begin() + offset + filesz}});
    }
    if (image.segments.empty()) {
        error = "no loadable segment (PT_LOAD)";
        return std::nullopt;
    }
    const bool entry_inside = std::any_of(image.segments.begin(), image.segments.end(), [&](const ElfSegment &s) {
        // Subtracting avoids the end address, which would wrap to 0 for a segment that reaches the
        // top of the address space.
        return image.entry >= s.vaddr && image.entry - s.vaddr < s.memsz;
    });
    if (!entry_inside) {
        error = "entry point " + hex_word(image.entry) + " lies outside the loadable segments";
        return std::nullopt;
    }
    return image;
}

std::optional<ElfImage> read_elf_file(const std::string &path, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto image = parse_elf(file, error);
    if (!image) error = path + ": " + error;
    return image;
}

uint32_t elf_base(const ElfImage &image) {
    // Stays UINT32_MAX for an image without segments, which parse_elf never returns.
    uint32_t base = UINT32_MAX;
    for (const ElfSegment &s : image.segments) base = std::min(base, s.vaddr);
    return base;
}
