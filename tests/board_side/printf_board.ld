/*
 * The printer's board program, at 1 MiB into RAM: the entry first, the code,
 * the read-only data (the case table among it), then the zero-initialised
 * data and a 16 KiB stack behind the loaded bytes.
 */
OUTPUT_FORMAT("elf32-tradbigmips")
OUTPUT_ARCH(mips)
ENTRY(printf_board_entry)

SECTIONS
{
    . = 0x80100000;
    .text : {
        KEEP(*(.text.entry))
        *(.text .text.*)
    }
    .rodata ALIGN(4) : {
        *(.rodata .rodata.*)
    }
    .bss ALIGN(16) (NOLOAD) : {
        *(.bss .bss.*)
    }
    . = ALIGN(16) + 0x4000;
    printf_board_stack_top = .;

    /DISCARD/ : {
        *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.mdebug.*)
        *(.gnu.attributes) *(.comment) *(.note*)
    }
}

ASSERT(printf_board_entry == 0x80100000, "printf_board.ld: the entry is not the program's first byte")
/* The host test knows the return by this place: behind la (two words), jal
 * and its delay slot. */
ASSERT(printf_board_returned == printf_board_entry + 16, "printf_board.ld: printf_board_returned moved")
