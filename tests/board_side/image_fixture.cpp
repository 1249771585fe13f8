// A main flow that breaks one rule of the layout, chosen at compile time: the
// link of an image around it must fail. Each variant uses what it adds, so
// the link's garbage collection cannot hide it.

#include <stdint.h>

#include "console/spin.h"

extern "C" const char print_end_marker[] = "";

#if defined(FIXTURE_WRITABLE_DATA)
uint32_t fixture_word = 1;  // initialised writable data
#elif defined(FIXTURE_GP_RELATIVE)
uint32_t fixture_word;  // built with -G 8: small data, reached through gp
#elif defined(FIXTURE_FOREIGN_SECTION)
[[gnu::section(".vectors")]] uint32_t fixture_word;
#elif defined(FIXTURE_TOO_MANY_GLOBALS)
uint32_t fixture_words[9];  // one word more than the globals region holds
#define fixture_word fixture_words[8]
#endif

extern "C" [[noreturn]] void run_loader(uint32_t a0, uint32_t, uint32_t, uint32_t) {
    volatile uint32_t &word = fixture_word;
    word = word + a0;
    spin_forever();
}
