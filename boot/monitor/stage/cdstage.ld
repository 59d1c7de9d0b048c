/* The CD stage: runs at 0x600 after moving there; the BIOS loads only its first 2 KiB. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS
{
    . = 0x600;
    .text : { *(.text) *(.rodata*) *(.data) *(.bss) }
    _stage_end = .;
    /DISCARD/ : { *(.comment) *(.note .note.*) }

    ASSERT(_stage_end - 0x600 <= 2048, "the cd stage passes 2048 bytes")
}
