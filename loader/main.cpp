// The main flow: banner, payload header, decoding, then the hand-off or the halt.

#include "console/printf.h"
#include "console/spin.h"
#include "loader/loader.h"
#include "loader/lzma_format.h"
#include "startup/memory_map.h"

namespace {

// Each message starts on a word, as the image layout has them.
alignas(4) constexpr char MSG_BANNER[] = "\n\nMarlune kernel loader for AR7XXX/AR9XXX\n";
alignas(4) constexpr char MSG_NOTICE[] = "Kernel payload: LZMA, decoded to and started at 0x80060000\n";
alignas(4) constexpr char MSG_BAD_PROPERTIES[] = "Incorrect LZMA stream properties!\n";
alignas(4) constexpr char MSG_BAD_SIZE[] = "Incorrect kernel size!\n";
alignas(4) constexpr char MSG_DECOMPRESSING[] = "Decompressing kernel... ";
alignas(4) constexpr char MSG_DONE[] = "done!\n";
alignas(4) constexpr char MSG_FAILED[] = "failed, ";
alignas(4) constexpr char MSG_DATA_ERROR[] = "data error!\n";
alignas(4) constexpr char MSG_HALTED[] = "\nSystem halted!\n";

}  // namespace

uint32_t payload_read_byte() {
    payload_left -= 1;
    uint32_t byte = *payload_next;
    payload_next += 1;
    return byte;
}

void halt_and_spin() {
    console_printf(MSG_HALTED);
    spin_forever();
}

extern "C" void run_loader(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
    const BootArgs boot_args = {a0, a1, a2, a3};

    console_printf(MSG_BANNER);
    console_printf(MSG_NOTICE);

    kernel_load_addr = KERNEL_LOAD_ADDR;
    payload_next = payload_start;
    payload_left = static_cast<uint32_t>(payload_end - payload_start);

    // The header, field by field in its byte order.
    uint32_t properties = payload_read_byte();
    for (uint32_t at = LZMA_HEADER_DICT_SIZE; at < LZMA_HEADER_SIZE_LOW; at++) {
        payload_read_byte();  // dictionary size: the output is the whole history
    }
    uint32_t size = 0;
    for (uint32_t at = LZMA_HEADER_SIZE_LOW; at < LZMA_HEADER_SIZE_HIGH; at++) {
        size |= payload_read_byte() << (8 * (at - LZMA_HEADER_SIZE_LOW));
    }
    kernel_size = size;
    for (uint32_t at = LZMA_HEADER_SIZE_HIGH; at < LZMA_HEADER_SIZE; at++) {
        payload_read_byte();  // high half of the size: never reached by a kernel that fits
    }

    if (properties >= LZMA_PROPERTIES_LIMIT) {
        console_printf(MSG_BAD_PROPERTIES);
        halt_and_spin();
    }

    // The fields by subtraction: lzma_split_properties' divisions by
    // constants take 40 bytes more of loader code, past its limit.
    uint32_t pb = 0;
    while (properties >= LZMA_PB_UNIT) {
        properties -= LZMA_PB_UNIT;
        pb += 1;
    }
    uint32_t lp = 0;
    while (properties >= LZMA_LP_UNIT) {
        properties -= LZMA_LP_UNIT;
        lp += 1;
    }
    lzma_params.pb = pb;
    lzma_params.lp = lp;
    lzma_params.lc = properties;

    // A size of 0 would flush lines outside the kernel, and one past the room
    // would decode over the running loader: refuse both before writing a byte.
    if (kernel_size == 0 || kernel_size > KERNEL_ROOM) {
        console_printf(MSG_BAD_SIZE);
        halt_and_spin();
    }

    console_printf(MSG_DECOMPRESSING);
    LzmaResult result = lzma_decode(&lzma_params, payload_next, payload_left,
                                    reinterpret_cast<uint8_t *>(KERNEL_LOAD_ADDR), kernel_size);
    if (result != LzmaResult::ok) {
        console_printf(MSG_FAILED);
        console_printf(MSG_DATA_ERROR);
        halt_and_spin();
    }
    console_printf(MSG_DONE);
    enter_kernel(boot_args);
}
