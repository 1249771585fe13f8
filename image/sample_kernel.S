// A stand-in kernel: a raw image linked to run at 0x80060000 and entered at
// its first byte. It prints one line with its run address and the four
// arguments it was given, then stops on a branch to itself.
// Like any kernel it knows the board, not the loader: the UART's address and
// registers are its own constants here.

#define UART_BASE 0xB8020000     // kseg1, uncached
#define UART_THR 0x00
#define UART_LSR 0x14
#define UART_LSR_THRE 0x20

    .section .text, "ax", @progbits
    .set noreorder
    .globl sample_kernel
sample_kernel:
    move    $s0, $a0                // the arguments, kept across the calls
    move    $s1, $a1
    move    $s2, $a2
    move    $s3, $a3
    bal     1f
     nop
1:  addiu   $s4, $ra, sample_kernel - 1b    // where it actually runs
    lui     $s5, %hi(UART_BASE)

    la      $a0, text_running
    bal     put_string
     nop
    bal     put_hex
     move   $a0, $s4
    la      $a0, text_a0
    bal     put_string
     nop
    bal     put_hex
     move   $a0, $s0
    la      $a0, text_a1
    bal     put_string
     nop
    bal     put_hex
     move   $a0, $s1
    la      $a0, text_a2
    bal     put_string
     nop
    bal     put_hex
     move   $a0, $s2
    la      $a0, text_a3
    bal     put_string
     nop
    bal     put_hex
     move   $a0, $s3
    la      $a0, text_end
    bal     put_string
     nop
halt:
    b       halt
     nop

// put_string: the NUL-terminated text at a0; LF goes out as LF CR.
put_string:
    move    $s6, $ra
    move    $s7, $a0
2:  lbu     $a0, 0($s7)
    beqz    $a0, 3f
     addiu  $s7, $s7, 1
    bal     put_char
     nop
    li      $t0, '\n'
    bne     $a0, $t0, 2b
     nop
    bal     put_char
     li     $a0, '\r'
    b       2b
     nop
3:  jr      $s6
     nop

// put_hex: a0 as eight upper-case hex digits.
put_hex:
    move    $s6, $ra
    move    $s7, $a0
    li      $t1, 8
4:  srl     $a0, $s7, 28
    sll     $s7, $s7, 4
    sltiu   $t0, $a0, 10
    bnez    $t0, 5f
     addiu  $a0, $a0, '0'
    addiu   $a0, $a0, 'A' - '0' - 10
5:  bal     put_char
     addiu  $t1, $t1, -1
    bnez    $t1, 4b
     nop
    jr      $s6
     nop

// put_char: a0's byte, written as a word once THR is empty, then waits for
// it to leave. Keeps a0.
put_char:
    lw      $t0, UART_LSR($s5)
    andi    $t0, $t0, UART_LSR_THRE
    beqz    $t0, put_char
     nop
    sw      $a0, UART_THR($s5)
6:  lw      $t0, UART_LSR($s5)
    andi    $t0, $t0, UART_LSR_THRE
    beqz    $t0, 6b
     nop
    jr      $ra
     nop

text_running: .asciz "Sample kernel: running at "
text_a0: .asciz ", a0="
text_a1: .asciz " a1="
text_a2: .asciz " a2="
text_a3: .asciz " a3="
text_end: .asciz "\n"
