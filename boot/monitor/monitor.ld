/* The monitor: linked at its physical address, entered at its first byte in real mode. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(mon_start)

SECTIONS
{
    . = 0x1000;
    .text : { *(.text.head) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .bss : { *(.bss .bss.*) *(COMMON) }
    _mon_end = .;
    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.init_array*) *(.ctors*) }

    ASSERT(mon_start == 0x1000, "the monitor does not start at 0x1000")
    ASSERT(_mon_end <= 0x5000, "the monitor passes 0x5000, its stacks' area")
}
