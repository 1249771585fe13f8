#include "board/board.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "board/memory.h"
#include "console/uart.h"
#include "startup/memory_map.h"

namespace {

constexpr uint32_t UART_PHYS = UART_BASE - KSEG1;
constexpr uint32_t UART_WINDOW = 0x1000;  // MMIO regions come in whole 4 KiB pages
constexpr uint64_t NO_UNTIL = 0xFFFFFFFF;  // an odd address: never a PC, so only our hooks stop a run
constexpr uint32_t NO_BLOCK = 1;           // likewise never a block address

// Status bits that decide the mode: kernel mode while KSU is 0 or EXL/ERL is set.
constexpr uint32_t STATUS_KSU = 0x18;
constexpr uint32_t STATUS_EXL_ERL = 0x06;
constexpr uint32_t STATUS_IE = 0x01;

struct Board;

// An address whose instruction the board must see run: one that the scan found
// an event at (or just behind an mfc0, to read its result), a snapshot point,
// or the kernel's entry.
struct Site {
    Board *board = nullptr;
    uint32_t address = 0;
    EventInsn insn;  // what the latest scan of this address found (valid: record it)
    std::vector<size_t> snapshots;
    bool kernel_entry = false;
};

// Blocks already scanned, direct-mapped by address. An entry is dropped when
// its block is translated anew (its code may have changed) and on collision.
struct BlockEntry {
    uint32_t address = NO_BLOCK;
    uint32_t size = 0;
    bool halt = false;  // a branch to itself with its delay slot
};
constexpr size_t BLOCK_TABLE_SIZE = size_t{1} << 16;

size_t block_slot(uint64_t address) { return (address >> 2) & (BLOCK_TABLE_SIZE - 1); }

// The engine's scheme. Instructions are counted per translated block, by one
// block hook that adds the block's size as it starts: exact, delay slots
// included, and cheap. Code hooks sit only where a scan of a block, the first
// time it runs, found an event instruction, and on snapshot points and the
// kernel's entry. A block whose scan adds a hook is translated again (its
// cached translation dropped and the run restarted at it) so that the hook
// takes effect, except where the block starts in a delay slot; a block that
// the engine translates anew, as after the guest rewrote its code, is scanned
// anew.
struct Board {
    const BoardConfig &config;
    BoardRun &run;
    uc_engine *uc = nullptr;
    std::vector<BlockEntry> blocks = std::vector<BlockEntry>(BLOCK_TABLE_SIZE);
    std::unordered_map<uint32_t, std::unique_ptr<Site>> sites;

    // Instructions are counted a block at a time as each block starts, so the
    // count within a block is worked out from the PC.
    uint64_t executed = 0;     // through the end of the current block
    uint64_t block_base = 0;   // before the current block
    uint32_t block_address = 0;
    uint64_t hand_off_at = 0;

    bool ran_above_link = false;
    bool handed_off = false;
    bool ended = false;
    bool restart = false;  // stopped so that a block is translated again with its new hooks
    uint32_t restart_pc = 0;
    size_t lsr_next = 0;

    // An mfc0 has run but its result is read at the next hook, once it is in its register.
    bool read_pending = false;
    size_t read_event = 0;
    uint8_t read_rt = 0;

    Board(const BoardConfig &c, BoardRun &r) : config(c), run(r) {}

    uint32_t gpr(unsigned n) {
        uint32_t v = 0;
        uc_reg_read(uc, UC_MIPS_REG_0 + static_cast<int>(n), &v);
        return v;
    }

    uint32_t status() {
        uint32_t v = 0;
        uc_reg_read(uc, UC_MIPS_REG_CP0_STATUS, &v);
        return v;
    }

    Registers registers(uint32_t pc) {
        Registers r;
        for (unsigned n = 0; n < 32; ++n) r.gpr[n] = gpr(n);
        uc_reg_read(uc, UC_MIPS_REG_HI, &r.hi);
        uc_reg_read(uc, UC_MIPS_REG_LO, &r.lo);
        r.pc = pc;
        r.status = status();
        return r;
    }

    uint64_t executed_at(uint32_t pc) const { return block_base + (pc - block_address) / 4; }

    void finish(RunEnd end, uint32_t pc, uint64_t instructions, BoardFault fault = {}) {
        if (ended) return;
        ended = true;
        const bool kernel = handed_off && config.run_kernel;
        BoardStop stop{end, pc, instructions - (kernel ? hand_off_at : 0), std::move(fault)};
        if (kernel) run.kernel_stop = std::move(stop);
        else run.stop = std::move(stop);
        uc_emu_stop(uc);
    }

    void fault(BoardFault f, uint32_t pc) { finish(RunEnd::fault, pc, executed, std::move(f)); }

    void resolve_read() {
        read_pending = false;
        if (read_event >= run.events.size()) return;
        BoardEvent &e = run.events[read_event];
        if (read_rt != 0) e.value = gpr(read_rt);
        else if (e.reg == CP0_STATUS && e.sel == 0) e.value = status();
    }

    void record(const EventInsn &insn, uint32_t pc) {
        if (run.events.size() >= config.max_events) {
            run.events_truncated = true;
            return;
        }
        BoardEvent e;
        e.kind = insn.kind;
        e.pc = pc;
        e.console_offset = static_cast<uint32_t>(run.console.size());
        switch (insn.kind) {
        case EventKind::cache:
            e.op = insn.reg;
            e.address = gpr(insn.rt) + static_cast<uint32_t>(static_cast<int32_t>(insn.offset));
            break;
        case EventKind::cp0_write:
            e.reg = insn.reg;
            e.sel = insn.sel;
            e.value = insn.status_ie < 0 ? gpr(insn.rt) : (status() & ~STATUS_IE) | static_cast<uint32_t>(insn.status_ie);
            break;
        case EventKind::cp0_read:
            e.reg = insn.reg;
            e.sel = insn.sel;
            read_pending = true;
            read_event = run.events.size();
            read_rt = insn.rt;
            break;
        default:
            break;
        }
        run.events.push_back(e);
    }

    void take_snapshot(size_t index, uint32_t pc) {
        BoardSnapshot &s = run.snapshots[index];
        if (s.reached) return;
        s.reached = true;
        s.instructions = executed_at(pc);
        s.regs = registers(pc);
        for (const MemRange &r : config.snapshots[index].memory) {
            const auto bytes = board_memory(run, r.start, r.end > r.start ? r.end - r.start : 0);
            s.memory.emplace_back(bytes.begin(), bytes.end());
        }
    }

    void hand_off(uint32_t pc) {
        handed_off = true;
        hand_off_at = executed_at(pc);
        run.kernel_entry = registers(pc);
        run.hand_off_console = run.console.size();
        run.hand_off_events = run.events.size();
        run.hand_off_uart = run.uart.size();
        if (config.run_kernel) run.stop = {RunEnd::hand_off, pc, hand_off_at, {}};
        else finish(RunEnd::hand_off, pc, hand_off_at);
    }

    Site &site_at(uint32_t address, bool &added) {
        auto &slot = sites[address];
        if (!slot) {
            slot = std::make_unique<Site>();
            slot->board = this;
            slot->address = address;
            uc_hook hook;
            uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(on_site), slot.get(), address, address);
            added = true;
        }
        return *slot;
    }

    static bool restart_is_safe(uc_engine *uc, uint32_t address) {
        // A block that starts in a delay slot (its branch ended the block before,
        // at a page end) cannot be entered afresh without losing the branch.
        uint8_t before[4];
        if (uc_mem_read(uc, address - 4, before, 4) != UC_ERR_OK) return true;
        return !has_delay_slot(load_be32(before));
    }

    // First sight of a block: hook every event in it. Returns false when the
    // block must not run now because the run restarts at it with the new hooks.
    bool scan(uint32_t address, uint32_t size, BlockEntry &entry) {
        std::vector<uint8_t> code(size);
        if (uc_mem_read(uc, address, code.data(), size) != UC_ERR_OK) return true;
        bool added = false;
        bool first_added = false;
        for (uint32_t at = 0; at + 4 <= size; at += 4) {
            const uint32_t pc = address + at;
            const EventInsn insn = decode_event(load_be32(&code[at]));
            if (insn.valid) {
                bool here = false;
                site_at(pc, here).insn = insn;
                if (insn.kind == EventKind::cp0_read) site_at(pc + 4, added);
                added |= here;
                first_added |= here && at == 0;
            } else if (auto it = sites.find(pc); it != sites.end()) {
                it->second->insn = {};
            }
        }
        entry = {address, size, size == 8 && is_self_branch(load_be32(code.data()), address)};
        if (!added) return true;
        uc_ctl_remove_cache(uc, uint64_t{address}, uint64_t{address} + size + 4);
        if (restart_is_safe(uc, address)) {
            restart = true;
            restart_pc = address;
            uc_emu_stop(uc);
            return false;
        }
        // This pass runs as translated, without the new hooks; the block's first
        // instruction can still be recorded here, since the registers are its own.
        if (first_added) record(sites[address]->insn, address);
        return true;
    }

    static void on_block(uc_engine *, uint64_t address, uint32_t size, void *user) {
        Board &b = *static_cast<Board *>(user);
        if (b.ended) return;
        if (b.read_pending) b.resolve_read();
        const uint32_t pc = static_cast<uint32_t>(address);
        BlockEntry &entry = b.blocks[block_slot(address)];
        if (entry.address != pc || entry.size != size) {
            if (!b.scan(pc, size, entry)) return;
        }
        b.block_base = b.executed;
        b.block_address = pc;
        // A halt or the budget stops the run before the block; the PC has still
        // reached its first instruction.
        if (entry.halt) {
            b.reach(pc);
            b.finish(RunEnd::halt, pc, b.executed);
            return;
        }
        const uint64_t n = size / 4;
        if (b.executed + n > b.config.budget) {
            b.reach(pc);
            b.finish(RunEnd::budget, pc, b.executed);
            return;
        }
        b.executed += n;
        if (pc >= LOADER_LINK_ADDR) b.ran_above_link = true;
    }

    static void on_edge(uc_engine *, uc_tb *tb, uc_tb *, void *user) {
        Board &b = *static_cast<Board *>(user);
        BlockEntry &entry = b.blocks[block_slot(tb->pc)];
        if (entry.address == tb->pc) entry.address = NO_BLOCK;
    }

    // The PC has reached a site, whether or not its instruction then runs.
    // Returns false when the run ends there.
    bool reach(const Site &s) {
        if (read_pending) resolve_read();
        for (size_t index : s.snapshots) take_snapshot(index, s.address);
        if (s.kernel_entry && ran_above_link && !handed_off) hand_off(s.address);
        return !ended;
    }

    void reach(uint32_t pc) {
        if (auto it = sites.find(pc); it != sites.end()) reach(*it->second);
    }

    static void on_site(uc_engine *, uint64_t, uint32_t, void *user) {
        Site &s = *static_cast<Site *>(user);
        Board &b = *s.board;
        if (!b.ended && b.reach(s) && s.insn.valid) b.record(s.insn, s.address);
    }

    static void on_interrupt(uc_engine *, uint32_t number, void *user) {
        Board &b = *static_cast<Board *>(user);
        BoardFault f;
        f.kind = FaultKind::exception;
        f.exception = number;
        b.fault(std::move(f), b.block_address);
    }

    static bool on_unmapped(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user) {
        Board &b = *static_cast<Board *>(user);
        BoardFault f;
        f.kind = type == UC_MEM_WRITE_UNMAPPED ? FaultKind::unmapped_write
                 : type == UC_MEM_FETCH_UNMAPPED ? FaultKind::unmapped_fetch
                                                 : FaultKind::unmapped_read;
        f.address = static_cast<uint32_t>(address);
        f.size = static_cast<uint32_t>(size);
        b.fault(std::move(f), f.kind == FaultKind::unmapped_fetch ? static_cast<uint32_t>(address) : b.block_address);
        return false;
    }

    static void on_stack_write(uc_engine *, uc_mem_type, uint64_t address, int, int64_t, void *user) {
        Board &b = *static_cast<Board *>(user);
        const auto a = static_cast<uint32_t>(address);
        if (!b.run.stack_low || a < *b.run.stack_low) b.run.stack_low = a;
    }

    // A UART access other than the two the console makes.
    bool uart_refused(uint64_t offset, unsigned size, uint32_t wanted) {
        if ((offset & ~3u) == wanted && size == 4 && (offset & 3) == 0) return false;
        BoardFault f;
        f.kind = (offset & ~3u) == UART_THR || (offset & ~3u) == UART_LSR ? FaultKind::uart_width : FaultKind::uart_offset;
        f.address = UART_BASE + static_cast<uint32_t>(offset);
        f.size = size;
        fault(std::move(f), block_address);
        return true;
    }

    void log_uart(bool write, uint32_t value) {
        if (run.uart.size() < config.max_uart_log) run.uart.push_back({write, value});
        else run.uart_truncated = true;
    }

    static uint64_t on_uart_read(uc_engine *, uint64_t offset, unsigned size, void *user) {
        Board &b = *static_cast<Board *>(user);
        if (b.ended || b.uart_refused(offset, size, UART_LSR)) return 0;
        const auto &script = b.config.lsr_script;
        const uint32_t value = b.lsr_next < script.size() ? script[b.lsr_next++] : LSR_READY;
        b.log_uart(false, value);
        return value;
    }

    static void on_uart_write(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user) {
        Board &b = *static_cast<Board *>(user);
        if (b.ended || b.uart_refused(offset, size, UART_THR)) return;
        b.run.console.push_back(static_cast<char>(value & 0xFF));
        b.log_uart(true, static_cast<uint32_t>(value));
    }

    static void on_preamble_end(uc_engine *uc, uint64_t, uint32_t, void *) { uc_emu_stop(uc); }

    // Puts Status and Config through mtc0, as the model masks them, and
    // reads both back; says what it could not hold.
    std::string set_cp0(uint32_t status_wanted, uint32_t config_wanted) {
        constexpr uint32_t PREAMBLE[] = {
            0x40886000,  // mtc0 t0, Status
            0x40898000,  // mtc0 t1, Config
            0x400A8000,  // mfc0 t2, Config
        };
        constexpr uint32_t END = KSEG0 + sizeof PREAMBLE;
        for (size_t i = 0; i < std::size(PREAMBLE); ++i) store_be32(&run.ram[4 * i], PREAMBLE[i]);
        uc_reg_write(uc, UC_MIPS_REG_T0, &status_wanted);
        uc_reg_write(uc, UC_MIPS_REG_T1, &config_wanted);
        // Stopped by a hook at its end rather than by an instruction count or a
        // cache flush: either makes the engine clear its whole 1 GiB code buffer.
        uc_hook stop;
        uc_err err = uc_hook_add(uc, &stop, UC_HOOK_CODE, reinterpret_cast<void *>(on_preamble_end), nullptr, END, END);
        if (err == UC_ERR_OK) err = uc_emu_start(uc, KSEG0, NO_UNTIL, 0, 0);
        uc_hook_del(uc, stop);
        fill_pattern(run.ram.data(), 0, END - KSEG0 + 4);
        uc_ctl_remove_cache(uc, uint64_t{KSEG0}, uint64_t{END} + 4);
        if (err != UC_ERR_OK) return std::string("setting Status and Config failed: ") + uc_strerror(err);
        const uint32_t status_held = status();
        const uint32_t config_held = gpr(10);
        if (status_held != status_wanted)
            return "the 24Kc model cannot hold Status " + hex_word(status_wanted) + " (it reads back as " + hex_word(status_held) + ")";
        if (config_held != config_wanted)
            return "the 24Kc model cannot hold Config " + hex_word(config_wanted) + " (it reads back as " + hex_word(config_held) +
                   "; only K0, bits 2:0, can change)";
        return {};
    }

    std::string start_engine(uint32_t ram_size) {
        uc_err err = uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_BIG_ENDIAN), &uc);
        if (err == UC_ERR_OK) err = uc_ctl_set_cpu_model(uc, UC_CPU_MIPS32_24KC);
        // RAM is mapped at its kseg0 address: the engine folds kseg0 and kseg1 onto physical memory.
        if (err == UC_ERR_OK) err = uc_mem_map_ptr(uc, KSEG0, ram_size, UC_PROT_ALL, run.ram.data());
        if (err == UC_ERR_OK) err = uc_mmio_map(uc, UART_PHYS, UART_WINDOW, on_uart_read, this, on_uart_write, this);
        return err == UC_ERR_OK ? std::string() : std::string("emulator: ") + uc_strerror(err);
    }

    std::string add_hooks() {
        uc_hook hook;
        uc_err err = uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(on_block), this, 1, 0);
        if (err == UC_ERR_OK) err = uc_hook_add(uc, &hook, UC_HOOK_EDGE_GENERATED, reinterpret_cast<void *>(on_edge), this, 1, 0);
        if (err == UC_ERR_OK) err = uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(on_interrupt), this, 1, 0);
        if (err == UC_ERR_OK) err = uc_hook_add(uc, &hook, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void *>(on_unmapped), this, 1, 0);
        if (err == UC_ERR_OK && config.stack && config.stack->end > config.stack->start)
            err = uc_hook_add(uc, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(on_stack_write), this,
                              config.stack->start, config.stack->end - 1);
        if (err != UC_ERR_OK) return std::string("emulator: ") + uc_strerror(err);
        bool added = false;
        site_at(KERNEL_LOAD_ADDR, added).kernel_entry = true;
        run.snapshots.resize(config.snapshots.size());
        for (size_t i = 0; i < config.snapshots.size(); ++i) {
            run.snapshots[i].address = config.snapshots[i].address;
            site_at(config.snapshots[i].address, added).snapshots.push_back(i);
        }
        return {};
    }

    void execute(uint32_t entry) {
        uint32_t pc = entry;
        for (;;) {
            restart = false;
            const uc_err err = uc_emu_start(uc, pc, NO_UNTIL, 0, 0);
            if (read_pending) resolve_read();
            if (ended) return;
            if (restart) {
                pc = restart_pc;
                continue;
            }
            BoardFault f;
            f.kind = err == UC_ERR_OK ? FaultKind::stopped : FaultKind::emulator;
            if (err != UC_ERR_OK) f.detail = uc_strerror(err);
            fault(std::move(f), block_address);
            return;
        }
    }
};

std::string check_config(const BoardConfig &config) {
    if (config.ram_mib < 1 || config.ram_mib > MAX_RAM_MIB)
        return "RAM size must be 1 to " + std::to_string(MAX_RAM_MIB) + " MiB";
    if ((config.status & STATUS_KSU) != 0 && (config.status & STATUS_EXL_ERL) == 0)
        return "Status " + hex_word(config.status) + " is not kernel mode (KSU set, EXL and ERL clear)";
    return {};
}

}  // namespace

BoardRun board_boot(const BoardConfig &config) {
    BoardRun run;
    const auto refuse = [&run](std::string why) {
        run.stop.end = RunEnd::refused;
        run.error = std::move(why);
        return std::move(run);
    };
    if (std::string why = check_config(config); !why.empty()) return refuse(why);
    if (config.image.segments.empty()) return refuse("the image has no loadable segment");

    const uint32_t ram_size = config.ram_mib << 20;
    const uint32_t base = elf_base(config.image);
    const uint32_t load = config.load_addr.value_or(base);
    if (load & 3) return refuse("load address " + hex_word(load) + " is not word-aligned");
    run.displacement = load - base;
    run.entry = config.image.entry + run.displacement;
    if (run.entry & 3) return refuse("entry point " + hex_word(run.entry) + " is not word-aligned");
    for (const ElfSegment &s : config.image.segments) {
        const uint32_t at = s.vaddr + run.displacement;
        if (at < KSEG0 || at >= KSEG1 || uint64_t{at - KSEG0} + s.memsz > ram_size)
            return refuse("segment at " + hex_word(at) + " (" + std::to_string(s.memsz) + " bytes) lies outside RAM (" +
                          hex_word(KSEG0) + " to " + hex_word(KSEG0 + ram_size) + ")");
        run.loaded.push_back({at, s.memsz, s.bytes});
    }

    run.ram.resize(ram_size);
    fill_pattern(run.ram.data(), 0, ram_size);

    Board board(config, run);
    const auto close = [](uc_engine **uc) {
        if (*uc) uc_close(*uc);
    };
    std::unique_ptr<uc_engine *, decltype(close)> engine(&board.uc, close);
    if (std::string why = board.start_engine(ram_size); !why.empty()) return refuse(why);
    if (std::string why = board.set_cp0(config.status, config.config); !why.empty()) return refuse(why);

    for (const ElfSegment &s : run.loaded) {
        uint8_t *dst = &run.ram[s.vaddr - KSEG0];
        std::copy(s.bytes.begin(), s.bytes.end(), dst);
        std::fill(dst + s.bytes.size(), dst + s.memsz, uint8_t{0});
    }
    for (unsigned n = 1; n < 32; ++n) {
        const uint32_t v = n >= 4 && n <= 7 ? config.args[n - 4] : config.gpr[n];
        uc_reg_write(board.uc, UC_MIPS_REG_0 + static_cast<int>(n), &v);
    }
    if (std::string why = board.add_hooks(); !why.empty()) return refuse(why);

    board.execute(run.entry);
    if (!board.handed_off) {
        run.hand_off_console = run.console.size();
        run.hand_off_events = run.events.size();
        run.hand_off_uart = run.uart.size();
    }
    return run;
}
