/*
 * Boots loader images on the emulated board and checks what a run leaves behind against values
 * worked out from the image, its symbol map and the boot configuration. An image is loaded once
 * and cached, and patches are applied to copies of it. boot_loader runs the board and requests the
 * snapshot and stack range that the checks read later, so expect_loader_boot needs a run made by
 * it. That function settles which end was due, then compares console, events, registers, globals
 * and memory. The host's decode of the same payload gives a second opinion on the end and the
 * kernel.
 */
#include "tests/e2e_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "startup/memory_map.h"
#include "tests/image_test_support.h"
#include "tests/lzma_support.h"

namespace {

constexpr size_t IMAGE_FILE_OFFSET = 0x1000;  // where the segment, the image, starts in the file
// The mask drops the low 16 bits, the branch offset, so the instruction is recognised wherever it
// branches to.
constexpr uint32_t BAL_MASK = 0xFFFF0000u, BAL = 0x04110000u;  // bgezal $zero: branch-and-link

// Coprocessor 0 registers that start-up writes, and the fields it sets.
constexpr uint8_t CP0_COUNT = 9, CP0_COMPARE = 11, CP0_CAUSE = 13, CP0_CONFIG = 16, CP0_WATCHLO = 18,
                  CP0_WATCHHI = 19;
constexpr uint32_t STATUS_CU0 = 0x10000000u, STATUS_KSU_ERL_EXL_IE = 0x1Fu;
constexpr uint32_t CONFIG_K0 = 7u, K0_CACHEABLE = 3u;
constexpr uint8_t CACHE_D_HIT_WB_INV = 0x15, CACHE_I_HIT_INV = 0x10;

// Registers start-up may change on its way to run_loader: at, t0..t3, sp, ra.
constexpr bool startup_scratch(unsigned n) { return n == 1 || (n >= 8 && n <= 11) || n == 29 || n == 31; }

constexpr const char *BANNER = "\n\nMarlune kernel loader for AR7XXX/AR9XXX\n";
constexpr const char *NOTICE = "Kernel payload: LZMA, decoded to and started at 0x80060000\n";
constexpr const char *START_MESSAGE = "Starting kernel at 80060000...\n\n";

// The CR follows the LF, in the order the console sends them: "a\nb" becomes "a\n\rb". Expected
// texts need this before they are compared with console output or used for console offsets.
std::string with_line_ends(const std::string &text) {
    std::string line;
    for (char c : text) {
        line += c;
        if (c == '\n') line += '\r';
    }
    return line;
}

std::optional<size_t> first_mismatch(std::span<const uint8_t> have, const Bytes &want) {
    // Unequal sizes are reported before any byte is compared: 3 bytes against 5 give offset 3,
    // even if byte 0 differs too. An empty result means the two are equal.
    if (have.size() != want.size()) return std::min(have.size(), want.size());
    const auto [h, w] = std::mismatch(have.begin(), have.end(), want.begin());
    if (h == have.end()) return std::nullopt;
    return static_cast<size_t>(h - have.begin());
}

// An address that yields no word reads as 0xDEADBEEF, so the caller's comparison fails with a
// visible value instead of touching an empty optional.
uint32_t word_at(const BoardRun &run, uint32_t address) { return board_word(run, address).value_or(0xDEADBEEF); }

// The run address of the instruction behind start-up's branch-and-link and
// its delay slot, as an offset into the image.
uint32_t link_return_offset(const LoaderImage &image) {
    // The scan goes word by word from the image's start, takes the first match and stops at the
    // payload, whose compressed bytes could match by chance. The link register skips the branch
    // and its delay slot, 4 bytes each, so a branch at offset 0x40 gives 0x48.
    for (size_t at = 0; at + 4 <= image.payload_offset(); at += 4)
        if ((be32(image.bytes(), at) & BAL_MASK) == BAL) return static_cast<uint32_t>(at + 8);
    ADD_FAILURE() << "no branch-and-link in " << image.name;
    return 0;
}

// ---- the event log -------------------------------------------------------------

BoardEvent event(EventKind kind, uint8_t reg = 0, uint32_t value = 0) {
    BoardEvent e;
    e.kind = kind;
    e.reg = reg;
    e.value = value;
    return e;
}

BoardEvent cache_event(uint8_t op, uint32_t address) {
    BoardEvent e = event(EventKind::cache);
    e.op = op;
    e.address = address;
    return e;
}

bool same_event(const BoardEvent &a, const BoardEvent &b) {
    // The pc and the console offset are left out, as the expected events carry no values for them;
    // expect_events checks both separately.
    return a.kind == b.kind && a.op == b.op && a.reg == b.reg && a.sel == b.sel && a.address == b.address &&
           a.value == b.value;
}

// Both operations on each line from `first` up to `end_line`, data cache first.
void add_lines(std::vector<BoardEvent> &events, uint32_t first, uint32_t end_line) {
    // The end is exclusive and tested with !=, so both addresses must be a whole number of lines
    // apart or the loop steps past it. Equal addresses add nothing.
    for (uint32_t line = first; line != end_line; line += CACHE_LINE_SIZE) {
        events.push_back(cache_event(CACHE_D_HIT_WB_INV, line));
        events.push_back(cache_event(CACHE_I_HIT_INV, line));
    }
}

// Start-up's events: the coprocessor-0 writes with the masks applied to
// what it read, the barriers, and on the copying path the link copy's lines
// and one sync.
std::vector<BoardEvent> startup_events(const LoaderImage &image, const BoardConfig &config, bool copying) {
    // The order is part of the check. A Status of 0x1F must be written back as 0x10000000, with
    // CU0 set and the low five bits cleared; a Config of 0x80008487 must come back as 0x80008483,
    // with only the K0 field changed.
    std::vector<BoardEvent> events = {
        event(EventKind::cp0_write, CP0_WATCHLO, 0),
        event(EventKind::cp0_write, CP0_WATCHHI, 0),
        event(EventKind::cp0_write, CP0_CAUSE, 0),
        event(EventKind::cp0_read, CP0_STATUS, config.status),
        event(EventKind::cp0_write, CP0_STATUS, (config.status | STATUS_CU0) & ~STATUS_KSU_ERL_EXL_IE),
        event(EventKind::ehb),
        event(EventKind::cp0_read, CP0_CONFIG, config.config),
        event(EventKind::cp0_write, CP0_CONFIG, (config.config & ~CONFIG_K0) | K0_CACHEABLE),
        event(EventKind::cp0_write, CP0_COUNT, 0),
        event(EventKind::cp0_write, CP0_COMPARE, 0),
        event(EventKind::ehb),
    };
    if (copying) {
        // Both ends are rounded down to a line, so the last line expected is the one below the
        // line that holds GLOBALS_START.
        const uint32_t line_mask = ~(CACHE_LINE_SIZE - 1);
        add_lines(events, LOADER_LINK_ADDR & line_mask, image.value("GLOBALS_START") & line_mask);
        events.push_back(event(EventKind::sync));
    }
    return events;
}

void expect_events(const LoaderImage &image, const LoaderBoot &boot, bool handed_off) {
    const BoardRun &run = boot.run;
    ASSERT_FALSE(run.events_truncated);
    std::vector<BoardEvent> want = startup_events(image, boot.config, run.entry != LOADER_LINK_ADDR);
    // Taken before the kernel's lines are appended, this count marks where start-up's events end;
    // the loop below uses it to pick the rule for each event.
    const size_t from_startup = want.size();
    const uint32_t size = payload_header(image).kernel_size;
    if (handed_off) {
        const uint32_t line_mask = ~(CACHE_LINE_SIZE - 1);
        // The end is the line behind the one holding the kernel's last byte. A size of 1 or of
        // exactly CACHE_LINE_SIZE gives one line here, one byte more gives two. The size is not 0
        // at this point, because header_end turns that into a refusal and no hand-off.
        add_lines(want, KERNEL_LOAD_ADDR & line_mask, ((KERNEL_LOAD_ADDR + size - 1) & line_mask) + CACHE_LINE_SIZE);
    }
    const auto &have = run.events;
    const size_t common = std::min(want.size(), have.size());
    // Only the common length is compared, so neither list is overrun. When one list is just a
    // prefix of the other, the difference is reported at the shorter one's end and the missing
    // side prints as "(none)".
    const auto diverge = std::mismatch(want.begin(), want.begin() + static_cast<ptrdiff_t>(common), have.begin(), same_event);
    const size_t at = static_cast<size_t>(diverge.first - want.begin());
    EXPECT_TRUE(at == common && want.size() == have.size())
        << have.size() << " events where " << want.size() << " were expected; the first difference, at " << at
        << ": " << (at < want.size() ? describe_event(want[at]) : "(none)") << " expected, "
        << (at < have.size() ? describe_event(have[at]) : "(none)") << " seen";

    // Start-up's events come from its code in the run copy; the kernel's lines
    // from the link copy, after "done!" and before the start message.
    const uint32_t startup_end = run.entry + (image.value("run_loader") - LOADER_LINK_ADDR);
    // Console offsets count the inserted CRs as well, so both lengths are taken after line ends
    // are expanded.
    const size_t before_start_message = expected_console(LoaderEnd::hand_off).size() - with_line_ends(START_MESSAGE).size();
    for (size_t i = 0; i < have.size(); ++i) {
        const BoardEvent &e = have[i];
        const bool ok = i < from_startup ? e.pc >= run.entry && e.pc < startup_end
                                         : e.pc >= LOADER_LINK_ADDR && e.pc < image.value("payload_start") &&
                                               e.console_offset == before_start_message;
        if (!ok) {
            ADD_FAILURE() << "event " << i << " out of place: " << describe_event(e) << " after " << e.console_offset
                          << " console bytes";
            break;
        }
    }
}

// ---- state -----------------------------------------------------------------------

void expect_state_at_run_loader(const LoaderImage &image, const LoaderBoot &boot) {
    // Snapshot 0 is the one boot_loader requests at run_loader; its single memory range covers the
    // globals and one word more.
    const BoardSnapshot &at = boot.run.snapshots.at(0);
    ASSERT_TRUE(at.reached) << "run_loader never ran";
    // Register 0 is hardwired to zero and is skipped. Registers 4 to 7 are a0 to a3 and must still
    // hold the boot arguments; the others outside the scratch set must keep the values they were
    // given at entry.
    for (unsigned n = 1; n < 32; ++n) {
        if (startup_scratch(n)) continue;
        const uint32_t want = n >= 4 && n <= 7 ? boot.config.args[n - 4] : boot.config.gpr[n];
        EXPECT_EQ(at.regs.gpr[n], want) << "register $" << n << " at run_loader";
    }
    const uint32_t stack_top = image.value("STACK_TOP"), globals_end = image.value("GLOBALS_END");
    EXPECT_EQ(at.regs.gpr[29], stack_top - 16) << "sp";
    EXPECT_EQ(at.regs.gpr[31], boot.run.entry + link_return_offset(image)) << "ra";
    // The eight globals are zero, whatever the pattern put there; the word
    // behind them is as it was.
    const Bytes &globals = at.memory.at(0);
    const uint32_t words = (globals_end - image.value("GLOBALS_START")) / 4;
    const Bytes behind = board_initial_memory(boot.run, globals_end, 4);
    ASSERT_EQ(globals.size(), 4 * words + 4);
    // The loop runs one step past the globals on purpose. With eight words, indexes 0 to 7 must be
    // zero and index 8 must equal the initial memory, which catches a clearing loop that goes one
    // word too far.
    for (uint32_t i = 0; i <= words; ++i) {
        const uint32_t want = i < words ? 0 : be32(behind, 0);
        EXPECT_EQ(be32(globals, 4 * i), want) << std::hex << "the word at 0x" << image.value("GLOBALS_START") + 4 * i
                                              << " at run_loader";
    }
}

void expect_globals_at_end(const LoaderImage &image, const BoardRun &run, LoaderEnd end) {
    const PayloadHeader h = payload_header(image);
    const uint32_t payload_start = image.value("payload_start"), payload_end = image.value("payload_end");
    EXPECT_EQ(word_at(run, image.value("kernel_load_addr")), KERNEL_LOAD_ADDR);
    // These two keep describing the whole stream at every end, a completed decode included: the
    // address just behind the header, and the payload's length without the header.
    EXPECT_EQ(word_at(run, image.value("payload_next")), payload_start + LZMA_HEADER_SIZE);
    EXPECT_EQ(word_at(run, image.value("payload_left")), payload_end - payload_start - LZMA_HEADER_SIZE);
    EXPECT_EQ(word_at(run, image.value("kernel_size")), h.kernel_size);
    // How much is filled in depends on how far the loader got. Rejected properties leave all four
    // words zero, a refused size leaves lc, lp and pb set with prob_base still zero, and the ends
    // that reach the decoder have the workspace address too.
    std::array<uint32_t, 4> params{};  // lc, lp, pb, prob_base
    if (end != LoaderEnd::bad_properties) {
        const LzmaProperties p = lzma_split_properties(h.properties);
        params = {p.lc, p.lp, p.pb, 0};
        if (end != LoaderEnd::bad_size) params[3] = image.value("LZMA_WORKSPACE_ADDR");
    }
    const uint32_t at = image.value("lzma_params");
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(word_at(run, at + 4 * i), params[i]) << "lzma_params word " << i;
}

// Memory outside the regions the loader may write is as the boot monitor
// left it; the link copy is the image with the bytes that lay behind it.
void expect_memory(const LoaderImage &image, const BoardRun &run, LoaderEnd end) {
    const uint32_t globals_start = image.value("GLOBALS_START"), stack_top = image.value("STACK_TOP");
    std::vector<MemRange> allowed = {{LOADER_LINK_ADDR, globals_start}, {globals_start, stack_top}};
    // Only these two ends start decoding, so after a refusal a single changed byte in the kernel
    // region or in the workspace above the stack counts as an error.
    if (end == LoaderEnd::hand_off || end == LoaderEnd::data_error) {
        const PayloadHeader h = payload_header(image);
        allowed.push_back({KERNEL_LOAD_ADDR, KERNEL_LOAD_ADDR + h.kernel_size});
        allowed.push_back({stack_top, stack_top + lzma_workspace_bytes(lzma_split_properties(h.properties))});
    }
    const ChangedMemory changed = board_changed(run, allowed, 4);
    std::ostringstream where;
    for (const MemRange &r : changed.ranges) where << std::hex << " [0x" << r.start << ", 0x" << r.end << ")";
    EXPECT_EQ(changed.total, 0u) << "memory changed outside the loader's regions:" << where.str();

    Bytes copy = image.bytes();
    // The copy runs up to GLOBALS_START and so takes along whatever lay behind the image at the
    // run address; those bytes are fetched from the initial memory. When the loader starts at its
    // link address nothing moves, and the same bytes must simply be unchanged.
    const Bytes fill = board_initial_memory(run, run.entry + static_cast<uint32_t>(copy.size()),
                                                   globals_start - LOADER_LINK_ADDR - static_cast<uint32_t>(copy.size()));
    copy.insert(copy.end(), fill.begin(), fill.end());
    const auto mismatch = first_mismatch(board_memory(run, LOADER_LINK_ADDR, static_cast<uint32_t>(copy.size())), copy);
    EXPECT_FALSE(mismatch) << "the link copy differs from the image at offset " << mismatch.value_or(0);

    ASSERT_TRUE(run.stack_low) << "nothing was written to the stack";
    EXPECT_GE(*run.stack_low, image.value("GLOBALS_END")) << "the stack ran into the globals";
    EXPECT_LT(*run.stack_low, stack_top);
}

ElfImage parse_image_file(const LoaderImage &image) {
    std::string error;
    auto elf = parse_elf(image.file, error);
    // Exactly one segment is required, because with_payload_bytes finds the payload in the file
    // from one fixed segment offset.
    if (!elf || elf->segments.size() != 1) throw std::runtime_error(image.name + ": " + error);
    return std::move(*elf);
}

}  // namespace

uint32_t LoaderImage::value(const std::string &key) const {
    const auto it = map.find(key);
    if (it == map.end()) throw std::runtime_error(name + ".map has no " + key);
    return it->second;
}

const LoaderImage &e2e_image(const std::string &name) {
    // Callers keep references to these images while further ones are loaded; std::map leaves
    // existing elements in place on insertion, which a vector would not.
    static std::map<std::string, LoaderImage> images;
    if (const auto it = images.find(name); it != images.end()) return it->second;
    const std::string base = std::string(E2E_IMAGE_DIR) + "/" + name;
    LoaderImage image;
    image.name = name;
    image.file = read_bytes(base + ".elf");
    image.elf = parse_image_file(image);
    image.map = read_map(base + ".map");
    // The kernel file is optional. Without it the kernel stays empty, and expect_kernel_loaded
    // fails for such an image rather than comparing nothing.
    if (std::filesystem::exists(base + ".kernel")) image.kernel = read_bytes(base + ".kernel");
    return images.emplace(name, std::move(image)).first->second;
}

LoaderImage with_payload_bytes(const LoaderImage &image, const std::vector<PayloadPatch> &patches) {
    LoaderImage copy = image;
    const size_t payload = copy.bytes().size() - copy.payload_offset();
    for (const PayloadPatch &patch : patches) {
        // Each patch is checked as a whole before it is written, so it can't run past the
        // payload's end. Offsets count from the payload's first byte, the start of the LZMA
        // header.
        if (patch.offset + patch.bytes.size() > payload)
            throw std::out_of_range("patch beyond the payload of " + image.name);
        const size_t at = IMAGE_FILE_OFFSET + copy.payload_offset() + patch.offset;
        std::copy(patch.bytes.begin(), patch.bytes.end(), copy.file.begin() + static_cast<ptrdiff_t>(at));
    }
    // The patches went into the file bytes, while boot_loader hands the board the parsed form;
    // without parsing again the board would run the unpatched image.
    copy.elf = parse_image_file(copy);
    return copy;
}

LoaderImage with_payload_bit_flipped(const LoaderImage &image, size_t offset, unsigned bit) {
    const uint8_t byte = image.bytes().at(image.payload_offset() + offset);
    // XOR toggles the bit, so the byte is certain to change: 0x5D with bit 0 becomes 0x5C. The bit
    // must lie in 0 to 7, or the cast to a byte loses it.
    return with_payload_bytes(image, {{offset, {static_cast<uint8_t>(byte ^ (1u << bit))}}});
}

Bytes le32(uint32_t value) {
    // The lowest byte comes first, as in the LZMA header: 0x01000000 gives 00 00 00 01.
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

PayloadHeader payload_header(const LoaderImage &image) {
    const Bytes &b = image.bytes();
    const size_t at = image.payload_offset();
    if (b.size() < at + LZMA_HEADER_SIZE) throw std::out_of_range(image.name + ": no room for a header");
    const LzmaHeader h = lzma_header_read(&b[at]);
    // The cast keeps the low 32 bits of the header's 64-bit size, so a header whose high half
    // alone is altered yields the same kernel size.
    return {h.properties, static_cast<uint32_t>(h.uncompressed_size)};
}

std::optional<LoaderEnd> header_end(const PayloadHeader &h) {
    // Properties are judged before the size, which decides the end when both are bad. A size of
    // exactly KERNEL_ROOM passes and one byte more is refused. An empty result means the header is
    // accepted and the decoder determines the end.
    if (h.properties >= LZMA_PROPERTIES_LIMIT) return LoaderEnd::bad_properties;
    if (h.kernel_size == 0 || h.kernel_size > KERNEL_ROOM) return LoaderEnd::bad_size;
    return std::nullopt;
}

void PrintTo(LoaderEnd end, std::ostream *os) {
    // The enum value is the index, so the names must stay in the order of LoaderEnd's enumerators.
    constexpr const char *NAMES[] = {"hand-off", "properties halt", "size refusal", "data-error halt"};
    *os << NAMES[static_cast<size_t>(end)];
}

std::string expected_console(LoaderEnd end) {
    std::string text = std::string(BANNER) + NOTICE;
    switch (end) {
    case LoaderEnd::hand_off: text += std::string("Decompressing kernel... done!\n") + START_MESSAGE; break;
    case LoaderEnd::bad_properties: text += "Incorrect LZMA stream properties!\n\nSystem halted!\n"; break;
    case LoaderEnd::bad_size: text += "Incorrect kernel size!\n\nSystem halted!\n"; break;
    case LoaderEnd::data_error: text += "Decompressing kernel... failed, data error!\n\nSystem halted!\n"; break;
    }
    return with_line_ends(text);
}

LoaderBoot boot_loader(const LoaderImage &image, const BootSetup &setup) {
    LoaderBoot boot;
    BoardConfig &c = boot.config;
    c.image = image.elf;
    c.args = setup.args;
    c.status = setup.status;
    c.config = setup.config;
    c.load_addr = setup.load_addr;
    c.budget = setup.budget;
    c.ram_mib = 64;  // room for the largest workspace, lc 8 and lp 4
    const uint32_t globals_start = image.value("GLOBALS_START"), globals_end = image.value("GLOBALS_END");
    // The range reaches 4 bytes past the globals, so that expect_state_at_run_loader can see
    // whether the word behind them was touched.
    c.snapshots = {{image.value("run_loader"), {{globals_start, globals_end + 4}}}};
    c.stack = MemRange{globals_end, image.value("STACK_TOP")};
    boot.run = board_boot(c);
    return boot;
}

void expect_loader_boot(const LoaderImage &image, const LoaderBoot &boot, std::optional<LoaderEnd> end) {
    const BoardRun &run = boot.run;
    ASSERT_NE(run.stop.end, RunEnd::refused) << run.error;
    // A refusal and a data error both stop the board in a halt, so the run alone can't tell them
    // apart. The header is asked first; only if it is acceptable does the way the run stopped
    // choose between hand-off and data error.
    const LoaderEnd seen = header_end(payload_header(image))
                               .value_or(run.stop.end == RunEnd::hand_off ? LoaderEnd::hand_off : LoaderEnd::data_error);
    if (end) {
        EXPECT_EQ(seen, *end) << describe_run(run);
    }

    const bool handed_off = seen == LoaderEnd::hand_off;
    // This also catches a board that handed over although the header demanded a refusal, or that
    // ran out of budget. The later checks assume the end is settled, hence the assert.
    ASSERT_EQ(run.stop.end, handed_off ? RunEnd::hand_off : RunEnd::halt) << describe_run(run);
    EXPECT_EQ(run.console, expected_console(seen));
    if (handed_off) {
        EXPECT_EQ(run.stop.pc, KERNEL_LOAD_ADDR);
        ASSERT_TRUE(run.kernel_entry);
        for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(run.kernel_entry->gpr[4 + i], boot.config.args[i]) << "a" << i;
    } else {
        EXPECT_GE(run.stop.pc, LOADER_LINK_ADDR) << "the halt is the loader's own";
        EXPECT_LT(run.stop.pc, image.value("payload_start"));
    }
    expect_events(image, boot, handed_off);
    expect_state_at_run_loader(image, boot);
    expect_globals_at_end(image, run, seen);
    expect_memory(image, run, seen);
}

void expect_kernel_loaded(const LoaderImage &image, const BoardRun &run) {
    ASSERT_FALSE(image.kernel.empty()) << image.name << " carries no known kernel";
    const auto mismatch =
        first_mismatch(board_memory(run, KERNEL_LOAD_ADDR, static_cast<uint32_t>(image.kernel.size())), image.kernel);
    EXPECT_FALSE(mismatch) << "the kernel region differs from the kernel at offset " << mismatch.value_or(0);
}

HostDecode host_decode(const LoaderImage &image) {
    const PayloadHeader h = payload_header(image);
    // The header is judged by the same rule as for the board, so a refused payload is never
    // decoded. The kernel is filled in only for a hand-off.
    if (const auto end = header_end(h)) return {*end, {}};
    const auto stream = image.bytes().begin() + static_cast<ptrdiff_t>(image.payload_offset() + LZMA_HEADER_SIZE);
    const LzmaProperties props = lzma_split_properties(h.properties);
    const GuardedRun run = guarded_decode(Bytes(stream, image.bytes().end()), props, h.kernel_size);
    EXPECT_TRUE(run.out_guards && run.work_guards) << "the host's decode wrote outside its areas";
    if (run.result != LzmaResult::ok) return {LoaderEnd::data_error, {}};
    return {LoaderEnd::hand_off, run.out};
}

void expect_kernel_as_host(const BoardRun &run, const HostDecode &host) {
    // Two kernels exist only if both sides reached the hand-off. Ends that disagree are left to
    // expect_loader_boot, which callers run with the host's end.
    if (host.end != LoaderEnd::hand_off || run.stop.end != RunEnd::hand_off) return;
    const auto mismatch =
        first_mismatch(board_memory(run, KERNEL_LOAD_ADDR, static_cast<uint32_t>(host.kernel.size())), host.kernel);
    EXPECT_FALSE(mismatch) << "the kernel region differs from the host's output at offset " << mismatch.value_or(0);
}

uint32_t stack_used(const LoaderImage &image, const BoardRun &run) {
    // Depth is counted down from STACK_TOP to the lowest address written; a run that wrote nothing
    // there gives 0.
    return run.stack_low ? image.value("STACK_TOP") - *run.stack_low : 0;
}
