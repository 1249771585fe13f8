#include "tests/printf_host.h"

#include "tests/console_fake_uart.h"
#include "tests/printf_cases.h"

HostPrint host_print(uint32_t index) {
    fake_uart::reset();
    const PrintfCase &c = PRINTF_CASES[index];
    const bool stopped = stops_in_spin([&c] { printf_case(c); });
    return {fake_uart::line(), stopped};
}
