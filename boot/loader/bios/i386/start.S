/*
 * Start code. The monitor enters at address 0 with EAX = B, the physical address of
 * the loader's address 0, and the argument block 4000 bytes above the stack pointer.
 */
        .section .text.start, "ax", @progbits
        .code32
        .globl  _start
_start:
        cld
        movl    %eax, %ebx              /* keep B */
        leal    4000(%esp), %esi        /* argument block */
        movl    $__bss_start, %edi      /* clear the uninitialised data */
        movl    $_end, %ecx
        subl    %edi, %ecx
        xorl    %eax, %eax
        rep stosb
        movl    %ebx, _ZN3ldr11loader_physE
        pushl   %esi
        call    _ZN3ldr11loader_mainEPKj        /* ldr::loader_main(args) */
        addl    $4, %esp
        pushl   %eax
        call    _ZN3ldr12monitor_exitEi         /* ldr::monitor_exit(result) */
1:      hlt
        jmp     1b

/*
 * ldr::bios_call(regblock *r, const u32 stack_args[4]): monitor interrupt 0x31.
 * The block's registers and flags are swapped in, the block address goes on top of the
 * stack with the four stack words above it, and after the call the registers the
 * real-mode code left are swapped back into the block. Interrupts stay off in protected
 * mode (the PIC keeps the BIOS's vectors, which here are exceptions or empty gates): the
 * flags are loaded without IF, and the block's IF, which the real-mode call runs with,
 * survives the call.
 * Block offsets: ctl 0, addr 4, es 8, ds 12, fs 16, gs 20, eax 24, ecx 28, edx 32,
 * ebx 36, eflags 40, ebp 44, esi 48, edi 52.
 */
        .text
        .globl  _ZN3ldr9bios_callEPNS_8regblockEPKj
_ZN3ldr9bios_callEPNS_8regblockEPKj:
        pushl   %ebp
        movl    %esp, %ebp
        pushal
        pushfl
        movl    8(%ebp), %ebx
        movl    12(%ebp), %esi
        testl   %esi, %esi
        jz      1f
        pushl   12(%esi)
        pushl   8(%esi)
        pushl   4(%esi)
        pushl   0(%esi)
        jmp     2f
1:      pushl   $0
        pushl   $0
        pushl   $0
        pushl   $0
2:      pushl   %ebx
        pushl   40(%ebx)
        andl    $~0x200, (%esp)         /* IF stays clear here; the monitor takes it from the block */
        popfl
        movl    24(%ebx), %eax
        movl    28(%ebx), %ecx
        movl    32(%ebx), %edx
        movl    44(%ebx), %ebp
        movl    48(%ebx), %esi
        movl    52(%ebx), %edi
        movl    36(%ebx), %ebx
        int     $0x31
        pushfl
        pushl   %ebx
        movl    8(%esp), %ebx           /* the block address under the two pushes */
        movl    %eax, 24(%ebx)
        movl    %ecx, 28(%ebx)
        movl    %edx, 32(%ebx)
        movl    %ebp, 44(%ebx)
        movl    %esi, 48(%ebx)
        movl    %edi, 52(%ebx)
        popl    %eax
        movl    %eax, 36(%ebx)
        popl    %eax                    /* the returned flags; the block keeps its own IF */
        andl    $~0x200, %eax
        movl    40(%ebx), %ecx
        andl    $0x200, %ecx
        orl     %ecx, %eax
        movl    %eax, 40(%ebx)
        addl    $20, %esp
        popfl
        popal
        popl    %ebp
        ret

/* ldr::monitor_exit(int code): monitor service 0; never returns. */
        .globl  _ZN3ldr12monitor_exitEi
_ZN3ldr12monitor_exitEi:
        movl    $0, %eax
        int     $0x30
1:      hlt
        jmp     1b

/* ldr::monitor_leave_real(u32 seg, u32 sp): monitor service 2; never returns. */
        .globl  _ZN3ldr18monitor_leave_realEjj
_ZN3ldr18monitor_leave_realEjj:
        movl    $2, %eax
        int     $0x30
1:      hlt
        jmp     1b

        .section .note.GNU-stack, "", @progbits
