// A stand-in for the main flow, linked into the test images only: it takes
// the place of the console's and the main flow's definitions that the layout
// places (print_end_marker, the messages), writes every one of the loader's
// own eight globals (loader/globals.cpp) so that the link keeps and places
// them, writes a marker to the UART so a run shows it was reached, and stops.

#include "console/printf.h"
#include "console/spin.h"
#include "console/uart.h"
#include "loader/loader.h"
#include "startup/memory_map.h"

extern "C" const char print_end_marker[] = "";

namespace {
// Lengths 1, 2 and 3 above a multiple of 4 (NUL included): each needs its
// own zero fill up to the next message.
alignas(4) constexpr char MSG_REACHED[] = "run_loader stand-in\n";
alignas(4) constexpr char MSG_ARGS[] = "args kept\n";
alignas(4) constexpr char MSG_MARK[] = "R";

void send(const char *text) {
    for (const char *c = text; *c != '\0'; ++c) uart_write_thr(static_cast<uint8_t>(*c));
}
}  // namespace

extern "C" void run_loader(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
    payload_left = a0;
    payload_next = reinterpret_cast<const uint8_t *>(a1);
    lzma_params.lc = a2;
    lzma_params.lp = a3;
    lzma_params.pb = 0;
    lzma_params.prob_base = LZMA_WORKSPACE_ADDR;
    kernel_size = static_cast<uint32_t>(payload_end - payload_start);
    kernel_load_addr = KERNEL_LOAD_ADDR;
    send(MSG_MARK);
    send(MSG_REACHED);
    send(MSG_ARGS);
    send(print_end_marker);
    spin_forever();
}
