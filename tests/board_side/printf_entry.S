# Entry of the printer's board program: a stack, one call of
# printf_board_case with the boot monitor's a0 (the case's index), then a
# branch to itself. The host test tells that return from the fatal error's
# own loop by where the board halts: printf_board_returned.
    .set noreorder
    .section .text.entry, "ax", @progbits
    .globl printf_board_entry
    .ent printf_board_entry
printf_board_entry:
    la      $sp, printf_board_stack_top - 16   # the callee's argument save area
    jal     printf_board_case
     nop
    .globl printf_board_returned
printf_board_returned:
    b       printf_board_returned
     nop
    .end printf_board_entry
