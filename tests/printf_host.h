// The host build's printer on one case of the shared table, through the fake
// UART; the host's table test and the board's share it.
#pragma once

#include <cstdint>
#include <string>

struct HostPrint {
    std::string line;  // every byte the UART carries
    bool stopped;      // ended in the fatal error's endless loop
};

HostPrint host_print(uint32_t index);
