// The bottom of the console path: counted runs of bytes to the polled UART.
#include "console/console.h"

#include "console/uart.h"

namespace {

constexpr uint8_t NUL = 0x00;
constexpr uint8_t LF = 0x0A;
constexpr uint32_t CR = 0x0D;

void uart_wait_thr_empty() {
    // No bound: a UART that never drains holds the boot here, with nothing to tell.
    while ((uart_read_lsr() & UART_LSR_THRE) == 0) {
    }
}

}  // namespace

// One copy rather than two inlined into console_write: the line rate, not the
// call, sets the pace.
[[gnu::noinline]] void uart_send_byte(uint32_t c) {
    // Waiting after the store too keeps at most one of our characters in THR.
    uart_wait_thr_empty();
    uart_write_thr(c);
    uart_wait_thr_empty();
}

void console_write(uint32_t /*context*/, const uint8_t *bytes, int32_t count) {
    // A lone NUL is the printer's end mark: not even the status is read for it.
    // The count test comes first so that a count of 0 or less reads no byte.
    if (count == 1 && bytes[0] == NUL) {
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t byte = bytes[i];
        // The character word carries the byte sign-extended; the UART sends bits 7:0.
        uart_send_byte(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(byte))));
        if (byte == LF) {
            uart_send_byte(CR);
        }
    }
}
