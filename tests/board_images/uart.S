# Sends "Hi\n" the way the console does: THRE polled before and after each word.
    .set noreorder
    .globl start
start:
    lui   $t2, 0xB802             # UART_BASE
    la    $t3, text
1:  lbu   $t0, 0($t3)
    beqz  $t0, 9f
     addiu $t3, 1
2:  lw    $t1, 0x14($t2)          # wait for THRE
    andi  $t1, 0x20
    beqz  $t1, 2b
     nop
    sw    $t0, 0($t2)
3:  lw    $t1, 0x14($t2)
    andi  $t1, 0x20
    beqz  $t1, 3b
     nop
    b     1b
     nop
9:  b     9b
     nop
text:
    .asciz "Hi\n"
