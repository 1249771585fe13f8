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

// The most RAM the board can have (its kseg0 RAM stays below the UART's
// physical page): segments that need more are refused before any of their
// bytes is read.
constexpr uint64_t MAX_LOAD_BYTES = uint64_t{256} << 20;

// Parses an image file. On refusal returns nothing and sets error to a
// sentence saying what is wrong with it, with the figure in parentheses.
std::optional<ElfImage> parse_elf(std::span<const uint8_t> file, std::string &error);
// The same for a file by name, prefixed "PATH: ". Only a regular file is
// opened for reading, and only its headers and segments are read.
std::optional<ElfImage> read_elf_file(const std::string &path, std::string &error);

// "0x" and eight hexadecimal digits, as the board's messages show a word.
std::string hex_word(uint32_t value);

// The lowest address any segment covers: what a different load address moves.
uint32_t elf_base(const ElfImage &image);
