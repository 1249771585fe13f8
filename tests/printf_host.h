// The host build's printer on one case of the shared table, through the fake
// UART. Its own source: the fake UART's header and the board's each declare
// a UartAccess of their own, so no source includes both.
#pragma once

#include <cstdint>
#include <string>

struct HostPrint {
    std::string line;  // every byte the UART carries
    bool stopped;      // ended in the fatal error's endless loop
};

HostPrint host_print(uint32_t index);
