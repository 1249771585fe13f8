// Where the system stops for good: a branch to itself, with interrupts off.
#pragma once

#if defined(__mips__)
[[noreturn]] inline void spin_forever() {
    asm volatile(".set push\n\t.set noreorder\n1:\tb 1b\n\t nop\n\t.set pop");
    __builtin_unreachable();
}
#else
// On the host the program provides it, so a test can see the stop and leave.
[[noreturn]] void spin_forever();
#endif
