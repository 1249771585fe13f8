# A loader in miniature: finds where it runs, copies itself to 0x81800000
# unless it is there already, continues in the copy, puts a two-word kernel
# ("b ." and its delay slot) at 0x80060000 and jumps into it through t9.
    .set noreorder
    .globl start
start:
    bal   1f
     nop
1:  addiu $t0, $ra, start - 1b    # run address of start
    lui   $t1, 0x8180             # link address
    beq   $t0, $t1, 3f
     addiu $t3, $t1, end - start
    move  $t2, $t1
2:  lw    $t4, 0($t0)
    sw    $t4, 0($t2)
    addiu $t0, 4
    addiu $t2, 4
    bne   $t2, $t3, 2b
     nop
3:  addiu $t5, $t1, linked - start
    jr    $t5
     nop
linked:
    lui   $t9, 0x8006             # KERNEL_LOAD_ADDR
    li    $t4, 0x1000FFFF         # b .
    sw    $t4, 0($t9)
    sw    $zero, 4($t9)
    jr    $t9
     nop
end:
