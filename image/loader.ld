/*
 * The loader's image, linked at LOADER_LINK_ADDR: start-up, the code, the
 * read-only data (print_end_marker, then the messages), the payload from the
 * next multiple of 4 to the image end. Behind the image and outside it: the
 * eight globals on a cache line, the stack, then the LZMA workspace.
 *
 * Run through cpp with startup/memory_map.h, so the fixed numbers have one
 * source. Linked with --orphan-handling=error: a section that this script does
 * not place (writable data, anything gp-relative) fails the link.
 */
#include "startup/memory_map.h"

OUTPUT_FORMAT("elf32-tradbigmips")
OUTPUT_ARCH(mips)
ENTRY(startup)
EXTERN(startup)

LOADER_LINK_ADDR = MEMORY_MAP_LOADER_LINK_ADDR;
CACHE_LINE_SIZE = MEMORY_MAP_CACHE_LINE_SIZE;
STACK_SIZE = MEMORY_MAP_STACK_SIZE;
GLOBALS_SIZE = 32;    /* eight words */

SECTIONS
{
    . = LOADER_LINK_ADDR;

    .text : {
        KEEP(*(.startup))
        *(.text .text.*)
    } =0

    /* Every message begins on a multiple of 4 (SUBALIGN also lowers any
     * larger alignment to 4, which no data of this soft-float code needs);
     * the gaps are zero. */
    .rodata ALIGN(4) : SUBALIGN(4) {
        KEEP(*(.rodata.print_end_marker))
        *(.rodata .rodata.*)
    } =0

    /* The stream as it is, to the image end: no trailer. */
    .payload ALIGN(4) : {
        payload_start = .;
        KEEP(*(.payload))
        payload_end = .;
    } =0

    GLOBALS_START = ALIGN(CACHE_LINE_SIZE);
    .globals GLOBALS_START (NOLOAD) : {
        *(.bss .bss.*)
    }
    GLOBALS_END = GLOBALS_START + GLOBALS_SIZE;
    STACK_TOP = GLOBALS_END + STACK_SIZE;
    LZMA_WORKSPACE_ADDR = STACK_TOP;

    /DISCARD/ : {
        *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.mdebug.*)
        *(.gnu.attributes) *(.comment) *(.note*)
    }
}

ASSERT(startup == LOADER_LINK_ADDR, "loader.ld: startup is not the image's first byte")
ASSERT(print_end_marker == ADDR(.rodata), "loader.ld: print_end_marker does not open the read-only data")
ASSERT(payload_start % 4 == 0, "loader.ld: payload_start is not on a multiple of 4")
ASSERT(payload_end > payload_start, "loader.ld: the image carries no payload")
ASSERT(GLOBALS_START % CACHE_LINE_SIZE == 0, "loader.ld: GLOBALS_START is not on a cache line")
ASSERT(SIZEOF(.globals) <= GLOBALS_SIZE, "loader.ld: more zero-initialised data than the eight globals")
ASSERT(!DEFINED(_gp), "loader.ld: _gp is defined; nothing may address data relative to gp")
