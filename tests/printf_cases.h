// The printer's case table: each format with its argument words and the bytes
// the serial line must carry. Freestanding, so that the same table runs on the
// host build (tests/printf_test.cpp) and, built for the board, on the emulated
// board through the board's own console objects (tests/printf_board_test.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "console/printf.h"

// ---- bytes known at compile time -------------------------------------------------

// A span of bytes, NULs included.
struct PrintfBytes {
    // Borrowed, so the bytes must outlive the span; the table points only at literals and static
    // constants.
    const char *data;
    // Needed because a line may hold NULs: "[ \0]" is 4 bytes, where strlen would stop at 2.
    uint32_t size;
};

// A literal's bytes without its terminating NUL.
template <uint32_t N>
constexpr PrintfBytes bytes_of(const char (&text)[N]) {
    // N includes the terminating NUL, so "[A]" arrives with N = 4 and gives a size of 3. NULs
    // inside the literal are kept and counted.
    return {text, N - 1};
}

// N bytes built at compile time, with a NUL behind them so that they serve as
// a format too.
template <uint32_t N>
struct FixedText {
    // Zeroed as a whole, and the builders below write only the first N bytes, so the last one
    // stays NUL.
    char bytes[N + 1] = {};
    // The span points into this object. Call it on a constant with static storage, as the table
    // does, never on a temporary.
    constexpr PrintfBytes view() const { return {bytes, N}; }
};

// N has to be a template argument because it sets the size of the returned type.
template <uint32_t N>
constexpr FixedText<N> repeated(char c) {
    FixedText<N> t;
    for (uint32_t i = 0; i < N; ++i) t.bytes[i] = c;
    return t;
}

// Drops the literal's NUL, so that joined pieces have none between them: "[" arrives with N = 2
// and becomes one byte of text.
template <uint32_t N>
constexpr FixedText<N - 1> fixed(const char (&text)[N]) {
    FixedText<N - 1> t;
    for (uint32_t i = 0; i + 1 < N; ++i) t.bytes[i] = text[i];
    return t;
}

// The second text starts at index A, right behind the first. Joining "abc%d" with 257 bytes gives
// 262, with the NUL of the result behind them.
template <uint32_t A, uint32_t B>
constexpr FixedText<A + B> operator+(const FixedText<A> &a, const FixedText<B> &b) {
    FixedText<A + B> t;
    for (uint32_t i = 0; i < A; ++i) t.bytes[i] = a.bytes[i];
    for (uint32_t i = 0; i < B; ++i) t.bytes[A + i] = b.bytes[i];
    return t;
}

// ---- the cases -------------------------------------------------------------------

// One argument: a word, or a text whose address is the word (an s argument).
struct PrintfArg {
    // Used only while text is null. A default-made argument is therefore the word 0, which fills
    // the slots a row leaves out.
    uint32_t word = 0;
    const char *text = nullptr;

    constexpr PrintfArg() = default;
    constexpr PrintfArg(uint32_t w) : word(w) {}
    // Takes negative numbers as their two's complement word, so -42 becomes 0xFFFFFFD6. It also
    // keeps a plain 0 in a row unambiguous, since without it the unsigned and the pointer
    // constructor would match equally well. The constructors are implicit so that rows can list
    // bare values.
    constexpr PrintfArg(int32_t w) : word(static_cast<uint32_t>(w)) {}
    constexpr PrintfArg(const char *t) : text(t) {}
};

// A row with more arguments does not compile. printf_case branches on word or text for each slot,
// so five slots already produce 32 different calls to console_printf, and each further slot
// doubles that.
constexpr uint32_t PRINTF_MAX_ARGS = 5;

// The values index the GROUPS names in tests/printf_board_test.cpp, so a group added or moved here
// has to be added or moved there too.
enum class PrintfGroup : uint32_t { conversions, flags, widths, fatal };

// Rows are filled by position, so the order of these fields is the order of the table's columns.
// The board test hands its program only a row's index, which means the host build and the board
// build must be made from the same table.
struct PrintfCase {
    PrintfGroup group;
    const char *format;
    PrintfBytes line;  // every byte the UART carries, CRs included
    bool stops;        // ends in the fatal error's endless loop
    PrintfArg args[PRINTF_MAX_ARGS];
};

// Calls console_printf with the case's format and all its argument slots,
// each passed as the type the printer takes it as: a text as its pointer, any
// other word as uint32_t. Slots behind the last conversion are never read.
template <typename... Words>
void printf_case(const PrintfCase &c, Words... words) {
    // Each level appends one argument and calls itself until all five are collected. A row with
    // {5, 255} ends up passing 5, 255, 0, 0, 0. The test must be if constexpr: with a plain if,
    // the compiler would keep instantiating longer argument lists.
    if constexpr (sizeof...(Words) == PRINTF_MAX_ARGS) {
        console_printf(c.format, words...);
    } else {
        // The number of words collected so far is also the index of the next slot.
        const PrintfArg &a = c.args[sizeof...(Words)];
        // The kind of argument is known only at run time but decides a type, so both branches are
        // compiled at every level.
        if (a.text != nullptr) {
            printf_case(c, words..., a.text);
        } else {
            printf_case(c, words..., a.word);
        }
    }
}

namespace printf_cases {

// Compared byte for byte, so it has to change together with the printer's own message. No line
// ending is expected behind it.
inline constexpr auto FATAL = fixed("fatal error in lp_Print!");
// This run and the next sit on either side of the printer's limit: 256 bytes still print, 257 end
// in the fatal error.
inline constexpr auto RUN_256 = repeated<256>('r');
inline constexpr auto RUN_257 = repeated<257>('r');
// Shows that the limit applies to a single literal run and that earlier output stays: "abc" and
// the converted 5 reach the line before the long run fails.
inline constexpr auto ABC_D_RUN_257 = fixed("abc%d") + RUN_257;
inline constexpr auto ABC5_FATAL = fixed("abc5") + FATAL;
inline constexpr auto ABC_FATAL = fixed("abc") + FATAL;
inline constexpr auto BRACKET_FATAL = fixed("[") + FATAL;
// The newline of the format goes out as \n\r, and the line already sent stays in front of the
// message.
inline constexpr auto X_LINE_FATAL = fixed("x\n\r") + FATAL;
// A field of 256 holding one digit, so 255 spaces and the digit. The three constants below are
// also exactly 256 bytes, the widest field that still prints.
inline constexpr auto PAD_255_1 = repeated<255>(' ') + fixed("1");
inline constexpr auto ONE_PAD_255 = fixed("1") + repeated<255>(' ');
inline constexpr auto PAD_255_A = repeated<255>(' ') + fixed("A");
inline constexpr auto PAD_254_HI = repeated<254>(' ') + fixed("hi");

using G = PrintfGroup;
// Names for the stops column, so that a row reads without looking up what true means.
constexpr bool PRINTS = false, STOPS = true;

// Unknown letters print themselves and take no argument, so %q%i%p%B%d gives qipB and then the
// first argument. A precision is accepted without effect: %.3d of 7 prints 7. Widths wrap at 32
// bits: 4294967306 is 2^32 + 10 and pads to 10, while 2147483648 reads as negative and pads
// nothing. 2147483647 stays positive, exceeds 256 and is fatal. The board test names each case by
// group and index, so a row inserted in the middle renumbers the ones behind it.
inline constexpr PrintfCase ALL[] = {
    // group          format                                line                                      ends    arguments
    {G::conversions, "Starting kernel at %08x...\n\n",     bytes_of("Starting kernel at 80060000...\n\r\n\r"), PRINTS, {0x80060000u}},
    {G::conversions, "[%5d][%-5d][%05d][%-05d]",           bytes_of("[  -42][-42  ][-0042][-42  ]"), PRINTS, {-42, -42, -42, -42}},
    {G::conversions, "[%x][%X][%08X][%8x][%-8x]",          bytes_of("[deadbeef][DEADBEEF][00000ABC][     abc][abc     ]"), PRINTS,
     {0xDEADBEEFu, 0xDEADBEEFu, 0xABC, 0xABC, 0xABC}},
    {G::conversions, "[%D][%U][%O]",                       bytes_of("[-1][1][10]"),                  PRINTS, {-1, 1, 8}},
    {G::conversions, "%d",                                 bytes_of("-2147483648"),                  PRINTS, {0x80000000u}},
    {G::conversions, "%u %x",                              bytes_of("4294967295 ffffffff"),          PRINTS, {0xFFFFFFFFu, 0xFFFFFFFFu}},
    {G::conversions, "[%d][%u][%o][%b][%x]",               bytes_of("[0][0][0][0][0]"),              PRINTS, {0, 0, 0, 0, 0}},
    {G::conversions, "[%05u][%05x][%05o][%05b]",           bytes_of("[00042][0002a][00052][00101]"), PRINTS, {42, 42, 42, 5}},
    {G::conversions, "[%c][%3c][%-3c][%03c]",              bytes_of("[A][  B][C  ][  D]"),           PRINTS, {0x41, 0x42, 0x43, 0x44}},
    {G::conversions, "[%c]",                               bytes_of("[A]"),                          PRINTS, {0x141}},
    {G::conversions, "[%c]",                               bytes_of("[]"),                           PRINTS, {0}},
    {G::conversions, "[%2c]",                              bytes_of("[ \0]"),                        PRINTS, {0}},
    {G::conversions, "[%-2c]",                             bytes_of("[\0 ]"),                        PRINTS, {0}},
    {G::conversions, "[%c%c%c]",                           bytes_of("[AB]"),                         PRINTS, {0x41, 0, 0x42}},
    {G::conversions, "[%8s][%-8s][%2s][%08s]",             bytes_of("[   hello][hello   ][hello][   hello]"), PRINTS,
     {"hello", "hello", "hello", "hello"}},
    {G::conversions, "[%s][%3s]",                          bytes_of("[][   ]"),                      PRINTS, {"", ""}},
    {G::conversions, "%s",                                 bytes_of("a\n\rb"),                       PRINTS, {"a\nb"}},
    {G::conversions, "[%.3d][%5.3d][%.2s]",                bytes_of("[7][    8][hello]"),            PRINTS, {7, 8, "hello"}},

    {G::flags,       "%ld %lx",                            bytes_of("5 ff"),                         PRINTS, {5, 255}},
    {G::flags,       "[%l-5d]",                            bytes_of("[3    ]"),                      PRINTS, {3}},
    {G::flags,       "%-l5d%d",                            bytes_of("l5d3"),                         PRINTS, {3}},
    {G::flags,       "%lld%d",                             bytes_of("ld7"),                          PRINTS, {7}},
    {G::flags,       "[%0-5d]%d",                          bytes_of("[-5d]3"),                       PRINTS, {3}},
    {G::flags,       "[%005d]",                            bytes_of("[00042]"),                      PRINTS, {42}},
    {G::flags,       "%--5d%d",                            bytes_of("-5d3"),                         PRINTS, {3}},
    {G::flags,       "%.3.3d%d",                           bytes_of(".3d4"),                         PRINTS, {4}},
    {G::flags,       "[%%][%5%][%-05%]",                   bytes_of("[%][%][%]"),                    PRINTS, {}},
    {G::flags,       "%q%i%p%B%d",                         bytes_of("qipB9"),                        PRINTS, {9}},
    {G::flags,       "%C%S",                               bytes_of("CS"),                           PRINTS, {}},
    {G::flags,       "100%\n",                             bytes_of("100\n\r"),                      PRINTS, {}},
    {G::flags,       "abc%",                               bytes_of("abc"),                          PRINTS, {}},
    {G::flags,       "abc%-05.7",                          bytes_of("abc"),                          PRINTS, {}},
    {G::flags,       "abc%l",                              bytes_of("abc"),                          PRINTS, {}},

    {G::widths,      "%256d",                              PAD_255_1.view(),                         PRINTS, {1}},
    {G::widths,      "%-256u",                             ONE_PAD_255.view(),                       PRINTS, {1}},
    {G::widths,      "%256c",                              PAD_255_A.view(),                         PRINTS, {'A'}},
    {G::widths,      "%256s",                              PAD_254_HI.view(),                        PRINTS, {"hi"}},
    {G::widths,      "[%4294967306d]",                     bytes_of("[         5]"),                 PRINTS, {5}},
    {G::widths,      "[%2147483648d][%2147483648s]",       bytes_of("[5][hi]"),                      PRINTS, {5, "hi"}},
    {G::widths,      "[%4294967295x]",                     bytes_of("[5]"),                          PRINTS, {5}},
    // Ours to choose: a c width that reads as negative sets no minimum.
    {G::widths,      "[%2147483648c][%-4294967295c]",      bytes_of("[A][B]"),                       PRINTS, {'A', 'B'}},

    // 256 bytes of a literal run or of a field are the most the printer takes.
    {G::fatal,       RUN_256.bytes,                        RUN_256.view(),                           PRINTS, {}},
    {G::fatal,       RUN_257.bytes,                        FATAL.view(),                             STOPS,  {}},
    {G::fatal,       ABC_D_RUN_257.bytes,                  ABC5_FATAL.view(),                        STOPS,  {5}},
    {G::fatal,       "%s",                                 RUN_256.view(),                           PRINTS, {RUN_256.bytes}},
    {G::fatal,       "%s",                                 FATAL.view(),                             STOPS,  {RUN_257.bytes}},
    {G::fatal,       "abc%257d",                           ABC_FATAL.view(),                         STOPS,  {5}},
    {G::fatal,       "[%0257x]",                           BRACKET_FATAL.view(),                     STOPS,  {5}},
    {G::fatal,       "%2147483647u",                       FATAL.view(),                             STOPS,  {5}},
    {G::fatal,       "%-257c",                             FATAL.view(),                             STOPS,  {0x41}},
    {G::fatal,       "%257c",                              FATAL.view(),                             STOPS,  {0}},
    {G::fatal,       "[%257s]",                            BRACKET_FATAL.view(),                     STOPS,  {"hi"}},
    {G::fatal,       "x\n%s%257b",                         X_LINE_FATAL.view(),                      STOPS,  {"", 1}},
};

}  // namespace printf_cases

// Nothing marks the end of the table, so an index must stay below PRINTF_CASE_COUNT.
inline constexpr const PrintfCase *PRINTF_CASES = printf_cases::ALL;
// Computed from the array, so a new row is counted, and run by the board test, without further
// changes.
inline constexpr uint32_t PRINTF_CASE_COUNT = sizeof printf_cases::ALL / sizeof printf_cases::ALL[0];
