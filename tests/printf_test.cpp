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

using namespace std::string_literals;

// Linked with --wrap: every console_write call of the printer comes here and
// goes on to the real one.
namespace {

// Keeps the pointer, not a copy, so that a test can check where a run lies in memory.
struct WriteCall {
    uint32_t context;
    const uint8_t *bytes;
    int32_t count;
};
std::vector<WriteCall> calls;

}  // namespace

// --wrap works on linker names, so the prefixes go before the mangled name of console_write, and
// extern "C" keeps them from being mangled again. A changed parameter type changes that name, and
// both declarations must follow.
extern "C" void __real__Z13console_writejPKhi(uint32_t context, const uint8_t *bytes, int32_t count);
extern "C" void __wrap__Z13console_writejPKhi(uint32_t context, const uint8_t *bytes, int32_t count) {
    // Recorded before it is passed on, so that the list is complete even when the print never
    // returns.
    calls.push_back({context, bytes, count});
    __real__Z13console_writejPKhi(context, bytes, count);
}

namespace {

const std::string FATAL = "fatal error in lp_Print!";
const std::string RUN_256(256, 'r');
const std::string RUN_257(257, 'r');
const std::string ABC_D_RUN_257 = "abc%d" + RUN_257;

struct PrintResult {
    std::string line;  // every byte the UART carries, CRs included
    bool stopped;      // ended in the fatal error's endless loop
};

// Clears the UART and the call list first, so that a case sees only its own output; calls stays
// filled for the test to inspect.
PrintResult run_print(const std::function<void()> &print) {
    fake_uart::reset();
    calls.clear();
    const bool stopped = stops_in_spin(print);
    return {fake_uart::line(), stopped};
}

// format only labels the trace, so entries for long runs can carry a description instead. line is
// a std::string because it may hold zero bytes.
struct PrintCase {
    const char *format;
    std::function<void()> print;
    std::string line;
    bool stops;
};

// The lambda captures nothing, so the arguments must be constants or objects of static storage.
// __VA_OPT__ drops the comma when there are no arguments.
#define PRINTS(line, fmt, ...) \
    PrintCase { fmt, [] { console_printf(fmt __VA_OPT__(, ) __VA_ARGS__); }, line, false }
#define STOPS(line, fmt, ...) \
    PrintCase { fmt, [] { console_printf(fmt __VA_OPT__(, ) __VA_ARGS__); }, line, true }

void check_prints(const std::vector<PrintCase> &cases) {
    for (const PrintCase &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.format).substr(0, 40)));
        const PrintResult r = run_print(c.print);
        EXPECT_EQ(r.line, c.line);
        EXPECT_EQ(r.stopped, c.stops);
    }
}

TEST(Printer, Conversions) {
    // The - flag overrides zero padding, and the sign counts in the width: -42 in %05d is -0042. A
    // newline goes out as \n\r. %c keeps the low byte, so 0x141 gives A. The s suffix keeps
    // expected lines from ending at their zero byte. A precision is read but has no effect.
    check_prints({
        PRINTS("Starting kernel at 80060000...\n\r\n\r", "Starting kernel at %08x...\n\n", 0x80060000),
        PRINTS("[  -42][-42  ][-0042][-42  ]", "[%5d][%-5d][%05d][%-05d]", -42, -42, -42, -42),
        PRINTS("[deadbeef][DEADBEEF][00000ABC][     abc][abc     ]", "[%x][%X][%08X][%8x][%-8x]",
               0xDEADBEEF, 0xDEADBEEF, 0xABC, 0xABC, 0xABC),
        PRINTS("[-1][1][10]", "[%D][%U][%O]", -1, 1, 8),
        PRINTS("-2147483648", "%d", 0x80000000),
        PRINTS("4294967295 ffffffff", "%u %x", 0xFFFFFFFF, 0xFFFFFFFF),
        PRINTS("[0][0][0][0][0]", "[%d][%u][%o][%b][%x]", 0, 0, 0, 0, 0),
        PRINTS("[00042][0002a][00052][00101]", "[%05u][%05x][%05o][%05b]", 42, 42, 42, 5),
        PRINTS("[A][  B][C  ][  D]", "[%c][%3c][%-3c][%03c]", 0x41, 0x42, 0x43, 0x44),
        PRINTS("[A]", "[%c]", 0x141),
        PRINTS("[]", "[%c]", 0),
        PRINTS("[ \0]"s, "[%2c]", 0),
        PRINTS("[\0 ]"s, "[%-2c]", 0),
        PRINTS("[AB]", "[%c%c%c]", 0x41, 0, 0x42),
        PRINTS("[   hello][hello   ][hello][   hello]", "[%8s][%-8s][%2s][%08s]", "hello", "hello",
               "hello", "hello"),
        PRINTS("[][   ]", "[%s][%3s]", "", ""),
        PRINTS("a\n\rb", "%s", "a\nb"),
        PRINTS("[7][    8][hello]", "[%.3d][%5.3d][%.2s]", 7, 8, "hello"),
    });
}

TEST(Printer, FlagsOutOfPlaceAndOtherConversionCharacters) {
    // Parts count only in the order l, -, 0, width, precision. A character out of that order is
    // taken as an unknown conversion, which prints itself and uses no argument: %-l5d%d with 3
    // prints l, then 5d as text, then 3.
    check_prints({
        PRINTS("5 ff", "%ld %lx", 5, 255),
        PRINTS("[3    ]", "[%l-5d]", 3),
        PRINTS("l5d3", "%-l5d%d", 3),
        PRINTS("ld7", "%lld%d", 7),
        PRINTS("[-5d]3", "[%0-5d]%d", 3),
        PRINTS("[00042]", "[%005d]", 42),
        PRINTS("-5d3", "%--5d%d", 3),
        PRINTS(".3d4", "%.3.3d%d", 4),
        PRINTS("[%][%][%]", "[%%][%5%][%-05%]"),
        PRINTS("qipB9", "%q%i%p%B%d", 9),
        PRINTS("CS", "%C%S"),
        PRINTS("100\n\r", "100%\n"),
        PRINTS("abc", "abc%"),
        PRINTS("abc", "abc%-05.7"),
        PRINTS("abc", "abc%l"),
    });
}

TEST(Printer, Widths) {
    // 256 is the widest field allowed. Widths wrap at 32 bits: 4294967306 is 2^32 + 10 and gives
    // 10 columns, while 2147483648 turns negative and sets no minimum.
    check_prints({
        PRINTS(std::string(255, ' ') + "1", "%256d", 1),
        PRINTS("1" + std::string(255, ' '), "%-256u", 1),
        PRINTS(std::string(255, ' ') + "A", "%256c", 'A'),
        PRINTS(std::string(254, ' ') + "hi", "%256s", "hi"),
        PRINTS("[         5]", "[%4294967306d]", 5),
        PRINTS("[5][hi]", "[%2147483648d][%2147483648s]", 5, "hi"),
        PRINTS("[5]", "[%4294967295x]", 5),
        // Ours to choose: a c width that reads as negative sets no minimum.
        PRINTS("[A][B]", "[%2147483648c][%-4294967295c]", 'A', 'B'),
    });
}

TEST(Printer, LongRunsAndFieldsAreFatal) {
    // Text ahead of the offending run or field is already out when the error comes, hence abc5
    // before the message.
    check_prints({
        PrintCase{"256 literal bytes", [] { console_printf(RUN_256.c_str()); }, RUN_256, false},
        PrintCase{"257 literal bytes", [] { console_printf(RUN_257.c_str()); }, FATAL, true},
        PrintCase{"abc%d and 257 literal bytes", [] { console_printf(ABC_D_RUN_257.c_str(), 5); },
                  "abc5" + FATAL, true},
        PrintCase{"%s of 256", [] { console_printf("%s", RUN_256.c_str()); }, RUN_256, false},
        PrintCase{"%s of 257", [] { console_printf("%s", RUN_257.c_str()); }, FATAL, true},
        STOPS("abc" + FATAL, "abc%257d", 5),
        STOPS("[" + FATAL, "[%0257x]", 5),
        STOPS(FATAL, "%2147483647u", 5),
        STOPS(FATAL, "%-257c", 0x41),
        STOPS(FATAL, "%257c", 0),
        STOPS("[" + FATAL, "[%257s]", "hi"),
        STOPS("x\n\r" + FATAL, "x\n%s%257b", "", 1),
    });
}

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
    // static, so that the lambda can use it without a capture.
    static const char format[] = "Starting kernel at %08x...\n\n%%";
    run_print([] { console_printf(format, 0x80060000); });
    // The calls are run, field, run, the second %, an empty run and the end mark. Offset 23 is the
    // 19 characters of the opening text plus the 4 of %08x; five more characters and the first %
    // lead to 29.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].bytes, reinterpret_cast<const uint8_t *>(format));
    EXPECT_EQ(calls[2].bytes, reinterpret_cast<const uint8_t *>(format + 23));
    EXPECT_EQ(calls[3].bytes, reinterpret_cast<const uint8_t *>(format + 29));  // the second '%'
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(calls[1].bytes), 8), "80060000");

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
