// Start-up's code as it stands in the real loader's image file (the sample
// kernel's, of the end-to-end images), read back with objdump:
// the registers it touches, its barriers and cache operations, the
// coprocessor 0 masks, the displacement test and the jump into the main flow.
// A small constant tracker follows lui/ori/addiu/li so that addresses are
// checked as values, whatever registers carry them.

#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "startup/memory_map.h"
#include "tests/image_test_support.h"

namespace {

struct Instruction {
    uint32_t address;  // at the load address, as in the image file
    uint32_t word;
    std::string mnemonic;
    std::vector<std::string> operands;
};

// A routine of the link, as nm lists it (sized symbols of the code).
struct Routine {
    std::string name;  // demangled, its parameters left out
    uint32_t address;  // link address
    uint32_t size;
};

struct Disassembly {
    std::vector<Instruction> code;   // startup through the two words behind it
    std::vector<Instruction> whole;  // every instruction of the link, at link addresses
    std::vector<Routine> routines;   // in address order, startup first
    std::map<std::string, uint32_t> map;
};

// The map lists link addresses, while the image file and objdump's listing use load addresses;
// this converts the first into the second.
uint32_t load_address(uint32_t link_address) { return link_address - LOADER_LINK_ADDR + KERNEL_LOAD_ADDR; }

// objdump's listing of file, from..to when given.
std::vector<Instruction> disassemble(const std::string &file, std::optional<std::pair<uint32_t, uint32_t>> range) {
    std::string command = std::string(CROSS) + "objdump -d -z -m mips:isa32r2 -M gpr-names=numeric,cp0-names=mips32r2 ";
    if (range)
        command += "--start-address=" + std::to_string(range->first) + " --stop-address=" + std::to_string(range->second) + " ";
    const CommandResult r = run_command(command + shell_word(file));
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<Instruction> code;
    const std::regex line(R"(^([0-9a-f]+):\s+([0-9a-f]{8})\s+(\S+)\s*(\S*))");
    std::istringstream in(r.output);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (!std::regex_search(text, m, line)) continue;
        Instruction insn{static_cast<uint32_t>(std::stoul(m[1], nullptr, 16)),
                         static_cast<uint32_t>(std::stoul(m[2], nullptr, 16)), m[3], {}};
        std::istringstream operands(m[4]);
        for (std::string op; std::getline(operands, op, ',');) insn.operands.push_back(op);
        code.push_back(insn);
    }
    return code;
}

std::vector<Routine> routines_of(const std::string &file) {
    const CommandResult r = run_command(std::string(CROSS) + "nm -S -n -C --defined-only " + shell_word(file));
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<Routine> routines;
    const std::regex line(R"(^([0-9a-f]+) ([0-9a-f]+) [Tt] ([^(]+))");  // nm widens addresses to 64 bits
    std::istringstream in(r.output);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_search(text, m, line))
            routines.push_back({m[3], static_cast<uint32_t>(std::stoull(m[1], nullptr, 16)),
                                static_cast<uint32_t>(std::stoul(m[2], nullptr, 16))});
    }
    return routines;
}

const Disassembly &startup_code() {
    static std::optional<Disassembly> d;
    if (!d) {
        const std::string base = std::string(E2E_IMAGE_DIR) + "/sample";
        d.emplace();
        d->map = read_map(base + ".map");
        d->routines = routines_of(base + ".link.elf");
        // startup, then the two zero words, up to the next routine's first word.
        const uint32_t next = d->routines.size() > 1 ? d->routines[1].address : LOADER_LINK_ADDR;
        d->code = disassemble(base + ".elf", std::pair{KERNEL_LOAD_ADDR, load_address(next)});
        d->whole = disassemble(base + ".link.elf", std::nullopt);
    }
    return *d;
}

// Gives -1 for operands without a numbered register, such as immediates, branch targets and names
// like c0_status.
int gpr(const std::string &operand) {
    std::smatch m;
    if (std::regex_search(operand, m, std::regex(R"(\$(\d+))"))) return std::stoi(m[1]);
    return -1;
}

int64_t immediate(const std::string &operand) { return std::stoll(operand, nullptr, 0); }

// Follows the constants that lui, ori, addiu and li build, in program order
// (a delay-slot instruction comes after its branch, as it runs before the
// branch target).
struct ConstantTracker {
    // A register missing here has an unknown value; reading one with [] would enter it as 0.
    std::map<int, uint32_t> known;

    void step(const Instruction &i) {
        const auto &o = i.operands;
        if (o.empty() || gpr(o[0]) < 0) return;
        const int rd = gpr(o[0]);
        std::optional<uint32_t> value;
        if (i.mnemonic == "lui") value = static_cast<uint32_t>(immediate(o[1]) << 16);
        if (i.mnemonic == "li") value = static_cast<uint32_t>(immediate(o[1]));
        if ((i.mnemonic == "ori" || i.mnemonic == "addiu") && known.count(gpr(o[1]))) {
            const uint32_t base = known[gpr(o[1])];
            // Negative immediates work through 32-bit wrap-around: lui 0x8040 then addiu -16 gives
            // 0x80400000 + 0xFFFFFFF0 = 0x803FFFF0.
            const auto imm = static_cast<uint32_t>(immediate(o[2]));
            value = i.mnemonic == "ori" ? base | imm : base + imm;
        }
        if (value) {
            // These read their first operand and leave it unchanged, so its constant stays known.
            // Mnemonics starting with b are taken as branches.
            known[rd] = *value;
        } else if (i.mnemonic != "sw" && i.mnemonic != "cache" && i.mnemonic != "mtc0" &&
                   i.mnemonic.rfind("b", 0) != 0 && i.mnemonic != "jr") {
            known.erase(rd);  // written with something unknown
        }
    }
};

// The operations applied to the register between mfc0 and mtc0 of one
// coprocessor 0 register: ("or", 0x1000001F), ("xor", 0x1F) and so on.
std::vector<std::pair<std::string, uint32_t>> cp0_update(const std::vector<Instruction> &code,
                                                         const std::string &cp0) {
    // Collection starts at the mfc0 and ends at the mtc0 of the same coprocessor register. In
    // between, each instruction whose first operand is the carrying register must be an or, xor or
    // and of that register with a known value.
    std::vector<std::pair<std::string, uint32_t>> ops;
    ConstantTracker constants;
    int reg = -1;
    for (const Instruction &i : code) {
        if (i.mnemonic == "mfc0" && i.operands[1] == cp0) {
            reg = gpr(i.operands[0]);
        } else if (i.mnemonic == "mtc0" && i.operands[1] == cp0 && reg >= 0) {
            EXPECT_EQ(gpr(i.operands[0]), reg);
            return ops;
        } else if (reg >= 0 && !i.operands.empty() && gpr(i.operands[0]) == reg) {
            const auto &o = i.operands;
            EXPECT_EQ(gpr(o[1]), reg) << i.mnemonic << " does not update the value read";
            const std::map<std::string, std::string> names = {
                {"or", "or"}, {"ori", "or"}, {"xor", "xor"}, {"xori", "xor"}, {"and", "and"}, {"andi", "and"}};
            EXPECT_TRUE(names.count(i.mnemonic)) << i.mnemonic;
            if (!names.count(i.mnemonic)) return ops;
            const bool has_register = o[2][0] == '$';
            EXPECT_TRUE(!has_register || constants.known.count(gpr(o[2])));
            ops.push_back({names.at(i.mnemonic),
                           has_register ? constants.known[gpr(o[2])] : static_cast<uint32_t>(immediate(o[2]))});
        }
        // Comes last so that masks are read as they stood before the instruction took effect.
        constants.step(i);
    }
    ADD_FAILURE() << "no mfc0/mtc0 pair on " << cp0;
    return ops;
}

size_t count(const std::vector<Instruction> &code, const std::string &mnemonic) {
    size_t n = 0;
    for (const Instruction &i : code) n += i.mnemonic == mnemonic;
    return n;
}

TEST(StartupCode, TouchesOnlyScratchRegistersSpAndRa) {
    // The argument registers $4 to $7 are not in the set, so what they held on entry is still
    // there at the jump.
    const std::set<int> allowed = {0, 1, 8, 9, 10, 11, 29, 31};  // zero, at, t0..t3, sp, ra
    for (const Instruction &i : startup_code().code)
        for (const std::string &op : i.operands) {
            if (gpr(op) >= 0) {
                EXPECT_TRUE(allowed.count(gpr(op))) << std::hex << i.address << ": " << i.mnemonic << " " << op;
            }
        }
}

TEST(StartupCode, BarriersAndCacheOperations) {
    const auto &code = startup_code().code;
    EXPECT_EQ(count(code, "ehb"), 2u);
    EXPECT_EQ(count(code, "sync"), 1u);
    std::multiset<std::string> cache_ops;
    for (const Instruction &i : code)
        if (i.mnemonic == "cache") cache_ops.insert(i.operands[0]);
    // A multiset also counts repeats, so this asks for exactly one cache instruction of each kind.
    EXPECT_EQ(cache_ops, (std::multiset<std::string>{"0x10", "0x15"}));
    // Data write-back before instruction invalidate, both on the same line.
    for (size_t k = 0; k + 1 < code.size(); ++k)
        if (code[k].mnemonic == "cache" && code[k].operands[0] == "0x15") {
            EXPECT_EQ(code[k + 1].mnemonic, "cache");
            EXPECT_EQ(code[k + 1].operands[0], "0x10");
            EXPECT_EQ(code[k + 1].operands[1], code[k].operands[1]);
        }
}

TEST(StartupCode, StatusAndConfigMasks) {
    const auto &code = startup_code().code;
    using Ops = std::vector<std::pair<std::string, uint32_t>>;
    // Or, then xor, clears the low five bits and sets bit 28 without touching the others:
    // 0x0040FF01 becomes 0x1040FF1F and then 0x1040FF00.
    EXPECT_EQ(cp0_update(code, "c0_status"), (Ops{{"or", 0x1000001Fu}, {"xor", 0x1Fu}}));
    // The low three bits are cleared first, so that the or leaves exactly 3 there whatever they
    // held.
    EXPECT_EQ(cp0_update(code, "c0_config"), (Ops{{"and", 0xFFFFFFF8u}, {"or", 3u}}));
}

TEST(StartupCode, CoprocessorWritesInOrderAroundTheBarriers) {
    std::vector<std::string> sequence;
    for (const Instruction &i : startup_code().code) {
        // The mark 0> tells a write of register zero from a write of a computed value.
        if (i.mnemonic == "mtc0") sequence.push_back((i.operands[0] == "$0" ? "0>" : "") + i.operands[1]);
        if (i.mnemonic == "ehb") sequence.push_back("ehb");
        // A zero word is a nop. It is noted only while the config write is the latest entry, so
        // nops and padding elsewhere, and a second one here, do not enter the list.
        if (i.word == 0 && sequence.size() && sequence.back() == "c0_config") sequence.push_back("nop");
    }
    // An ehb holds back later instructions until the effects of earlier coprocessor 0 writes are
    // in place, so its position in the order matters as much as its presence.
    EXPECT_EQ(sequence, (std::vector<std::string>{"0>c0_watchlo", "0>c0_watchhi", "0>c0_cause", "c0_status",
                                                  "ehb", "c0_config", "nop", "0>c0_count", "0>c0_compare",
                                                  "ehb"}));
}

// bal to the instruction behind its delay slot, compared with that
// instruction's link address; equal skips exactly the copy, the cache loop
// and the sync.
TEST(StartupCode, DisplacementTestAndPaths) {
    const auto &code = startup_code().code;
    ConstantTracker constants;
    size_t bal = code.size();
    for (size_t k = 0; k < code.size() && bal == code.size(); ++k) {
        if (code[k].mnemonic == "bal") bal = k;
        constants.step(code[k]);
    }
    ASSERT_LT(bal + 3, code.size());
    // bal stores the address after its delay slot in ra. Its target is that same address, so the
    // call only reveals where the code runs.
    const uint32_t behind = code[bal].address + 8;
    EXPECT_EQ(std::stoul(code[bal].operands[0], nullptr, 16), behind);
    // The loop stopped at the bal, so its delay slot is still to be followed.
    constants.step(code[bal + 1]);
    const uint32_t link_of_behind = behind - KERNEL_LOAD_ADDR + LOADER_LINK_ADDR;

    size_t test = bal + 2;
    while (test < code.size() && code[test].mnemonic != "beq" && code[test].mnemonic != "bne")
        constants.step(code[test++]);
    ASSERT_LT(test, code.size());
    const auto &o = code[test].operands;
    // The compare may name ra first or second; the other register must hold the link address. At
    // the load address the two differ and execution falls into the copy.
    const int other = gpr(o[0]) == 31 ? gpr(o[1]) : gpr(o[0]);
    EXPECT_TRUE(gpr(o[0]) == 31 || gpr(o[1]) == 31);
    EXPECT_EQ(constants.known[other], link_of_behind);

    ASSERT_EQ(code[test].mnemonic, "beq") << "the link path is the taken branch";
    size_t sync = 0;
    for (size_t k = 0; k < code.size(); ++k)
        if (code[k].mnemonic == "sync") sync = k;
    EXPECT_EQ(std::stoul(o[2], nullptr, 16), code[sync].address + 4);
    // Starts behind the branch and its delay slot, where the fall-through path begins.
    for (size_t k = test + 2; k < sync; ++k) EXPECT_NE(code[k].mnemonic, "sltu") << "the copy's test is signed";
    EXPECT_GT(count(code, "slt"), 0u);
}

// Bounds the copy, the zeroing and the stack take, and the jump's target.
TEST(StartupCode, LinkTimeValuesAndTheJump) {
    const Disassembly &d = startup_code();
    ConstantTracker constants;
    std::set<uint32_t> loaded;
    size_t jumps = 0;
    uint32_t target = 0, jr_address = 0;
    for (const Instruction &i : d.code) {
        if (i.mnemonic == "jr") {
            ++jumps;
            target = constants.known[gpr(i.operands[0])];
            jr_address = i.address;
        }
        EXPECT_NE(i.mnemonic, "jalr");
        EXPECT_NE(i.mnemonic, "jr.hb");
        EXPECT_NE(i.mnemonic, "jal");
        constants.step(i);
        for (const auto &[reg, value] : constants.known) loaded.insert(value);
    }
    EXPECT_EQ(jumps, 1u);
    EXPECT_EQ(target, d.map.at("run_loader"));
    EXPECT_EQ(constants.known[29], d.map.at("STACK_TOP") - 16) << "sp at the jump";
    for (const char *name : {"GLOBALS_START", "GLOBALS_END"}) EXPECT_TRUE(loaded.count(d.map.at(name))) << name;
    EXPECT_TRUE(loaded.count(LOADER_LINK_ADDR));
    EXPECT_FALSE(loaded.count(KERNEL_LOAD_ADDR)) << "start-up holds link addresses only";

    // The jump's delay slot ends startup; two zero words, then the next routine.
    ASSERT_GE(d.code.size(), 4u);
    ASSERT_GE(d.routines.size(), 2u);
    const Routine &startup = d.routines[0];
    EXPECT_EQ(startup.name, "startup");
    const size_t n = d.code.size();
    EXPECT_EQ(d.code[n - 4].address, jr_address);
    EXPECT_EQ(d.code[n - 3].address + 4, load_address(startup.address + startup.size));
    EXPECT_EQ(d.code[n - 2].word, 0u);
    EXPECT_EQ(d.code[n - 1].word, 0u);
    EXPECT_EQ(d.code[n - 1].address + 4, load_address(d.routines[1].address));
}

TEST(StartupCode, NoInstructionOfTheLoaderUsesGp) {
    const Disassembly &d = startup_code();
    // The whole code of the loader: start-up, the main flow, the decoder and
    // the console, from the first byte up to the read-only data.
    std::set<std::string> names;
    for (const Routine &r : d.routines) names.insert(r.name);
    for (const char *routine : {"startup", "run_loader", "lzma_decode", "console_printf", "console_write"})
        EXPECT_TRUE(names.count(routine)) << routine << " is not in the link";
    ASSERT_FALSE(d.whole.empty());
    EXPECT_EQ(d.whole.front().address, LOADER_LINK_ADDR);
    EXPECT_EQ(d.whole.back().address + 4, d.map.at("print_end_marker"));
    for (const Instruction &i : d.whole)
        for (const std::string &op : i.operands) EXPECT_NE(gpr(op), 28) << std::hex << i.address << ": " << i.mnemonic;
}

}  // namespace
