/*
 * Stands in for the UART registers and the endless spin on the host. Each status read or store
 * goes into one log in call order, and status reads take scripted answers before falling back to
 * idle. A test resets both, runs the code, then examines the log; spin_forever works only while
 * stops_in_spin has armed its jump target.
 */
#include "tests/console_fake_uart.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "console/spin.h"
#include "console/uart.h"

namespace {

std::vector<fake_uart::Access> recorded;
std::deque<uint32_t> status_script;

std::jmp_buf *spin_exit = nullptr;

}  // namespace

uint32_t uart_read_lsr() {
    uint32_t word = fake_uart::IDLE_STATUS;
    if (!status_script.empty()) {
        word = status_script.front();
        status_script.pop_front();
    }
    recorded.push_back({fake_uart::Access::READ_LSR, word});
    return word;
}

void uart_write_thr(uint32_t word) { recorded.push_back({fake_uart::Access::WRITE_THR, word}); }

[[noreturn]] void spin_forever() {
    if (spin_exit == nullptr) {
        std::fputs("spin_forever entered outside stops_in_spin\n", stderr);
        std::abort();
    }
    std::longjmp(*spin_exit, 1);
}

namespace fake_uart {

void reset() {
    recorded.clear();
    status_script.clear();
}

void script_status(const std::vector<uint32_t> &words) {
    status_script.insert(status_script.end(), words.begin(), words.end());
}

const std::vector<Access> &accesses() { return recorded; }

std::string line() {
    std::string bytes;
    for (const Access &a : recorded) {
        if (a.kind == Access::WRITE_THR) {
            bytes += static_cast<char>(a.word & 0xFF);
        }
    }
    return bytes;
}

}  // namespace fake_uart

bool stops_in_spin(const std::function<void()> &body) {
    std::jmp_buf here;
    spin_exit = &here;
    if (setjmp(here) != 0) {
        // The pointer refers to this frame, so it is cleared here and after a normal return; a
        // later spin_forever then aborts.
        spin_exit = nullptr;
        return true;
    }
    body();
    spin_exit = nullptr;
    return false;
}
