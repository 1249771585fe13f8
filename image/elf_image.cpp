/*
 * Lays out a big-endian ELF32 MIPS executable in memory around a raw image. wrap_elf_image first
 * fills both string tables, because their sizes fix the offsets behind them, then allocates the
 * whole file as zeros and fills it front to back, moving one Writer past the gaps. The order is
 * ELF header, program header, zeros up to ELF_IMAGE_OFFSET, image, symbols, the two string tables
 * and the section headers.
 */
#include "image/elf_image.h"

#include "image/elf32.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace {

using namespace elf32;

constexpr uint32_t PAGE_ALIGN = 0x1000;

// Section indices, in file order of the section header table.
constexpr uint16_t TEXT_INDEX = 1, SYMTAB_INDEX = 2, STRTAB_INDEX = 3, SHSTRTAB_INDEX = 4;
constexpr uint16_t SECTION_COUNT = 5;
// ELF wants local symbols ahead of global ones, and this index goes into the symbol table's info
// field, so a new local symbol must raise it.
constexpr uint32_t FIRST_GLOBAL_SYMBOL = 2;  // behind the null and the section symbol

// A NUL-led string table; add() returns a name's offset.
struct StringTable {
    // The leading NUL makes offset 0 the empty name, which the unnamed symbols and the null
    // section use. The first added name gets 1; after "startup" (7 bytes and a NUL) the next gets
    // 9.
    std::string bytes{'\0'};
    uint32_t add(std::string_view name) {
        const auto at = static_cast<uint32_t>(bytes.size());
        bytes.append(name);
        bytes.push_back('\0');
        return at;
    }
};

// Writes at a cursor into a buffer that must already have its final size, since nothing here grows
// it. Values go high byte first whatever the host: u16(0x1234) stores 12 34.
struct Writer {
    std::vector<uint8_t> &out;
    size_t at;
    void u8(uint8_t v) { out[at++] = v; }
    void u16(uint16_t v) {
        u8(static_cast<uint8_t>(v >> 8));
        u8(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }
    void bytes(std::string_view s) {
        for (char c : s) u8(static_cast<uint8_t>(c));
    }
};

void section_header(Writer &w, uint32_t name, uint32_t type, uint32_t flags, uint32_t addr,
                    uint32_t offset, uint32_t size, uint32_t link, uint32_t info, uint32_t align,
                    uint32_t entsize) {
    for (uint32_t v : {name, type, flags, addr, offset, size, link, info, align, entsize}) w.u32(v);
}

void symbol(Writer &w, uint32_t name, uint32_t value, uint8_t bind, uint8_t type, uint16_t shndx) {
    w.u32(name);
    w.u32(value);
    w.u32(0);  // st_size
    w.u8(static_cast<uint8_t>(bind << 4 | type));
    w.u8(0);  // st_other
    w.u16(shndx);
}

}  // namespace

std::vector<uint8_t> wrap_elf_image(const std::vector<uint8_t> &image, uint32_t load_addr) {
    const auto size = static_cast<uint32_t>(image.size());

    // Symbol names in table order; section names in the order the file has
    // always had them, which is not the order of the sections.
    StringTable strtab;
    const uint32_t name_startup = strtab.add("startup");
    const uint32_t name_size = strtab.add("_binary_loader_bin_size");
    const uint32_t name_start = strtab.add("_binary_loader_bin_start");
    const uint32_t name_end = strtab.add("_binary_loader_bin_end");
    StringTable shstrtab;
    const uint32_t name_symtab = shstrtab.add(".symtab");
    const uint32_t name_strtab = shstrtab.add(".strtab");
    const uint32_t name_shstrtab = shstrtab.add(".shstrtab");
    const uint32_t name_text = shstrtab.add(".text");

    constexpr uint32_t SYMBOL_COUNT = 6;
    // Rounds up to a word. For a 5-byte image the symbols start at 0x1008, their names at 0x1068
    // (6 * 16 bytes on), the section names at 0x10B9 after 81 bytes, and shoff is 0x10DC, rounded
    // up from 0x10DA.
    const uint32_t symtab_offset = ELF_IMAGE_OFFSET + (size + 3) / 4 * 4;  // T
    const uint32_t strtab_offset = symtab_offset + SYMBOL_COUNT * SYM_SIZE;
    const auto strtab_size = static_cast<uint32_t>(strtab.bytes.size());
    const uint32_t shstrtab_offset = strtab_offset + strtab_size;
    const auto shstrtab_size = static_cast<uint32_t>(shstrtab.bytes.size());
    const uint32_t shoff = (shstrtab_offset + shstrtab_size + 3) / 4 * 4;
    std::vector<uint8_t> out(shoff + SECTION_COUNT * SHDR_SIZE, 0);

    Writer w{out, 0};
    // The literal is split because \x would otherwise take the E as a further hex digit.
    w.bytes("\x7f" "ELF");
    w.u8(ELFCLASS32);
    w.u8(ELFDATA2MSB);
    w.u8(EV_CURRENT);
    w.at = 16;  // OS ABI, ABI version and padding stay zero
    w.u16(ET_EXEC);
    w.u16(EM_MIPS);
    w.u32(1);  // e_version
    w.u32(load_addr);  // e_entry: startup, the image's first byte
    w.u32(EHDR_SIZE);  // e_phoff
    w.u32(shoff);
    w.u32(0);  // e_flags: no architecture or ABI flags
    w.u16(EHDR_SIZE);
    w.u16(PHDR_SIZE);
    w.u16(1);
    w.u16(SHDR_SIZE);
    w.u16(SECTION_COUNT);
    w.u16(SHSTRTAB_INDEX);

    // The cursor stands at 52, right behind the ELF header, so no seek is needed. ELF asks that
    // address and file offset agree modulo the alignment, so load_addr must be a multiple of
    // 0x1000.
    for (uint32_t v : {PT_LOAD, ELF_IMAGE_OFFSET, load_addr, load_addr, size, size, PF_R | PF_X, PAGE_ALIGN})
        w.u32(v);

    std::copy(image.begin(), image.end(), out.begin() + ELF_IMAGE_OFFSET);

    w.at = symtab_offset;
    symbol(w, 0, 0, STB_LOCAL, STT_NOTYPE, 0);
    symbol(w, 0, load_addr, STB_LOCAL, STT_SECTION, TEXT_INDEX);
    symbol(w, name_startup, load_addr, STB_GLOBAL, STT_NOTYPE, TEXT_INDEX);
    symbol(w, name_size, size, STB_GLOBAL, STT_NOTYPE, SHN_ABS);
    symbol(w, name_start, load_addr, STB_GLOBAL, STT_NOTYPE, TEXT_INDEX);
    symbol(w, name_end, load_addr + size, STB_GLOBAL, STT_NOTYPE, TEXT_INDEX);
    // Six symbols have brought the cursor to strtab_offset. A std::string passes its full length,
    // so the NULs inside the table are written too.
    w.bytes(strtab.bytes);
    w.bytes(shstrtab.bytes);

    w.at = shoff;
    section_header(w, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    section_header(w, name_text, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, load_addr, ELF_IMAGE_OFFSET,
                   size, 0, 0, 1, 0);
    section_header(w, name_symtab, SHT_SYMTAB, 0, 0, symtab_offset, SYMBOL_COUNT * SYM_SIZE,
                   STRTAB_INDEX, FIRST_GLOBAL_SYMBOL, 4, SYM_SIZE);
    section_header(w, name_strtab, SHT_STRTAB, 0, 0, strtab_offset, strtab_size, 0, 0, 1, 0);
    section_header(w, name_shstrtab, SHT_STRTAB, 0, 0, shstrtab_offset, shstrtab_size, 0, 0, 1, 0);
    return out;
}
