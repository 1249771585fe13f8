// The printer's case table on the emulated board, through the console objects
// built for the board (tests/board_side/): each case is one boot of a small
// program that prints it and returns, and the serial line must carry what
// the host build's printer gives for it, byte for byte, ending the same way.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "board/board.h"
#include "tests/printf_cases.h"
#include "tests/printf_host.h"

namespace {

// Where the program halts once the print has returned (see printf_board.ld);
// the fatal error halts in its own loop.
constexpr uint32_t RETURNED_OFFSET = 16;
constexpr uint64_t PRINT_BUDGET = 10'000'000;  // a print takes some thousands

const ElfImage &printf_board() {
    static const ElfImage image = [] {
        std::string error;
        auto elf = read_elf_file(PRINTF_BOARD_ELF, error);
        if (!elf) throw std::runtime_error(std::string(PRINTF_BOARD_ELF) + ": " + error);
        return std::move(*elf);
    }();
    return image;
}

class PrinterOnTheBoard : public testing::TestWithParam<uint32_t> {};

TEST_P(PrinterOnTheBoard, CarriesWhatTheHostBuildPrints) {
    const uint32_t index = GetParam();
    const PrintfCase &c = PRINTF_CASES[index];
    SCOPED_TRACE(testing::PrintToString(std::string(c.format).substr(0, 40)));
    BoardConfig config;
    config.image = printf_board();
    config.args = {index, 0, 0, 0};
    config.budget = PRINT_BUDGET;
    config.ram_mib = 4;
    const BoardRun run = board_boot(config);
    ASSERT_EQ(run.stop.end, RunEnd::halt) << describe_run(run);
    const bool stopped = run.stop.pc != config.image.entry + RETURNED_OFFSET;

    const HostPrint host = host_print(index);
    EXPECT_EQ(run.console, host.line);
    EXPECT_EQ(stopped, host.stopped) << describe_run(run);
    EXPECT_EQ(run.console, std::string(c.line.data, c.line.size));
    EXPECT_EQ(stopped, c.stops);
}

std::string case_name(uint32_t index) {
    constexpr const char *GROUPS[] = {"conversions", "flags", "widths", "fatal"};
    return GROUPS[static_cast<uint32_t>(PRINTF_CASES[index].group)] + std::string("_") + std::to_string(index);
}

INSTANTIATE_TEST_SUITE_P(Cases, PrinterOnTheBoard, testing::Range(uint32_t{0}, PRINTF_CASE_COUNT),
                         [](const auto &info) { return case_name(info.param); });

}  // namespace
