# Counts a0 down to 0 (a0 >= 1), then halts: 1 + 3 * a0 instructions.
    .set noreorder
    .globl start
start:
    move  $t0, $a0
1:  addiu $t0, -1
    bnez  $t0, 1b
     nop
2:  b     2b
     nop
