// The board's fixed addresses, sizes and cache operations, and the image's
// link-time bounds.
#pragma once

// The fixed numbers as plain macros, so that start-up's assembly and the
// linker script (both run through cpp) take the very values the C++ code uses.
#define MEMORY_MAP_KERNEL_LOAD_ADDR 0x80060000
#define MEMORY_MAP_LOADER_LINK_ADDR 0x81800000
#define MEMORY_MAP_CACHE_LINE_SIZE 32
// The operations of both cache loops, on each line data before instruction.
#define MEMORY_MAP_CACHE_D_HIT_WB_INV 0x15  // Hit Writeback Invalidate, primary data
#define MEMORY_MAP_CACHE_I_HIT_INV 0x10     // Hit Invalidate, primary instruction
#define MEMORY_MAP_STACK_SIZE 8192

#if !defined(__ASSEMBLER__)
#include <stdint.h>

constexpr uint32_t KERNEL_LOAD_ADDR = MEMORY_MAP_KERNEL_LOAD_ADDR;  // boot monitor loads us here; the kernel is decoded here
constexpr uint32_t LOADER_LINK_ADDR = MEMORY_MAP_LOADER_LINK_ADDR;  // where start-up moves the image and everything runs
constexpr uint32_t KERNEL_ROOM = LOADER_LINK_ADDR - KERNEL_LOAD_ADDR;  // 24,772,608 bytes below the loader
constexpr uint32_t CACHE_LINE_SIZE = MEMORY_MAP_CACHE_LINE_SIZE;  // fixed for both cache loops, not probed
constexpr uint32_t CACHE_D_HIT_WB_INV = MEMORY_MAP_CACHE_D_HIT_WB_INV;
constexpr uint32_t CACHE_I_HIT_INV = MEMORY_MAP_CACHE_I_HIT_INV;
constexpr uint32_t STACK_SIZE = MEMORY_MAP_STACK_SIZE;

#if defined(__mips__)
// Resolved by the linker script from the image's size.
extern "C" const uint8_t payload_start[];
extern "C" const uint8_t payload_end[];
extern "C" uint32_t LZMA_WORKSPACE_ADDR[];
#endif
#endif
