// What the boot monitor takes from an image file: its loadable segments and
// entry point. Only ELF32 big-endian MIPS executables are accepted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct ElfSegment {
    uint32_t vaddr;              // where the file says it goes
    uint32_t memsz;              // bytes it occupies; beyond bytes.size() it is zero-filled
    std::vector<uint8_t> bytes;  // the file's part of it (p_filesz bytes)
};

struct ElfImage {
    uint32_t entry = 0;
    std::vector<ElfSegment> segments;  // PT_LOAD entries in file order, none empty
};

// Parses an image file. On refusal returns nothing and sets error to a
// sentence saying what is wrong with it.
std::optional<ElfImage> parse_elf(std::span<const uint8_t> file, std::string &error);
std::optional<ElfImage> read_elf_file(const std::string &path, std::string &error);

// "0x" and eight hexadecimal digits, as the board's messages show a word.
std::string hex_word(uint32_t value);

// The lowest address any segment covers: what a different load address moves.
uint32_t elf_base(const ElfImage &image);
