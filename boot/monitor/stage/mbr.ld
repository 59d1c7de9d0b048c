/* The MBR stage: runs at 0x600 after moving there; its code keeps out of the disk
   signature, the partition table and the boot signature (bytes 440-511). */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS
{
    . = 0x600;
    .text : { *(.text) *(.rodata*) *(.data) *(.bss) }
    _stage_end = .;
    /DISCARD/ : { *(.comment) *(.note .note.*) }

    ASSERT(_stage_end - 0x600 <= 440, "the mbr stage passes 440 bytes")
}
