// The end-to-end tests' view of the loader: its images (built by
// tests/e2e_images.sh), a boot on the emulated board, and one check of
// everything that holds for any boot whatever the payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "loader/lzma_format.h"

using Bytes = std::vector<uint8_t>;

// An image file as the boot monitor takes it, with what its build wrote beside it.
struct LoaderImage {
    std::string name;
    Bytes file;    // the image file
    ElfImage elf;  // what the boot monitor takes from it
    std::map<std::string, uint32_t> map;  // the link-time values (NAME.map)
    Bytes kernel;                         // the raw kernel in its payload; empty where none is known

    const Bytes &bytes() const { return elf.segments.at(0).bytes; }  // the image, S bytes
    uint32_t value(const std::string &key) const;
    size_t payload_offset() const { return value("payload_start") - value("startup"); }
};

// One image of the set, read once per test program.
const LoaderImage &e2e_image(const std::string &name);

// A copy whose image file has payload bytes from `offset` on replaced (header
// fields the image build would refuse, corruptions), at the payload's file
// offset 0x1000 + (payload_start - LOADER_LINK_ADDR). Size and layout stay.
// A payload offset counts from the LZMA header's first byte (LZMA_HEADER_*).

struct PayloadPatch {
    size_t offset;  // into the payload
    Bytes bytes;
};
LoaderImage with_payload_bytes(const LoaderImage &image, const std::vector<PayloadPatch> &patches);
LoaderImage with_payload_bit_flipped(const LoaderImage &image, size_t offset, unsigned bit);
Bytes le32(uint32_t value);  // a header field's four bytes

struct PayloadHeader {
    uint32_t properties;
    uint32_t kernel_size;  // the low half of the uncompressed size
};
PayloadHeader payload_header(const LoaderImage &image);

enum class LoaderEnd { hand_off, bad_properties, bad_size, data_error };
void PrintTo(LoaderEnd end, std::ostream *os);
// The end that the header alone decides, before any decoding: a properties
// byte the loader refuses, or a size that does not fit below it.
std::optional<LoaderEnd> header_end(const PayloadHeader &h);
std::string expected_console(LoaderEnd end);  // as the serial line carries it

struct BootSetup {
    std::array<uint32_t, 4> args = DEFAULT_ARGS;
    uint32_t status = RESET_STATUS;
    uint32_t config = RESET_CONFIG;
    std::optional<uint32_t> load_addr;  // default: KERNEL_LOAD_ADDR, as the file says
    uint64_t budget = DEFAULT_BUDGET;
};

struct LoaderBoot {
    BoardConfig config;
    BoardRun run;  // snapshot 0 is taken at run_loader's entry
};
LoaderBoot boot_loader(const LoaderImage &image, const BootSetup &setup = {});

// Everything a boot of this loader must show, whatever its payload: the end
// that its header and decoding call for (and `end`, when given), the console
// to the byte, start-up's coprocessor-0 writes, cache lines and barriers, the
// kernel's cache lines and nothing after them, the state at run_loader's
// entry, the globals at the end, the stack and every byte of memory outside
// the regions the loader may write.
void expect_loader_boot(const LoaderImage &image, const LoaderBoot &boot, std::optional<LoaderEnd> end);

// The kernel region holds the image's raw kernel byte for byte.
void expect_kernel_loaded(const LoaderImage &image, const BoardRun &run);

// What the loader makes of the image's payload, worked out on the host: its
// header's tests, then the board's form of the decoder built for the host,
// guarded, on the same bytes into a region of the declared size.
struct HostDecode {
    LoaderEnd end;
    Bytes kernel;  // the region after the call, at a hand-off
};
HostDecode host_decode(const LoaderImage &image);

// After the host's hand-off, the board's kernel region holds the host's
// output byte for byte (the end itself: expect_loader_boot with host.end).
void expect_kernel_as_host(const BoardRun &run, const HostDecode &host);

// Bytes of stack below STACK_TOP that the run wrote.
uint32_t stack_used(const LoaderImage &image, const BoardRun &run);
