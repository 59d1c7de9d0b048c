/* The network stage: runs at 0x600 after moving there. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS
{
    . = 0x600;
    .text : { *(.text) *(.rodata*) *(.data) *(.bss) }
    _stage_end = .;
    /DISCARD/ : { *(.comment) *(.note .note.*) }

    ASSERT(_stage_end - 0x600 <= 512, "the network stage passes 512 bytes")
}
