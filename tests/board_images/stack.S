# Pushes a frame below 0x81000000, writes one stray byte elsewhere, halts.
    .set noreorder
    .globl start
start:
    lui   $sp, 0x8100
    addiu $sp, -32
    sw    $ra, 28($sp)
    sw    $s0, 24($sp)
    sb    $s1, 3($sp)             # lowest: 0x80ffffe3
    lui   $t0, 0x8030
    sb    $t0, 1($t0)             # stray byte at 0x80300001
1:  b     1b
     nop
