/* Test images: one loadable segment at the kernel's load address, as the
   boot monitor expects; the assembler's bookkeeping sections are dropped. */
ENTRY(start)
SECTIONS
{
    . = 0x80060000;
    .text : { *(.text) }
    /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.gnu.attributes) *(.pdr) *(.data) *(.bss) }
}
