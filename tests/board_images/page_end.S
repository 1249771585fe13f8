# A branch in the last word of a page: its delay slot, an ehb, starts the
# next page and so a block of its own.
    .set noreorder
    .globl start
start:
    b     1f
     nop
    .org  0xFF8
1:  nop
    b     2f
    ehb
2:  b     2b
     nop
