/*
 * Memory layout and header of the monitor and its first stages, shared by the assembly,
 * the register dump and the media tool (plain #defines, so that `as` reads it too).
 *
 *   0x00600  a first stage after it moved itself out of the way
 *   0x01000  the monitor: code, GDT, IDT; below 0x6000 its protected-mode stacks
 *            (the exception dump's below 0x5800), below 0x7000 its real-mode stack
 *   0x07000  the boot-information record
 *   0x10000  B: loader.bin (image and BSS end at or below 0x70000)
 *   0x70000  the loader's stack, up to 0x8FFFF; the argument block at 0x8F000
 *   0x90000  free (the loader's fallback heap), up to the top of base memory
 *
 * The boot image is the monitor padded to LOADER_PHYS - MON_PHYS bytes followed by
 * loader.bin, so that one contiguous copy to MON_PHYS puts both in place.
 */
#pragma once

#define MON_PHYS 0x1000
#define MON_LIMIT 0x5000 /* the monitor's code and data end below this */
#define MON_PM_STACK 0x6000
#define MON_DUMP_STACK 0x5800 /* the exception dump's, clear of a fault on MON_PM_STACK */
#define MON_RM_STACK 0x7000
#define BOOTINFO_PHYS 0x7000
#define BOOTINFO_SIZE 64
#define BOOTINFO_DRIVE 53
#define LOADER_PHYS 0x10000
#define LOADER_SP 0x8E060
#define ARGS_PHYS 0x8F000
#define ARGS_SEG 0x8F00

/* Where every first stage moves itself and keeps its stack (free until the loader runs). */
#define STAGE_PHYS 0x600
#define STAGE_SS 0x8000
#define STAGE_SP 0xE000

/* Monitor header, at MON_PHYS + MON_HDR: the first stage jumps to MON_PHYS. */
#define MON_HDR 4
#define MON_MAGIC 0x6e6f6d5a /* "Zmon" */
#define MON_HDR_KIND 4       /* u8: bit 0 CD, bit 1 network */
#define MON_HDR_DRIVE 5      /* u8: BIOS drive (set from DL at entry) */
#define MON_HDR_ROOT 6       /* u8: GPT index of the root partition */
#define MON_HDR_TESTS 7      /* u8: test hooks, below */
#define MON_HDR_FLAGS 8      /* u32: boot flags */
#define MON_HDR_EXIT_PORT 12 /* u16: debug-exit port, 0 for none */
#define MON_HDR_PXENV 16     /* u32: physical address of PXENV+ (network stage) */
#define MON_HDR_BANGPXE 20   /* u32: physical address of !PXE (network stage) */
#define MON_HDR_SIZE 24

#define MON_TEST_UD2 0x01   /* ud2 just before entering the loader */
#define MON_TEST_BENCH 0x02 /* time INT 1Ah AH=02h in real mode and through INT 0x31 */

#define BOOT_KIND_CD 0x01
#define BOOT_KIND_NET 0x02

/* First-stage patch area, found by its magic in the stage's first 80 bytes. */
#define STAGE_MAGIC 0x6774735a /* "Zstg" */
#define STAGE_LBA 4            /* mbr, u32 after the magic: first sector of the boot image */
#define STAGE_COUNT 8          /* mbr, u16 after the magic: its length in sectors */

/* The CD and network boot files: the stage padded to this size, then the boot image. */
#define CDSTAGE_SIZE 2048
#define NETSTAGE_SIZE 512

#define MON_EXIT_FAULT 0x7F /* exit code after an exception */

/* Selectors */
#define SEL_MCODE 0x08 /* monitor: flat 32-bit */
#define SEL_MDATA 0x10
#define SEL_LCODE 0x18 /* loader: base B, 4 GiB */
#define SEL_LDATA 0x20
#define SEL_RCODE 0x28 /* 16-bit, base 0, 64 KiB: the way back to real mode */
#define SEL_RDATA 0x30

/* Register block offsets and ctl bits of INT 0x31 */
#define RB_CTL 0
#define RB_ADDR 4
#define RB_ES 8
#define RB_DS 12
#define RB_FS 16
#define RB_GS 20
#define RB_EFLAGS 40
#define CTL_CALLF 0x20000
#define CTL_FLAGS 0x40000
#define CTL_PNP 0x30000
#define RET_FLAGS_MASK 0x8D5 /* CF PF AF ZF SF OF */
