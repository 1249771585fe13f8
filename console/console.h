// Counted writes to the serial console, LF followed by CR.
#pragma once

#include <stdint.h>

// context is never read (the printer passes 0). A count of 0 or less, or a
// single NUL byte, writes nothing.
void console_write(uint32_t context, const uint8_t *bytes, int32_t count);

// Sends one character word (a byte sign-extended to 32 bits), waiting on THRE
// before and after.
void uart_send_byte(uint32_t c);
