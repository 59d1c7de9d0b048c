/*
 * The network's first stage: a PXE boot program, loaded with the boot image behind it at
 * 0:7C00, entered with ES:BX = PXENV+ and the !PXE far pointer at SS:SP + 4, on the
 * firmware's stack inside its own memory. It takes its own stack at once, moves itself
 * to 0x600, copies the boot image down to 0x1000 (forwards: the destination lies below
 * the source), records both structures' physical addresses in the monitor's header and
 * enters the monitor.
 */
#include "../layout.h"

#define HDR (MON_PHYS + MON_HDR)

        .code16
        .text
        .globl  _start
_start:
        jmp     start
        nop
        .long   STAGE_MAGIC
lba:    .long   0               /* not used here */
count:  .word   0               /* the boot image's length in 512-byte units */
        .word   0
start:  cli
        cld
        movw    %es, %ax                /* PXENV+ = ES:BX */
        movzwl  %ax, %esi
        shll    $4, %esi
        movzwl  %bx, %eax
        addl    %eax, %esi
        movw    %sp, %bp                /* !PXE = the far pointer at SS:SP + 4 */
        movzwl  %ss:4(%bp), %edi
        movzwl  %ss:6(%bp), %eax
        shll    $4, %eax
        addl    %eax, %edi
        movw    $STAGE_SS, %ax
        movw    %ax, %ss
        movw    $STAGE_SP, %sp
        pushl   %esi
        pushl   %edi
        xorw    %ax, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    $0x7C00, %si
        movw    $STAGE_PHYS, %di
        movw    $NETSTAGE_SIZE / 2, %cx
        rep movsw
        ljmp    $0, $moved
moved:
        movw    count, %bx
        movw    $(0x7C00 + NETSTAGE_SIZE) >> 4, %ax
        movw    $MON_PHYS >> 4, %dx
1:      movw    %ax, %ds
        movw    %dx, %es
        xorw    %si, %si
        xorw    %di, %di
        movw    $256, %cx
        rep movsw
        addw    $0x20, %ax
        addw    $0x20, %dx
        decw    %bx
        jnz     1b
        xorw    %ax, %ax
        movw    %ax, %ds
        movw    %ax, %es
        popl    HDR + MON_HDR_BANGPXE
        popl    HDR + MON_HDR_PXENV
        xorb    %dl, %dl
        ljmp    $0, $MON_PHYS

        .section .note.GNU-stack, "", @progbits
