// The eight words between GLOBALS_START and GLOBALS_END; startup zeroes them.
// Their own object, so that an image with another main flow (the tests'
// stand-in) links these very definitions and places them the same way.

#include "loader/loader.h"

uint32_t payload_left;
const uint8_t *payload_next;
LzmaParams lzma_params;
uint32_t kernel_size;
uint32_t kernel_load_addr;
