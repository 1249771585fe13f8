// Host stand-ins for the board under the console: a UART that records every
// access, and a spin_forever that a test can leave. Any test that prints
// (console, printer, loader) links console_test_support for them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fake_uart {

struct Access {
    enum Kind { READ_LSR, WRITE_THR };
    Kind kind;
    uint32_t word;  // the status word answered, or the word stored

    bool operator==(const Access &) const = default;
};

// An idle 16550: THR and the transmitter empty.
constexpr uint32_t IDLE_STATUS = 0x60;

// Forgets every access and every scripted status word.
void reset();

// The next LSR reads answer these words in order; after them, IDLE_STATUS.
void script_status(const std::vector<uint32_t> &words);

const std::vector<Access> &accesses();

// What the line carries: bits 7:0 of every stored word, in order.
std::string line();

}  // namespace fake_uart

// Runs body and says whether it ended in spin_forever, which leaves it by
// longjmp. body must hold no object with a destructor across the stop.
bool stops_in_spin(const std::function<void()> &body);
