/*
 * The disk's first stage, in the MBR's 440 bytes of code: it moves itself to 0x600,
 * reads the boot image (monitor + loader.bin) from the BIOS Boot partition with
 * INT 13h AH=42h to 0x1000, and enters the monitor with DL = the BIOS drive. The media
 * tool patches the image's first sector and its length after the magic.
 */
#include "../layout.h"
#include "move.inc"

#define READ_CHUNK 64   /* sectors per read */
#define SECTOR_PARAS 32 /* 512 bytes */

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
1:
        move_stage 512
moved:
        sti
        movb    %dl, drive
        movl    lba, %eax
        movl    %eax, packet_lba
        movw    count, %bx              /* sectors left */
#include "read_image.inc"

        .section .note.GNU-stack, "", @progbits
