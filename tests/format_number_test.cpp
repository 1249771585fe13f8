// Numeric fields: digits, sign, padding and layout, and nothing written
// outside the field.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "console/format_number.h"

namespace {

// Runs format_number on tables of arguments and compares the length it returns, the text it writes
// and the untouched bytes around that text. Each test builds Case rows and hands them to check,
// which fills a fresh array with canary bytes, lets the formatter write behind a guard stretch,
// and then inspects the whole array. No state passes from one case to the next. The rows are
// positional initialisers, so the order of the fields here is part of the tables' meaning.
struct Case {
    uint32_t value;
    uint32_t base;
    uint32_t negative;
    int32_t width;
    uint32_t left_adjust;
    uint8_t pad_char;
    uint32_t upper_case;
    std::string field;
};

constexpr uint32_t NEG = 1, LEFT = 1, UPPER = 1;

// Canary bytes around the field show any store outside buf[0, L).
constexpr size_t GUARD = 16;
// The widest field tested is 256 characters, which leaves 44 canary bytes behind it to catch an
// overrun.
constexpr size_t ROOM = 300;
constexpr uint8_t CANARY = 0xA5;

// A failed ASSERT here only leaves this helper; the caller's loop goes on with its next case, and
// the trace tells which row failed.
void check(const Case &c) {
    SCOPED_TRACE(testing::Message() << "value " << c.value << " base " << c.base << " neg "
                                    << c.negative << " width " << c.width << " left "
                                    << c.left_adjust << " pad '" << c.pad_char << "' upper "
                                    << c.upper_case);
    std::array<uint8_t, GUARD + ROOM> mem;
    mem.fill(CANARY);
    uint8_t *buf = mem.data() + GUARD;
    const int32_t len = format_number(buf, c.value, c.base, c.negative, c.width, c.left_adjust,
                                      c.pad_char, c.upper_case);
    // The length must match before the text is compared, because the string below is built from
    // buf to buf + len.
    ASSERT_EQ(len, static_cast<int32_t>(c.field.size()));
    EXPECT_EQ(std::string(buf, buf + len), c.field);
    for (size_t i = 0; i < mem.size(); ++i) {
        if (i < GUARD || i >= GUARD + static_cast<size_t>(len)) {
            // For a byte in front of the field, i - GUARD wraps below zero and the cast turns it
            // into a negative offset: index 15 is reported as -1.
            ASSERT_EQ(mem[i], CANARY) << "stray store at offset " << static_cast<long>(i - GUARD);
        }
    }
}

// The rows fix where padding goes. For -42 in width 8, spaces come before the sign, but zeros come
// between sign and digits, giving "-0000042"; left adjustment pads with spaces behind the text
// even when the pad character is '0'.
TEST(FormatNumber, WorkedExamples) {
    const Case cases[] = {
        {0, 10, 0, 0, 0, ' ', 0, "0"},
        {0, 10, 0, 3, 0, '0', 0, "000"},
        {0, 16, 0, 3, LEFT, '0', 0, "0  "},
        {7, 10, 0, 3, 0, ' ', 0, "  7"},
        {7, 10, 0, 3, 0, '0', 0, "007"},
        {7, 10, 0, 3, LEFT, '0', 0, "7  "},
        {7, 10, NEG, 3, 0, '0', 0, "-07"},
        {42, 10, NEG, 0, 0, ' ', 0, "-42"},
        {42, 10, NEG, 8, 0, ' ', 0, "     -42"},
        {42, 10, NEG, 8, 0, '0', 0, "-0000042"},
        {42, 10, NEG, 8, LEFT, '0', 0, "-42     "},
        {42, 10, NEG, 2, 0, '0', 0, "-42"},
        {42, 10, NEG, -5, 0, '0', 0, "-42"},
        {0xDEADBEEF, 16, 0, 0, 0, ' ', 0, "deadbeef"},
        {0xDEADBEEF, 16, 0, 3, 0, '0', UPPER, "DEADBEEF"},
        {0xABC, 16, 0, 8, 0, '0', UPPER, "00000ABC"},
        {5, 2, 0, 0, 0, ' ', 0, "101"},
        {5, 2, 0, 8, 0, '0', 0, "00000101"},
        {5, 2, 0, 8, LEFT, ' ', 0, "101     "},
        {2147483648u, 10, NEG, 0, 0, ' ', 0, "-2147483648"},
        {0xFFFFFFFF, 8, 0, 0, 0, ' ', 0, "37777777777"},
    };
    for (const Case &c : cases) {
        check(c);
    }
}

TEST(FormatNumber, ZeroInEveryBase) {
    for (uint32_t base : {2u, 8u, 10u, 16u}) {
        for (uint32_t upper : {0u, UPPER}) {
            check({0, base, 0, 0, 0, ' ', upper, "0"});
            check({0, base, 0, 3, 0, ' ', upper, "  0"});
            check({0, base, 0, 3, 0, '0', upper, "000"});
            check({0, base, 0, 3, LEFT, ' ', upper, "0  "});
        }
    }
}

TEST(FormatNumber, WidthsThatSetNoMinimum) {
    const Case cases[] = {
        {0xDEADBEEF, 16, 0, 3, 0, ' ', 0, "deadbeef"},
        {1, 10, 0, -1, 0, ' ', 0, "1"},
        {1, 10, 0, INT32_MIN, 0, '0', 0, "1"},
        {1, 10, NEG, INT32_MIN, LEFT, ' ', 0, "-1"},
        {42, 10, NEG, 3, 0, '0', 0, "-42"},  // width equal to the text: the sign stays put
    };
    for (const Case &c : cases) {
        check(c);
    }
}

TEST(FormatNumber, SignAndPadding) {
    const Case cases[] = {
        {42, 10, NEG, 5, LEFT, '0', 0, "-42  "},
        {42, 10, NEG, 5, 0, '0', 0, "-0042"},
        {42, 10, NEG, 5, 0, ' ', 0, "  -42"},
        {0, 10, NEG, 4, 0, '0', 0, "-000"},  // the caller's word: a "negative" zero is still drawn
    };
    for (const Case &c : cases) {
        check(c);
    }
}

TEST(FormatNumber, LongestTextsAndCase) {
    const Case cases[] = {
        {0xFFFFFFFF, 10, 0, 0, 0, ' ', 0, "4294967295"},
        {0xFFFFFFFF, 8, 0, 0, 0, ' ', 0, "37777777777"},
        {0xFFFFFFFF, 16, 0, 0, 0, ' ', 0, "ffffffff"},
        {0xFFFFFFFF, 16, 0, 0, 0, ' ', UPPER, "FFFFFFFF"},
        {0xFFFFFFFF, 2, 0, 0, 0, ' ', 0, std::string(32, '1')},
        {0x80000000, 2, NEG, 0, 0, ' ', 0, std::string("-1") + std::string(31, '0')},
        {12345, 10, 0, 0, 0, ' ', UPPER, "12345"},
        {0x0123ABCD, 16, 0, 0, 0, ' ', 0, "123abcd"},
        {01234567, 8, 0, 0, 0, ' ', UPPER, "1234567"},
    };
    for (const Case &c : cases) {
        check(c);
    }
}

// The sign counts towards the width: -1 in width 256 has one sign, 254 pad characters and one
// digit.
TEST(FormatNumber, FieldOfTheWholePrintBuffer) {
    const Case cases[] = {
        {1, 10, 0, 256, 0, '0', 0, std::string(255, '0') + "1"},
        {1, 10, NEG, 256, 0, '0', 0, std::string("-") + std::string(254, '0') + "1"},
        {1, 10, NEG, 256, 0, ' ', 0, std::string(254, ' ') + "-1"},
        {0xABC, 16, 0, 256, LEFT, '0', UPPER, "ABC" + std::string(253, ' ')},
    };
    for (const Case &c : cases) {
        check(c);
    }
}

}  // namespace
