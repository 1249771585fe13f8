// The formatted printer: one walk over the format, literal runs straight from
// it, each conversion built as one field in field_buf.
#include "console/printf.h"

#include "console/console.h"
#include "console/format_number.h"
#include "console/spin.h"

// A zero word whose first byte is the end mark; the linker script puts its
// section first in the read-only data, ahead of the messages.
extern "C" {
[[gnu::section(".rodata.print_end_marker"), gnu::aligned(4)]]
const char print_end_marker[4] = {0, 0, 0, 0};
}

namespace {

// Every message of the loader starts on a word boundary.
alignas(4) constexpr char FATAL_MESSAGE[] = "fatal error in lp_Print!";
constexpr int32_t FATAL_MESSAGE_LENGTH = sizeof(FATAL_MESSAGE) - 1;

// What stands between a '%' and its conversion character.
struct Conversion {
    uint32_t left_adjust;  // '-'
    uint8_t pad_char;      // '0' or ' '
    int32_t width;         // digits taken modulo 2^32, read as signed
};

const uint8_t *as_bytes(const char *text) { return reinterpret_cast<const uint8_t *>(text); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A run or field too long for field_buf: nothing of it is written, and the
// message has no line end.
[[noreturn]] void print_fatal() {
    console_write(0, as_bytes(FATAL_MESSAGE), FATAL_MESSAGE_LENGTH);
    spin_forever();
}

// Reads the items behind a '%', each at most once and in this order, and
// returns the conversion character's place. A flag out of its place is the
// conversion character.
const char *parse_conversion(const char *p, Conversion *conv) {
    if (*p == 'l') {
        ++p;  // accepted, no effect
    }
    conv->left_adjust = 0;
    if (*p == '-') {
        conv->left_adjust = 1;
        ++p;
    }
    conv->pad_char = ' ';
    if (*p == '0') {
        conv->pad_char = '0';
        ++p;
    }
    uint32_t width = 0;
    while (is_digit(*p)) {
        width = width * 10 + static_cast<uint32_t>(*p - '0');
        ++p;
    }
    conv->width = static_cast<int32_t>(width);
    if (*p == '.') {
        // The precision is read and ignored.
        ++p;
        while (is_digit(*p)) {
            ++p;
        }
    }
    return p;
}

// Base of a numeric conversion, or 0 for any other character.
uint32_t numeric_base(char c) {
    if (c == 'b') {
        return 2;  // lower case only
    }
    // Setting bit 5 folds exactly 'D', 'U', 'O' and 'X' onto their lower case.
    const char lower = static_cast<char>(c | 0x20);
    if (lower == 'd' || lower == 'u') {
        return 10;
    }
    if (lower == 'o') {
        return 8;
    }
    return lower == 'x' ? 16 : 0;
}

// Puts n bytes of text in a field of len >= n bytes, padded with spaces.
void build_text_field(uint8_t *field, const uint8_t *text, int32_t n, int32_t len,
                      uint32_t left_adjust) {
    const int32_t pad = len - n;
    int32_t at = left_adjust != 0 ? 0 : pad;
    for (int32_t i = 0; i < n; ++i) {
        field[at + i] = text[i];
    }
    at = left_adjust != 0 ? n : 0;
    for (int32_t i = 0; i < pad; ++i) {
        field[at + i] = ' ';
    }
}

// Length of a NUL-terminated string, counted no further than limit + 1.
int32_t bounded_length(const uint8_t *s, int32_t limit) {
    int32_t n = 0;
    while (n <= limit && s[n] != 0) {
        ++n;
    }
    return n;
}

}  // namespace

void lp_Print(const char *format, va_list args) {
    uint8_t field_buf[PRINT_FIELD_MAX];
    const char *p = format;
    for (;;) {
        const char *run = p;
        while (*p != '\0' && *p != '%') {
            ++p;
        }
        if (p - run > PRINT_FIELD_MAX) {
            print_fatal();
        }
        console_write(0, as_bytes(run), static_cast<int32_t>(p - run));
        if (*p == '\0') {
            break;
        }

        Conversion conv;
        p = parse_conversion(p + 1, &conv);
        const char conversion = *p;
        if (conversion == '\0') {
            continue;  // an empty run and the end mark follow
        }
        ++p;

        int32_t len;
        if (const uint32_t base = numeric_base(conversion); base != 0) {
            // The number's own text is at most 33 bytes, so only the width can fail.
            if (conv.width > PRINT_FIELD_MAX) {
                print_fatal();
            }
            uint32_t value = va_arg(args, uint32_t);
            uint32_t negative = 0;
            if ((conversion == 'd' || conversion == 'D') && static_cast<int32_t>(value) < 0) {
                value = 0u - value;
                negative = 1;
            }
            len = format_number(field_buf, value, base, negative, conv.width, conv.left_adjust,
                                conv.pad_char, conversion == 'X' ? 1 : 0);
        } else if (conversion == 'c' || conversion == 's') {
            uint8_t c = 0;
            const uint8_t *text = &c;
            int32_t n = 1;
            if (conversion == 'c') {
                c = static_cast<uint8_t>(va_arg(args, uint32_t));  // the low 8 bits
            } else {
                text = as_bytes(va_arg(args, const char *));
                n = bounded_length(text, PRINT_FIELD_MAX);
            }
            // A width of 0 or below sets no minimum; for c, a negative width
            // too is taken as none, which leaves a field of one byte.
            len = conv.width > n ? conv.width : n;
            if (len > PRINT_FIELD_MAX) {
                print_fatal();
            }
            build_text_field(field_buf, text, n, len, conv.left_adjust);
        } else {
            // Names no conversion: the byte itself, from the format, takes no word.
            console_write(0, as_bytes(p - 1), 1);
            continue;
        }
        console_write(0, field_buf, len);
    }
    console_write(0, as_bytes(print_end_marker), 1);
}

void console_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    lp_Print(format, args);
    va_end(args);
}
