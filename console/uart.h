// The UART's two operations, the only ones the console makes.
#pragma once

#include <stdint.h>

constexpr uint32_t UART_BASE = 0xB8020000u;  // kseg1, uncached (physical 0x18020000)
constexpr uint32_t UART_THR = 0x00;          // transmit holding register
constexpr uint32_t UART_LSR = 0x14;          // line status register
constexpr uint32_t UART_LSR_THRE = 0x20;     // THR can take a character

#if defined(__mips__)
inline uint32_t uart_read_lsr() {
    return *reinterpret_cast<volatile uint32_t *>(UART_BASE + UART_LSR);
}
inline void uart_write_thr(uint32_t word) {
    *reinterpret_cast<volatile uint32_t *>(UART_BASE + UART_THR) = word;
}
#else
// On the host the program provides them: the tests record every access.
uint32_t uart_read_lsr();
void uart_write_thr(uint32_t word);
#endif
