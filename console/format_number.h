// Builds one numeric field of the printer in place.
#pragma once

#include <stdint.h>

// Writes the field at buf[0..L) and returns L. Flags are words: 0 is clear.
int32_t format_number(uint8_t *buf, uint32_t value, uint32_t base, uint32_t negative,
                      int32_t width, uint32_t left_adjust, uint8_t pad_char,
                      uint32_t upper_case);
