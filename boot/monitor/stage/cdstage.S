/*
 * The CD's first stage: an El Torito no-emulation boot file. The BIOS loads its first
 * 2 KiB at 0x7C00; the stage moves them to 0x600, takes its own LBA and length from the
 * boot-info table the ISO writer put at bytes 8-63, reads the rest of the file (the boot
 * image) from DL with INT 13h AH=42h in 2048-byte sectors to 0x1000, and enters the
 * monitor with DL = the CD's BIOS drive.
 */
#include "../layout.h"

#define CD_SECTOR 2048
#define CHUNK 16        /* sectors per read: 32 KiB */

        .code16
        .text
        .globl  _start
_start:
        jmp     start
        .org    8
bi_pvd: .long   0       /* the boot-info table, written by the ISO writer */
bi_lba: .long   0
bi_len: .long   0
bi_sum: .long   0
        .fill   40, 1, 0
        .org    64
        .long   STAGE_MAGIC
start:  cli
        cld
        xorw    %ax, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    $STAGE_SS, %ax
        movw    %ax, %ss
        movw    $STAGE_SP, %sp
        movw    $0x7C00, %si
        movw    $STAGE_PHYS, %di
        movw    $CDSTAGE_SIZE / 2, %cx
        rep movsw
        ljmp    $0, $moved
moved:
        sti
        movb    %dl, drive
        movl    bi_lba, %eax
        incl    %eax
        movl    %eax, packet_lba
        movl    bi_len, %eax            /* sectors after the first: (len - 1) / 2048 */
        decl    %eax
        shrl    $11, %eax
        movw    %ax, %bx
1:      testw   %bx, %bx
        jz      3f
        movw    $CHUNK, %cx
        cmpw    %cx, %bx
        jae     2f
        movw    %bx, %cx
2:      movw    %cx, packet_count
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
        shlw    $7, %cx                 /* 2048 bytes = 128 paragraphs */
        addw    %cx, packet_seg
        jmp     1b
3:      movb    drive, %dl
        ljmp    $0, $MON_PHYS

fail:   movw    $msg_fail, %si
4:      lodsb
        testb   %al, %al
        jz      5f
        movb    $0x0E, %ah
        movw    $7, %bx
        int     $0x10
        jmp     4b
5:      int     $0x18
6:      hlt
        jmp     6b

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
