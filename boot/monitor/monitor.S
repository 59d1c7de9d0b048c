/*
 * The monitor: entered in real mode at 0000:1000 from a first stage (DL = BIOS drive),
 * it turns on A20 and COM1, writes the argument block and the boot-information record,
 * and enters the loader in protected mode at its address 0 with EAX = B. Afterwards it
 * serves the loader's two interrupts:
 *   INT 0x31  one BIOS interrupt or far call per request, made in real mode (not V86:
 *             the BIOS may enter 32-bit mode by itself), with the block's registers;
 *   INT 0x30  service 0 (exit code to the debug-exit port, then reset) and service 2
 *             (real mode for good, into the Linux setup code).
 * Exceptions dump the registers to COM1 and leave through service 0 with 0x7F.
 */
#include "layout.h"

#define COM1 0x3F8

/* Every data segment register, SS included, to one selector (or real-mode segment). */
        .macro  set_segments sel
        movw    $\sel, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %fs
        movw    %ax, %gs
        movw    %ax, %ss
        .endm

        .section .text.head, "ax", @progbits
        .code16
        .globl  mon_start
mon_start:
        jmp     mon_entry
        .balign 4
hdr:    .long   MON_MAGIC
hdr_kind:       .byte   0
hdr_drive:      .byte   0
hdr_root:       .byte   0
hdr_tests:      .byte   0
hdr_flags:      .long   0
hdr_exit_port:  .word   0
                .word   0
hdr_pxenv:      .long   0
hdr_bangpxe:    .long   0
        .if     . - hdr != MON_HDR_SIZE
        .error  "monitor header size"
        .endif

/* ---- real-mode set-up ---------------------------------------------------------- */
mon_entry:
        cli
        cld
        xorw    %ax, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        movw    $MON_RM_STACK, %sp
        movb    %dl, hdr_drive

        call    com1_init
        call    a20_enable
        jnc     1f
        movw    $msg_a20, %si
        call    rm_puts
        jmp     rm_halt
1:      movw    $msg_hello, %si
        call    rm_puts

        call    write_args
        testb   $MON_TEST_BENCH, hdr_tests
        jz      1f
        call    bench_real
1:
        /* into protected mode, then the loader */
        lgdtl   gdt_desc
        lidtl   idt_desc
        movl    %cr0, %eax
        orb     $1, %al
        movl    %eax, %cr0
        ljmpl   $SEL_MCODE, $pm_start

rm_halt:
        hlt
        jmp     rm_halt

/* COM1 at 9600 8N1, FIFOs on, no interrupts. */
com1_init:
        movw    $COM1 + 1, %dx
        xorb    %al, %al
        outb    %al, %dx
        movw    $COM1 + 3, %dx
        movb    $0x80, %al
        outb    %al, %dx
        movw    $COM1, %dx
        movb    $12, %al
        outb    %al, %dx
        movw    $COM1 + 1, %dx
        xorb    %al, %al
        outb    %al, %dx
        movw    $COM1 + 3, %dx
        movb    $0x03, %al
        outb    %al, %dx
        movw    $COM1 + 2, %dx
        movb    $0x07, %al
        outb    %al, %dx
        movw    $COM1 + 4, %dx
        movb    $0x03, %al
        outb    %al, %dx
        ret

/* Text at DS:SI to COM1. */
rm_puts:
        lodsb
        testb   %al, %al
        jz      2f
        movb    %al, %ah
        movw    $COM1 + 5, %dx
1:      inb     %dx, %al
        testb   $0x20, %al
        jz      1b
        movw    $COM1, %dx
        movb    %ah, %al
        outb    %al, %dx
        jmp     rm_puts
2:      ret

/* A20 through port 0x92; CF set when 0000:0500 and FFFF:0510 still alias. */
a20_enable:
        inb     $0x92, %al
        orb     $0x02, %al
        andb    $0xFE, %al
        outb    %al, $0x92
        movw    $0xFFFF, %ax
        movw    %ax, %es
        movw    $1000, %cx
1:      movw    $0x1234, 0x500
        movw    $0xABCD, %es:0x510
        cmpw    $0x1234, 0x500
        je      2f
        loop    1b
        xorw    %ax, %ax
        movw    %ax, %es
        stc
        ret
2:      xorw    %ax, %ax
        movw    %ax, %es
        clc
        ret

/*
 * The argument block and, for a disk boot, the boot-information record with the BIOS
 * drive and the boot device word naming the root partition of the GPT.
 */
write_args:
        movw    $BOOTINFO_PHYS, %di
        movw    $BOOTINFO_SIZE / 2, %cx
        xorw    %ax, %ax
        rep stosw
        movw    $ARGS_SEG, %ax
        movw    %ax, %es
        xorw    %di, %di
        movl    hdr_flags, %eax
        stosl
        movb    hdr_kind, %bl
        xorl    %eax, %eax
        testb   $BOOT_KIND_NET, %bl
        jnz     2f
        movb    hdr_drive, %al
        testb   $BOOT_KIND_CD, %bl
        jnz     2f
        /* disk: 0xA0000000 | (root + 1) << 20 | unit << 16 | 0xFF << 8 */
        andl    $0x0F, %eax
        shll    $16, %eax
        orl     $0xA000FF00, %eax
        movzbl  hdr_root, %edx
        incl    %edx
        shll    $20, %edx
        orl     %edx, %eax
2:      stosl
        movzbl  %bl, %eax
        stosl
        xorl    %eax, %eax
        testb   $BOOT_KIND_NET, %bl
        jz      3f
        movl    hdr_pxenv, %eax
3:      stosl
        xorl    %eax, %eax
        stosl
        testb   $(BOOT_KIND_NET | BOOT_KIND_CD), %bl
        jnz     4f
        movl    $BOOTINFO_PHYS, %eax
        movb    hdr_drive, %dl
        movb    %dl, BOOTINFO_PHYS + BOOTINFO_DRIVE
4:      stosl
        xorw    %ax, %ax
        movw    %ax, %es
        ret

/* ---- protected mode: the start of the loader ----------------------------------- */
        .code32
pm_start:
        set_segments SEL_MDATA
        movl    $MON_PM_STACK, %esp
        testb   $MON_TEST_BENCH, hdr_tests
        jz      1f
        call    bench_pm
1:      testb   $MON_TEST_UD2, hdr_tests
        jz      1f
        ud2
1:      set_segments SEL_LDATA
        movl    $LOADER_SP - LOADER_PHYS, %esp
        movl    $LOADER_PHYS, %eax
        ljmp    $SEL_LCODE, $0

/*
 * Protected mode (flat segments, interrupts off) to real mode at the label given, with
 * every segment register 0 and the real-mode stack; the IDT becomes the BIOS's vectors.
 */
        .macro  to_real label
        ljmp    $SEL_RCODE, $1f
        .code16
1:      set_segments SEL_RDATA
        movl    %cr0, %eax
        andb    $0xFE, %al
        movl    %eax, %cr0
        ljmp    $0, $\label
\label:
        set_segments 0
        movl    $MON_RM_STACK, %esp
        lidtl   rm_idt_desc
        .endm

/* Real mode (interrupts off) back to protected mode with the flat segments. The
   firmware may have loaded its own GDT meanwhile, so both tables are loaded again. */
        .macro  to_prot label
        lgdtl   %cs:gdt_desc
        lidtl   %cs:idt_desc
        movl    %cr0, %eax
        orb     $1, %al
        movl    %eax, %cr0
        ljmpl   $SEL_MCODE, $\label
        .code32
\label:
        set_segments SEL_MDATA
        movl    $MON_PM_STACK, %esp
        .endm

/* Linear address of the caller's stack: ESP plus the base of SS (B for the loader). */
        .macro  caller_stack reg
        movl    %esp, \reg
        movw    %ss, %ax
        cmpw    $SEL_LDATA, %ax
        jne     99f
        addl    $LOADER_PHYS, \reg
99:
        .endm

/* ---- INT 0x31 ------------------------------------------------------------------ */
/*
 * On the caller's stack: EIP, CS, EFLAGS, the block's loader address, four words.
 * EAX-EDI and EBP hold the block's registers; the block itself holds ctl, addr, ES, DS,
 * FS, GS and the flags the real-mode code starts with (IF included).
 */
int31:
        cld
        pushl   %ds
        pushl   %eax
        movw    $SEL_MDATA, %ax
        movw    %ax, %ds
        popl    c_eax
        popl    s_ds
        movl    %ebx, c_ebx
        movl    %ecx, c_ecx
        movl    %edx, c_edx
        movl    %esi, c_esi
        movl    %edi, c_edi
        movl    %ebp, c_ebp
        movw    %es, s_es
        movw    %fs, s_fs
        movw    %gs, s_gs
        movw    %ss, s_ss
        movl    %esp, s_esp
        caller_stack %ebx
        movl    %ebx, frame
        movl    12(%ebx), %esi
        addl    $LOADER_PHYS, %esi
        movl    %esi, block
        movl    RB_CTL(%esi), %eax
        movl    %eax, c_ctl
        movl    RB_ADDR(%esi), %eax
        movl    %eax, c_addr
        movl    RB_ES(%esi), %eax
        movw    %ax, c_es
        movl    RB_DS(%esi), %eax
        movw    %ax, c_ds
        movl    RB_FS(%esi), %eax
        movw    %ax, c_fs
        movl    RB_GS(%esi), %eax
        movw    %ax, c_gs
        movl    RB_EFLAGS(%esi), %eax
        movl    %eax, c_eflags
        leal    16(%ebx), %esi
        movl    $c_args, %edi
        movw    %ds, %ax
        movw    %ax, %es
        movl    $4, %ecx
        rep movsl
        to_real int31_real

        /* the target: the vector's entry for an interrupt, addr for a far call */
        movl    c_ctl, %eax
        testl   $CTL_CALLF, %eax
        jnz     1f
        movzbw  c_addr, %bx
        shlw    $2, %bx
        movl    (%bx), %eax
        movl    %eax, target
        movb    $1, is_int
        jmp     2f
1:      movl    c_addr, %eax
        movl    %eax, target
        movb    $0, is_int
        cmpl    $CTL_PNP, c_ctl
        jne     2f
        pushl   c_args + 12             /* the callee's stack arguments */
        pushl   c_args + 8
        pushl   c_args + 4
        pushl   c_args
2:      pushl   c_eflags
        pushw   c_ds
        movw    c_es, %es
        movw    c_fs, %fs
        movw    c_gs, %gs
        movl    c_eax, %eax
        movl    c_ebx, %ebx
        movl    c_ecx, %ecx
        movl    c_edx, %edx
        movl    c_esi, %esi
        movl    c_edi, %edi
        movl    c_ebp, %ebp
        popw    %ds
        cmpb    $0, %cs:is_int
        jne     3f
        popfl
        lcallw  *%cs:target
        jmp     4f
3:      popfl
        pushfw                          /* as INT does: flags, then IF and TF clear */
        cli
        lcallw  *%cs:target
4:      pushfl
        cli
        popl    %cs:r_eflags
        movl    %eax, %cs:r_eax
        movl    %ebx, %cs:r_ebx
        movl    %ecx, %cs:r_ecx
        movl    %edx, %cs:r_edx
        movl    %esi, %cs:r_esi
        movl    %edi, %cs:r_edi
        movl    %ebp, %cs:r_ebp
        movw    %ds, %cs:r_ds
        movw    %es, %cs:r_es
        movw    %fs, %cs:r_fs
        movw    %gs, %cs:r_gs
        to_prot int31_prot

        /* ES, DS, FS and GS into the block; the flags into the interrupt frame */
        movl    block, %ebx
        movzwl  r_es, %eax
        movl    %eax, RB_ES(%ebx)
        movzwl  r_ds, %eax
        movl    %eax, RB_DS(%ebx)
        movzwl  r_fs, %eax
        movl    %eax, RB_FS(%ebx)
        movzwl  r_gs, %eax
        movl    %eax, RB_GS(%ebx)
        testl   $CTL_FLAGS, c_ctl
        jz      1f
        movl    frame, %ebx
        movl    8(%ebx), %eax
        andl    $~RET_FLAGS_MASK, %eax
        movl    r_eflags, %edx
        andl    $RET_FLAGS_MASK, %edx
        orl     %edx, %eax
        movl    %eax, 8(%ebx)
1:      movw    s_ss, %ss
        movl    s_esp, %esp
        pushl   r_eax
        movl    r_ebx, %ebx
        movl    r_ecx, %ecx
        movl    r_edx, %edx
        movl    r_esi, %esi
        movl    r_edi, %edi
        movl    r_ebp, %ebp
        movw    s_es, %es
        movw    s_fs, %fs
        movw    s_gs, %gs
        movw    s_ds, %ds
        popl    %eax
        iret

/* ---- INT 0x30 ------------------------------------------------------------------ */
/* EAX: service; on the caller's stack EIP, CS, EFLAGS, a return address, the arguments. */
int30:
        movl    %eax, %edi
        caller_stack %ebx
        movw    $SEL_MDATA, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        movl    $MON_PM_STACK, %esp
        movl    16(%ebx), %esi
        movl    20(%ebx), %ebp
        testl   %edi, %edi
        jz      service0
        cmpl    $2, %edi
        je      service2
        pushl   %edi
        call    mon_bad_service
        movl    $MON_EXIT_FAULT, %esi
        /* fall through */

/* Service 0, the code in ESI: the debug-exit port when there is one, then a reset. */
service0:
        movw    hdr_exit_port, %dx
        testw   %dx, %dx
        jz      1f
        movl    %esi, %eax
        outl    %eax, %dx
1:      movw    $0xCF9, %dx
        movb    $0x02, %al
        outb    %al, %dx
        movb    $0x06, %al
        outb    %al, %dx
        movl    $0x100000, %ecx
2:      loop    2b
        movb    $0xFE, %al              /* the keyboard controller's reset line */
        outb    %al, $0x64
        movl    $0x100000, %ecx
3:      loop    3b
        lidt    null_idt_desc           /* and a triple fault */
        int3
4:      hlt
        jmp     4b

/* Service 2: segment in ESI, stack pointer in EBP; enter segment + 0x20 : 0 for good. */
service2:
        movl    %esi, leave_seg
        movl    %ebp, leave_sp
        to_real service2_real
        movw    leave_seg, %ax
        movw    leave_sp, %cx
        movw    %ax, %bx
        addw    $0x20, %bx
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %fs
        movw    %ax, %gs
        movw    %ax, %ss
        movw    %cx, %sp
        pushw   %bx
        pushw   $0
        lretw

/* ---- exceptions ---------------------------------------------------------------- */
        .code32
        .macro  exception n, code=0
exc_\n:
        .if     \code == 0
        pushl   $0
        .endif
        pushl   $\n
        jmp     exc_common
        .endm

        exception 0
        exception 1
        exception 2
        exception 3
        exception 4
        exception 5
        exception 6
        exception 7
        exception 8, 1
        exception 9
        exception 10, 1
        exception 11, 1
        exception 12, 1
        exception 13, 1
        exception 14, 1
        exception 15
        exception 16
        exception 17, 1
        exception 18
        exception 19
        exception 20
        exception 21, 1
        exception 22
        exception 23
        exception 24
        exception 25
        exception 26
        exception 27
        exception 28
        exception 29, 1
        exception 30, 1
        exception 31

/* The frame: EDI..EAX (pushal), vector, error code, EIP, CS, EFLAGS. */
exc_common:
        pushal
        caller_stack %ebx
        movw    $SEL_MDATA, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        movl    $MON_DUMP_STACK, %esp
        movl    %cr2, %eax
        pushl   %eax
        pushl   %ebx
        call    mon_dump
        movl    $MON_EXIT_FAULT, %esi
        jmp     service0

/* ---- the round-trip benchmark (test hook) -------------------------------------- */
#define BENCH_CALLS 10000
        .code16
/* INT 1Ah AH=02h, BENCH_CALLS times in real mode, timed with RDTSC. */
bench_real:
        sti
        rdtsc
        movl    %eax, bench_t0
        movl    %edx, bench_t0 + 4
        movl    $BENCH_CALLS, %ecx
1:      pushl   %ecx
        movb    $0x02, %ah
        int     $0x1A
        popl    %ecx
        loopl   1b
        rdtsc
        cli
        subl    bench_t0, %eax
        sbbl    bench_t0 + 4, %edx
        movl    %eax, bench_real_cycles
        movl    %edx, bench_real_cycles + 4
        ret

        .code32
/* The same calls through INT 0x31, made from protected mode with the loader's segments
   and a block in the monitor's memory, as the loader makes them. */
bench_pm:
        pushal
        movl    %esp, bench_esp
        rdtsc
        movl    %eax, bench_t0
        movl    %edx, bench_t0 + 4
        movw    $SEL_LDATA, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        movl    $MON_PM_STACK - 0x200 - LOADER_PHYS, %esp
        movl    $BENCH_CALLS, %edi
1:      movl    $bench_block - LOADER_PHYS, %ebx
        movl    $0x1A, RB_ADDR(%ebx)
        movl    $0x202, RB_EFLAGS(%ebx)
        pushl   %edi
        pushl   $0
        pushl   $0
        pushl   $0
        pushl   $0
        pushl   %ebx
        movl    $0x0200, %eax
        int     $0x31
        addl    $20, %esp
        popl    %edi
        decl    %edi
        jnz     1b
        movw    $SEL_MDATA, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        movl    bench_esp, %esp
        rdtsc
        subl    bench_t0, %eax
        sbbl    bench_t0 + 4, %edx
        pushl   %edx
        pushl   %eax
        pushl   bench_real_cycles + 4
        pushl   bench_real_cycles
        pushl   $BENCH_CALLS
        call    mon_bench_report
        addl    $20, %esp
        popal
        ret

/* ---- tables and state ---------------------------------------------------------- */
        .section .rodata
msg_hello:
        .asciz  "monitor: starting the loader\r\n"
msg_a20:
        .asciz  "monitor: A20 does not turn on\r\n"

        .data
        .balign 8
gdt:
        .quad   0
        .word   0xFFFF, 0x0000          /* 0x08 monitor code: flat, 32-bit */
        .byte   0x00, 0x9A, 0xCF, 0x00
        .word   0xFFFF, 0x0000          /* 0x10 monitor data */
        .byte   0x00, 0x92, 0xCF, 0x00
        .word   0xFFFF, LOADER_PHYS & 0xFFFF    /* 0x18 loader code: base B, 4 GiB */
        .byte   LOADER_PHYS >> 16, 0x9A, 0xCF, LOADER_PHYS >> 24
        .word   0xFFFF, LOADER_PHYS & 0xFFFF    /* 0x20 loader data */
        .byte   LOADER_PHYS >> 16, 0x92, 0xCF, LOADER_PHYS >> 24
        .word   0xFFFF, 0x0000          /* 0x28 16-bit code, 64 KiB */
        .byte   0x00, 0x9A, 0x00, 0x00
        .word   0xFFFF, 0x0000          /* 0x30 16-bit data, 64 KiB */
        .byte   0x00, 0x92, 0x00, 0x00
gdt_end:

        .balign 8
idt:
        .irp    n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        .word   exc_\n, SEL_MCODE, 0x8E00, 0    /* interrupt gates */
        .endr
        .fill   0x30 - 32, 8, 0
        .word   int30, SEL_MCODE, 0x8E00, 0
        .word   int31, SEL_MCODE, 0x8E00, 0
idt_end:

        .balign 4
        .word   0
gdt_desc:
        .word   gdt_end - gdt - 1
        .long   gdt
        .word   0
idt_desc:
        .word   idt_end - idt - 1
        .long   idt
        .word   0
rm_idt_desc:
        .word   0x3FF
        .long   0
        .word   0
null_idt_desc:
        .word   0
        .long   0

        .balign 4
target: .long   0                       /* offset:segment of the real-mode callee */
c_ctl:  .long   0
c_addr: .long   0
c_eflags:       .long   0
c_args: .long   0, 0, 0, 0
c_eax:  .long   0
c_ebx:  .long   0
c_ecx:  .long   0
c_edx:  .long   0
c_esi:  .long   0
c_edi:  .long   0
c_ebp:  .long   0
r_eflags:       .long   0
r_eax:  .long   0
r_ebx:  .long   0
r_ecx:  .long   0
r_edx:  .long   0
r_esi:  .long   0
r_edi:  .long   0
r_ebp:  .long   0
s_esp:  .long   0
s_ds:   .long   0
block:  .long   0
frame:  .long   0
leave_seg:      .long   0
leave_sp:       .long   0
c_es:   .word   0
c_ds:   .word   0
c_fs:   .word   0
c_gs:   .word   0
r_es:   .word   0
r_ds:   .word   0
r_fs:   .word   0
r_gs:   .word   0
s_es:   .word   0
s_fs:   .word   0
s_gs:   .word   0
s_ss:   .word   0
is_int: .byte   0
        .balign 8
bench_t0:       .quad   0
bench_esp:      .long   0
bench_real_cycles:      .quad   0
bench_block:    .fill   14, 4, 0

        .section .note.GNU-stack, "", @progbits
