// The emulated board, driven by tiny hand-written images (tests/board_images).

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "board/board.h"
#include "startup/memory_map.h"

// Readable values in failure messages.
void PrintTo(const MemRange &r, std::ostream *os) {
    *os << std::hex << "[0x" << r.start << ", 0x" << r.end << ")" << std::dec;
}
// gtest finds PrintTo by argument-dependent lookup, so this overload has to stay out of the
// unnamed namespace below. The closing std::dec matters because std::hex sticks to the stream:
// without it, later numbers in the same failure message would print in hexadecimal.
void PrintTo(const UartAccess &a, std::ostream *os) {
    *os << (a.write ? "write THR 0x" : "read LSR 0x") << std::hex << a.value << std::dec;
}

namespace {

std::string image_path(const std::string &name) { return std::string(BOARD_IMAGE_DIR) + "/" + name + ".elf"; }

// Reads the raw bytes, for tests that damage a file before parsing it. A file that cannot be
// opened gives an empty vector instead of an error, so a caller has to check the result, as the
// ELF test does by parsing the undamaged file first.
std::vector<uint8_t> image_file(const std::string &name) {
    std::ifstream in(image_path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An unreadable image marks the test as failed but does not end it: gtest's ASSERT macros need a
// function returning void, so EXPECT is used and a config without the image comes back. The
// message to look for is then the first one, from here, not the later ones from the run.
BoardConfig config_for(const std::string &name) {
    std::string error;
    auto image = read_elf_file(image_path(name), error);
    EXPECT_TRUE(image) << error;
    BoardConfig config;
    if (image) config.image = std::move(*image);
    return config;
}

// Runs adjust last, after the image is in place, so a test can override any field, the image
// included. Left out, adjust is an empty std::function, which tests false, and the board runs with
// its defaults.
BoardRun boot(const std::string &name, const std::function<void(BoardConfig &)> &adjust = {}) {
    BoardConfig config = config_for(name);
    if (adjust) adjust(config);
    return board_boot(config);
}

BoardRun boot_with_a0(const std::string &name, uint32_t a0) {
    return boot(name, [a0](BoardConfig &c) { c.args[0] = a0; });
}

// These two build the expected log entries. The flag is UartAccess::write, so a read of LSR
// carries false and the value returned, a write to THR true and the value sent.
constexpr UartAccess lsr(uint32_t v) { return {false, v}; }
constexpr UartAccess thr(uint32_t v) { return {true, v}; }

// ---- the UART -------------------------------------------------------------

TEST(BoardUart, PolledWriteMakesTheConsoleSequence) {
    const BoardRun run = boot("uart");
    EXPECT_EQ(run.stop.end, RunEnd::halt) << describe_run(run);
    EXPECT_EQ(run.console, "Hi\n");
    // Each character costs three accesses: a poll before the write, the write, and a poll after
    // it. That is why two LSR reads stand between one THR write and the next.
    const std::vector<UartAccess> expected = {
        lsr(0x60), thr('H'), lsr(0x60), lsr(0x60), thr('i'), lsr(0x60), lsr(0x60), thr('\n'), lsr(0x60),
    };
    EXPECT_EQ(run.uart, expected);
}

TEST(BoardUart, LsrFollowsTheScriptThenReadsReady) {
    // THRE (0x20) clear keeps a wait going whatever the other bits; set ends it.
    const BoardRun run = boot("uart", [](BoardConfig &c) { c.lsr_script = {0x41, 0xDF, 0x60, 0x00, 0x20}; });
    EXPECT_EQ(run.console, "Hi\n");
    // The script runs dry halfway. 0x41 and 0xDF both have bit 0x20 clear, so the first wait needs
    // a third read, 0x60, before 'H' goes out; 0x00 then holds the wait after 'H' until 0x20 ends
    // it. From there on the board answers 0x60 by itself.
    const std::vector<UartAccess> expected = {
        lsr(0x41), lsr(0xDF), lsr(0x60), thr('H'), lsr(0x00), lsr(0x20), lsr(0x60), thr('i'), lsr(0x60),
        lsr(0x60), thr('\n'), lsr(0x60),
    };
    EXPECT_EQ(run.uart, expected);
}

// ---- faults ---------------------------------------------------------------

struct FaultCase {
    const char *name;
    uint32_t a0;  // which fault the image makes
    FaultKind kind;
    // For an exception this is the pc where the run stopped, for every other kind the address of
    // the refused access. The size counts only for the latter, which is why the exception case
    // leaves it 0.
    uint32_t address;
    uint32_t size;
};

class BoardFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(BoardFaults, EndTheRunWithWhatAndWhere) {
    const FaultCase &c = GetParam();
    const BoardRun run = boot_with_a0("faults", c.a0);
    // Fatal on purpose: the fault fields compared below mean something only if the run really
    // ended in a fault.
    ASSERT_EQ(run.stop.end, RunEnd::fault) << describe_run(run);
    EXPECT_EQ(run.stop.fault.kind, c.kind) << describe_run(run);
    if (c.kind == FaultKind::exception) {
        EXPECT_EQ(run.stop.fault.exception, 20u);  // reserved instruction: the fill pattern
        EXPECT_EQ(run.stop.pc, c.address);
    } else {
        EXPECT_EQ(run.stop.fault.address, c.address);
        EXPECT_EQ(run.stop.fault.size, c.size);
    }
    // A refused access must not reach the log, even when it was aimed at the UART, as in the byte
    // write to 0xB8020003.
    EXPECT_TRUE(run.uart.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, BoardFaults,
                         testing::Values(FaultCase{"ByteToThr", 0, FaultKind::uart_width, 0xB8020003, 1},
                                         FaultCase{"OtherUartRegister", 1, FaultKind::uart_offset, 0xB8020008, 4},
                                         FaultCase{"ReadOutsideRam", 2, FaultKind::unmapped_read, 0x88000000, 4},
                                         FaultCase{"WriteOutsideRam", 3, FaultKind::unmapped_write, 0x88000000, 4},
                                         FaultCase{"HalfWordToLsr", 4, FaultKind::uart_width, 0xB8020014, 2},
                                         FaultCase{"RunIntoUntouchedRam", 5, FaultKind::exception, 0x80100000, 0},
                                         FaultCase{"FetchOutsideRam", 6, FaultKind::unmapped_fetch, 0x88000000, 4}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- halt, budget and the instruction count --------------------------------

TEST(BoardCount, IsExactOnAKnownLoopDelaySlotsIncluded) {
    // The image runs one instruction before the loop and three per pass, delay slot included, so
    // 1000 passes make 3001. The halting instruction at 0x80060010 is not counted. The large count
    // checks that the total stays exact over a long run.
    for (uint32_t n : {1u, 2u, 1000u, 250000u}) {
        const BoardRun run = boot_with_a0("loop", n);
        EXPECT_EQ(run.stop.end, RunEnd::halt) << n;
        EXPECT_EQ(run.stop.pc, 0x80060010u) << n;
        EXPECT_EQ(run.stop.instructions, 1 + 3 * uint64_t{n}) << n;
    }
}

// With a0 = 10 the count is 1 + 3 * 10 = 31. A budget of 31 must therefore still report the halt,
// although nothing is left to spend, while 30 stops one instruction short.
TEST(BoardCount, HaltIsSeenWithoutSpendingTheBudget) {
    struct Case {
        uint64_t budget;
        RunEnd end;
    };
    // The loop takes exactly 31 instructions before its halt.
    for (const Case &c : {Case{31, RunEnd::halt}, Case{30, RunEnd::budget}, Case{1, RunEnd::budget}}) {
        const BoardRun run = boot("loop", [&](BoardConfig &cfg) {
            cfg.args[0] = 10;
            cfg.budget = c.budget;
        });
        EXPECT_EQ(run.stop.end, c.end) << c.budget;
        EXPECT_LE(run.stop.instructions, c.budget);
    }
    const BoardRun long_run = boot("loop", [](BoardConfig &c) {
        c.args[0] = 1000000;
        c.budget = 1000;
    });
    EXPECT_EQ(long_run.stop.end, RunEnd::budget);
    // Only a lower bound: the test lets the board stop a few instructions before the 1000 allowed,
    // but not give up much earlier.
    EXPECT_GT(long_run.stop.instructions, 990u);
}

// ---- the hand-off ----------------------------------------------------------

struct HandOffCase {
    uint32_t load_addr;
    // Loaded at its link address the image has nothing to copy and needs 16 instructions; loaded
    // anywhere else it needs 16 + 139 = 155.
    uint64_t instructions;  // the copy takes 139 of them
};

class BoardHandOff : public testing::TestWithParam<HandOffCase> {};

TEST_P(BoardHandOff, StopsAtTheKernelsFirstInstructionWithTheArguments) {
    const HandOffCase &c = GetParam();
    // Four different values, among them zero and all ones, so that a swapped, cleared or truncated
    // argument shows up in the register check.
    const std::array<uint32_t, 4> args = {0, 0xFFFFFFFF, LOADER_LINK_ADDR, KERNEL_LOAD_ADDR};
    const BoardRun run = boot("handoff", [&](BoardConfig &cfg) {
        cfg.load_addr = c.load_addr;
        cfg.args = args;
    });
    ASSERT_EQ(run.stop.end, RunEnd::hand_off) << describe_run(run);
    EXPECT_EQ(run.stop.pc, KERNEL_LOAD_ADDR);
    EXPECT_EQ(run.stop.instructions, c.instructions);
    // Without run_kernel the run ends at the hand-off, so there is no second stop to report.
    EXPECT_FALSE(run.kernel_stop);
    ASSERT_TRUE(run.kernel_entry);
    const Registers &r = *run.kernel_entry;
    EXPECT_EQ(r.pc, KERNEL_LOAD_ADDR);
    // $4 to $7 are a0 to a3 and must arrive untouched. Registers the image does not use must still
    // hold their start values; as those all differ, a stray write or a swap is caught. $0 is left
    // out here.
    for (unsigned n = 1; n < 32; ++n) {
        if (n >= 4 && n <= 7) EXPECT_EQ(r.gpr[n], args[n - 4]) << "a" << n - 4;
        else if ((n >= 8 && n <= 13) || n == 25 || n == 31) continue;  // what the image uses
        else EXPECT_EQ(r.gpr[n], default_gpr(n)) << "$" << n;
    }
    EXPECT_EQ(r.gpr[25], KERNEL_LOAD_ADDR);  // t9: the jump's register
    // The branch-and-link is the image's first instruction, and ra points past its delay slot,
    // hence load address + 8: 0x81D00008 for a load at 0x81D00000. It shows where the code was
    // loaded, not where it was linked.
    EXPECT_EQ(r.gpr[31], c.load_addr + 8);   // ra: where its branch-and-link ran
    EXPECT_EQ(r.status, RESET_STATUS);
}

INSTANTIATE_TEST_SUITE_P(LoadAddresses, BoardHandOff,
                         testing::Values(HandOffCase{KERNEL_LOAD_ADDR, 155}, HandOffCase{LOADER_LINK_ADDR, 16},
                                         HandOffCase{0x81D00000, 155}),
                         [](const auto &info) {
                             char name[16];
                             // gtest wants unique parameter names made of letters, digits and
                             // underscores. "At" and eight hex digits take 11 bytes with the NUL,
                             // which fits the buffer.
                             std::snprintf(name, sizeof name, "At%08X", info.param.load_addr);
                             return std::string(name);
                         });

TEST(BoardHandOffRunOn, ReportsTheKernelsOwnEnd) {
    // The image's kernel is a branch to itself written over the code that ran
    // there first: it is only seen as a halt if the board notices the new code.
    const BoardRun run = boot("handoff", [](BoardConfig &c) { c.run_kernel = true; });
    EXPECT_EQ(run.stop.end, RunEnd::hand_off) << describe_run(run);
    EXPECT_EQ(run.stop.instructions, 155u);
    ASSERT_TRUE(run.kernel_stop);
    EXPECT_EQ(run.kernel_stop->end, RunEnd::halt) << describe_run(run);
    EXPECT_EQ(run.kernel_stop->pc, KERNEL_LOAD_ADDR);
    // The kernel's instructions are counted from the hand-off on, separately from the 155 before
    // it. Its first instruction is already the halt, so the count is 0.
    EXPECT_EQ(run.kernel_stop->instructions, 0u);
}

TEST(BoardHandOff, IsReachedWithTheBudgetExactlySpent) {
    // The hand-off takes 155 instructions. As with the halt, reaching the stop on the last allowed
    // instruction counts as reaching it, and one fewer ends on the budget.
    for (const auto &[budget, end] : {std::pair{155u, RunEnd::hand_off}, std::pair{154u, RunEnd::budget}}) {
        const BoardRun run = boot("handoff", [budget](BoardConfig &c) { c.budget = budget; });
        EXPECT_EQ(run.stop.end, end) << budget << ": " << describe_run(run);
    }
}

TEST(BoardHandOff, NeedsCodeToHaveRunAtTheLinkAddress) {
    // The loop image runs at 0x80060000 from its entry on and never above the
    // link address: its end is a halt, not a hand-off.
    const BoardRun run = boot_with_a0("loop", 3);
    EXPECT_EQ(run.stop.end, RunEnd::halt);
    EXPECT_FALSE(run.kernel_entry);
}

// ---- registers, Status and Config at entry -----------------------------------

TEST(BoardEntry, RegistersAreTheArgumentsAndDistinctValues) {
    const BoardRun run = boot("loop", [](BoardConfig &c) {
        c.args[0] = 1;
        // The snapshot address is the entry point itself, so this one is taken before any
        // instruction has run. The empty list asks for registers only, no memory.
        c.snapshots = {{KERNEL_LOAD_ADDR, {}}};
    });
    ASSERT_EQ(run.snapshots.size(), 1u);
    const BoardSnapshot &s = run.snapshots[0];
    ASSERT_TRUE(s.reached);
    EXPECT_EQ(s.instructions, 0u);
    EXPECT_EQ(s.regs.pc, KERNEL_LOAD_ADDR);
    EXPECT_EQ(s.regs.status, RESET_STATUS);
    const std::array<uint32_t, 4> args = {1, DEFAULT_ARGS[1], DEFAULT_ARGS[2], DEFAULT_ARGS[3]};
    for (unsigned n = 0; n < 32; ++n) {
        const uint32_t want = n >= 4 && n <= 7 ? args[n - 4] : default_gpr(n);
        EXPECT_EQ(s.regs.gpr[n], want) << "$" << n;
    }
    // Every register starts out different from every other.
    std::set<uint32_t> distinct(s.regs.gpr.begin(), s.regs.gpr.end());
    // Other tests rely on this: a register compared with default_gpr proves something only if no
    // other register starts with the same value. The count includes $0 and the four arguments.
    EXPECT_EQ(distinct.size(), 32u);
}

TEST(BoardEntry, StatusAndConfigAreSetAsTheModelHoldsThem) {
    const BoardRun run = boot("events", [](BoardConfig &c) {
        c.status = 0x0040FF01;  // BEV, all interrupt masks, IE; ERL clear
        c.config = 0x80008483;
    });
    ASSERT_EQ(run.stop.end, RunEnd::halt) << describe_run(run);
    // The indexes below are positions in the events image's fixed sequence: entry 3 is its first
    // read of Status, entry 6 its first read of Config. The size check has to be fatal, since
    // indexing past the end is undefined.
    ASSERT_GE(run.events.size(), 7u);
    EXPECT_EQ(run.events[3].kind, EventKind::cp0_read);
    EXPECT_EQ(run.events[3].value, 0x0040FF01u);  // mfc0 Status
    EXPECT_EQ(run.events[6].kind, EventKind::cp0_read);
    EXPECT_EQ(run.events[6].value, 0x80008483u);  // mfc0 Config
}

TEST(BoardEntry, RefusesWhatTheBoardCannotBe) {
    struct Case {
        std::function<void(BoardConfig &)> adjust;
        const char *why;
    };
    // Each case spoils one setting of a config that otherwise boots. Status 0x00000010 sets the
    // user-mode bit with EXL and ERL clear. 0xA0060000 names the same physical memory as
    // 0x80060000 through kseg1, but is still refused as a load address.
    const Case cases[] = {
        {[](BoardConfig &c) { c.status = 0xFFFFFFFF; }, "cannot hold Status 0xffffffff"},
        {[](BoardConfig &c) { c.status = 0x00000010; }, "not kernel mode"},
        {[](BoardConfig &c) { c.config = 0x80008402; }, "cannot hold Config 0x80008402"},
        {[](BoardConfig &c) { c.ram_mib = 0; }, "RAM size"},
        {[](BoardConfig &c) { c.ram_mib = MAX_RAM_MIB + 1; }, "RAM size"},
        {[](BoardConfig &c) { c.load_addr = 0x84000000; }, "outside RAM"},
        {[](BoardConfig &c) { c.load_addr = 0x80100002; }, "not word-aligned"},
        {[](BoardConfig &c) { c.load_addr = 0xA0060000; }, "outside RAM"},
    };
    for (const Case &c : cases) {
        const BoardRun run = boot("loop", c.adjust);
        EXPECT_EQ(run.stop.end, RunEnd::refused) << c.why;
        EXPECT_NE(run.error.find(c.why), std::string::npos) << run.error;
    }
}

// ---- the event log -----------------------------------------------------------

TEST(BoardEvents, CacheCoprocessorAndBarriersInOrder) {
    const BoardRun run = boot("events");
    ASSERT_EQ(run.stop.end, RunEnd::halt) << describe_run(run);
    struct Want {
        EventKind kind;
        uint8_t op_or_reg;
        uint8_t sel;
        uint32_t address_or_value;
    };
    using enum EventKind;
    // The full log in program order, with nothing in between. Both cache operations run on one
    // 32-byte line before the next line starts, and the Status read near the end returns the
    // 0x10400000 written earlier.
    const Want want[] = {
        {cp0_write, 18, 0, 0},
        {cp0_write, 19, 0, 0},
        {cp0_write, 13, 0, 0},
        {cp0_read, 12, 0, RESET_STATUS},
        {cp0_write, 12, 0, 0x10400000},
        {ehb, 0, 0, 0},
        {cp0_read, 16, 0, RESET_CONFIG},
        {cp0_write, 16, 0, 0x80008483},
        {cp0_write, 9, 0, 0},
        {cp0_write, 11, 0, 0},
        {ehb, 0, 0, 0},
        {cache, 0x15, 0, 0x81800000},
        {cache, 0x10, 0, 0x81800000},
        {cache, 0x15, 0, 0x81800020},
        {cache, 0x10, 0, 0x81800020},
        {cache, 0x15, 0, 0x81800040},
        {cache, 0x10, 0, 0x81800040},
        {sync, 0, 0, 0},
        {cp0_read, 16, 1, 0x9E190C8E},  // Config1 of the 24Kc model, read in a delay slot
        {cp0_read, 12, 0, 0x10400000},  // its register is overwritten straight after
        {hazard_jump, 0, 0, 0},
    };
    ASSERT_EQ(run.events.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        const BoardEvent &e = run.events[i];
        const Want &w = want[i];
        EXPECT_EQ(e.kind, w.kind) << i << ": " << describe_event(e);
        // One table column serves two fields: cache entries compare op and address, all others reg
        // and value. Barriers use neither, so their zeros also check that these fields are left at
        // 0.
        EXPECT_EQ(e.kind == cache ? e.op : e.reg, w.op_or_reg) << i << ": " << describe_event(e);
        EXPECT_EQ(e.sel, w.sel) << i;
        EXPECT_EQ(e.kind == cache ? e.address : e.value, w.address_or_value) << i << ": " << describe_event(e);
    }
}

TEST(BoardEvents, DelaySlotThatStartsAPageIsRecordedAndItsBranchTaken) {
    // The branch ends a page, so its delay slot (an ehb) is a block of its own;
    // the board must record it without losing the branch.
    const BoardRun run = boot("page_end");
    EXPECT_EQ(run.stop.end, RunEnd::halt) << describe_run(run);
    EXPECT_EQ(run.stop.pc, 0x80061004u);
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_EQ(run.events[0].kind, EventKind::ehb);
    EXPECT_EQ(run.events[0].pc, 0x80061000u);
}

// ---- memory: snapshots, stack high-water, changes ------------------------------

TEST(BoardMemory, SnapshotsAreTakenTheFirstTimeThePcGetsThere) {
    constexpr uint32_t LINKED = LOADER_LINK_ADDR + 0x40;  // `linked` in the copy
    const BoardRun run = boot("handoff", [](BoardConfig &c) {
        c.snapshots = {
            {LINKED, {{LOADER_LINK_ADDR, LOADER_LINK_ADDR + 8}, {KERNEL_LOAD_ADDR, KERNEL_LOAD_ADDR + 8}}},
            {0x80500000, {}},
        };
    });
    ASSERT_EQ(run.snapshots.size(), 2u);
    const BoardSnapshot &s = run.snapshots[0];
    ASSERT_TRUE(s.reached);
    EXPECT_EQ(s.address, LINKED);
    EXPECT_EQ(s.regs.pc, LINKED);
    // Seven instructions before the hand-off at 155, so the copy is finished but the kernel's
    // first word is not yet written. The two memory checks below depend on that moment.
    EXPECT_EQ(s.instructions, 148u);
    EXPECT_EQ(s.regs.gpr[9], LOADER_LINK_ADDR);   // t1
    EXPECT_EQ(s.regs.gpr[13], LINKED);            // t5: the jump's register
    const std::vector<uint8_t> head(run.loaded[0].bytes.begin(), run.loaded[0].bytes.begin() + 8);
    ASSERT_EQ(s.memory.size(), 2u);
    EXPECT_EQ(s.memory[0], head);  // the copy
    EXPECT_EQ(s.memory[1], head);  // not yet overwritten by the kernel
    // An address the run never gets to keeps its entry, marked as not reached, so results stay in
    // the order of the requests.
    EXPECT_FALSE(run.snapshots[1].reached);
}

TEST(BoardMemory, StackHighWaterIsTheLowestAddressWritten) {
    const BoardRun watched = boot("stack", [](BoardConfig &c) { c.stack = MemRange{0x80FFF000, 0x81000000}; });
    ASSERT_TRUE(watched.stack_low);
    // Exact to the byte, not rounded to a word: the lowest write is a single byte at 0x80FFFFE3. A
    // watched range without any write gives no value at all, as the second run shows.
    EXPECT_EQ(*watched.stack_low, 0x80FFFFE3u);
    const BoardRun elsewhere = boot("stack", [](BoardConfig &c) { c.stack = MemRange{0x80F00000, 0x80F01000}; });
    EXPECT_FALSE(elsewhere.stack_low);
}

TEST(BoardMemory, ChangesOutsideTheAllowedRangesAreFoundToTheByte) {
    const BoardRun run = boot("stack");
    const MemRange stray{0x80300001, 0x80300002};
    // Neighbouring changed bytes are joined into one half-open range, and ranges come in ascending
    // order: one stray byte, one byte low in the stack, then the eight bytes up to its top.
    const std::vector<MemRange> all = {stray, {0x80FFFFE3, 0x80FFFFE4}, {0x80FFFFF8, 0x81000000}};
    EXPECT_EQ(board_changed(run, {}).ranges, all);
    const MemRange stack{0x80FFF000, 0x81000000};
    EXPECT_EQ(board_changed(run, std::vector{stack}).ranges, std::vector{stray});
    EXPECT_TRUE(board_changed(run, std::vector{stack, stray}).ranges.empty());
    // The limit cuts the list, not the count: one range is returned, but total still says three,
    // so a report can tell that more were found.
    const ChangedMemory capped = board_changed(run, {}, 1);
    EXPECT_EQ(capped.ranges, std::vector{stray});
    EXPECT_EQ(capped.total, 3u);
}

TEST(BoardMemory, TheLoadedImageIsPartOfWhatTheBoardPutThere) {
    // The copy at the link address is new; at 0x80060000 only the first word,
    // "b ." over the branch-and-link, differs (its delay slot stays a nop).
    const BoardRun run = boot("handoff");
    const uint32_t copied = 0x5C;
    const std::vector<MemRange> want = {{KERNEL_LOAD_ADDR, KERNEL_LOAD_ADDR + 4}, {LOADER_LINK_ADDR, LOADER_LINK_ADDR + copied}};
    EXPECT_EQ(board_changed(run, {}).ranges, want);
    const auto copy = board_memory(run, LOADER_LINK_ADDR, copied);
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), run.loaded[0].bytes.begin()));
    EXPECT_EQ(board_word(run, KERNEL_LOAD_ADDR), 0x1000FFFFu);
    // Untouched RAM holds the pattern, also seen through kseg1.
    EXPECT_EQ(board_word(run, 0x80200000), pattern_word(0x00200000));
    // The pattern goes by physical address: 0x80200000 and 0xA0200000 are both physical 0x00200000
    // and read the same word.
    EXPECT_EQ(board_word(run, 0xA0200000), pattern_word(0x00200000));
    EXPECT_FALSE(board_word(run, 0x84000000));
    // What the board put there, from an odd address across the image's end
    // into the pattern: the image as loaded, then the pattern's bytes.
    const std::vector<uint8_t> &image = run.loaded[0].bytes;
    // Three bytes before the image's end, so seven bytes take three from the image and four from
    // the pattern. from + 3 is the image size, which puts the pattern word directly behind it; its
    // bytes are compared most significant first, as the board is big-endian.
    const uint32_t from = static_cast<uint32_t>(image.size()) - 3;
    const std::vector<uint8_t> initial = board_initial_memory(run, KERNEL_LOAD_ADDR + from, 7);
    const uint32_t pattern = pattern_word(KERNEL_LOAD_ADDR - 0x80000000u + from + 3);
    const std::vector<uint8_t> want_initial = {image[from], image[from + 1], image[from + 2],
        static_cast<uint8_t>(pattern >> 24), static_cast<uint8_t>(pattern >> 16),
        static_cast<uint8_t>(pattern >> 8), static_cast<uint8_t>(pattern)};
    EXPECT_EQ(initial, want_initial);
    // Two of the four bytes would lie past the end of RAM. The answer is empty, not the two bytes
    // that exist.
    EXPECT_TRUE(board_initial_memory(run, 0x84000000 - 2, 4).empty());
}

// ---- the image file -----------------------------------------------------------

TEST(BoardElf, RefusesAnythingButABigEndianMipsExecutable) {
    struct Case {
        std::function<void(std::vector<uint8_t> &)> spoil;
        const char *why;
    };
    // Writes the most significant byte first, whatever the host's own order, because the fields of
    // a big-endian ELF file are stored that way.
    const auto put32 = [](std::vector<uint8_t> &f, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    // The ELF32 header is 52 bytes long and the first program header follows it in this image. Its
    // type is at offset 0 and its size in the file at 16; the entry point is at 24 in the ELF
    // header. Bytes 17 and 19 are the low halves of the type and machine fields.
    constexpr size_t PHDR = 52;
    const Case cases[] = {
        {[](auto &f) { f[1] = 'X'; }, "not an ELF file"},
        {[](auto &f) { f.resize(40); }, "not an ELF file"},
        {[](auto &f) { f[4] = 2; }, "not a 32-bit ELF file"},
        {[](auto &f) { f[5] = 1; }, "not a big-endian ELF file"},
        {[](auto &f) { f[19] = 3; }, "not a MIPS ELF file (machine 3)"},
        {[](auto &f) { f[17] = 1; }, "not an executable ELF file (type 1)"},
        {[&](auto &f) { put32(f, PHDR, 6); }, "no loadable segment"},
        {[&](auto &f) { put32(f, PHDR + 16, 0x7FFFFFFF); }, "lies outside the file"},
        {[&](auto &f) { put32(f, 24, 0x80070000); }, "entry point 0x80070000 lies outside"},
    };
    const std::vector<uint8_t> good = image_file("loop");
    std::string error;
    // The untouched file must parse first; otherwise the refusals below could come from a bad
    // image instead of the one spoiled field.
    ASSERT_TRUE(parse_elf(good, error)) << error;
    for (const Case &c : cases) {
        // A fresh copy for each case, so that damage does not add up and each message belongs to
        // its own change.
        std::vector<uint8_t> file = good;
        c.spoil(file);
        error.clear();
        EXPECT_FALSE(parse_elf(file, error)) << c.why;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
}

TEST(BoardElf, SegmentOutsideRamIsRefusedAtBoot) {
    BoardConfig config = config_for("loop");
    config.image.segments[0].vaddr = 0x90000000;
    // Moved together with the segment, so the entry still lies inside it and the refusal is about
    // the segment, not the entry point.
    config.image.entry = 0x90000000;
    const BoardRun run = board_boot(config);
    EXPECT_EQ(run.stop.end, RunEnd::refused);
    EXPECT_NE(run.error.find("segment at 0x90000000"), std::string::npos) << run.error;
}

}  // namespace
