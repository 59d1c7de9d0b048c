/* The loader image: linked at address 0, entered at its first byte. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS
{
    . = 0;
    .text : { *(.text.start) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .ctor_check : {
        __ctors_start = .;
        *(.init_array .init_array.*) *(.ctors .ctors.*) *(.fini_array .fini_array.*) *(.dtors .dtors.*)
        __ctors_end = .;
    }
    .bss : {
        . = ALIGN(16);
        __bss_start = .;
        *(.bss .bss.*) *(COMMON)
        . = ALIGN(16);
    }
    _end = .;
    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }

    ASSERT(__ctors_end == __ctors_start, "global constructors or destructors in the loader image")
    ASSERT(_end <= 0x60000, "loader image (text + data + bss) exceeds 0x60000 bytes")
    ASSERT(_start == 0, "entry point is not at offset 0")
}
