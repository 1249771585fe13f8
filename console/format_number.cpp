// One numeric field of the printer, built in place in the caller's buffer.
#include "console/format_number.h"

namespace {

// Swaps buf[i] with buf[last - i] while i < last - i.
void reverse_bytes(uint8_t *buf, int32_t last) {
    for (int32_t i = 0; i < last - i; ++i) {
        const uint8_t t = buf[i];
        buf[i] = buf[last - i];
        buf[last - i] = t;
    }
}

// Stores c into buf[from..to).
void fill_bytes(uint8_t *buf, int32_t from, int32_t to, uint8_t c) {
    for (int32_t i = from; i < to; ++i) {
        buf[i] = c;
    }
}

}  // namespace

int32_t format_number(uint8_t *buf, uint32_t value, uint32_t base, uint32_t negative,
                      int32_t width, uint32_t left_adjust, uint8_t pad_char,
                      uint32_t upper_case) {
    // Digits least significant first; the test after the store makes 0 give "0".
    const uint8_t letter_a = upper_case != 0 ? 'A' : 'a';
    int32_t n = 0;
    for (;;) {
        const uint32_t digit = value % base;
        buf[n++] = static_cast<uint8_t>(digit < 10 ? '0' + digit : letter_a + digit - 10);
        if (value < base) {
            break;
        }
        value /= base;
    }
    if (negative != 0) {
        buf[n++] = '-';
    }

    // n is at most 33, so a width of 0 or below never wins.
    const int32_t len = width > n ? width : n;

    // Choose the layout, then pad and reverse once.
    int32_t pad_from = n;
    int32_t pad_to = len;
    int32_t reverse_last = len - 1;
    uint8_t pad = pad_char;
    if (left_adjust != 0) {
        // Spaces behind the text whatever the pad; only the text is reversed.
        pad = ' ';
        reverse_last = n - 1;
    } else if (negative != 0 && pad_char == '0') {
        // Zeros from the sign's place on and the sign at the far end: once
        // reversed, the sign leads the zeros.
        pad_from = n - 1;
        pad_to = len - 1;
        buf[len - 1] = '-';
    }
    fill_bytes(buf, pad_from, pad_to, pad);
    reverse_bytes(buf, reverse_last);
    return len;
}
