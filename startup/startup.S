// The image's first instruction: the boot monitor jumps here, wherever it
// loaded the image. Start-up brings coprocessor 0 into a known state, moves
// the image to its link address unless it already runs there, clears the
// globals, sets the stack and jumps into the main flow in the link copy.
//
// Up to the final jump every branch is PC-relative and every absolute address
// is a link address, so it runs from any address whose copy range does not
// overlap the link range. It writes only at, t0..t3, sp and ra: a0..a3 (the
// boot monitor's arguments) and every other register reach run_loader as the
// boot monitor left them. No stack and no zeroed memory exist before the end.

#include "startup/memory_map.h"

// Coprocessor 0 registers, select 0.
#define CP0_COUNT $9
#define CP0_COMPARE $11
#define CP0_STATUS $12
#define CP0_CAUSE $13
#define CP0_CONFIG $16
#define CP0_WATCHLO $18
#define CP0_WATCHHI $19

#define STATUS_SET 0x1000001F    // CU0, and KSU, ERL, EXL, IE before they are flipped off
#define STATUS_FLIP 0x0000001F   // KSU, ERL, EXL, IE: set above, so the XOR clears them
#define CONFIG_K0_MASK 0xFFFFFFF8
#define CONFIG_K0_CACHEABLE 3    // cacheable, non-coherent, write-back

    .section .startup, "ax", @progbits
    .set mips32r2
    .set noreorder
    .set noat
    .globl startup
    .type startup, @function
startup:
    // Known coprocessor 0 state: no watchpoints, no pending software
    // interrupts, kernel mode with interrupts off, kseg0 cached write-back.
    mtc0    $zero, CP0_WATCHLO
    mtc0    $zero, CP0_WATCHHI
    mtc0    $zero, CP0_CAUSE
    mfc0    $t0, CP0_STATUS
    li      $t1, STATUS_SET
    or      $t0, $t0, $t1
    xori    $t0, $t0, STATUS_FLIP
    mtc0    $t0, CP0_STATUS
    ehb
    mfc0    $t0, CP0_CONFIG
    li      $t1, CONFIG_K0_MASK
    and     $t0, $t0, $t1
    ori     $t0, $t0, CONFIG_K0_CACHEABLE
    mtc0    $t0, CP0_CONFIG
    nop                             // the all-zero word, not ehb
    mtc0    $zero, CP0_COUNT
    mtc0    $zero, CP0_COMPARE
    ehb

    // Displacement: ra gets the run address of `here`, t1 its link address.
    bal     here
     lui    $t1, %hi(here)
here:
    addiu   $t1, $t1, %lo(here)
    beq     $ra, $t1, zero_globals  // running at the link address: nothing to move
     subu   $t0, $ra, $t1           // run address - link address

    // Copy the image upward in words, from its run address to its link
    // address, up to GLOBALS_START (a multiple of 32 at or above the image
    // end). Both ends lie at 0x80000000 or above, where the signed test
    // orders them as addresses. The store sits in the delay slot.
    li      $t2, MEMORY_MAP_LOADER_LINK_ADDR    // destination
    addu    $t1, $t2, $t0                       // source
    lui     $t3, %hi(GLOBALS_START)
    addiu   $t3, $t3, %lo(GLOBALS_START)
copy_word:
    lw      $at, 0($t1)
    addiu   $t1, $t1, 4
    addiu   $t2, $t2, 4
    slt     $t0, $t2, $t3
    bnez    $t0, copy_word
     sw     $at, -4($t2)

    // Write back the data cache and drop the instruction cache over the link
    // copy, line by line, both bounds rounded down to a line, tested before
    // each line; then one sync before the first fetch from the copy.
    li      $t0, -MEMORY_MAP_CACHE_LINE_SIZE
    li      $t2, MEMORY_MAP_LOADER_LINK_ADDR
    and     $t2, $t2, $t0
    and     $t3, $t3, $t0
cache_line:
    beq     $t2, $t3, caches_done
     nop
    cache   MEMORY_MAP_CACHE_D_HIT_WB_INV, 0($t2)
    cache   MEMORY_MAP_CACHE_I_HIT_INV, 0($t2)
    b       cache_line
     addiu  $t2, $t2, MEMORY_MAP_CACHE_LINE_SIZE
caches_done:
    sync

    // Both paths: the eight globals are zero before the main flow runs.
zero_globals:
    lui     $t1, %hi(GLOBALS_START)
    addiu   $t1, $t1, %lo(GLOBALS_START)
    lui     $t2, %hi(GLOBALS_END)
    addiu   $t2, $t2, %lo(GLOBALS_END)
zero_word:
    beq     $t1, $t2, globals_done
     nop
    sw      $zero, 0($t1)
    b       zero_word
     addiu  $t1, $t1, 4
globals_done:

    // The stack starts below the callee's 16-byte argument save area. A plain
    // jump, not a call: run_loader never returns.
    lui     $t0, %hi(run_loader)
    addiu   $t0, $t0, %lo(run_loader)
    lui     $sp, %hi(STACK_TOP - 16)
    jr      $t0
     addiu  $sp, $sp, %lo(STACK_TOP - 16)
    .size startup, . - startup

    // Two zero words between start-up and the next routine; never run.
    .word   0, 0
