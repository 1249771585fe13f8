// The printer's board program: prints case a0 of the shared case table
// through the board's own console objects.
#include "tests/printf_cases.h"

extern "C" void printf_board_case(uint32_t index) {
    if (index < PRINTF_CASE_COUNT) printf_case(PRINTF_CASES[index]);
}
