// The printer: what each format puts on the line, the calls it makes to
// console_write, and its fatal error.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/printf.h"
#include "tests/console_fake_uart.h"
#include "tests/printf_cases.h"
#include "tests/printf_host.h"

// Linked with --wrap: every console_write call of the printer comes here and
// goes on to the real one.
namespace {

struct WriteCall {
    uint32_t context;
    const uint8_t *bytes;
    int32_t count;
    std::string text;  // the bytes as they were at the call: a field's buffer is gone after the print
};
std::vector<WriteCall> calls;

}  // namespace

extern "C" void __real__Z13console_writejPKhi(uint32_t context, const uint8_t *bytes, int32_t count);
extern "C" void __wrap__Z13console_writejPKhi(uint32_t context, const uint8_t *bytes, int32_t count) {
    calls.push_back({context, bytes, count,
                     count > 0 ? std::string(reinterpret_cast<const char *>(bytes), static_cast<size_t>(count)) : ""});
    __real__Z13console_writejPKhi(context, bytes, count);
}

namespace {

const std::string FATAL = "fatal error in lp_Print!";

// One print with the call log and the line fresh.
void run_print(const std::function<void()> &print) {
    fake_uart::reset();
    calls.clear();
    stops_in_spin(print);
}

// The shared table's cases of one group (tests/printf_cases.h); the board runs
// the same table through its own objects.
void check_group(PrintfGroup group) {
    size_t seen = 0;
    for (uint32_t i = 0; i < PRINTF_CASE_COUNT; ++i) {
        const PrintfCase &c = PRINTF_CASES[i];
        if (c.group != group) continue;
        ++seen;
        SCOPED_TRACE("case " + std::to_string(i) + ": " + testing::PrintToString(std::string(c.format).substr(0, 40)));
        calls.clear();
        const HostPrint r = host_print(i);
        EXPECT_EQ(r.line, std::string(c.line.data, c.line.size));
        EXPECT_EQ(r.stopped, c.stops);
    }
    EXPECT_GT(seen, 0u);
}

TEST(Printer, Conversions) { check_group(PrintfGroup::conversions); }

TEST(Printer, FlagsOutOfPlaceAndOtherConversionCharacters) { check_group(PrintfGroup::flags); }

TEST(Printer, Widths) { check_group(PrintfGroup::widths); }

TEST(Printer, LongRunsAndFieldsAreFatal) { check_group(PrintfGroup::fatal); }

// The counts of the console_write calls of one print, in order.
std::vector<int32_t> call_counts() {
    std::vector<int32_t> counts;
    for (const WriteCall &c : calls) {
        counts.push_back(c.count);
    }
    return counts;
}

TEST(Printer, OneCallPerRunAndFieldThenTheEndMark) {
    struct Case {
        const char *what;
        std::function<void()> print;
        std::vector<int32_t> counts;
    };
    // Literal runs and fields alternate, and an empty run still makes a call with count 0. In
    // [%c%c%c] the zero character is a call of count 1, though the line shows nothing for it. A
    // fatal print ends with the 24-byte message and no end mark.
    const std::vector<Case> cases = {
        {"start message", [] { console_printf("Starting kernel at %08x...\n\n", 0x80060000); },
         {19, 8, 5, 1}},
        {"no conversion", [] { console_printf("Decompressing kernel... "); }, {24, 1}},
        {"empty format", [] { console_printf(""); }, {0, 1}},
        {"conversions side by side", [] { console_printf("[%c%c%c]", 0x41, 0, 0x42); },
         {1, 1, 0, 1, 0, 1, 1, 1}},
        {"% at the end", [] { console_printf("abc%"); }, {3, 0, 1}},
        {"flags up to the end", [] { console_printf("abc%-05.7"); }, {3, 0, 1}},
        {"no conversion named", [] { console_printf("%q"); }, {0, 1, 0, 1}},
        {"fatal field", [] { console_printf("abc%257d", 5); }, {3, 24}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        run_print(c.print);
        EXPECT_EQ(call_counts(), c.counts);
        for (const WriteCall &w : calls) {
            EXPECT_EQ(w.context, 0u);
        }
    }
}

TEST(Printer, RunsComeFromTheFormatAndTheEndMarkIsAZeroWord) {
    static const char format[] = "Starting kernel at %08x...\n\n%%";
    run_print([] { console_printf(format, 0x80060000); });
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].bytes, reinterpret_cast<const uint8_t *>(format));
    EXPECT_EQ(calls[2].bytes, reinterpret_cast<const uint8_t *>(format + 23));
    EXPECT_EQ(calls[3].bytes, reinterpret_cast<const uint8_t *>(format + 29));  // the second '%'
    EXPECT_EQ(calls[1].text, "80060000");

    const WriteCall &end = calls.back();
    EXPECT_EQ(end.bytes, reinterpret_cast<const uint8_t *>(print_end_marker));
    EXPECT_EQ(end.count, 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(print_end_marker) % 4, 0u);
    EXPECT_EQ(std::memcmp(print_end_marker, "\0\0\0\0", 4), 0);
}

TEST(Printer, FatalMessageIsAWordAlignedTerminatedTextAndNothingFollowsIt) {
    // calls may still hold entries of an earlier print here, so only the last one is looked at.
    EXPECT_TRUE(stops_in_spin([] { console_printf("ab\n%257d and more", 5); }));
    // back() on an empty vector is undefined, so the test must stop here.
    ASSERT_FALSE(calls.empty());
    const WriteCall &fatal = calls.back();
    EXPECT_EQ(fatal.count, 24);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fatal.bytes) % 4, 0u);
    EXPECT_STREQ(reinterpret_cast<const char *>(fatal.bytes), FATAL.c_str());
}

}  // namespace
