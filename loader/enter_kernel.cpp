// The hand-off: make the caches agree over the decoded kernel, then jump in.

#include "console/printf.h"
#include "loader/loader.h"
#include "startup/memory_map.h"

namespace {

alignas(4) constexpr char MSG_STARTING[] = "Starting kernel at %08x...\n\n";

}  // namespace

void flush_kernel_cache(uint32_t start, uint32_t size) {
    constexpr uint32_t LINE_MASK = ~(CACHE_LINE_SIZE - 1);
    uint32_t line = start & LINE_MASK;
    const uint32_t last = (start + size - 1) & LINE_MASK;
    // Data before instruction on each line: the fetch after the jump must see
    // what the decoder left in the write-back data cache.
    for (;;) {
        asm volatile("cache %1, 0(%0)\n\tcache %2, 0(%0)"
                     :
                     : "r"(line), "i"(CACHE_D_HIT_WB_INV), "i"(CACHE_I_HIT_INV)
                     : "memory");
        if (line == last) {
            break;
        }
        line += CACHE_LINE_SIZE;
    }
}

void enter_kernel(const BootArgs &boot_args) {
    flush_kernel_cache(kernel_load_addr, kernel_size);
    console_printf(MSG_STARTING, kernel_load_addr);

    register uint32_t a0 asm("$4") = boot_args.a0;
    register uint32_t a1 asm("$5") = boot_args.a1;
    register uint32_t a2 asm("$6") = boot_args.a2;
    register uint32_t a3 asm("$7") = boot_args.a3;
    register uint32_t entry asm("$25") = kernel_load_addr;
    asm volatile(".set push\n\t.set noreorder\n\tjr %4\n\t nop\n\t.set pop"
                 :
                 : "r"(a0), "r"(a1), "r"(a2), "r"(a3), "r"(entry)
                 : "memory");
    __builtin_unreachable();
}
