/*
 * The disk's first stage, in the MBR's 440 bytes of code: it moves itself to 0x600,
 * reads the boot image (monitor + loader.bin) from the BIOS Boot partition with
 * INT 13h AH=42h to 0x1000, and enters the monitor with DL = the BIOS drive. The media
 * tool patches the image's first sector and its length after the magic.
 */
#include "../layout.h"

#define CHUNK 64        /* sectors per read */

        .code16
        .text
        .globl  _start
_start:
        jmp     1f
        nop
        .long   STAGE_MAGIC
lba:    .long   0
count:  .word   0
        .word   0
1:      cli
        cld
        xorw    %ax, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    $STAGE_SS, %ax
        movw    %ax, %ss
        movw    $STAGE_SP, %sp
        movw    $0x7C00, %si
        movw    $STAGE_PHYS, %di
        movw    $256, %cx
        rep movsw
        ljmp    $0, $moved
moved:
        sti
        movb    %dl, drive
        movl    lba, %eax
        movl    %eax, packet_lba
        movw    count, %bx              /* sectors left */
2:      testw   %bx, %bx
        jz      4f
        movw    $CHUNK, %cx
        cmpw    %cx, %bx
        jae     3f
        movw    %bx, %cx
3:      movw    %cx, packet_count
        movw    $packet, %si
        movb    $0x42, %ah
        movb    drive, %dl
        pushw   %bx
        pushw   %cx
        int     $0x13
        popw    %cx
        popw    %bx
        jc      fail
        subw    %cx, %bx
        movzwl  %cx, %eax
        addl    %eax, packet_lba
        shlw    $5, %cx                 /* 512 bytes = 32 paragraphs */
        addw    %cx, packet_seg
        jmp     2b
4:      movb    drive, %dl
        ljmp    $0, $MON_PHYS

fail:   movw    $msg_fail, %si
5:      lodsb
        testb   %al, %al
        jz      6f
        movb    $0x0E, %ah
        movw    $7, %bx
        int     $0x10
        jmp     5b
6:      int     $0x18
7:      hlt
        jmp     7b

msg_fail:
        .asciz  "boot image read error\r\n"
drive:  .byte   0
        .balign 4
packet: .byte   16, 0
packet_count:
        .word   0
        .word   0                       /* offset */
packet_seg:
        .word   MON_PHYS >> 4
packet_lba:
        .long   0, 0

        .section .note.GNU-stack, "", @progbits
