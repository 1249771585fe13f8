# Makes the fault selected by a0.
    .set noreorder
    .globl start
start:
    lui   $t2, 0xB802             # UART_BASE
    lui   $t3, 0x8800             # 128 MiB into kseg0: beyond a 64 MiB RAM
    beq   $a0, $zero, 0f
     addiu $a0, -1
    beq   $a0, $zero, 1f
     addiu $a0, -1
    beq   $a0, $zero, 2f
     addiu $a0, -1
    beq   $a0, $zero, 3f
     addiu $a0, -1
    beq   $a0, $zero, 4f
     addiu $a0, -1
    beq   $a0, $zero, 5f
     lui   $t4, 0x8010            # untouched RAM
    jr    $t3                     # 6: fetch outside RAM
     nop
0:  sb    $a0, 3($t2)             # byte store to THR's low byte
1:  lw    $t0, 0x08($t2)          # a UART register other than THR and LSR
2:  lw    $t0, 0($t3)
3:  sw    $t0, 0($t3)
4:  sh    $t0, 0x14($t2)          # half-word access to LSR
5:  jr    $t4                     # into the fill pattern
     nop
