/*
 * Turns the board's result structs into one-line English text. describe_run is the outermost call:
 * it builds on describe_stop, which calls describe_fault for a run that ended in a fault, while
 * describe_event stands apart and renders a single event. Nothing here keeps state between calls.
 */
#include <cinttypes>
#include <cstdio>

#include "board/board.h"

namespace {

// Cuts the result at 255 characters plus the NUL. Text of open length, such as a fault's detail or
// a run's error, is therefore joined with + by the callers and not passed through here. The
// arguments go to a C variadic call, so each must match its conversion in fmt.
std::string format(const char *fmt, auto... args) {
    char text[256];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

const char *exception_name(uint32_t number) {
    switch (number) {
    case 12: return "address error on load or fetch";
    case 13: return "address error on store";
    case 15: return "bus error on fetch";
    case 17: return "syscall";
    case 18: return "break";
    case 19: return "coprocessor unusable";
    case 20: return "reserved instruction";
    case 21: return "integer overflow";
    case 22: return "trap";
    case 26: return "TLB miss on load or fetch";
    case 27: return "TLB miss on store";
    case 28: return "bus error on data";
    // The caller prints the number too, so an unlisted one such as 5 still reads "exception
    // (exception 5)".
    default: return "exception";
    }
}

std::string describe_fault(const BoardFault &f) {
    switch (f.kind) {
    case FaultKind::unmapped_read: return format("read of %u bytes at 0x%08x outside RAM", f.size, f.address);
    case FaultKind::unmapped_write: return format("write of %u bytes at 0x%08x outside RAM", f.size, f.address);
    case FaultKind::unmapped_fetch: return format("instruction fetch at 0x%08x outside RAM", f.address);
    case FaultKind::uart_offset: return format("UART access to 0x%08x, not THR or LSR", f.address);
    case FaultKind::uart_width: return format("%u-byte UART access at 0x%08x, not a 32-bit word", f.size, f.address);
    case FaultKind::exception: return format("%s (exception %u)", exception_name(f.exception), f.exception);
    case FaultKind::stopped: return "the emulator stopped by itself (a wait instruction?)";
    case FaultKind::emulator: return "emulator error: " + f.detail;
    case FaultKind::none: break;
    }
    return "fault";
}

}  // namespace

std::string hex_word(uint32_t value) { return format("0x%08x", value); }

std::string describe_stop(const BoardStop &stop) {
    // %llu needs exactly this type, whatever integer type the counter has.
    const auto n = static_cast<unsigned long long>(stop.instructions);
    switch (stop.end) {
    case RunEnd::hand_off: return format("hand-off to 0x%08x after %llu instructions", stop.pc, n);
    case RunEnd::halt: return format("halt at 0x%08x after %llu instructions", stop.pc, n);
    case RunEnd::budget: return format("budget used up after %llu instructions, at 0x%08x", n, stop.pc);
    case RunEnd::fault:
        return "fault: " + describe_fault(stop.fault) + format(", in the block at 0x%08x after %llu instructions", stop.pc, n);
    case RunEnd::refused: break;
    }
    return "refused";
}

std::string describe_event(const BoardEvent &e) {
    // There is no default label, so a compiler that checks enum switches can report a missing
    // kind; the return below serves values outside the enum.
    switch (e.kind) {
    case EventKind::cache: return format("%08x: cache 0x%02x, 0x%08x", e.pc, e.op, e.address);
    case EventKind::cp0_write: return format("%08x: mtc0 $%u,%u <- 0x%08x", e.pc, e.reg, e.sel, e.value);
    case EventKind::cp0_read: return format("%08x: mfc0 $%u,%u -> 0x%08x", e.pc, e.reg, e.sel, e.value);
    case EventKind::sync: return format("%08x: sync", e.pc);
    case EventKind::ehb: return format("%08x: ehb", e.pc);
    case EventKind::hazard_jump: return format("%08x: jr.hb", e.pc);
    }
    return "?";
}

std::string describe_run(const BoardRun &run) {
    // Comes first because describe_stop gives only the bare word for a refused run, without the
    // reason.
    if (run.stop.end == RunEnd::refused) return "refused: " + run.error;
    std::string line = describe_stop(run.stop);
    if (run.kernel_entry) {
        // Registers 4 to 7 are a0 to a3 in MIPS numbering.
        const auto &r = run.kernel_entry->gpr;
        line += format(", a0=0x%08x a1=0x%08x a2=0x%08x a3=0x%08x", r[4], r[5], r[6], r[7]);
    }
    if (run.kernel_stop) line += "; kernel: " + describe_stop(*run.kernel_stop);
    return line;
}
