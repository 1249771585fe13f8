# Coprocessor-0 set-up, barriers and a cache loop over three lines, in the
# order a start-up makes them, then a hazard-clearing jump to a halt.
    .set noreorder
    .globl start
start:
    mtc0  $zero, $18              # WatchLo
    mtc0  $zero, $19              # WatchHi
    mtc0  $zero, $13              # Cause
    mfc0  $t0, $12                # Status
    li    $t1, 0x1000001F
    or    $t0, $t1
    xori  $t0, 0x1F
    mtc0  $t0, $12
    ehb
    mfc0  $t0, $16                # Config
    li    $t1, ~7
    and   $t0, $t1
    ori   $t0, 3
    mtc0  $t0, $16
    nop
    mtc0  $zero, $9               # Count
    mtc0  $zero, $11              # Compare
    ehb
    lui   $t2, 0x8180
    addiu $t3, $t2, 0x60
1:  cache 0x15, 0($t2)
    cache 0x10, 0($t2)
    addiu $t2, 32
    bne   $t2, $t3, 1b
     nop
    sync
    b     2f
     mfc0 $t5, $16, 1             # Config1, read in a delay slot
2:  mfc0  $t6, $12
    li    $t6, 0                  # the value read is the one recorded
    la    $t7, 3f
    jr.hb $t7
     nop
3:  b     3b
     nop
