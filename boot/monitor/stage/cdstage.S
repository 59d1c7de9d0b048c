/*
 * The CD's first stage: an El Torito no-emulation boot file. The BIOS loads its first
 * 2 KiB at 0x7C00; the stage moves them to 0x600, takes its own LBA and length from the
 * boot-info table the ISO writer put at bytes 8-63, reads the rest of the file (the boot
 * image) from DL with INT 13h AH=42h in 2048-byte sectors to 0x1000, and enters the
 * monitor with DL = the CD's BIOS drive.
 */
#include "../layout.h"
#include "move.inc"

#define CD_SECTOR 2048
#define READ_CHUNK 16   /* sectors per read: 32 KiB */
#define SECTOR_PARAS 128 /* 2048 bytes */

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
start:
        move_stage CDSTAGE_SIZE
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
#include "read_image.inc"

        .section .note.GNU-stack, "", @progbits
