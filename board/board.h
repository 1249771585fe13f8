// The emulated board: a 24Kc core with RAM through kseg0 and the polled UART,
// entered the way the boot monitor enters an image. One board_boot() call is
// one boot on a fresh engine; everything it saw comes back in a BoardRun.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "board/elf.h"
#include "board/mips_insn.h"
#include "startup/memory_map.h"

constexpr uint32_t RESET_STATUS = 0x00400004;  // BEV, ERL: the model's reset value
constexpr uint32_t RESET_CONFIG = 0x80008482;
constexpr uint32_t DEFAULT_RAM_MIB = 64;
constexpr uint32_t MAX_RAM_MIB = MAX_LOAD_BYTES >> 20;
constexpr uint32_t LSR_READY = 0x60;  // THRE and TEMT set: what LSR reads once no script is left

// The default instruction budget covers the boot of any image the image build
// accepts. Of the streams measured on this board (made with the tests' symbol
// encoder), the costliest is one of length-2 matches that each reach back to
// the first byte: 224 instructions per output byte (random bytes take 164,
// short repeats 65); its largest image that the build accepts, a 19,000,000-
// byte kernel, boots in 4.30e9. The bound takes 230 per byte of a kernel that
// fills the 24,772,608-byte room, 2 per byte for the start-up's copy of an
// image that size (1.7 measured) and 10 M for the largest workspace fill
// (lc 8, lp 4: 3 per cell). With run_kernel the kernel's run is paid from what
// the boot left of the same budget.
constexpr uint64_t WORST_BOOT_PER_BYTE = 230 + 2;
constexpr uint64_t WORST_WORKSPACE_FILL = 10'000'000;
constexpr uint64_t WORST_BOOT = WORST_BOOT_PER_BYTE * KERNEL_ROOM + WORST_WORKSPACE_FILL;  // 5.76e9
constexpr uint64_t DEFAULT_BUDGET = 6'000'000'000;
static_assert(DEFAULT_BUDGET >= WORST_BOOT);

// Boot monitor arguments and the other registers at entry, chosen so that each
// is recognisable wherever it turns up.
constexpr std::array<uint32_t, 4> DEFAULT_ARGS = {0xA0A0A0A0, 0xA1A1A1A1, 0xA2A2A2A2, 0xA3A3A3A3};
constexpr uint32_t default_gpr(unsigned n) { return n == 0 ? 0 : 0x5EED0000u | n << 8 | n; }
constexpr std::array<uint32_t, 32> default_gprs() {
    std::array<uint32_t, 32> r{};
    for (unsigned n = 0; n < 32; ++n) r[n] = default_gpr(n);
    return r;
}

// The word that fills untouched RAM at a physical address: a reserved opcode
// (so running into it faults at once) with the word index in its low 26 bits
// (so a copy is never mistaken for untouched memory within 256 MiB).
constexpr uint32_t pattern_word(uint32_t phys) { return 0xEC000000u | ((phys >> 2) & 0x03FFFFFF); }

// [start, end) in kseg0 (or kseg1) addresses.
struct MemRange {
    uint32_t start = 0;
    uint32_t end = 0;
    bool operator==(const MemRange &) const = default;
};

struct SnapshotRequest {
    uint32_t address = 0;           // taken the first time the PC reaches it, before it runs
    std::vector<MemRange> memory;   // copied at that moment
};

struct BoardConfig {
    ElfImage image;
    std::optional<uint32_t> load_addr;  // put the image here instead, entering at the same offset
    std::array<uint32_t, 4> args = DEFAULT_ARGS;  // a0..a3
    std::array<uint32_t, 32> gpr = default_gprs();  // every other register; entries 0 and 4..7 are not used
    uint32_t ram_mib = DEFAULT_RAM_MIB;
    uint32_t status = RESET_STATUS;
    uint32_t config = RESET_CONFIG;
    std::vector<uint32_t> lsr_script;   // successive LSR reads; then LSR_READY
    uint64_t budget = DEFAULT_BUDGET;   // instructions from the entry, delay slots included
    bool run_kernel = false;            // at the hand-off keep going into the kernel
    std::vector<SnapshotRequest> snapshots;
    std::optional<MemRange> stack;      // watched for the lowest address written
    size_t max_uart_log = size_t{1} << 22;   // accesses kept in BoardRun::uart
    size_t max_events = size_t{1} << 24;     // events kept in BoardRun::events
};

enum class RunEnd {
    hand_off,  // first instruction at KERNEL_LOAD_ADDR after code ran at or above LOADER_LINK_ADDR
    halt,      // an unconditional branch to itself
    fault,
    budget,
    refused,   // the board would not boot this image or configuration
};

enum class FaultKind {
    none,
    unmapped_read,   // outside RAM and the UART
    unmapped_write,
    unmapped_fetch,
    uart_offset,     // a UART register other than THR and LSR
    uart_width,      // a UART access that is not 32 bits wide
    exception,       // the core raised an exception (code in BoardFault::exception)
    stopped,         // the emulator stopped without a cause (e.g. a wait instruction)
    emulator,        // the emulator reported an error of its own
};

struct BoardFault {
    FaultKind kind = FaultKind::none;
    uint32_t address = 0;    // the access's address (memory and UART faults)
    uint32_t size = 0;       // its width in bytes
    uint32_t exception = 0;  // the emulator's exception number (12 address error, 20 reserved
                             // instruction, 26/27 TLB miss, ...)
    std::string detail;      // emulator error text
};

struct BoardStop {
    RunEnd end = RunEnd::refused;
    // hand-off: KERNEL_LOAD_ADDR; halt: the branch; budget: the block that did not
    // run; fault: the block that was running (the emulator gives no finer PC),
    // or for a fetch outside RAM the address it could not fetch.
    uint32_t pc = 0;
    // Executed from the image's entry (the kernel's: from the hand-off); a fault
    // counts the whole block it happened in.
    uint64_t instructions = 0;
    BoardFault fault;
};

struct Registers {
    std::array<uint32_t, 32> gpr{};
    uint32_t pc = 0, hi = 0, lo = 0, status = 0;
};

struct UartAccess {
    bool write = false;  // false: LSR read (value returned); true: THR write (value stored)
    uint32_t value = 0;
    bool operator==(const UartAccess &) const = default;
};

struct BoardEvent {
    EventKind kind = EventKind::sync;
    uint8_t op = 0;        // cache operation
    uint8_t reg = 0;       // CP0 register and select
    uint8_t sel = 0;
    uint32_t pc = 0;
    uint32_t address = 0;  // cache: effective address
    uint32_t value = 0;    // CP0: the word written or read
    uint32_t console_offset = 0;  // console bytes received before it
};

struct BoardSnapshot {
    uint32_t address = 0;
    bool reached = false;
    uint64_t instructions = 0;  // executed before it
    Registers regs;
    std::vector<std::vector<uint8_t>> memory;  // one per requested range
};

struct BoardRun {
    BoardStop stop;                       // how the image's run ended (hand_off also when run on)
    std::optional<BoardStop> kernel_stop; // with run_kernel after a hand-off: how the kernel's run ended
    std::string error;                    // refused: why

    std::optional<Registers> kernel_entry;  // at the kernel's first instruction
    std::string console;                  // low 8 bits of every THR word
    std::vector<UartAccess> uart;
    bool uart_truncated = false;
    std::vector<BoardEvent> events;
    bool events_truncated = false;
    std::vector<BoardSnapshot> snapshots;  // in request order
    std::optional<uint32_t> stack_low;     // lowest stack address written
    // Where the record stood at the hand-off (the kernel's part comes after).
    size_t hand_off_console = 0, hand_off_events = 0, hand_off_uart = 0;

    uint32_t entry = 0;                   // where the image was entered
    uint32_t displacement = 0;            // load address minus the file's address
    std::vector<uint8_t> ram;             // RAM after the run, from physical 0
    std::vector<ElfSegment> loaded;       // what the boot monitor put where (displaced)
};

BoardRun board_boot(const BoardConfig &config);

// Whether the whole range at a kseg0/kseg1 address is RAM on a board of that size.
bool board_in_ram(uint32_t address, uint64_t length, uint32_t ram_mib);

// RAM after the run at a kseg0/kseg1 address; empty when any of it lies outside RAM.
std::span<const uint8_t> board_memory(const BoardRun &run, uint32_t address, uint32_t length);
std::optional<uint32_t> board_word(const BoardRun &run, uint32_t address);
// What the board put there before entry (the pattern with the loaded segments
// over it), likewise.
std::vector<uint8_t> board_initial_memory(const BoardRun &run, uint32_t address, uint32_t length);

struct ChangedMemory {
    std::vector<MemRange> ranges;  // at most the cap, lowest first, in kseg0 addresses
    size_t total = 0;              // how many there were in all
};

// Ranges of RAM that differ from what the board put there before entry (the
// pattern with the loaded segments over it), outside the allowed ranges. A
// range begins and ends at a changed byte and goes on while every word it
// covers holds one, so bytes that happen to match the old value inside a
// written stretch do not split it.
ChangedMemory board_changed(const BoardRun &run, std::span<const MemRange> allowed, size_t cap = 16);

// One line each, for people.
std::string describe_stop(const BoardStop &stop);
std::string describe_event(const BoardEvent &event);
std::string describe_run(const BoardRun &run);  // the summary line, without a line end
