// The main flow, the payload cursor, the halt and the hand-off.
#pragma once

#include <stdint.h>

#include "loader/lzma_decode.h"

// The eight zero-initialised globals, placed by the linker script between
// GLOBALS_START and GLOBALS_END and cleared by startup.
extern uint32_t payload_left;
extern const uint8_t *payload_next;
extern LzmaParams lzma_params;
extern uint32_t kernel_size;
extern uint32_t kernel_load_addr;

struct BootArgs {
    uint32_t a0, a1, a2, a3;
};

// Entered by startup's jump with the boot monitor's a0..a3; never returns.
extern "C" [[noreturn]] void run_loader(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);
uint32_t payload_read_byte();
[[noreturn]] void halt_and_spin();

[[noreturn]] void enter_kernel(const BootArgs &boot_args);
void flush_kernel_cache(uint32_t start, uint32_t size);
