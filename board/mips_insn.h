// The few MIPS32r2 instruction shapes the board looks for in executed code.
#pragma once

#include <cstdint>

enum class EventKind : uint8_t {
    cache,        // cache op, offset(base)
    cp0_write,    // mtc0 (and di/ei, which write Status)
    cp0_read,     // mfc0
    sync,
    ehb,
    hazard_jump,  // jr.hb / jalr.hb: a jump that clears hazards on the way
};

// A decoded instruction that the board records each time it runs.
struct EventInsn {
    bool valid = false;
    EventKind kind = EventKind::sync;
    uint8_t rt = 0;    // cache: base register; mtc0/mfc0: the GPR
    uint8_t reg = 0;   // CP0 register (cache: the operation)
    uint8_t sel = 0;
    int16_t offset = 0;
    int8_t status_ie = -1;  // di: 0, ei: 1 (they write Status from Status)
};

constexpr uint32_t CP0_STATUS = 12;

constexpr EventInsn decode_event(uint32_t w) {
    EventInsn e;
    const uint8_t rs = (w >> 21) & 31;
    const uint8_t rt = (w >> 16) & 31;
    const uint8_t rd = (w >> 11) & 31;
    if ((w >> 26) == 0x2F) {  // CACHE
        e = {true, EventKind::cache, rs, rt, 0, static_cast<int16_t>(w & 0xFFFF), -1};
    } else if ((w & 0xFFE007F8) == 0x40800000) {  // MTC0 rt, rd, sel
        e = {true, EventKind::cp0_write, rt, rd, static_cast<uint8_t>(w & 7), 0, -1};
    } else if ((w & 0xFFE007F8) == 0x40000000) {  // MFC0 rt, rd, sel
        e = {true, EventKind::cp0_read, rt, rd, static_cast<uint8_t>(w & 7), 0, -1};
    } else if ((w & 0xFFE0FFDF) == 0x41606000) {  // DI / EI rt
        e = {true, EventKind::cp0_write, rt, CP0_STATUS, 0, 0, static_cast<int8_t>((w >> 5) & 1)};
    } else if (w == 0x000000C0) {
        e.valid = true;
        e.kind = EventKind::ehb;
    } else if ((w & 0xFFFFF83F) == 0x0000000F) {
        e.valid = true;
        e.kind = EventKind::sync;
    } else if ((w & 0xFC1FFFFF) == 0x00000408 || (w & 0xFC1F07FF) == 0x00000409) {
        e.valid = true;
        e.kind = EventKind::hazard_jump;
    }
    return e;
}

// Any instruction with a delay slot.
constexpr bool has_delay_slot(uint32_t w) {
    const uint32_t op = w >> 26;
    if (op == 0) return (w & 0x3E) == 0x08;  // jr, jalr
    if (op == 1) return ((w >> 16) & 0x0C) == 0;  // bltz..bgezl, bltzal..bgezall
    if (op >= 2 && op <= 7) return true;     // j, jal, beq, bne, blez, bgtz
    if (op >= 0x14 && op <= 0x17) return true;  // branch-likely
    if ((op == 0x11 || op == 0x12) && ((w >> 21) & 31) == 8) return true;  // bc1/bc2
    return false;
}

// An unconditional branch or jump to its own address.
constexpr bool is_self_branch(uint32_t w, uint32_t pc) {
    const uint32_t op = w >> 26;
    const bool beq_same = op == 4 && ((w >> 21) & 31) == ((w >> 16) & 31);
    const bool bgez_zero = op == 1 && ((w >> 16) & 31) == 1 && ((w >> 21) & 31) == 0;
    if ((beq_same || bgez_zero) && (w & 0xFFFF) == 0xFFFF) return true;
    return op == 2 && ((pc + 4) & 0xF0000000u) + ((w & 0x03FFFFFF) << 2) == pc;
}
